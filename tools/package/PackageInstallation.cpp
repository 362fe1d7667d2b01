/*
 * Copies a product package into a private staging folder below the home directory, checks its
 * signature and notarization there, expands it, and later installs chosen component payloads into
 * the home directory with a receipt per component. The constructor makes the staging folder and
 * calls open(), which extracts the package and fills distribution_ from its Distribution and each
 * component's PackageInfo. install() relies on that state and on the "expanded" folder open()
 * leaves in staging. All file work goes through descriptors of folders opened relative to the home
 * folder. removeStaging() deletes the whole staging tree from the destructor, or from the
 * constructor when open() throws.
 */
#include "package/PackageInstallation.h"

#include "common/Errors.h"
#include "common/FileOperations.h"
#include "package/InstallerReceipt.h"
#include "package/PackageArchive.h"
#include "package/PackageToolError.h"

#include <QDir>
#include <QUuid>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnel::tools {

namespace {

// Upper bound passed to readAtMost for the Distribution and PackageInfo documents, 1 MiB.
constexpr qsizetype maximumDescriptionSize = 1024 * 1024;
// Folders below the home directory that hold every staging folder; open() joins them with '/' to
// build the path of the package copy, so this list and that path must agree.
const QStringList stagingChain{QStringLiteral("Library"), QStringLiteral("Caches"),
                               QStringLiteral("Varnel Installer")};

// A missing entry, an entry that is not a regular file, or no result from readAtMost all end in
// the same PackageToolError naming the file.
QByteArray readSmall(int folder, const QByteArray& name) {
    const std::optional<struct stat> entry = files::entryStatus(folder, name);
    std::optional<QByteArray> bytes;
    if (entry && S_ISREG(entry->st_mode)) {
        const UniqueFd file = files::openAt(folder, name, O_RDONLY);
        bytes = files::readAtMost(file.get(), maximumDescriptionSize);
    }
    if (!bytes) {
        throw PackageToolError(
            QStringLiteral("the package holds no readable %1").arg(QString::fromUtf8(name)));
    }
    return *std::move(bytes);
}

// Refuses a source that is not a regular file before anything is written; O_EXCL makes the copy
// fail if the name already exists, and mode 0600 keeps it private to the user.
void copyFile(const QString& source, int folder, const QByteArray& name) {
    const int input = ::open(files::encodedName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        throwErrno("open");
    }
    const UniqueFd from(input);
    if (!S_ISREG(files::fileStatus(from.get()).st_mode)) {
        throw PackageToolError(QStringLiteral("%1 is no file").arg(source));
    }
    const UniqueFd to = files::openAt(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    // Copies 1 MiB at a time until readSome returns 0; each chunk is written whole before the next
    // read.
    for (std::size_t count;
         (count = files::readSome(from.get(), buffer.data(), std::size_t(buffer.size()))) > 0;) {
        files::writeAll(to.get(), buffer.constData(), count);
    }
}

// mkdirat fails on an existing entry and throws, so the returned folder was made by this call.
UniqueFd makeFolder(int parent, const QByteArray& name, mode_t mode) {
    if (::mkdirat(parent, name.constData(), mode) != 0) {
        throwErrno("mkdirat");
    }
    return files::openAt(parent, name, O_RDONLY | O_DIRECTORY);
}

// Opens the folders of an install location below the home directory, making missing ones with
// mode 0755; a link on the way is refused.
UniqueFd openInstallLocation(int home, const QString& location) {
    // Works on a duplicate so the home descriptor stays open and unchanged while `folder` is
    // replaced part by part; for example "/Library/Audio" walks "Library" then "Audio", and "/"
    // has no parts and returns the duplicate itself.
    UniqueFd folder(::fcntl(home, F_DUPFD_CLOEXEC, 0));
    if (!folder) {
        throwErrno("fcntl");
    }
    for (const QString& part : location.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray name = files::encodedName(part);
        // EEXIST is accepted so existing folders are reused; whether that entry can be opened as a
        // folder is left to the openAt below.
        if (::mkdirat(folder.get(), name.constData(), 0755) != 0 && errno != EEXIST) {
            throwErrno("mkdirat");
        }
        folder = files::openAt(folder.get(), name, O_RDONLY | O_DIRECTORY);
    }
    return folder;
}

// A folder with "Contents/Info.plist" is a bundle: it is replaced whole, never merged.
bool isBundle(int folder, const QByteArray& name) {
    // Any std::system_error on the way, such as the name not being a folder, counts as not a
    // bundle, so the caller merges or swaps instead of failing.
    try {
        const UniqueFd bundle = files::openAt(folder, name, O_RDONLY | O_DIRECTORY);
        const std::optional<struct stat> contents =
            files::entryStatus(bundle.get(), QByteArrayLiteral("Contents"));
        if (!contents || !S_ISDIR(contents->st_mode)) {
            return false;
        }
        const UniqueFd inner =
            files::openAt(bundle.get(), QByteArrayLiteral("Contents"), O_RDONLY | O_DIRECTORY);
        const std::optional<struct stat> info =
            files::entryStatus(inner.get(), QByteArrayLiteral("Info.plist"));
        return info && S_ISREG(info->st_mode);
    } catch (const std::system_error&) {
        return false;
    }
}

// Moves everything of `from` into `to`: what is new there is renamed in; a folder that is there
// already is merged, unless it is a bundle; anything else there is swapped out atomically
// (RENAME_EXCHANGE), and the old entry, now in staging, goes with the staging folder. A link in
// the way is refused: the user's link is neither followed nor replaced.
void moveInto(int from, int to) {
    for (const QByteArray& name : files::entryNames(from)) {
        const std::optional<struct stat> staged = files::entryStatus(from, name);
        const std::optional<struct stat> existing = files::entryStatus(to, name);
        // An entry that is gone by the time its status is read is skipped.
        if (!staged) {
            continue;
        }
        if (existing && S_ISLNK(existing->st_mode)) {
            throw PackageToolError(QStringLiteral("\"%1\" is a link; nothing is installed there")
                                       .arg(QString::fromUtf8(name)));
        }
        if (!existing) {
            // RENAME_NOREPLACE makes the move fail rather than overwrite if an entry appears at
            // the target between the status check and the rename.
            if (::renameat2(from, name.constData(), to, name.constData(), RENAME_NOREPLACE) != 0) {
                throwErrno("renameat2");
            }
        } else if (S_ISDIR(staged->st_mode) && S_ISDIR(existing->st_mode) &&
                   !isBundle(from, name)) {
            // Plain folders on both sides are merged by recursion; whatever the recursion does not
            // move stays in the staged folder and goes with staging.
            const UniqueFd inner = files::openAt(from, name, O_RDONLY | O_DIRECTORY);
            const UniqueFd target = files::openAt(to, name, O_RDONLY | O_DIRECTORY);
            moveInto(inner.get(), target.get());
        } else if (::renameat2(from, name.constData(), to, name.constData(), RENAME_EXCHANGE) !=
                   0) {
            throwErrno("renameat2");
        }
    }
}

} // namespace

QString userHomeDirectory() {
    // HOME wins only when set and absolute; an empty or relative value falls back to the password
    // entry of the real user ID.
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home)) {
        return home;
    }
    const struct passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
        throw PackageToolError(QStringLiteral("the home directory is unknown"));
    }
    return QString::fromLocal8Bit(entry->pw_dir);
}

