// Makes a flat package for the stand-in tools from a package description (see
// docs/platform-tools.md): a xar archive with the "Distribution", one "<identifier>.pkg" folder
// per component holding its "PackageInfo" and its payload (a gzip-compressed cpio archive), and,
// when asked, a signature and a stapled notarization ticket.
#include "common/FileOperations.h"
#include "common/JSONDocument.h"
#include "common/SHA256.h"
#include "common/StrictJSON.h"
#include "package/PackageDescription.h"
#include "package/PackageSigning.h"
#include "package/PackageToolError.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>

namespace {

using namespace varnel;
using namespace varnel::tools;
using Json = nlohmann::json;

// Description files are capped at 1 MiB.
constexpr qsizetype maximumDescriptionSize = 1024 * 1024;

// Every error in this file goes through fail, so work stops at the first problem; writePackage's
// QSaveFile leaves the output untouched unless it commits.
[[noreturn]] void fail(const QString& message) {
    throw PackageToolError(message);
}

using WriterPointer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// Any status other than ARCHIVE_OK fails, ARCHIVE_WARN included; libarchive's message may be null,
// hence the fallback text.
void check(struct archive* archive, int status) {
    if (status != ARCHIVE_OK) {
        const char* detail = archive_error_string(archive);
        fail(QStringLiteral("cannot write the archive: %1")
                 .arg(QString::fromUtf8(detail == nullptr ? "unknown error" : detail)));
    }
}

// A missing key and a non-string value get the same message; an empty string is accepted.
QString textMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        fail(QStringLiteral("the description needs the text \"%1\"").arg(QString::fromLatin1(key)));
    }
    return QString::fromStdString(found->get<std::string>());
}

// Only rejects unknown keys and non-objects; presence and types are checked by the readers that
// follow, so a misspelt key fails instead of being ignored.
void requireKeys(const Json& object, const std::set<std::string>& keys) {
    if (!object.is_object()) {
        fail(QStringLiteral("the description must hold objects where it says so"));
    }
    for (const auto& [key, value] : object.items()) {
        if (keys.count(key) == 0) {
            fail(QStringLiteral("unknown key \"%1\" in the description")
                     .arg(QString::fromStdString(key)));
        }
    }
}

// Component metadata plus the absolute path of the folder whose contents become its payload.
struct ComponentSource {
    ComponentPackage package;
    QString folder;
};

struct Description {
    ProductDistribution distribution;
    std::vector<ComponentSource> sources;
};

Description readDescription(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1").arg(path));
    }
    // Reading one byte past the limit tells a file of exactly 1048576 bytes, which passes, from a
    // larger one, which yields 1048577 bytes and fails.
    const QByteArray bytes = file.read(maximumDescriptionSize + 1);
    if (bytes.size() > maximumDescriptionSize) {
        fail(QStringLiteral("%1 is too large").arg(path));
    }
    Json root;
    try {
        root = JSONDocument::readStrict(bytes);
    } catch (const StrictJSONError&) {
        fail(QStringLiteral("%1 is no valid JSON document").arg(path));
    }
    requireKeys(root, {"schema", "title", "product_id", "version", "components"});
    if (textMember(root, "schema") != u"varnel-package-description/v1") {
        fail(QStringLiteral("the description's schema must be varnel-package-description/v1"));
    }
    Description description;
    description.distribution.title = textMember(root, "title");
    description.distribution.productId = textMember(root, "product_id");
    description.distribution.version = textMember(root, "version");
    const auto components = root.find("components");
    // An empty components array is refused as well as a missing one.
    if (components == root.end() || !components->is_array() || components->empty()) {
        fail(QStringLiteral("the description needs a list of components"));
    }
    // Relative "root" paths resolve against the description's folder. For example, /work/pkg.json
    // with root "payload/vst3" gives /work/payload/vst3, while an absolute root stays as written.
    const QDir base = QFileInfo(path).absoluteDir();
    for (const Json& entry : *components) {
        requireKeys(entry, {"choice", "title", "selectable", "identifier", "version",
                            "install_location", "root"});
        ComponentSource source;
        source.package.choice = textMember(entry, "choice");
        source.package.title = textMember(entry, "title");
        // Must be a JSON boolean; the string "true" fails.
        const auto selectable = entry.find("selectable");
        if (selectable == entry.end() || !selectable->is_boolean()) {
            fail(QStringLiteral("each component needs \"selectable\", true or false"));
        }
        source.package.selectable = selectable->get<bool>();
        source.package.identifier = textMember(entry, "identifier");
        source.package.version = textMember(entry, "version");
        source.package.installLocation = textMember(entry, "install_location");
        source.folder = base.absoluteFilePath(textMember(entry, "root"));
        description.sources.push_back(std::move(source));
    }
    return description;
}

