#include "release/ReleaseDownloader.h"

#include "common/BlockingWork.h"
#include "common/FileOperations.h"
#include "common/SHA256.h"

#include <QDir>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

namespace varnel {

namespace {

constexpr std::size_t chunkSize = 1'048'576;
constexpr std::chrono::seconds idleTimeout{300};

ReleaseDownloadError downloadError(ReleaseDownloadErrorCode code, int errorNumber = 0) {
    return ReleaseDownloadError(code, errorNumber);
}

void throwIfCancelled(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) {
        throw OperationCancelled();
    }
}

// Runs a file operation whose failure is the downloader's fileSystem error.
template <typename Operation> auto fileSystemStep(Operation&& operation) {
    try {
        return operation();
    } catch (const std::system_error& error) {
        throw downloadError(ReleaseDownloadErrorCode::fileSystem, error.code().value());
    }
}

// Lets one download run at a time; later calls wait in the order they came. A waiting call
// whose stop token fires leaves the line at once. Used on the main thread only; the stop may
// come from any thread, which QPromise allows.
class TurnQueue {
public:
    QCoro::Task<> enter(std::stop_token stopToken) {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->promise.start();
        waiting_.push_back(waiter);
        // Every exit that does not take the turn gives up the place in line, also the
        // destruction of this coroutine while it waits.
        Withdrawal withdrawal{*this, waiter};
        const QFuture<void> turn = waiter->promise.future();
        {
            const std::stop_callback wake(stopToken, [waiter] { waiter->promise.finish(); });
            co_await turn;
        }
        if (!waiter->granted) {
            throw OperationCancelled();
        }
        withdrawal.waiter.reset();
    }

    void leave() {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        const std::shared_ptr<Waiter> next = waiting_.front();
        waiting_.pop_front();
        next->granted = true;
        next->promise.finish();
    }

private:
    struct Waiter {
        QPromise<void> promise;
        bool granted = false;
    };

    struct Withdrawal {
        TurnQueue& queue;
        std::shared_ptr<Waiter> waiter;

        ~Withdrawal() {
            if (!waiter) {
                return;
            }
            if (waiter->granted) {
                queue.leave();
            } else {
                std::erase(queue.waiting_, waiter);
            }
        }
    };

    bool busy_ = false;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

class Turn {
public:
    explicit Turn(TurnQueue& queue) : queue_(queue) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { queue_.leave(); }

private:
    TurnQueue& queue_;
};

QString cacheDirectory(const QString& homeDirectory) {
    return QDir(homeDirectory).filePath(ReleaseDownloader::cacheFolders.join(QLatin1Char('/')));
}

QString packageName(const QString& artifactId) {
    return artifactId + QStringLiteral(".pkg");
}

// The entries of one artifact in the cache folder.
struct ArtifactFiles {
    explicit ArtifactFiles(const QString& artifactId)
        : package(files::encodedName(packageName(artifactId))),
          partial(files::encodedName(packageName(artifactId) + QStringLiteral(".partial"))) {}

    QByteArray package;
    QByteArray partial;
};

// Opens the cache folder, making what is missing (mode 0700), from the home directory down
// without following a link; the cache folder itself is set to 0700 on every download.
std::shared_ptr<UniqueFd> openCacheFolder(const QString& homeDirectory) {
    std::optional<UniqueFd> folder;
    try {
        const UniqueFd home = files::openDirectory(homeDirectory);
        folder = files::openDirectoryChain(home.get(), ReleaseDownloader::cacheFolders,
                                           files::MissingFolders::create);
    } catch (const std::system_error& error) {
        if (files::isLinkOrNonFolder(error)) {
            throw downloadError(ReleaseDownloadErrorCode::unsafeDirectory);
        }
        throw;
    }
    try {
        files::changeMode(folder->get(), 0700);
    } catch (const std::system_error&) {
        throw downloadError(ReleaseDownloadErrorCode::unsafeDirectory);
    }
    return std::make_shared<UniqueFd>(std::move(*folder));
}

// The entry's status without following a link, or nothing when it is absent.
std::optional<struct stat> statusOf(int folder, const QByteArray& name) {
    return fileSystemStep([&] { return files::entryStatus(folder, name); });
}

bool isRegularFile(const std::optional<struct stat>& status) {
    return status && S_ISREG(status->st_mode);
}

void removeFileIfPresent(int folder, const QByteArray& name) {
    fileSystemStep([&] { return files::removeEntry(folder, name); });
}

// Feeds what is left to read of `fd` to `hash`, 1 MiB at a time; returns the count of bytes.
std::int64_t feed(SHA256& hash, int fd, const std::stop_token& stopToken) {
    std::vector<char> buffer(chunkSize);
    std::int64_t total = 0;
    while (const std::size_t count = files::readSome(fd, buffer.data(), buffer.size())) {
        throwIfCancelled(stopToken);
        hash.update(QByteArrayView(buffer.data(), qsizetype(count)));
        total += std::int64_t(count);
    }
    return total;
}

QString hexDigest(SHA256& hash) {
    return QString::fromLatin1(hash.finish().toHex());
}

// The digest of the partial file being assembled, taken while its bytes pass: those of a
// resumed partial file, read once before the transfer, then each piece of the body as it is
// written. A 206 answer continues the partial file; any other replaces it, so its first piece
// starts the digest afresh. The pieces come on the transport's thread while the transfer runs,
// finish() comes after it has returned.
class StreamingDigest {
public:
    StreamingDigest() = default;
    StreamingDigest(SHA256 resumed, std::int64_t resumedBytes)
        : hash_(std::move(resumed)), resumedBytes_(resumedBytes) {}

