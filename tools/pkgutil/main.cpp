// The stand-in for the home platform's pkgutil: the three queries the manager makes, with the
// same arguments, exit statuses and the output its checks read (see docs/platform-tools.md).
//   pkgutil --check-signature PKG
//   pkgutil --expand PKG DEST
//   pkgutil --volume DIR --pkg-info-plist ID
#include "common/FileOperations.h"
#include "package/InstallerReceipt.h"
#include "package/PackageArchive.h"
#include "package/PackageSigning.h"
#include "package/PackageToolError.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

using namespace varnel;
using namespace varnel::tools;

constexpr int failed = 1;
constexpr int usageError = 2;

void print(FILE* stream, const QString& text) {
    std::fputs(text.toUtf8().constData(), stream);
}

// Sixteen bytes a line, in upper-case hex pairs.
QString fingerprintText(const QByteArray& fingerprint) {
    QStringList lines;
    for (qsizetype start = 0; start < fingerprint.size(); start += 16) {
        lines.append(QString::fromLatin1(fingerprint.mid(start, 16).toHex(' ').toUpper()));
    }
    return lines.join(QStringLiteral("\n           "));
}

int checkSignature(const QString& package) {
    const PackageAssessment assessment = assessPackage(
        package,
        PackageTrust::load(PackageTrust::folderForTool(QCoreApplication::applicationDirPath())));
    QString report = QStringLiteral("Package \"%1\":\n").arg(QFileInfo(package).fileName());
    if (assessment.signature != SignatureStatus::trusted) {
        report +=
            QStringLiteral("   Status: %1\n")
                .arg(assessment.signature == SignatureStatus::none ? QStringLiteral("no signature")
                                                                   : assessment.problem);
        print(stdout, report);
        return failed;
    }
    report += QStringLiteral("   Status: signed by a certificate trusted for installer packages\n");
    if (assessment.notarized) {
        report += QStringLiteral("   Notarization: trusted by the notary service\n");
    }
    report += QStringLiteral("   Certificate Chain:\n");
    for (std::size_t index = 0; index < assessment.chain.size(); ++index) {
        const CertificateSummary& certificate = assessment.chain[index];
        if (index > 0) {
            report += QStringLiteral("       ") + QString(72, QLatin1Char('-')) + QLatin1Char('\n');
        }
        report += QStringLiteral("    %1. %2\n       Expires: %3\n       SHA256 Fingerprint:\n"
                                 "           %4\n")
                      .arg(index + 1)
                      .arg(certificate.commonName,
                           certificate.expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                               QStringLiteral(" +0000"),
                           fingerprintText(certificate.sha256Fingerprint));
    }
    print(stdout, report + QLatin1Char('\n'));
    return 0;
}

// Expands into DEST, which must not exist; on failure DEST goes again with everything in it, so
// nothing of a refused package stays behind.
int expand(const QString& package, const QString& destination) {
    const QFileInfo target(destination);
    const UniqueFd parent = files::openDirectory(target.absolutePath());
    const QByteArray name = files::encodedName(target.fileName());
    if (name.isEmpty() || name == "." || name == "..") {
        throw PackageToolError(QStringLiteral("%1 is no folder name").arg(destination));
    }
    if (::mkdirat(parent.get(), name.constData(), 0755) != 0) {
        throw PackageToolError(errno == EEXIST
                                   ? QStringLiteral("%1 exists already").arg(destination)
                                   : QStringLiteral("cannot make %1").arg(destination));
    }
    try {
        const UniqueFd folder = files::openAt(parent.get(), name, O_RDONLY | O_DIRECTORY);
        ArchiveReader reader = ArchiveReader::openPackage(package);
        extractArchive(reader, folder.get(), [](const QByteArray& path) {
            return path == signatureEntryName || path == ticketEntryName;
        });
    } catch (...) {
        try {
            files::removeEntry(parent.get(), name);
        } catch (const std::exception&) {
        }
        throw;
    }
    print(stdout, QStringLiteral("Expanded %1 to %2\n").arg(package, destination));
    return 0;
}

int receipt(const QString& volume, const QString& identifier) {
    const std::optional<QByteArray> plist = readReceipt(volume, identifier);
    if (!plist) {
        print(stderr,
              QStringLiteral("No receipt for '%1' found at '%2'.\n").arg(identifier, volume));
        return failed;
    }
    std::fwrite(plist->constData(), 1, std::size_t(plist->size()), stdout);
    return 0;
}

int run(const QStringList& arguments) {
    if (arguments.size() == 2 && arguments[0] == u"--check-signature") {
        return checkSignature(arguments[1]);
    }
    if (arguments.size() == 3 && arguments[0] == u"--expand") {
        return expand(arguments[1], arguments[2]);
    }
    if (arguments.size() == 4 && arguments[0] == u"--volume" &&
        arguments[2] == u"--pkg-info-plist") {
        return receipt(arguments[1], arguments[3]);
    }
    print(stderr, QStringLiteral("usage: pkgutil --check-signature PKG\n"
                                 "       pkgutil --expand PKG DEST\n"
                                 "       pkgutil --volume DIR --pkg-info-plist ID\n"));
    return usageError;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    try {
        return run(arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pkgutil: %s\n", error.what());
    }
    // A receipt query that fails otherwise than with "none" must not read as "no receipt".
    return !arguments.isEmpty() && arguments[0] == u"--volume" ? usageError : failed;
}
