#include "common/ApplicationBundle.h"

#include <QDir>

namespace varnel {

QString applicationResourceDirectory(const QString& applicationDirectory) {
    return QDir::cleanPath(applicationDirectory +
                           QStringLiteral("/../share/varnel-software-manager"));
}

QString applicationPropertyListPath(const QString& applicationDirectory) {
    return applicationResourceDirectory(applicationDirectory) + QStringLiteral("/Info.plist");
}

QString applicationToolDirectory(const QString& applicationDirectory) {
    return QDir::cleanPath(applicationDirectory +
                           QStringLiteral("/../libexec/varnel-software-manager"));
}

} // namespace varnel
