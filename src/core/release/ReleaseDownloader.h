#pragma once

#include "common/Errors.h"
#include "release/FileDownloadTransport.h"
#include "release/ReleaseManifest.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace varnel {

enum class ReleaseDownloadErrorCode {
    fileSystem,
    unsafeDirectory,
    invalidResponse,
    invalidRange,
    sizeMismatch,
    hashMismatch,
};
// fileSystem carries the errno of the failed call; every other case carries 0.
using ReleaseDownloadError = ComponentError<ReleaseDownloadErrorCode, int>;

// How much of a package has arrived. Always 0 <= receivedBytes <= totalBytes.
class ReleaseDownloadProgress {
public:
    // Clamps: a negative total counts as 0, the received count is limited to 0 ... total.
    ReleaseDownloadProgress(std::int64_t receivedBytes, std::int64_t totalBytes);

    std::int64_t receivedBytes() const { return receivedBytes_; }
    std::int64_t totalBytes() const { return totalBytes_; }
    // receivedBytes / totalBytes, or 0 when the total is 0.
    double fraction() const;

    friend bool operator==(const ReleaseDownloadProgress&,
                           const ReleaseDownloadProgress&) = default;

private:
    std::int64_t receivedBytes_;
    std::int64_t totalBytes_;
};

// Fetches the installer package of a verified release into the user's download cache and hands
// it out only when its size and SHA-256 digest are the manifest's. A complete package already
// in the cache is reused without a transfer; a partial file left by an earlier call is
// continued with a range request. Files are placed by rename, never through a symbolic link,
// and readable by the user only.
//
// One downloader serves the process, on the main thread: its downloads run one at a time, a
// later call waiting for the earlier ones to end. The body is hashed as the transport writes
// it, on the transport's thread, after the bytes of a resumed partial file; reading files
// (reuse check, resumed partial file), appending and flushing run on a pool thread of the
// downloader's own.
class ReleaseDownloader {
public:
    // Called with each progress report: on the main thread, and while the body arrives on the
    // transport's thread, there at most once per 50 ms; the last report of the body comes on
    // the main thread once the transfer has returned, if it was held back.
    using Progress = std::function<void(const ReleaseDownloadProgress&)>;

    // The cache folder's chain below the home directory.
    static const QStringList cacheFolders;

    // Nothing is created on disk here.
    ReleaseDownloader(QString homeDirectory, std::shared_ptr<FileDownloadTransport> transport);
    ~ReleaseDownloader();
    ReleaseDownloader(const ReleaseDownloader&) = delete;
    ReleaseDownloader& operator=(const ReleaseDownloader&) = delete;

    // The cache folder.
    QString directory() const;

    // The path of the verified package. Failures: ReleaseDownloadError, OperationCancelled at the
    // downloader's own stopping points, the transport's errors unchanged, and std::system_error
    // where a folder cannot be made or a file cannot be read. `artifact` is one of a verified
    // release, so its identifier is a plain file name.
    QCoro::Task<QString> download(ProductArtifact artifact, Progress progress,
                                  std::stop_token stopToken = {});

    // Whether a URL may be fetched from: https, with a host, without user and password.
    static bool isHTTPS(const QUrl& url);

    // Whether a 206 answer's "Content-Range" fits a request from `expectedOffset` of a file of
    // `total` bytes: "bytes <offset>-<last>/<total>" with offset <= last < total.
    static bool validContentRange(QByteArrayView header, std::int64_t expectedOffset,
                                  std::int64_t total);

    // The downloader's chunk steps on open descriptors. Both read 1 MiB at a time and end with
    // OperationCancelled before they use a chunk read after a stop request. sha256 gives the
    // digest of what is left to read of `fd` as 64 lowercase hexadecimal characters; append adds
    // what is left of `source` to `target` and flushes it (a failed write or flush is
    // fileSystem; a failed read passes as std::system_error).
    static QString sha256(int fd, const std::stop_token& stopToken);
    static void append(int source, int target, const std::stop_token& stopToken);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace varnel