// Bytes of regular files and the count of files plus links; folders are not counted.
struct PayloadTotals {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
};

// Streams the file in 256 KiB chunks. A short write from libarchive is turned into a failure
// carrying libarchive's own message.
void writeFileData(struct archive* archive, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1").arg(path));
    }
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count < 0) {
            fail(QStringLiteral("cannot read %1").arg(path));
        }
        if (count == 0) {
            return;
        }
        if (archive_write_data(archive, buffer.constData(), std::size_t(count)) != count) {
            check(archive, ARCHIVE_FATAL);
        }
    }
}

// Adds the folder's entries below `name` ("." for the payload's root) in name order, links as
// links.
void addTree(struct archive* archive, const QString& folder, const QString& name,
             PayloadTotals& totals) {
    // Sorting by name makes the payload's order repeatable. Hidden and System include dotfiles and
    // special files, so the checks below see them and refuse what is not a file, folder or link.
    const QStringList children = QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& child : children) {
        const QString path = folder + QLatin1Char('/') + child;
        const QString entryName = name + QLatin1Char('/') + child;
        struct stat info {};
        // lstat rather than stat, so a link is recorded as a link and never followed.
        if (::lstat(files::encodedName(path).constData(), &info) != 0) {
            fail(QStringLiteral("cannot read %1").arg(path));
        }
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), files::encodedName(entryName).constData());
        // Only the modification time is kept, in whole seconds; owner and group are not set.
        archive_entry_set_mtime(entry.get(), info.st_mtime, 0);
        if (S_ISDIR(info.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            // Folders are always 0755. Files become 0755 if any execute bit is set, otherwise
            // 0644, whatever else the source mode holds.
            archive_entry_set_perm(entry.get(), 0755);
            archive_entry_set_size(entry.get(), 0);
            check(archive, archive_write_header(archive, entry.get()));
            // The folder's header is written before recursing, so each folder precedes its
            // contents in the archive.
            addTree(archive, path, entryName, totals);
        } else if (S_ISREG(info.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), (info.st_mode & 0111) != 0 ? 0755 : 0644);
            archive_entry_set_size(entry.get(), info.st_size);
            check(archive, archive_write_header(archive, entry.get()));
            writeFileData(archive, path);
            totals.bytes += info.st_size;
            ++totals.files;
        } else if (S_ISLNK(info.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0755);
            // readlink does not terminate the text, and a result that fills the buffer may be cut
            // short, so targets of 4096 bytes or more are refused.
            char raw[4096];
            const ssize_t size = ::readlink(files::encodedName(path).constData(), raw, sizeof raw);
            if (size < 0 || std::size_t(size) >= sizeof raw) {
                fail(QStringLiteral("cannot read the link %1").arg(path));
            }
            archive_entry_set_symlink(entry.get(), QByteArray(raw, size).constData());
            check(archive, archive_write_header(archive, entry.get()));
            ++totals.files;
        } else {
            // Sockets, FIFOs and device files end the build.
            fail(QStringLiteral("%1 is neither a file, a folder nor a link").arg(path));
        }
    }
}

