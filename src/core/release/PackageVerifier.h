#pragma once

#include "release/CommandRunner.h"
#include "release/PackageVerificationError.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QString>

#include <memory>

namespace varnel {

// Asks the system's tools whether a downloaded installer package is what the release says: a
// Developer ID installer signature, a notarized Developer ID assessment, and a "Distribution"
// description naming exactly the expected installer package. The checks run in this order and
// the first failure ends the check.
class PackageVerifier {
public:
    // The system tools it runs, by their paths on the home platform.
    static constexpr QStringView pkgutilPath = u"/usr/sbin/pkgutil";
    static constexpr QStringView spctlPath = u"/usr/sbin/spctl";

    // The package is expanded into a scratch folder inside temporaryDirectory, removed again on
    // every exit.
    explicit PackageVerifier(std::shared_ptr<const CommandRunning> runner,
                             QString temporaryDirectory = QDir::tempPath())
        : runner_(std::move(runner)), temporaryDirectory_(std::move(temporaryDirectory)) {}

    // Returns only when every check passed. Throws PackageVerificationError, or passes on the
    // runner's errors and the scratch folder's creation error (std::system_error) unchanged.
    QCoro::Task<> verify(QString package, QString expectedInstallerId) const;

private:
    std::shared_ptr<const CommandRunning> runner_;
    QString temporaryDirectory_;
};

} // namespace varnel
