#pragma once

#include <QDateTime>
#include <QStringView>

#include <optional>

namespace varnel::InternetDateTime {

// An RFC 3339 internet date and time to whole seconds with a zone, exactly as
// "2024-05-01T12:30:00Z" or "2024-05-01T14:30:00+02:00": upper-case "T" and "Z", a signed
// hours:minutes offset, no fractional seconds, no leap second. Gives the instant in UTC, or
// nothing.
std::optional<QDateTime> parse(QStringView text);

} // namespace varnel::InternetDateTime
