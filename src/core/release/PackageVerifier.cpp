#include "release/PackageVerifier.h"

#include "common/Errors.h"
#include "common/FileOperations.h"
#include "common/ProductIdentifier.h"
#include "common/PropertyList.h"
#include "common/UniqueFd.h"

#include <QDir>
#include <QUuid>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace varnel {

namespace {

const QString pkgutilPath = PackageVerifier::pkgutilPath.toString();
const QString spctlPath = PackageVerifier::spctlPath.toString();
constexpr qsizetype assessmentCap = 64 * 1024;
constexpr qsizetype distributionCap = 1024 * 1024;

[[noreturn]] void fail(PackageVerificationErrorCode code) {
    throw PackageVerificationError(code);
}

bool isRegularFile(const QString& path) {
    struct stat info {};
    return ::lstat(files::encodedName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// The assessment accepts the package only with a real Boolean true as its verdict, no override
// anywhere, and the notarized Developer ID source.
bool passesAssessment(const QString& output) {
    const QByteArray bytes = output.toUtf8();
    if (bytes.size() > assessmentCap) {
        return false;
    }
    PropertyListValue root;
    try {
        root = parsePropertyList(bytes);
    } catch (const PropertyListError&) {
        return false;
    }
    const PropertyListDictionary* assessment = root.dictionary();
    if (assessment == nullptr) {
        return false;
    }
    const PropertyListValue* verdict =
        dictionaryValue(*assessment, QStringLiteral("assessment:verdict"));
    if (verdict == nullptr || verdict->boolean() == nullptr || !*verdict->boolean() ||
        dictionaryValue(*assessment, QStringLiteral("assessment:override")) != nullptr) {
        return false;
    }
    const PropertyListValue* authorityValue =
        dictionaryValue(*assessment, QStringLiteral("assessment:authority"));
    const PropertyListDictionary* authority =
        authorityValue == nullptr ? nullptr : authorityValue->dictionary();
    if (authority == nullptr) {
        return false;
    }
    const PropertyListValue* source =
        dictionaryValue(*authority, QStringLiteral("assessment:authority:source"));
    return source != nullptr && source->string() != nullptr &&
           *source->string() == u"Notarized Developer ID" &&
           dictionaryValue(*authority, QStringLiteral("assessment:authority:override")) == nullptr;
}

// The check's scratch folder inside the temporary folder, made with mode 0700 and removed with
// everything in it on every exit, from a held descriptor of the temporary folder and without
// following links; a failed removal is not the check's failure.
class ScratchFolder {
public:
    explicit ScratchFolder(const QString& temporaryDirectory)
        : name_(QStringLiteral("varnel-package-check-") +
                QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
          path_(QDir(temporaryDirectory).filePath(name_)) {
        // The temporary folder is the system's: a link to it is followed as usual.
        const int parent = ::open(files::encodedName(temporaryDirectory).constData(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) {
            throwErrno("open");
        }
        parent_.reset(parent);
        if (::mkdirat(parent_.get(), files::encodedName(name_).constData(), 0700) != 0) {
            throwErrno("mkdirat");
        }
    }
    ~ScratchFolder() {
        try {
            files::removeEntry(parent_.get(), files::encodedName(name_));
        } catch (const std::exception&) {
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder the expansion made, or nothing when there is none.
    std::optional<UniqueFd> openExpanded() const {
        return files::openDirectoryChain(parent_.get(), {name_, QStringLiteral("expanded")},
                                         files::MissingFolders::absent);
    }
    QString filePath(const QString& name) const { return path_ + QLatin1Char('/') + name; }

private:
    QString name_;
    QString path_;
    UniqueFd parent_;
};

// The bytes of "expanded/Distribution", or nothing when it is not a regular file of at most the
// cap or cannot be read. O_NONBLOCK keeps a swapped-in FIFO from blocking the open.
std::optional<QByteArray> readDistribution(const ScratchFolder& scratch) {
    const QByteArray name = QByteArrayLiteral("Distribution");
    try {
        const std::optional<UniqueFd> expanded = scratch.openExpanded();
        if (!expanded) {
            return std::nullopt;
        }
        const std::optional<struct stat> entry = files::entryStatus(expanded->get(), name);
        if (!entry || !S_ISREG(entry->st_mode) || entry->st_size > distributionCap) {
            return std::nullopt;
        }
        const UniqueFd file = files::openAt(expanded->get(), name, O_RDONLY | O_NONBLOCK);
        if (!S_ISREG(files::fileStatus(file.get()).st_mode)) {
            return std::nullopt;
        }
        return files::readAtMost(file.get(), distributionCap);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The description must parse and name exactly one "product" element (at any depth, unprefixed),
// and that element's "id" must be the expected identifier. Names are read as written, prefix
// included, without namespace processing: a prefix that nobody declares is then no parse error.
// QXmlStreamReader never loads external entities.
bool namesExactlyTheProduct(const QByteArray& description, const QString& expectedIdentifier) {
    QXmlStreamReader reader(description);
    reader.setNamespaceProcessing(false);
    int productCount = 0;
    int matchCount = 0;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.qualifiedName() != u"product") {
            continue;
        }
        ++productCount;
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
            if (attribute.qualifiedName() == u"id" && attribute.value() == expectedIdentifier) {
                ++matchCount;
            }
        }
    }
    return !reader.hasError() && productCount == 1 && matchCount == 1;
}

QCoro::Task<> verifyPackage(std::shared_ptr<const CommandRunning> runner,
                            QString temporaryDirectory, QString package,
                            QString expectedInstallerId) {
    if (!ProductIdentifier::isValid(expectedInstallerId) || !isRegularFile(package)) {
        fail(PackageVerificationErrorCode::invalidPackage);
    }

    // The argument lists are named before each co_await: g++ 12 cannot keep a braced list
    // alive across the suspension.
    QStringList arguments{QStringLiteral("--check-signature"), package};
    const CommandResult signature = co_await runner->run(pkgutilPath, std::move(arguments));
    if (signature.status != 0 || !(signature.standardOutput + signature.standardError)
                                      .contains(u"Developer ID Installer:")) {
        fail(PackageVerificationErrorCode::untrustedSignature);
    }

    arguments = {QStringLiteral("--assess"),
                 QStringLiteral("--type"),
                 QStringLiteral("install"),
                 QStringLiteral("--raw"),
                 QStringLiteral("--ignore-cache"),
                 QStringLiteral("--no-cache"),
                 package};
    const CommandResult assessment = co_await runner->run(spctlPath, std::move(arguments));
    if (assessment.status != 0 || !passesAssessment(assessment.standardOutput)) {
        fail(PackageVerificationErrorCode::notarizationMissing);
    }

    const ScratchFolder scratch(temporaryDirectory);
    const QString expanded = scratch.filePath(QStringLiteral("expanded"));
    arguments = {QStringLiteral("--expand"), package, expanded};
    const CommandResult expansion = co_await runner->run(pkgutilPath, std::move(arguments));
    if (expansion.status != 0) {
        fail(PackageVerificationErrorCode::commandFailed);
    }

    const std::optional<QByteArray> description = readDistribution(scratch);
    if (!description) {
        fail(PackageVerificationErrorCode::invalidPackage);
    }
    if (!namesExactlyTheProduct(*description, expectedInstallerId)) {
        fail(PackageVerificationErrorCode::installerIdentifierMismatch);
    }
}

} // namespace

QCoro::Task<> PackageVerifier::verify(QString package, QString expectedInstallerId) const {
    return verifyPackage(runner_, temporaryDirectory_, std::move(package),
                         std::move(expectedInstallerId));
}

} // namespace varnel
