#pragma once

#include "common/Errors.h"
#include "product/ProductRemovalHostPreflight.h"

#include <QString>

#include <exception>
#include <vector>

namespace varnel {

enum class InstallHostErrorCode { running };
// running: the display names of the running audio hosts, as hostDisplayNames gives them. Thrown
// by the session model's Installer hand-over when audio hosts run; nothing was opened.
using InstallHostError = ComponentError<InstallHostErrorCode, QString>;

// The hosts' display names in the host check's order, joined with ", ".
QString hostDisplayNames(const std::vector<BlockingHostProcess>& hosts);

// The one table of the application's German error texts. Reads no state of the session.
class ManagerErrorMessages {
public:
    // The text for a failure the application reports; the general text for any error without
    // a text of its own, and for none. Never throws.
    static QString message(const std::exception_ptr& error) noexcept;
};

} // namespace varnel
