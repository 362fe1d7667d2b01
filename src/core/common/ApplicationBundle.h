#pragma once

#include <QString>

namespace varnel {

// The install tree stands in for the application bundle: bin/varnel-software-manager beside
// share/varnel-software-manager/, which holds Info.plist and the other resources. The build
// tree has the same shape, so both are found from the executable's own folder
// (QCoreApplication::applicationDirPath()).
QString applicationResourceDirectory(const QString& applicationDirectory);

// <applicationDirectory>/../share/varnel-software-manager/Info.plist
QString applicationPropertyListPath(const QString& applicationDirectory);

// <applicationDirectory>/../libexec/varnel-software-manager: the stand-ins of the platform tools.
QString applicationToolDirectory(const QString& applicationDirectory);

} // namespace varnel