PackageInstallation::PackageInstallation(const QString& package, const QString& homeDirectory,
                                         const PackageTrust& trust)
    : home_(QDir::cleanPath(homeDirectory)), homeFolder_(files::openDirectory(home_)) {
    // Missing folders of the chain are created; the staging folders of all installations share
    // this parent.
    stagingParent_ =
        *files::openDirectoryChain(homeFolder_.get(), stagingChain, files::MissingFolders::create);
    // A random UUID name keeps concurrent or leftover staging folders apart, and makeFolder
    // refuses an existing name rather than reusing it.
    stagingName_ = files::encodedName(QStringLiteral("staging-") +
                                      QUuid::createUuid().toString(QUuid::WithoutBraces));
    staging_ = makeFolder(stagingParent_.get(), stagingName_, 0700);

    // The destructor does not run for a constructor that throws: the staging folder goes here.
    try {
        open(package, trust);
    } catch (...) {
        removeStaging();
        throw;
    }
}

void PackageInstallation::open(const QString& package, const PackageTrust& trust) {
    const QByteArray copy = QByteArrayLiteral("package.pkg");
    // The checks below read this copy, not the caller's file, so a later change to the original
    // cannot differ from what was assessed and is extracted.
    copyFile(package, staging_.get(), copy);
    const QString copyPath = QStringLiteral("%1/%2/%3/%4")
                                 .arg(home_, stagingChain.join(QLatin1Char('/')),
                                      QString::fromUtf8(stagingName_), QString::fromUtf8(copy));
    // assessPackage only judges notarization after a trusted signature, so the signature is
    // checked first and its problem text is reported.
    const PackageAssessment assessment = assessPackage(copyPath, trust);
    if (assessment.signature != SignatureStatus::trusted) {
        throw PackageToolError(QStringLiteral("The package is not signed by a trusted installer "
                                              "certificate: %1.")
                                   .arg(assessment.problem));
    }
    if (!assessment.notarized) {
        throw PackageToolError(QStringLiteral("The package is not notarized."));
    }

    const UniqueFd expanded = makeFolder(staging_.get(), QByteArrayLiteral("expanded"), 0700);
    ArchiveReader reader = ArchiveReader::openPackage(copyPath);
    extractArchive(reader, expanded.get(), [](const QByteArray& path) {
        // The predicate is true only for the signature and ticket entry paths, which are not part
        // of the package content.
        return path == signatureEntryName || path == ticketEntryName;
    });
    distribution_ = readDistribution(readSmall(expanded.get(), QByteArrayLiteral("Distribution")));
    // Each component must have its own folder holding a PackageInfo whose identifier matches the
    // Distribution's; its version and install location then replace the Distribution's values, so
    // install() uses the PackageInfo's.
    for (ComponentPackage& component : distribution_.components) {
        const QByteArray folder = files::encodedName(component.folderName());
        const UniqueFd componentFolder =
            files::openAt(expanded.get(), folder, O_RDONLY | O_DIRECTORY);
        const PackageInfo info =
            readPackageInfo(readSmall(componentFolder.get(), QByteArrayLiteral("PackageInfo")));
        if (info.identifier != component.identifier) {
            throw PackageToolError(
                QStringLiteral("%1 describes another package").arg(component.folderName()));
        }
        component.version = info.version;
        component.installLocation = info.installLocation;
    }
}

