#include "release/CurlFileDownloadTransport.h"

#include "common/BlockingWork.h"
#include "common/FileOperations.h"
#include "release/ReleaseDownloader.h"

#include <QSslCertificate>
#include <QThreadPool>
#include <QUuid>

#include <curl/curl.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

// As many as Qt follows.
constexpr int maximumRedirects = 50;

// Where Debian keeps the system's trusted authorities under their hashed names; Qt's TLS looks
// them up there on demand, and the demo gives the program its own view of this folder.
constexpr char systemAuthorityFolder[] = "/etc/ssl/certs";

template <typename Handle, auto release> struct Release {
    void operator()(Handle* handle) const { release(handle); }
};
using EasyHandle = std::unique_ptr<CURL, Release<CURL, curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Release<CURLM, curl_multi_cleanup>>;
using URLHandle = std::unique_ptr<CURLU, Release<CURLU, curl_url_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Release<curl_slist, curl_slist_free_all>>;

template <typename Value> void setOption(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw UrlError(UrlError::unknown);
    }
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 ||
           status == 308;
}

// `location` as an https URL, resolved against `base` when it is relative (as a redirect's may
// be); empty for any other.
URLHandle httpsURL(const QByteArray& location, CURLU* base) {
    URLHandle url(base ? curl_url_dup(base) : curl_url());
    if (!url) {
        throw std::bad_alloc();
    }
    char* scheme = nullptr;
    if (curl_url_set(url.get(), CURLUPART_URL, location.constData(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return nullptr;
    }
    const bool https = qstrcmp(scheme, "https") == 0;
    curl_free(scheme);
    if (!https) {
        url.reset();
    }
    return url;
}

QByteArray textOf(CURLU* url) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) != CURLUE_OK) {
        throw std::bad_alloc();
    }
    QByteArray copy(text);
    curl_free(text);
    return copy;
}

// The platform's code for a transfer that curl ended without an answer.
UrlError urlErrorFor(CURLcode code, long systemError) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return UrlError(UrlError::unsupportedURL);
    case CURLE_URL_MALFORMAT:
        return UrlError(UrlError::badURL);
    case CURLE_OPERATION_TIMEDOUT:
        return UrlError(UrlError::timedOut);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return UrlError(UrlError::cannotFindHost);
    case CURLE_COULDNT_CONNECT:
        return UrlError(systemError == ENETUNREACH || systemError == ENETDOWN
                            ? UrlError::notConnectedToInternet
                            : UrlError::cannotConnectToHost);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return UrlError(UrlError::networkConnectionLost);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
        return UrlError(UrlError::secureConnectionFailed);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return UrlError(UrlError::badServerResponse);
    default:
        return UrlError(UrlError::unknown);
    }
}

// The body file as the final answer fills it.
struct BodyFile {
    int file;
    qint64 maximumSize;
    const FileDownloadTransport::Progress& progress;
    qint64 written = 0;
    // Where the bytes not yet handed to the disk begin.
    qint64 writtenBack = 0;
    bool tooLarge = false;
    int writeError = 0;

    void write(const char* data, std::size_t size) {
        files::writeAll(file, data, size);
        written += qint64(size);
        // The body is flushed once it is whole, and a flush that finds a GiB in the page cache
        // makes the user wait seconds more: the disk starts on each window while the rest
        // arrives. Only a hint; the flush reports what fails.
        if (written - writtenBack >= writebackWindow) {
            ::sync_file_range(file, writtenBack, written - writtenBack, SYNC_FILE_RANGE_WRITE);
            writtenBack = written;
        }
    }

    static constexpr qint64 writebackWindow = 8 * 1024 * 1024;
};

// One request and its answer (one hop of a redirect chain), as curl's callbacks see them. They
// run inside curl_multi_perform on the transfer's thread.
struct Exchange {
    CURL* easy;
    // The URL asked, against which a relative Location is resolved.
    CURLU* target;
    BodyFile& body;
    const std::stop_token& stopToken;
    bool mayFollow;
    Clock::time_point lastActivity = Clock::now();
    long status = 0;
    QList<HTTPHeader> headers{};
    // Where the answer redirects to, once its head says that it is followed: its body is no part
    // of the download.
    std::optional<QByteArray> redirect{};
    bool stopped = false;
    // What a callback threw; curl's C frames must not see it.
    std::exception_ptr failure{};
};

void endHead(Exchange& exchange) {
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &exchange.status);
    if (!exchange.mayFollow || !isFollowedRedirect(exchange.status)) {
        return;
    }
    for (const auto& [name, value] : std::as_const(exchange.headers)) {
        if (name.compare("Location", Qt::CaseInsensitive) == 0) {
            if (const URLHandle next = httpsURL(value, exchange.target)) {
                exchange.redirect = textOf(next.get());
            }
        }
    }
}

