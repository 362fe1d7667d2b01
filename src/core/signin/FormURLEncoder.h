#pragma once

#include <QByteArray>
#include <QString>

#include <map>

namespace varnel::FormURLEncoder {

// An application/x-www-form-urlencoded body: pairs in ascending key order, keys and values
// percent-encoded byte by byte (UTF-8) except A-Z, a-z, 0-9, "-", ".", "_", "~", so a space
// is %20 and "+" is %2B.
QByteArray encode(const std::map<QString, QString>& form);

} // namespace varnel::FormURLEncoder