    void add(QByteArrayView piece, int statusCode) {
        begin(statusCode);
        if (statusCode != statusCode_) {
            consistent_ = false;
        }
        if (consistent_) {
            hash_.update(piece);
            bodyBytes_ += piece.size();
        }
    }

    // The digest of the assembled partial file of `size` bytes after an answer with
    // `statusCode`, or nothing when the pieces seen do not make up that file (a transport that
    // does not hand over what it writes): then the file itself is read.
    std::optional<QString> finish(int statusCode, std::int64_t size) {
        begin(statusCode);
        if (!consistent_ || statusCode != statusCode_ || resumedBytes_ + bodyBytes_ != size) {
            return std::nullopt;
        }
        return hexDigest(hash_);
    }

private:
    void begin(int statusCode) {
        if (begun_) {
            return;
        }
        begun_ = true;
        statusCode_ = statusCode;
        if (statusCode != 206 || resumedBytes_ == 0) {
            hash_ = SHA256();
            resumedBytes_ = 0;
        }
    }

    SHA256 hash_;
    std::int64_t resumedBytes_ = 0;
    std::int64_t bodyBytes_ = 0;
    bool begun_ = false;
    int statusCode_ = 0;
    bool consistent_ = true;
};

// Whether the regular file has exactly the artifact's size and digest. The status is checked
// again on the opened file, so the bytes hashed are those of the file that was checked.
bool hasArtifactContent(int folder, const QByteArray& name, const ProductArtifact& artifact,
                        const std::stop_token& stopToken) {
    const std::optional<struct stat> status = statusOf(folder, name);
    if (!isRegularFile(status) || status->st_size != artifact.sizeBytes) {
        return false;
    }
    const UniqueFd file = files::openAt(folder, name, O_RDONLY | O_NONBLOCK);
    const struct stat opened = files::fileStatus(file.get());
    return S_ISREG(opened.st_mode) && opened.st_size == artifact.sizeBytes &&
           ReleaseDownloader::sha256(file.get(), stopToken) == artifact.sha256;
}

// A transfer's body file outlives a process that ends while the body arrives (killed, or quit
// during a download), and nothing else would ever remove it. Downloads run one at a time in the
// user's one manager process, so a body file found before a download is such a leftover.
// Removing it is a clean-up, not a step of the download: a failure is left for the next call.
void removeLeftoverBodies(int folder) {
    try {
        for (const QByteArray& name : files::entryNames(folder)) {
            if (name.startsWith(FileDownloadTransport::bodyFilePrefix)) {
                files::removeEntry(folder, name);
            }
        }
    } catch (const std::system_error&) {
    }
}

// What the cache holds for the artifact before a transfer.
struct Preparation {
    std::shared_ptr<UniqueFd> folder;
    bool reused = false;
    std::int64_t offset = 0;
    // Shared with the transport's progress callable, which feeds it the body.
    std::shared_ptr<StreamingDigest> digest;
};

Preparation prepare(const QString& homeDirectory, const ProductArtifact& artifact,
                    const std::stop_token& stopToken) {
    Preparation preparation;
    preparation.folder = openCacheFolder(homeDirectory);
    const int folder = preparation.folder->get();
    removeLeftoverBodies(folder);
    const ArtifactFiles names(artifact.artifactId);
    if (hasArtifactContent(folder, names.package, artifact, stopToken)) {
        preparation.reused = true;
        return preparation;
    }
    removeFileIfPresent(folder, names.package);
    const std::optional<struct stat> partial = statusOf(folder, names.partial);
    if (isRegularFile(partial) && partial->st_size < artifact.sizeBytes) {
        // The bytes to resume after are hashed now, so that the body's digest needs no second
        // read of the package; the offset is what was read.
        SHA256 resumed;
        if (partial->st_size > 0) {
            const UniqueFd file = files::openAt(folder, names.partial, O_RDONLY | O_NONBLOCK);
            preparation.offset = feed(resumed, file.get(), stopToken);
        }
        preparation.digest =
            std::make_shared<StreamingDigest>(std::move(resumed), preparation.offset);
    } else {
        removeFileIfPresent(folder, names.partial);
        preparation.digest = std::make_shared<StreamingDigest>();
    }
    return preparation;
}

// The size of the partial file just assembled. Something else took its place if it is gone or
// no longer a regular file: that is a file-system failure, not a body of the wrong size.
std::int64_t assembledSize(int folder, const QByteArray& partial) {
    const std::optional<struct stat> status = statusOf(folder, partial);
    if (!status) {
        throw downloadError(ReleaseDownloadErrorCode::fileSystem, ENOENT);
    }
    if (!S_ISREG(status->st_mode)) {
        const int error = S_ISDIR(status->st_mode)   ? EISDIR
                          : S_ISLNK(status->st_mode) ? ELOOP
                                                     : EINVAL;
        throw downloadError(ReleaseDownloadErrorCode::fileSystem, error);
    }
    return status->st_size;
}

// A whole body becomes the partial file: flushed, then put in place by rename.
void replacePartial(int folder, const QByteArray& body, const QByteArray& partial) {
    fileSystemStep([&] {
        const UniqueFd file = files::openAt(folder, body, O_RDONLY | O_NONBLOCK);
        files::changeMode(file.get(), 0600);
        files::syncFile(file.get());
        files::renameAt(folder, body, folder, partial);
    });
}

// The rest of a body is added to the partial file chunk by chunk, so a stop leaves whole
// chunks behind for the next call to resume after.
void appendToPartial(int folder, const QByteArray& body, const QByteArray& partial,
                     const std::stop_token& stopToken) {
    const UniqueFd source = files::openAt(folder, body, O_RDONLY | O_NONBLOCK);
    const UniqueFd target =
        fileSystemStep([&] { return files::openAt(folder, partial, O_WRONLY | O_APPEND); });
    ReleaseDownloader::append(source.get(), target.get(), stopToken);
}

// Everything after the transfer: the answer is checked, its body placed as the partial file,
// which becomes the package once its size and digest are the artifact's.
void placePackage(int folder, const FileDownload& download, std::int64_t offset,
                  StreamingDigest& digest, const ProductArtifact& artifact,
                  const std::stop_token& stopToken) {
    const files::ScopedRemoval bodyRemoval(folder, download.fileName);
    throwIfCancelled(stopToken);
    if (!ReleaseDownloader::isHTTPS(download.response.url) ||
        !isRegularFile(statusOf(folder, download.fileName))) {
        throw downloadError(ReleaseDownloadErrorCode::invalidResponse);
    }
    const int statusCode = download.response.statusCode;
    if (statusCode != 200 && statusCode != 206) {
        throw downloadError(ReleaseDownloadErrorCode::invalidResponse);
    }
    if (statusCode == 206 && !ReleaseDownloader::validContentRange(
                                 download.response.header(QByteArrayLiteral("Content-Range")),
                                 offset, artifact.sizeBytes)) {
        throw downloadError(ReleaseDownloadErrorCode::invalidRange);
    }
    if (download.bodyTooLarge) {
        // Stopped at one byte past the package's size: no body of that length can be it.
        throw downloadError(ReleaseDownloadErrorCode::sizeMismatch);
    }
    const ArtifactFiles names(artifact.artifactId);
    if (statusCode == 206 && offset > 0) {
        appendToPartial(folder, download.fileName, names.partial, stopToken);
    } else {
        replacePartial(folder, download.fileName, names.partial);
    }

    if (assembledSize(folder, names.partial) != artifact.sizeBytes) {
        throw downloadError(ReleaseDownloadErrorCode::sizeMismatch);
    }
    const UniqueFd partial = files::openAt(folder, names.partial, O_RDONLY | O_NONBLOCK);
    const std::optional<QString> streamed = digest.finish(statusCode, artifact.sizeBytes);
    const QString actual =
        streamed ? *streamed : ReleaseDownloader::sha256(partial.get(), stopToken);
    if (actual != artifact.sha256) {
        removeFileIfPresent(folder, names.partial);
        throw downloadError(ReleaseDownloadErrorCode::hashMismatch);
    }
    throwIfCancelled(stopToken);
    fileSystemStep([&] {
        files::changeMode(partial.get(), 0600);
        files::renameAt(folder, names.partial, folder, names.package);
    });
    // The package is worth keeping across a crash; a failed flush of the folder changes
    // nothing for this call.
    ::fsync(folder);
}

// Hands the caller's callable the reports of a transfer at most once per interval: each costs the
// caller a post to its own thread, and a body arrives in pieces of some KiB. The first report
// goes at once; the last one held back goes when the transfer has returned, so that the caller
// always hears how far it came.
class ReportPacer {
public:
    explicit ReportPacer(ReleaseDownloader::Progress progress) : progress_(std::move(progress)) {}