void takeHeaderLine(Exchange& exchange, QByteArrayView line) {
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // The head of the next answer (after a 100 Continue, say) begins.
        exchange.headers.clear();
        exchange.redirect.reset();
    } else if (line.isEmpty()) {
        endHead(exchange);
    } else if ((line.front() == ' ' || line.front() == '\t') && !exchange.headers.isEmpty()) {
        exchange.headers.back().second += ' ' + line.trimmed().toByteArray();
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        const QByteArray name = line.first(colon).toByteArray();
        const QByteArray value = line.sliced(colon + 1).trimmed().toByteArray();
        // Fields of one name are one field, the values joined as HTTP allows (as Qt gives them
        // too): two differing Content-Range fields then make no valid range.
        for (HTTPHeader& header : exchange.headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                header.second += ", " + value;
                return;
            }
        }
        exchange.headers.append({name, value});
    }
}

std::size_t onHeaderLine(char* data, std::size_t, std::size_t size, void* context) {
    Exchange& exchange = *static_cast<Exchange*>(context);
    exchange.lastActivity = Clock::now();
    try {
        takeHeaderLine(exchange, QByteArrayView(data, qsizetype(size)));
    } catch (...) {
        exchange.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

std::size_t onBody(char* data, std::size_t, std::size_t size, void* context) {
    Exchange& exchange = *static_cast<Exchange*>(context);
    exchange.lastActivity = Clock::now();
    if (exchange.stopToken.stop_requested()) {
        exchange.stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (exchange.redirect) {
        // Followed: this answer ends here.
        return CURL_WRITEFUNC_ERROR;
    }
    BodyFile& body = exchange.body;
    if (qint64(size) > body.maximumSize - body.written) {
        body.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        body.write(data, size);
        if (body.progress) {
            body.progress(QByteArrayView(data, qsizetype(size)), body.written,
                          int(exchange.status));
        }
    } catch (const std::system_error& error) {
        body.writeError = error.code().value();
        return CURL_WRITEFUNC_ERROR;
    } catch (...) {
        exchange.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

enum class Ending { finished, stopped, timedOut };

// Drives the handle's transfer until it ends, the stop token asks to stop, or nothing has moved
// for `timeout`. A stop wakes the wait at once.
Ending perform(CURLM* multi, CURL* easy, Exchange& exchange, std::chrono::milliseconds timeout,
               CURLcode& result) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        throw UrlError(UrlError::unknown);
    }
    const std::stop_callback wake(exchange.stopToken, [multi] { curl_multi_wakeup(multi); });
    Ending ending = Ending::finished;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                }
            }
            break;
        }
        if (exchange.stopped || exchange.stopToken.stop_requested()) {
            ending = Ending::stopped;
            break;
        }
        const auto idle = Clock::now() - exchange.lastActivity;
        if (idle >= timeout) {
            ending = Ending::timedOut;
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timeout - idle);
        curl_multi_poll(multi, nullptr, 0, int(std::min<qint64>(wait.count(), INT_MAX)), nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return exchange.stopped ? Ending::stopped : ending;
}

HeaderList requestHeaders(const HTTPRequest& request) {
    HeaderList list;
    const auto append = [&list](const QByteArray& line) {
        curl_slist* const longer = curl_slist_append(list.get(), line.constData());
        if (!longer) {
            throw std::bad_alloc();
        }
        list.release();
        list.reset(longer);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a field with an empty value.
        append(value.isEmpty() ? name + ';' : name + ": " + value);
    }
    append(QByteArrayLiteral("Accept-Encoding: identity"));
    return list;
}

// The options every hop of a transfer shares.
void configure(CURL* easy, const HTTPRequest& request, curl_slist* headers,
               const QByteArray& authorities) {
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_PROTOCOLS_STR, "https");
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are followed here, hop by hop, so that one that is not followed is the answer.
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // One stream per connection: HTTP/2's framing would only cost.
    setOption(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // An empty proxy turns off the environment's proxy variables.
    setOption(easy, CURLOPT_PROXY, "");
    // As Qt's secure protocols.
    setOption(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    setOption(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (authorities.isEmpty()) {
        setOption(easy, CURLOPT_CAPATH, systemAuthorityFolder);
    } else {
        setOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        curl_blob blob{const_cast<char*>(authorities.constData()), std::size_t(authorities.size()),
                       CURL_BLOB_COPY};
        setOption(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    setOption(easy, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
        setOption(easy, CURLOPT_HTTPGET, 1L);
    } else {
        setOption(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
    setOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
              long(std::clamp<qint64>(request.timeout.count(), 1, LONG_MAX)));
    setOption(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    setOption(easy, CURLOPT_WRITEFUNCTION, onBody);
}

// One transfer, on the transport's thread: the request, hop by hop through its redirects, and
// the final answer's body into a new file.
FileDownload transfer(CURLM* multi, const QByteArray& authorities, const HTTPRequest& request,
                      int folder, const FileDownloadTransport::Progress& progress,
                      const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) {
        throw UrlError(UrlError::cancelled);
    }
    FileDownload result;
    result.fileName =
        files::encodedName(QLatin1String(FileDownloadTransport::bodyFilePrefix) +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    UniqueFd file;
    try {
        file = files::openAt(folder, result.fileName, O_WRONLY | O_CREAT | O_EXCL, 0600);
    } catch (const std::system_error& error) {
        throw ReleaseDownloadError(ReleaseDownloadErrorCode::fileSystem, error.code().value());
    }
    files::ScopedRemoval removal(folder, result.fileName);
    BodyFile body{.file = file.get(),
                  .maximumSize = std::max<qint64>(request.maximumBodySize, 0),
                  .progress = progress};

    // The header list and the URL are declared before the handle that points to them.
    const HeaderList headers = requestHeaders(request);
    URLHandle target;
    const EasyHandle easy(curl_easy_init());
    if (!easy) {
        throw std::bad_alloc();
    }
    configure(easy.get(), request, headers.get(), authorities);
    const auto timeout = std::max(request.timeout, std::chrono::milliseconds(1));

    QUrl answering = request.url;
    QByteArray location = request.url.toEncoded();
    for (int redirects = 0;; ++redirects) {
        target = httpsURL(location, nullptr);
        if (!target) {
            throw UrlError(UrlError::unsupportedURL);
        }
        // User names and passwords are never sent (curl would send them unasked); the answer
        // still names the URL as it was given.
        if (curl_url_set(target.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
            curl_url_set(target.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
            throw std::bad_alloc();
        }
        setOption(easy.get(), CURLOPT_CURLU, target.get());
        Exchange exchange{.easy = easy.get(),
                          .target = target.get(),
                          .body = body,
                          .stopToken = stopToken,
                          .mayFollow = redirects < maximumRedirects};
        setOption(easy.get(), CURLOPT_HEADERDATA, &exchange);
        setOption(easy.get(), CURLOPT_WRITEDATA, &exchange);

        CURLcode code = CURLE_OK;
        const Ending ending = perform(multi, easy.get(), exchange, timeout, code);
        if (ending == Ending::stopped) {
            throw UrlError(UrlError::cancelled);
        }
        if (body.writeError != 0) {
            throw ReleaseDownloadError(ReleaseDownloadErrorCode::fileSystem, body.writeError);
        }
        if (exchange.failure) {
            std::rethrow_exception(exchange.failure);
        }
        if (ending == Ending::timedOut) {
            throw UrlError(UrlError::timedOut);
        }
        if (exchange.redirect) {
            location = *exchange.redirect;
            answering = QUrl::fromEncoded(location, QUrl::StrictMode);
            continue;
        }
        // A body stopped at the cap ends in curl's write error; its answer stands.
        if (code != CURLE_OK && !body.tooLarge) {
            long systemError = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &systemError);
            throw urlErrorFor(code, systemError);
        }
        if (exchange.status < 100) {
            throw ReleaseDownloadError(ReleaseDownloadErrorCode::invalidResponse);
        }
        result.response.statusCode = int(exchange.status);
        result.response.headers = std::move(exchange.headers);
        result.response.url = answering;
        result.bodyTooLarge = body.tooLarge;
        removal.release();
        return result;
    }
}

QByteArray authoritiesPEM(const QSslConfiguration& tls) {
    QByteArray pem;
    for (const QSslCertificate& certificate : tls.caCertificates()) {
        pem += certificate.toPem();
    }
    return pem;
}

} // namespace

struct CurlFileDownloadTransport::Shared {
    // Keeps connections between transfers; used on the pool's thread only.
    MultiHandle multi;
    QByteArray authorities;
    // Declared last, so destroyed first: it waits for a transfer in flight.
    QThreadPool pool;
};

namespace {

// A coroutine of its own: the transport may go away while a transfer runs. The work holds no
// share of the transport, whose pool must never be destroyed from its own thread.
QCoro::Task<FileDownload> runTransfer(std::shared_ptr<CurlFileDownloadTransport::Shared> shared,
                                      HTTPRequest request, int folder,
                                      FileDownloadTransport::Progress progress,
                                      std::stop_token stopToken) {
    if (stopToken.stop_requested()) {
        throw UrlError(UrlError::cancelled);
    }
    auto work = [multi = shared->multi.get(), authorities = shared->authorities,
                 request = std::move(request), folder, progress = std::move(progress), stopToken] {
        return transfer(multi, authorities, request, folder, progress, stopToken);
    };
    QCoro::Task<FileDownload> running = runBlocking(&shared->pool, std::move(work));
    co_return co_await std::move(running);
}

} // namespace

CurlFileDownloadTransport::CurlFileDownloadTransport(QSslConfiguration tls)
    : shared_(std::make_shared<Shared>()) {
    // Before any thread of the program uses curl.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) {
        throw UrlError(UrlError::unknown);
    }
    shared_->multi.reset(curl_multi_init());
    if (!shared_->multi) {
        throw std::bad_alloc();
    }
    shared_->authorities = authoritiesPEM(tls);
    shared_->pool.setMaxThreadCount(1);
}

CurlFileDownloadTransport::~CurlFileDownloadTransport() = default;

QCoro::Task<FileDownload> CurlFileDownloadTransport::download(HTTPRequest request, int folder,
                                                              Progress progress,
                                                              std::stop_token stopToken) {
    return runTransfer(shared_, std::move(request), folder, std::move(progress),
                       std::move(stopToken));
}

} // namespace varnel
