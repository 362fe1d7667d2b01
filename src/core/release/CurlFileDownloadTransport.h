#pragma once

#include "release/FileDownloadTransport.h"

#include <QSslConfiguration>

#include <memory>

namespace varnel {

// FileDownloadTransport on libcurl. A transfer runs on the transport's own thread in one curl
// loop: the pieces of the body are gathered in a buffer of a fixed size, which goes to the body
// file and the progress callable there when it is full or the loop waits for the network, so
// the bytes are touched where they arrive and the cost follows the bytes, however the server
// cuts them; the awaiting coroutine resumes on its own thread. Transfers run one at a time, in
// the order they were asked for. The composition root makes one per process.
//
// Only https is spoken, on every hop. A request goes out with its headers and
// "Accept-Encoding: identity" (nothing is decompressed), over HTTP/1.1, without cookies and
// without a proxy (no environment variable is read). A redirect (301, 302, 303, 305, 307, 308)
// to an https URL is followed with the same request, up to 50 times; any other answer, a
// redirect elsewhere included, is the answer. User names and passwords in a URL are never sent.
// The head and trailer lines of an answer are bounded; more is a bad server response. No body
// bytes for the request's time-out end it as timed out (lines do not count); a stop ends it
// within one line or piece, also while the server says nothing or the name is resolved.
class CurlFileDownloadTransport final : public FileDownloadTransport {
public:
    // Only the certificate authorities of `tls` are read. When it names some, exactly those are
    // trusted (tests give their own); when it names none, as Qt's default configuration does,
    // the system's are, looked up in the folder where Qt's TLS finds them as well. Peers and
    // host names are always verified.
    explicit CurlFileDownloadTransport(
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration());
    // Waits for a transfer in flight.
    ~CurlFileDownloadTransport() override;
    CurlFileDownloadTransport(const CurlFileDownloadTransport&) = delete;
    CurlFileDownloadTransport& operator=(const CurlFileDownloadTransport&) = delete;

    QCoro::Task<FileDownload> download(HTTPRequest request, int folder, Progress progress,
                                       std::stop_token stopToken) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace varnel