    // On the transport's thread while the body arrives.
    void offer(const ReleaseDownloadProgress& report) {
        const auto now = std::chrono::steady_clock::now();
        if (reported_ && now - *reported_ < reportInterval) {
            held_ = report;
            return;
        }
        reported_ = now;
        held_.reset();
        progress_(report);
    }

    // Once the transfer has returned.
    void flush() {
        if (held_) {
            progress_(*held_);
            held_.reset();
        }
    }

private:
    static constexpr std::chrono::milliseconds reportInterval{50};

    ReleaseDownloader::Progress progress_;
    std::optional<std::chrono::steady_clock::time_point> reported_;
    std::optional<ReleaseDownloadProgress> held_;
};

// Takes each piece of the body into the digest and offers how much of the package is there.
FileDownloadTransport::Progress inTransferProgress(std::int64_t offset, std::int64_t total,
                                                   std::shared_ptr<StreamingDigest> digest,
                                                   std::shared_ptr<ReportPacer> pacer) {
    return [offset, total, digest = std::move(digest),
            pacer = std::move(pacer)](QByteArrayView piece, qint64 written, int statusCode) {
        digest->add(piece, statusCode);
        if (!pacer) {
            return;
        }
        // A 206 answer continues after the partial file; any other starts from byte 0.
        const std::int64_t base = statusCode == 206 ? offset : 0;
        const std::int64_t remaining = total - base;
        const std::int64_t counted =
            written < 0 || remaining < 0 ? 0 : std::min<std::int64_t>(written, remaining);
        pacer->offer(ReleaseDownloadProgress(base + counted, total));
    };
}

} // namespace

struct ReleaseDownloader::Shared {
    QString homeDirectory;
    std::shared_ptr<FileDownloadTransport> transport;
    QThreadPool pool;
    TurnQueue turns;
};

namespace {

// A coroutine of its own that holds the downloader's state: the downloader may go away while
// a download runs.
QCoro::Task<QString> runDownload(std::shared_ptr<ReleaseDownloader::Shared> shared,
                                 ProductArtifact artifact, ReleaseDownloader::Progress progress,
                                 std::stop_token stopToken) {
    co_await shared->turns.enter(stopToken);
    const Turn turn(shared->turns);
    throwIfCancelled(stopToken);

    const std::int64_t total = artifact.sizeBytes;
    const auto report = [&progress, total](std::int64_t received) {
        if (progress) {
            progress(ReleaseDownloadProgress(received, total));
        }
    };
    const QString packagePath =
        QDir(cacheDirectory(shared->homeDirectory)).filePath(packageName(artifact.artifactId));

    // The work is a named local: g++ 12 destroys a capturing lambda temporary inside a co_await
    // expression twice.
    auto preparing = [homeDirectory = shared->homeDirectory, artifact, stopToken] {
        return prepare(homeDirectory, artifact, stopToken);
    };
    const Preparation preparation = co_await runBlocking(&shared->pool, std::move(preparing));
    if (preparation.reused) {
        report(total);
        co_return packagePath;
    }

    HTTPRequest request(artifact.url, total);
    request.headers.append(
        {QByteArrayLiteral("Accept"), QByteArrayLiteral("application/octet-stream")});
    if (preparation.offset > 0) {
        request.headers.append(
            {QByteArrayLiteral("Range"), "bytes=" + QByteArray::number(preparation.offset) + '-'});
    }
    request.timeout = idleTimeout;
    report(preparation.offset);

    const auto pacer = progress ? std::make_shared<ReportPacer>(progress) : nullptr;
    const FileDownload download = co_await shared->transport->download(
        std::move(request), preparation.folder->get(),
        inTransferProgress(preparation.offset, total, preparation.digest, pacer), stopToken);
    if (pacer) {
        pacer->flush();
    }

    auto placing = [preparation, download, artifact, stopToken] {
        placePackage(preparation.folder->get(), download, preparation.offset, *preparation.digest,
                     artifact, stopToken);
    };
    co_await runBlocking(&shared->pool, std::move(placing));
    report(total);
    co_return packagePath;
}

} // namespace

const QStringList ReleaseDownloader::cacheFolders = {
    QStringLiteral("Library"), QStringLiteral("Caches"), QStringLiteral("Varnel Software Manager"),
    QStringLiteral("Downloads")};

ReleaseDownloadProgress::ReleaseDownloadProgress(std::int64_t receivedBytes,
                                                 std::int64_t totalBytes)
    : receivedBytes_(0), totalBytes_(std::max<std::int64_t>(totalBytes, 0)) {
    receivedBytes_ = std::clamp<std::int64_t>(receivedBytes, 0, totalBytes_);
}

double ReleaseDownloadProgress::fraction() const {
    return totalBytes_ == 0 ? 0.0 : double(receivedBytes_) / double(totalBytes_);
}

ReleaseDownloader::ReleaseDownloader(QString homeDirectory,
                                     std::shared_ptr<FileDownloadTransport> transport)
    : shared_(std::make_shared<Shared>()) {
    shared_->homeDirectory = std::move(homeDirectory);
    shared_->transport = std::move(transport);
    // Downloads run one at a time, so one thread does their file work.
    shared_->pool.setMaxThreadCount(1);
}

ReleaseDownloader::~ReleaseDownloader() = default;

QString ReleaseDownloader::directory() const {
    return cacheDirectory(shared_->homeDirectory);
}

QCoro::Task<QString> ReleaseDownloader::download(ProductArtifact artifact, Progress progress,
                                                 std::stop_token stopToken) {
    return runDownload(shared_, std::move(artifact), std::move(progress), std::move(stopToken));
}

QString ReleaseDownloader::sha256(int fd, const std::stop_token& stopToken) {
    SHA256 hash;
    feed(hash, fd, stopToken);
    return hexDigest(hash);
}

void ReleaseDownloader::append(int source, int target, const std::stop_token& stopToken) {
    std::vector<char> buffer(chunkSize);
    while (const std::size_t count = files::readSome(source, buffer.data(), buffer.size())) {
        throwIfCancelled(stopToken);
        fileSystemStep([&] { files::writeAll(target, buffer.data(), count); });
    }
    fileSystemStep([&] { files::syncFile(target); });
}

bool ReleaseDownloader::isHTTPS(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

bool ReleaseDownloader::validContentRange(QByteArrayView header, std::int64_t expectedOffset,
                                          std::int64_t total) {
    const QByteArray prefix = "bytes " + QByteArray::number(expectedOffset) + '-';
    const QByteArray suffix = '/' + QByteArray::number(total);
    if (header.size() <= prefix.size() + suffix.size() || !header.startsWith(prefix) ||
        !header.endsWith(suffix)) {
        return false;
    }
    const QByteArrayView last =
        header.sliced(prefix.size(), header.size() - prefix.size() - suffix.size());
    // Decimal digits only, as HTTP writes a byte position; the value must fit 63 bits.
    std::int64_t position = 0;
    for (const char digit : last) {
        if (digit < '0' || digit > '9' ||
            position > (std::numeric_limits<std::int64_t>::max() - (digit - '0')) / 10) {
            return false;
        }
        position = position * 10 + (digit - '0');
    }
    return position >= expectedOffset && position < total;
}

} // namespace varnel