// The component's payload as a gzip-compressed cpio archive in a temporary file.
std::unique_ptr<QTemporaryFile> makePayload(const ComponentSource& source,
                                            ComponentPackage& package) {
    if (!QFileInfo(source.folder).isDir()) {
        fail(QStringLiteral("%1 is no folder").arg(source.folder));
    }
    auto payload = std::make_unique<QTemporaryFile>();
    if (!payload->open()) {
        fail(QStringLiteral("cannot make a temporary file"));
    }
    WriterPointer archive(archive_write_new(), archive_write_free);
    // cpio "newc" through a gzip filter, written straight to the temporary file's descriptor.
    check(archive.get(), archive_write_set_format_cpio_newc(archive.get()));
    check(archive.get(), archive_write_add_filter_gzip(archive.get()));
    check(archive.get(), archive_write_open_fd(archive.get(), payload->handle()));
    // An explicit "." entry comes first; addTree names every child below it as "./name".
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> root(archive_entry_new(),
                                                                       archive_entry_free);
    archive_entry_set_pathname(root.get(), ".");
    archive_entry_set_filetype(root.get(), AE_IFDIR);
    archive_entry_set_perm(root.get(), 0755);
    archive_entry_set_size(root.get(), 0);
    check(archive.get(), archive_write_header(archive.get(), root.get()));
    PayloadTotals totals;
    addTree(archive.get(), source.folder, QStringLiteral("."), totals);
    // Closing flushes the gzip trailer before anyone reads the file. The totals are then final:
    // installKBytes rounds up, so 1 byte or 1024 bytes give 1, 1025 give 2, and an empty tree
    // gives 0.
    check(archive.get(), archive_write_close(archive.get()));
    package.installKBytes = (totals.bytes + 1023) / 1024;
    package.numberOfFiles = totals.files;
    // The temporary file stays owned by the returned pointer and is removed with it, so build
    // keeps every payload alive until the package is written.
    return payload;
}

// Seeks to the start first, so the digest covers the whole payload wherever the file position was
// left.
QByteArray digestOfFile(QFile& file) {
    varnel::SHA256 hash;
    file.seek(0);
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (qint64 count; (count = file.read(buffer.data(), buffer.size())) > 0;) {
        hash.update(QByteArrayView(buffer.constData(), count));
    }
    return hash.finish();
}

// One entry of the package: its bytes at hand, or a file to copy.
struct PackageEntry {
    // The entry's name inside the xar archive.
    QByteArray path;
    QByteArray bytes;
    // Not owned; when set, the bytes are ignored and the file is copied.
    QFile* file = nullptr;
};

void writePackage(const QString& output, const std::vector<PackageEntry>& entries) {
    // QSaveFile replaces the output only on commit; if anything throws first, an existing file at
    // that path stays as it was.
    QSaveFile target(output);
    if (!target.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("cannot write %1").arg(output));
    }
    {
        // The inner scope closes and frees the writer before commit, so the committed file is
        // complete.
        WriterPointer archive(archive_write_new(), archive_write_free);
        check(archive.get(), archive_write_set_format_xar(archive.get()));
        // The payloads are compressed already; the other entries are small.
        check(archive.get(), archive_write_set_options(archive.get(), "xar:compression=none"));
        check(archive.get(), archive_write_open_fd(archive.get(), target.handle()));
        for (const PackageEntry& packageEntry : entries) {
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                archive_entry_free);
            archive_entry_set_pathname(entry.get(), packageEntry.path.constData());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), packageEntry.file != nullptr
                                                    ? packageEntry.file->size()
                                                    : packageEntry.bytes.size());
            check(archive.get(), archive_write_header(archive.get(), entry.get()));
            if (packageEntry.file != nullptr) {
                // writeFileData reopens the file by name, so the copy always starts at its first
                // byte.
                writeFileData(archive.get(), packageEntry.file->fileName());
            } else if (archive_write_data(archive.get(), packageEntry.bytes.constData(),
                                          std::size_t(packageEntry.bytes.size())) !=
                       packageEntry.bytes.size()) {
                check(archive.get(), ARCHIVE_FATAL);
            }
        }
        check(archive.get(), archive_write_close(archive.get()));
    }
    if (!target.commit()) {
        fail(QStringLiteral("cannot write %1").arg(output));
    }
}

