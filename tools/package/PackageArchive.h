#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

struct archive;

namespace varnel::tools {

// What any archive the stand-ins read may hold, a package (xar) as a component's payload
// (gzip-compressed cpio): no package of the product comes near these, a hostile one stops here.
inline constexpr std::int64_t maximumArchiveEntries = 100'000;
inline constexpr std::int64_t maximumArchiveBytes = std::int64_t(16) * 1024 * 1024 * 1024;

enum class ArchiveEntryKind { file, directory, symbolicLink };

// One entry, already checked: a relative path of plain names ("a/b", no "", "." or ".." part,
// no leading "/"), a file, folder or symbolic link whose target stays inside the archive's
// root, seen once.
struct ArchiveEntry {
    QByteArray path;
    ArchiveEntryKind kind = ArchiveEntryKind::file;
    QByteArray linkTarget;
    bool executable = false;
};

// Reads an archive through libarchive, checking every entry before the caller sees it and
// counting entries and bytes against the limits. Anything unsafe or malformed throws
// PackageToolError.
class ArchiveReader {
public:
    // A flat package: a xar archive.
    static ArchiveReader openPackage(const QString& path);
    // A component's payload: a cpio archive, gzip-compressed or not, read from the descriptor
    // (which the reader does not own). Its entry headers are checked before libarchive reads
    // them (CpioHeaderCheck).
    static ArchiveReader openPayload(int fd);

    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;
    ~ArchiveReader();

    // The next entry, or nothing at the end of the archive.
    std::optional<ArchiveEntry> next();
    // Hands the current file entry's bytes to the sink piece by piece.
    void readData(const std::function<void(const char* data, std::size_t size)>& sink);

private:
    struct ArchiveFree {
        void operator()(struct archive* archive) const;
    };
    class PayloadStream;
    explicit ArchiveReader(QString name);
    [[noreturn]] void fail(const QString& reason) const;

    // Declared before the archive, which reads from it, so that it goes last.
    std::unique_ptr<PayloadStream> payload_;
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    QString name_;
    std::set<QByteArray> seen_;
    std::int64_t entries_ = 0;
    std::int64_t bytes_ = 0;
};

// Writes every entry the reader yields below the folder `destination` (a held descriptor),
// reaching each level with O_NOFOLLOW so that no entry, link or race leads outside it; folders
// are made with mode 0755, files with 0644 or 0755. `skip` leaves entries out by path. Throws
// PackageToolError or std::system_error; what was written stays for the caller to remove.
void extractArchive(ArchiveReader& reader, int destination,
                    const std::function<bool(const QByteArray& path)>& skip = {});

} // namespace varnel::tools
