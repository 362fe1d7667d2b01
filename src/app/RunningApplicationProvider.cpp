#include "RunningApplicationProvider.h"

#include "common/FileOperations.h"
#include "common/PropertyList.h"
#include "common/UTF8.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace varnel {

namespace {

// A process folder's name: a decimal process identifier, no sign, no leading zero.
std::optional<std::int32_t> processIdentifierOf(const QByteArray& name) {
    std::int32_t value = 0;
    const char* end = name.constData() + name.size();
    const auto [stop, error] = std::from_chars(name.constData(), end, value);
    if (name.isEmpty() || name.front() < '1' || name.front() > '9' || error != std::errc() ||
        stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<QString> nonEmpty(QString text) {
    return text.isEmpty() ? std::nullopt : std::optional(std::move(text));
}

std::optional<QString> bundleString(const BundleInfo& info, const QString& key) {
    const PropertyListValue* value = dictionaryValue(info, key);
    const QString* text = value == nullptr ? nullptr : value->string();
    return text == nullptr ? std::nullopt : nonEmpty(*text);
}

// The target of the process's "exe" link, without the suffix the kernel adds once the file is
// gone; nothing when the link cannot be read (the process ended, or has no executable).
std::optional<QString> executablePath(int processFolder) {
    std::array<char, PATH_MAX + 1> buffer;
    const ssize_t length = ::readlinkat(processFolder, "exe", buffer.data(), buffer.size());
    if (length <= 0 || std::size_t(length) == buffer.size()) {
        return std::nullopt;
    }
    QString path = QFile::decodeName(QByteArray(buffer.data(), length));
    const QLatin1StringView deleted(" (deleted)");
    if (path.endsWith(deleted)) {
        path.chop(deleted.size());
    }
    return path;
}

struct Identity {
    std::optional<QString> identifier;
    std::optional<QString> name;
};

// The bundle of an executable at "<name>.app/Contents/MacOS/<executable>": its identifier and
// name from "Contents/Info.plist". Every folder on the way is opened without following a link,
// and so is the file; a bundle whose property list cannot be read identifies nothing.
std::optional<Identity> bundleIdentity(const QString& executable) {
    const QStringList parts = executable.split(u'/');
    const qsizetype count = parts.size();
    if (count < 5 || !parts.front().isEmpty() || parts[count - 2] != u"MacOS" ||
        parts[count - 3] != u"Contents" || !parts[count - 4].endsWith(u".app") ||
        parts[count - 4].size() == 4) {
        return std::nullopt;
    }
    const QStringList folders = parts.mid(1, count - 3);
    if (std::ranges::any_of(folders, [](const QString& part) {
            return part.isEmpty() || part == u"." || part == u"..";
        })) {
        return std::nullopt;
    }
    try {
        const UniqueFd root = files::openDirectory(QStringLiteral("/"));
        const std::optional<UniqueFd> contents =
            files::openDirectoryChain(root.get(), folders, files::MissingFolders::absent);
        if (!contents) {
            return Identity{};
        }
        // O_NONBLOCK: a FIFO in the property list's place must not hold up the open.
        const UniqueFd file =
            files::openAt(contents->get(), QByteArrayLiteral("Info.plist"), O_RDONLY | O_NONBLOCK);
        const BundleInfo info = readBundleInfo(file.get());
        std::optional<QString> name = bundleString(info, QStringLiteral("CFBundleDisplayName"));
        if (!name) {
            name = bundleString(info, QStringLiteral("CFBundleName"));
        }
        return Identity{bundleString(info, QStringLiteral("CFBundleIdentifier")), std::move(name)};
    } catch (const std::system_error&) {
    } catch (const PropertyListError&) {
    }
    return Identity{};
}

// The first value of the variable in a process's environment (NUL-separated NAME=value).
std::optional<QByteArray> variable(const QByteArray& environment, QByteArrayView name) {
    for (const QByteArray& entry : environment.split('\0')) {
        if (entry.size() > name.size() && entry.startsWith(name) && entry[name.size()] == '=') {
            return entry.sliced(name.size() + 1);
        }
    }
    return std::nullopt;
}

// Desktop entry values escape space, line ends, tab and backslash.
QString unescaped(QStringView value) {
    QString text;
    for (qsizetype index = 0; index < value.size(); ++index) {
        const QChar character = value[index];
        if (character != u'\\' || index + 1 == value.size()) {
            text.append(character);
            continue;
        }
        switch (value[++index].unicode()) {
        case u's':
            text.append(u' ');
            break;
        case u'n':
            text.append(u'\n');
            break;
        case u't':
            text.append(u'\t');
            break;
        case u'r':
            text.append(u'\r');
            break;
        case u'\\':
            text.append(u'\\');
            break;
        default:
            text.append(character).append(value[index]);
        }
    }
    return text;
}

// The untranslated "Name" of the "[Desktop Entry]" group, which a desktop entry must begin with.
std::optional<QString> desktopEntryName(const QByteArray& bytes) {
    if (!utf8::isValid(bytes)) {
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(bytes);
    bool inEntryGroup = false;
    for (const QStringView line : QStringView(text).split(u'\n')) {
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            if (inEntryGroup || line != u"[Desktop Entry]") {
                return std::nullopt;
            }
            inEntryGroup = true;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inEntryGroup || equals < 0) {
            continue;
        }
        if (line.first(equals).trimmed() == u"Name") {
            QStringView value = line.sliced(equals + 1);
            while (!value.isEmpty() && value.front() == u' ') {
                value = value.sliced(1);
            }
            return nonEmpty(unescaped(value));
        }
    }
    return std::nullopt;
}

// The desktop entry the process was launched from, where its environment names one. A child
// inherits the variables of the process that was launched, so they count only when the
// launched process id they carry is this process's own.
Identity desktopEntryIdentity(int processFolder, std::int32_t processIdentifier) {
    try {
        const UniqueFd file = files::openAt(processFolder, QByteArrayLiteral("environ"), O_RDONLY);
        const std::optional<QByteArray> environment =
            files::readAtMost(file.get(), RunningApplicationProvider::environmentCap);
        if (!environment) {
            return {};
        }
        const std::optional<QByteArray> launchedBy =
            variable(*environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
        const std::optional<QByteArray> entryPath =
            variable(*environment, "GIO_LAUNCHED_DESKTOP_FILE");
        if (!launchedBy || *launchedBy != QByteArray::number(processIdentifier) || !entryPath) {
            return {};
        }
        const QString path = QFile::decodeName(*entryPath);
        const QString fileName = QFileInfo(path).fileName();
        const QLatin1StringView suffix(".desktop");
        if (!QDir::isAbsolutePath(path) || !fileName.endsWith(suffix) ||
            fileName.size() == suffix.size()) {
            return {};
        }
        // Desktop folders link entries in (Flatpak exports), so the path is followed as the
        // launcher followed it; only a regular file is read.
        const UniqueFd entry(::open(entryPath->constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!entry || !S_ISREG(files::fileStatus(entry.get()).st_mode)) {
            return {};
        }
        const std::optional<QByteArray> bytes =
            files::readAtMost(entry.get(), RunningApplicationProvider::desktopEntryCap);
        if (!bytes) {
            return {};
        }
        return Identity{fileName.chopped(suffix.size()), desktopEntryName(*bytes)};
    } catch (const std::system_error&) {
        return {};
    }
}

// Everything is read through the held folder of the process: once the process has ended, reads
// there fail rather than reach a later process that was given the same identifier.
std::optional<RunningApplicationDescriptor> describe(int root, const QByteArray& folderName,
                                                     std::int32_t processIdentifier, uid_t user) {
    UniqueFd folder;
    try {
        folder = files::openAt(root, folderName, O_RDONLY | O_DIRECTORY);
        if (files::fileStatus(folder.get()).st_uid != user) {
            return std::nullopt;
        }
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const std::optional<QString> executable = executablePath(folder.get());
    if (!executable) {
        return std::nullopt;
    }
    std::optional<Identity> bundle = bundleIdentity(*executable);
    Identity identity =
        bundle ? std::move(*bundle) : desktopEntryIdentity(folder.get(), processIdentifier);
    return RunningApplicationDescriptor{
        processIdentifier, std::move(identity.identifier), std::move(identity.name),
        nonEmpty(executable->sliced(executable->lastIndexOf(u'/') + 1))};
}

} // namespace

std::vector<RunningApplicationDescriptor>
RunningApplicationProvider::descriptors(const QString& processRoot) {
    const UniqueFd root = files::openDirectory(processRoot);
    std::vector<std::pair<std::int32_t, QByteArray>> processes;
    for (QByteArray& name : files::entryNames(root.get())) {
        if (const std::optional<std::int32_t> processIdentifier = processIdentifierOf(name)) {
            processes.emplace_back(*processIdentifier, std::move(name));
        }
    }
    std::ranges::sort(processes);
    const uid_t user = ::getuid();
    std::vector<RunningApplicationDescriptor> applications;
    for (const auto& [processIdentifier, name] : processes) {
        if (std::optional<RunningApplicationDescriptor> application =
                describe(root.get(), name, processIdentifier, user)) {
            applications.push_back(std::move(*application));
        }
    }
    return applications;
}

} // namespace varnel
