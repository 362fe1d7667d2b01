// The stand-in for the home platform's spctl, for the one assessment the manager asks for:
//   spctl --assess --type install [--raw] [--ignore-cache] [--no-cache] PKG
// A package is accepted only with a trusted installer signature and a notarization ticket over
// its own digest. Exit statuses: 0 accepted, 3 rejected, 1 the package cannot be read, 2 usage.
#include "package/PackageSigning.h"
#include "package/PropertyListWriter.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

using namespace varnel;
using namespace varnel::tools;

constexpr int rejected = 3;
constexpr int failed = 1;
constexpr int usageError = 2;

int usage() {
    std::fputs("usage: spctl --assess --type install [--raw] [--ignore-cache] [--no-cache] PKG\n",
               stderr);
    return usageError;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    bool assess = false;
    bool raw = false;
    QString type;
    QString package;
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (argument == u"--assess") {
            assess = true;
        } else if (argument == u"--raw") {
            raw = true;
        } else if (argument == u"--ignore-cache" || argument == u"--no-cache") {
            // The stand-in keeps no cache.
        } else if (argument == u"--type" && index + 1 < arguments.size()) {
            type = arguments[++index];
        } else if (!argument.startsWith(u"--") && package.isEmpty()) {
            package = argument;
        } else {
            return usage();
        }
    }
    if (!assess || type != u"install" || package.isEmpty()) {
        return usage();
    }

    PackageAssessment assessment;
    try {
        assessment = assessPackage(package, PackageTrust::load(PackageTrust::folderForTool(
                                                QCoreApplication::applicationDirPath())));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", package.toUtf8().constData(), error.what());
        return failed;
    }
    const bool accepted = assessment.signature == SignatureStatus::trusted && assessment.notarized;
    const QString source = accepted ? QStringLiteral("Notarized Developer ID")
                           : assessment.signature == SignatureStatus::trusted
                               ? QStringLiteral("Unnotarized Developer ID")
                               : QStringLiteral("no usable signature");
    if (raw) {
        PropertyListDictionary result{
            {QStringLiteral("assessment:authority"),
             PropertyListDictionary{{QStringLiteral("assessment:authority:source"), source}}},
            {QStringLiteral("assessment:verdict"), accepted},
        };
        if (!assessment.chain.empty()) {
            result.emplace(QStringLiteral("assessment:originator"),
                           assessment.chain.front().commonName);
        }
        const QByteArray output = writePropertyList(result);
        std::fwrite(output.constData(), 1, std::size_t(output.size()), stdout);
    } else {
        std::fprintf(stderr, "%s: %s\nsource=%s\n", package.toUtf8().constData(),
                     accepted ? "accepted" : "rejected", source.toUtf8().constData());
    }
    return accepted ? 0 : rejected;
}
