#include "package/PackageArchive.h"

#include "common/Errors.h"
#include "common/FileOperations.h"
#include "package/CpioHeaderCheck.h"
#include "package/PackageToolError.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace varnel::tools {

namespace {

constexpr qsizetype maximumPathSize = 1024;
constexpr qsizetype maximumNameSize = 255;
constexpr qsizetype blockSize = 64 * 1024;

QString text(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

// No control characters either: a name never breaks a line of the sealed listing.
bool isPlainName(const QByteArray& part) {
    return !part.isEmpty() && part != "." && part != ".." && part.size() <= maximumNameSize &&
           std::none_of(part.begin(), part.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool isSafePath(const QByteArray& path) {
    if (path.isEmpty() || path.size() > maximumPathSize) {
        return false;
    }
    for (const QByteArray& part : path.split('/')) {
        if (!isPlainName(part)) {
            return false;
        }
    }
    return true;
}

// A link may only point down from its own folder: with no ".." anywhere, no chain of links
// inside the archive can lead above its root either.
bool isSafeLinkTarget(const QByteArray& target) {
    if (target.isEmpty() || target.startsWith('/') || target.size() > maximumPathSize) {
        return false;
    }
    for (const QByteArray& part : target.split('/')) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

} // namespace

void ArchiveReader::ArchiveFree::operator()(struct archive* archive) const {
    archive_read_free(archive);
}

// A payload as the cpio reader receives it: decompressed by a reader of its own (gzip, or as it
// is) and passed on through CpioHeaderCheck, so that no header reaches the cpio reader unchecked.
class ArchiveReader::PayloadStream {
public:
    explicit PayloadStream(int fd)
        : source_(archive_read_new()),
          check_({.nameBytes = 2 + maximumPathSize + 1, // "./", the path and its NUL
                  .linkBytes = maximumPathSize,
                  .dataBytes = maximumArchiveBytes}) {
        struct archive_entry* entry = nullptr;
        if (!source_ || archive_read_support_filter_gzip(source_.get()) != ARCHIVE_OK ||
            archive_read_support_format_raw(source_.get()) != ARCHIVE_OK ||
            archive_read_open_fd(source_.get(), fd, blockSize) != ARCHIVE_OK ||
            archive_read_next_header(source_.get(), &entry) != ARCHIVE_OK) {
            opened_ = false;
        } else if (archive_filter_count(source_.get()) > 2) {
            // libarchive unpacks gzip inside gzip as deep as it goes; a payload has one layer
            // at most (the count includes the raw bytes' own "none").
            opened_ = false;
            refusal_ = QStringLiteral("compressed more than once");
        }
    }

    bool isOpen() const { return opened_; }
    // Why the stream was refused (too many layers, or by the check), if it was.
    const std::optional<QString>& refusal() const { return refusal_; }

    // libarchive's read callback: the next checked bytes, 0 at the end, -1 on failure.
    static la_ssize_t read(struct archive* reader, void* self, const void** buffer) {
        auto& stream = *static_cast<PayloadStream*>(self);
        try {
            for (;;) {
                stream.handedOut_ = stream.check_.take();
                if (!stream.handedOut_.isEmpty()) {
                    *buffer = stream.handedOut_.constData();
                    return la_ssize_t(stream.handedOut_.size());
                }
                if (stream.sourceEnded_) {
                    return 0;
                }
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int status =
                    archive_read_data_block(stream.source_.get(), &block, &size, &offset);
                if (status == ARCHIVE_EOF) {
                    stream.sourceEnded_ = true;
                } else if (status == ARCHIVE_OK) {
                    stream.check_.append(
                        QByteArrayView(static_cast<const char*>(block), qsizetype(size)));
                } else {
                    const char* detail = archive_error_string(stream.source_.get());
                    archive_set_error(reader, EIO, "%s",
                                      detail == nullptr ? "cannot decompress" : detail);
                    return -1;
                }
            }
        } catch (const PackageToolError& error) {
            stream.refusal_ = QString::fromUtf8(error.what());
            archive_set_error(reader, EINVAL, "%s", error.what());
        } catch (const std::exception& error) {
            archive_set_error(reader, EIO, "%s", error.what());
        }
        return -1;
    }

private:
    std::unique_ptr<struct archive, ArchiveFree> source_;
    CpioHeaderCheck check_;
    QByteArray handedOut_; // kept until the next call, as libarchive reads it
    bool opened_ = true;
    bool sourceEnded_ = false;
    std::optional<QString> refusal_;
};

ArchiveReader::ArchiveReader(QString name) : archive_(archive_read_new()), name_(std::move(name)) {
    if (!archive_) {
        throw std::bad_alloc();
    }
}

ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

ArchiveReader ArchiveReader::openPackage(const QString& path) {
    ArchiveReader reader(path);
    if (archive_read_support_format_xar(reader.archive_.get()) != ARCHIVE_OK ||
        archive_read_open_filename(reader.archive_.get(), files::encodedName(path).constData(),
                                   blockSize) != ARCHIVE_OK) {
        reader.fail(QStringLiteral("not a readable package"));
    }
    return reader;
}

ArchiveReader ArchiveReader::openPayload(int fd) {
    ArchiveReader reader(QStringLiteral("Payload"));
    reader.payload_ = std::make_unique<PayloadStream>(fd);
    if (!reader.payload_->isOpen() ||
        archive_read_support_format_cpio(reader.archive_.get()) != ARCHIVE_OK ||
        archive_read_open(reader.archive_.get(), reader.payload_.get(), nullptr,
                          &PayloadStream::read, nullptr) != ARCHIVE_OK) {
        reader.fail(QStringLiteral("not a readable payload"));
    }
    return reader;
}

void ArchiveReader::fail(const QString& reason) const {
    if (payload_ && payload_->refusal()) {
        throw PackageToolError(QStringLiteral("%1: %2").arg(name_, *payload_->refusal()));
    }
    const char* detail = archive_error_string(archive_.get());
    throw PackageToolError(QStringLiteral("%1: %2%3")
                               .arg(name_, reason,
                                    detail == nullptr
                                        ? QString()
                                        : QStringLiteral(" (%1)").arg(QString::fromUtf8(detail))));
}

std::optional<ArchiveEntry> ArchiveReader::next() {
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(archive_.get(), &entry);
        if (status == ARCHIVE_EOF) {
            return std::nullopt;
        }
        if (status != ARCHIVE_OK) {
            fail(QStringLiteral("damaged archive"));
        }
        if (++entries_ > maximumArchiveEntries) {
            fail(QStringLiteral("more than %1 entries").arg(maximumArchiveEntries));
        }
        const char* rawPath = archive_entry_pathname(entry);
        QByteArray path = rawPath == nullptr ? QByteArray() : QByteArray(rawPath);
        // Payloads name their entries "./Library/..." and hold the root itself as ".".
        while (path.startsWith("./")) {
            path.remove(0, 2);
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR && path.endsWith('/')) {
            path.chop(1);
        }
        if (type == AE_IFDIR && (path.isEmpty() || path == ".")) {
            continue;
        }
        if (!isSafePath(path)) {
            fail(QStringLiteral("unsafe entry name \"%1\"").arg(text(path)));
        }

        ArchiveEntry checked{
            path, ArchiveEntryKind::file, {}, (archive_entry_perm(entry) & 0111) != 0};
        if (archive_entry_hardlink(entry) != nullptr) {
            fail(QStringLiteral("hard link \"%1\"").arg(text(path)));
        }
        if (type == AE_IFDIR) {
            checked.kind = ArchiveEntryKind::directory;
        } else if (type == AE_IFLNK) {
            checked.kind = ArchiveEntryKind::symbolicLink;
            const char* target = archive_entry_symlink(entry);
            checked.linkTarget = target == nullptr ? QByteArray() : QByteArray(target);
            if (!isSafeLinkTarget(checked.linkTarget)) {
                fail(QStringLiteral("link \"%1\" leads outside").arg(text(path)));
            }
        } else if (type != AE_IFREG) {
            fail(QStringLiteral("\"%1\" is neither a file, a folder nor a link").arg(text(path)));
        }
        if (archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) > maximumArchiveBytes - bytes_) {
            fail(QStringLiteral("\"%1\" is larger than %2 bytes")
                     .arg(text(path))
                     .arg(maximumArchiveBytes));
        }
        if (!seen_.insert(path).second) {
            fail(QStringLiteral("\"%1\" appears twice").arg(text(path)));
        }
        return checked;
    }
}

// archive_read_data would do, but libarchive 3.6 hands it the bytes of a xar entry from the
// start of the heap; the blocks carry their offsets within the entry.
void ArchiveReader::readData(const std::function<void(const char*, std::size_t)>& sink) {
    std::int64_t position = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(archive_.get(), &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return;
        }
        // A gap would be a sparse entry, which no package holds.
        if (status != ARCHIVE_OK || offset != position) {
            fail(QStringLiteral("damaged archive"));
        }
        position += std::int64_t(size);
        bytes_ += std::int64_t(size);
        if (bytes_ > maximumArchiveBytes) {
            fail(QStringLiteral("more than %1 bytes").arg(maximumArchiveBytes));
        }
        sink(static_cast<const char*>(block), size);
    }
}

namespace {

// Opens (making it when missing) each folder of `parts` below `base`, never through a link.
UniqueFd openFolders(int base, const QList<QByteArray>& parts, const QByteArray& path) {
    UniqueFd folder(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!folder) {
        throwErrno("fcntl");
    }
    for (const QByteArray& part : parts) {
        if (::mkdirat(folder.get(), part.constData(), 0755) != 0 && errno != EEXIST) {
            throwErrno("mkdirat");
        }
        try {
            folder = files::openAt(folder.get(), part, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            if (files::isLinkOrNonFolder(error)) {
                throw PackageToolError(
                    QStringLiteral("\"%1\" leads through a link or a file").arg(text(path)));
            }
            throw;
        }
    }
    return folder;
}

} // namespace

void extractArchive(ArchiveReader& reader, int destination,
                    const std::function<bool(const QByteArray&)>& skip) {
    while (const std::optional<ArchiveEntry> entry = reader.next()) {
        if (skip && skip(entry->path)) {
            continue;
        }
        QList<QByteArray> parts = entry->path.split('/');
        const QByteArray name = parts.takeLast();
        const UniqueFd parent = openFolders(destination, parts, entry->path);
        switch (entry->kind) {
        case ArchiveEntryKind::directory:
            if (::mkdirat(parent.get(), name.constData(), 0755) != 0) {
                const int error = errno;
                const std::optional<struct stat> existing = files::entryStatus(parent.get(), name);
                if (error != EEXIST || !existing || !S_ISDIR(existing->st_mode)) {
                    throw PackageToolError(
                        QStringLiteral("cannot make the folder \"%1\"").arg(text(entry->path)));
                }
            }
            break;
        case ArchiveEntryKind::file: {
            UniqueFd file;
            try {
                file = files::openAt(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
            } catch (const std::system_error& error) {
                if (error.code().value() == EEXIST) {
                    throw PackageToolError(
                        QStringLiteral("\"%1\" is there already").arg(text(entry->path)));
                }
                throw;
            }
            reader.readData([&](const char* data, std::size_t size) {
                files::writeAll(file.get(), data, size);
            });
            files::changeMode(file.get(), entry->executable ? 0755 : 0644);
            break;
        }
        case ArchiveEntryKind::symbolicLink:
            if (::symlinkat(entry->linkTarget.constData(), parent.get(), name.constData()) != 0) {
                throwErrno("symlinkat");
            }
            break;
        }
    }
}

} // namespace varnel::tools
