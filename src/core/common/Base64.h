#pragma once

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace varnel::Base64 {

// Standard base64 (RFC 4648, section 4) read strictly: only its alphabet, the text a multiple of
// four characters with "=" padding at the end only, no whitespace or line breaks, and only the
// canonical spelling (no stray bits in the last character). Gives nothing for anything else,
// the empty text included.
std::optional<QByteArray> decode(QStringView text);

} // namespace varnel::Base64
