#pragma once

#include "http/HTTPClient.h"

#include <QByteArray>
#include <QByteArrayView>

#include <QCoro/QCoroTask>

#include <functional>
#include <stop_token>

namespace varnel {

// The body of one transfer, in a file of its own, and the answer it came with.
struct FileDownload {
    // A new file (mode 0600) in the folder given to the transport, named bodyFilePrefix and a
    // UUID; the caller removes it.
    QByteArray fileName;
    // The answer's status and headers, and the URL that gave it after any redirects.
    HTTPResponse response;
    // The body went past request.maximumBodySize: the transfer was stopped there, and the file
    // holds only the bytes up to the cap. The answer is returned all the same, so that its
    // status can be judged first.
    bool bodyTooLarge = false;
};

// The download's network seam: one request, its body written to a file while it arrives.
class FileDownloadTransport {
public:
    // Called after each write to the body file with the bytes just written, the count written
    // so far in this transfer and the HTTP status (0 while unknown): the pieces, in order, are
    // the file's bytes. It may be called on any thread; a transport may also never call it.
    using Progress =
        std::function<void(QByteArrayView written, qint64 bytesWritten, int statusCode)>;

    // How the name of every body file begins (a fresh UUID follows): the downloader removes
    // what an interrupted process left behind.
    static constexpr char bodyFilePrefix[] = ".incoming-";

    virtual ~FileDownloadTransport() = default;

    // Sends the request and writes the body into a new file in `folder`, a descriptor that stays
    // open until the returned task ends. Any answer with an HTTP status is returned, whatever
    // the status, also one whose body was stopped at the cap and a redirect that was not
    // followed (to anything but https, without a Location, or past the limit of redirects),
    // which comes back as its 3xx answer. Failures: UrlError (-999 when the stop token asked to
    // stop), a file that cannot be written as ReleaseDownloadError::fileSystem, an answer that
    // is no HTTP answer as ReleaseDownloadError::invalidResponse. The file is removed on every
    // failure.
    virtual QCoro::Task<FileDownload> download(HTTPRequest request, int folder, Progress progress,
                                               std::stop_token stopToken) = 0;
};

} // namespace varnel