PackageInstallation::~PackageInstallation() {
    removeStaging();
}

void PackageInstallation::removeStaging() noexcept {
    try {
        // Deletes the whole staging tree by name from its parent; errors are swallowed because
        // this runs in the destructor and in a catch block that rethrows the first error.
        files::removeEntry(stagingParent_.get(), stagingName_);
    } catch (const std::exception&) {
    }
}

void PackageInstallation::install(const QStringList& choices, std::int64_t installTime) {
    // Every named choice must be offered before any work starts, so an unknown name changes
    // nothing.
    for (const QString& choice : choices) {
        if (std::none_of(distribution_.components.begin(), distribution_.components.end(),
                         [&](const ComponentPackage& c) { return c.choice == choice; })) {
            throw PackageToolError(QStringLiteral("The package offers no %1.").arg(choice));
        }
    }
    std::vector<const ComponentPackage*> chosen;
    for (const ComponentPackage& component : distribution_.components) {
        // Components that are not selectable are always chosen; a choice named twice still yields
        // its component once, since the loop runs over components.
        if (!component.selectable || choices.contains(component.choice)) {
            chosen.push_back(&component);
        }
    }

    // Every payload is extracted before anything is moved, so a refused one changes nothing.
    const UniqueFd expanded =
        files::openAt(staging_.get(), QByteArrayLiteral("expanded"), O_RDONLY | O_DIRECTORY);
    std::vector<UniqueFd> payloads;
    // payloads[index] belongs to chosen[index]; each payload gets its own staging folder named by
    // index, such as "payload-0".
    for (std::size_t index = 0; index < chosen.size(); ++index) {
        const UniqueFd folder =
            files::openAt(expanded.get(), files::encodedName(chosen[index]->folderName()),
                          O_RDONLY | O_DIRECTORY);
        const UniqueFd payload =
            files::openAt(folder.get(), QByteArrayLiteral("Payload"), O_RDONLY);
        UniqueFd root =
            makeFolder(staging_.get(), "payload-" + QByteArray::number(qulonglong(index)), 0755);
        ArchiveReader reader = ArchiveReader::openPayload(payload.get());
        extractArchive(reader, root.get());
        payloads.push_back(std::move(root));
    }

    // Receipt volume: a home of "/" stays as is, any other gets a trailing slash, so "/home/u"
    // becomes "/home/u/".
    const QString volume = home_ == u"/" ? home_ : home_ + QLatin1Char('/');
    // Components are moved and receipted in Distribution order; if one move throws, the components
    // before it stay installed with their receipts.
    for (std::size_t index = 0; index < chosen.size(); ++index) {
        const UniqueFd target =
            openInstallLocation(homeFolder_.get(), chosen[index]->installLocation);
        moveInto(payloads[index].get(), target.get());
        writeReceipt(homeFolder_.get(), {chosen[index]->identifier, chosen[index]->version,
                                         installTime, volume, chosen[index]->installLocation});
    }
}

} // namespace varnel::tools