int build(const QCommandLineParser& options) {
    Description description = readDescription(options.value(QStringLiteral("description")));
    std::vector<std::unique_ptr<QTemporaryFile>> payloads;
    for (ComponentSource& source : description.sources) {
        // makePayload fills in installKBytes and numberOfFiles before the package is copied into
        // the distribution, so the Distribution carries those totals. Payloads and components are
        // pushed in the same order, which the index loop below relies on.
        payloads.push_back(makePayload(source, source.package));
        description.distribution.components.push_back(source.package);
    }
    // Whatever the description says must read back as the stand-ins read it.
    const QByteArray distributionBytes = writeDistribution(description.distribution);
    // The result is unused; only the call's failing matters.
    readDistribution(distributionBytes);

    // "Distribution" is always the first entry.
    std::vector<PackageEntry> entries{{"Distribution", distributionBytes, nullptr}};
    for (std::size_t index = 0; index < payloads.size(); ++index) {
        const ComponentPackage& component = description.distribution.components[index];
        const QByteArray folder = component.folderName().toUtf8();
        const QByteArray packageInfo = writePackageInfo(component);
        // Same round trip as above, for each component's PackageInfo.
        readPackageInfo(packageInfo);
        entries.push_back({folder + "/PackageInfo", packageInfo, nullptr});
        entries.push_back({folder + "/Payload", {}, payloads[index].get()});
    }
    // A digest of every entry so far, taken before the signature, so the signature covers
    // everything but itself.
    std::vector<SealedEntry> sealed;
    for (const PackageEntry& entry : entries) {
        sealed.push_back({entry.path, ArchiveEntryKind::file,
                          entry.file != nullptr ? digestOfFile(*entry.file)
                                                : varnel::SHA256::hash(entry.bytes)});
    }

    // A certificate without its key, or a key without its certificate, is refused.
    if (options.isSet(QStringLiteral("certificate")) != options.isSet(QStringLiteral("key"))) {
        fail(QStringLiteral("--certificate and --key go together"));
    }
    if (options.isSet(QStringLiteral("certificate"))) {
        const std::vector<X509Pointer> chain =
            readCertificates(options.value(QStringLiteral("certificate")));
        const KeyPointer key = readPrivateKey(options.value(QStringLiteral("key")));
        // The signature is appended to sealed after it is made, so a ticket made next also covers
        // the signature.
        const QByteArray signature = makeSignatureEntry(sealedListing(sealed), chain, key.get());
        entries.push_back({signatureEntryName, signature, nullptr});
        sealed.push_back(
            {signatureEntryName, ArchiveEntryKind::file, varnel::SHA256::hash(signature)});
    }
    if (options.isSet(QStringLiteral("notary-key"))) {
        const KeyPointer notary = readPrivateKey(options.value(QStringLiteral("notary-key")));
        // The ticket's listing includes the signature entry when there is one; an unsigned package
        // can still get a ticket. The ticket entry itself is never sealed.
        entries.push_back(
            {ticketEntryName,
             makeTicketEntry(varnel::SHA256::hash(sealedListing(sealed)), notary.get()), nullptr});
    }
    writePackage(options.value(QStringLiteral("output")), entries);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes a flat installer package for the stand-in platform tools."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("description"),
         QStringLiteral("The package description (varnel-package-description/v1)."),
         QStringLiteral("file")},
        {QStringLiteral("output"), QStringLiteral("The package to write."), QStringLiteral("file")},
        {QStringLiteral("certificate"),
         QStringLiteral("PEM certificates: the installer signing certificate, then the ones "
                        "that lead to its authority."),
         QStringLiteral("file")},
        {QStringLiteral("key"), QStringLiteral("The signing certificate's private key (PEM)."),
         QStringLiteral("file")},
        {QStringLiteral("notary-key"),
         QStringLiteral("The notary's private key (PEM): staples a notarization ticket."),
         QStringLiteral("file")},
    });
    // process handles --help and unknown options itself and exits without returning.
    parser.process(application);
    // Both options are required and positional arguments are refused, with exit status 2.
    if (!parser.isSet(QStringLiteral("description")) || !parser.isSet(QStringLiteral("output")) ||
        !parser.positionalArguments().isEmpty()) {
        std::fputs("varnel-package-builder: --description and --output are required\n", stderr);
        return 2;
    }
    try {
        // Any std::exception thrown while building becomes exit status 1, with its message on
        // stderr.
        return build(parser);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnel-package-builder: %s\n", error.what());
        return 1;
    }
}
