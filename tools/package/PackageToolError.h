#pragma once

#include <QString>

#include <stdexcept>

namespace varnel::tools {

// A failure of a stand-in tool, with the sentence it reports on standard error. The stand-ins
// answer programs through their exit status and people through this text.
class PackageToolError : public std::runtime_error {
public:
    explicit PackageToolError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

} // namespace varnel::tools
