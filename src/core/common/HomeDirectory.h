#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace varnel {

// The user's home directory: HOME when it is set and absolute, else the password database's
// entry of the process's user. Throws std::system_error when neither gives an absolute path.
QString userHomeDirectory(const QProcessEnvironment& environment);

} // namespace varnel
