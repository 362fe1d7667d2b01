#include "release/CurlFileDownloadTransport.h"

#include "common/BlockingWork.h"
#include "common/FileOperations.h"
#include "release/ReleaseDownloader.h"

#include <QHash>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QThreadPool>
#include <QUuid>

#include <curl/curl.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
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

// What the head and trailer lines of one answer may come to, 1xx heads in front included. A
// package server's answer has some dozen lines of a few KiB in all; the byte bound is below
// curl's own 300 KiB for a head, so that a flood is refused here, and it also holds for
// trailers, which curl does not count.
constexpr int maximumHeadLines = 1000;
constexpr qsizetype maximumHeadBytes = 256 * 1024;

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

// The platform's code for a transfer that curl ended without an answer. `requestSent`: the
// request had gone out, so curl was reading the answer.
UrlError urlErrorFor(CURLcode code, long systemError, bool requestSent) {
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
    case CURLE_OUT_OF_MEMORY:
        // Curl reports a head line past its 100 KiB limit as out of memory; once the answer is
        // being read, that line is what it is.
        return UrlError(requestSent ? UrlError::badServerResponse : UrlError::unknown);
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

// The body file as the final answer fills it. Curl hands the body over in pieces as small as
// the server cuts them (a chunked body may come a byte at a time), so they are gathered in a
// buffer of a fixed size: one write, one progress call and so one digest update per buffer, a
// cost that follows the bytes and not the cut.
class BodyFile {
public:
    BodyFile(int file, qint64 maximumSize, const FileDownloadTransport::Progress& progress)
        : file_(file), maximumSize_(std::max<qint64>(maximumSize, 0)), progress_(progress) {}

    // Takes a piece of an answer with `statusCode`; false, taking nothing, when the body would
    // go past the cap.
    bool take(QByteArrayView piece, int statusCode) {
        if (piece.size() > maximumSize_ - taken_) {
            tooLarge_ = true;
            return false;
        }
        statusCode_ = statusCode;
        taken_ += piece.size();
        while (!piece.isEmpty()) {
            const qsizetype part = std::min(piece.size(), bufferSize - buffered_);
            std::memcpy(buffer_.get() + buffered_, piece.data(), std::size_t(part));
            buffered_ += part;
            piece = piece.sliced(part);
            if (buffered_ == bufferSize) {
                flush();
            }
        }
        return true;
    }

    // Writes what the buffer holds to the file and hands it to the progress callable. A failed
    // write is ReleaseDownloadError::fileSystem.
    void flush() {
        if (buffered_ == 0) {
            return;
        }
        try {
            files::writeAll(file_, buffer_.get(), std::size_t(buffered_));
        } catch (const std::system_error& error) {
            throw ReleaseDownloadError(ReleaseDownloadErrorCode::fileSystem, error.code().value());
        }
        const QByteArrayView written(buffer_.get(), buffered_);
        written_ += buffered_;
        buffered_ = 0;
        // The body is flushed once it is whole, and a flush that finds a GiB in the page cache
        // makes the user wait seconds more: the disk starts on each window while the rest
        // arrives. Only a hint; the flush reports what fails.
        if (written_ - writtenBack_ >= writebackWindow) {
            ::sync_file_range(file_, writtenBack_, written_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
            writtenBack_ = written_;
        }
        if (progress_) {
            progress_(written, written_, statusCode_);
        }
    }

    // The bytes taken so far, buffered ones included.
    qint64 taken() const { return taken_; }
    bool tooLarge() const { return tooLarge_; }

private:
    static constexpr qsizetype bufferSize = 64 * 1024;
    static constexpr qint64 writebackWindow = 8 * 1024 * 1024;

    int file_;
    qint64 maximumSize_;
    const FileDownloadTransport::Progress& progress_;
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(bufferSize);
    qsizetype buffered_ = 0;
    qint64 taken_ = 0;
    qint64 written_ = 0;
    // Where the bytes not yet handed to the disk begin.
    qint64 writtenBack_ = 0;
    int statusCode_ = 0;
    bool tooLarge_ = false;
};

// The fields of one head. They are found through an index by lower-cased name, so that each
// line costs the same however many came before it.
class HeadFields {
public:
    void clear() {
        fields_.clear();
        index_.clear();
        last_ = -1;
    }

    // Fields of one name are one field, the values joined as HTTP allows (as Qt gives them too):
    // two differing Content-Range fields then make no valid range.
    void add(QByteArrayView name, QByteArrayView value) {
        QByteArray key = name.toByteArray().toLower();
        if (const auto found = index_.constFind(key); found != index_.cend()) {
            last_ = *found;
            fields_[last_].second.append(", ").append(value);
            return;
        }
        last_ = fields_.size();
        index_.insert(std::move(key), last_);
        fields_.append({name.toByteArray(), value.toByteArray()});
    }

    // A folded line continues the field of the line before it.
    void continueLast(QByteArrayView more) {
        if (last_ >= 0) {
            fields_[last_].second.append(' ').append(more);
        }
    }

    const QByteArray* find(const QByteArray& lowerCaseName) const {
        const auto found = index_.constFind(lowerCaseName);
        return found == index_.cend() ? nullptr : &fields_[*found].second;
    }

    QList<HTTPHeader> take() {
        index_.clear();
        return std::exchange(fields_, {});
    }

private:
    QList<HTTPHeader> fields_;
    QHash<QByteArray, qsizetype> index_;
    qsizetype last_ = -1;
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
    long status = 0;
    HeadFields head{};
    // The head and trailer lines so far, held to maximumHeadLines and maximumHeadBytes.
    int lines = 0;
    qsizetype lineBytes = 0;
    // The final head is complete: what lines come after it are trailers.
    bool headEnded = false;
    // Where the answer redirects to, once its head says that it is followed: its body is no part
    // of the download.
    std::optional<QByteArray> redirect{};
    bool stopped = false;
    // What a callback threw; curl's C frames must not see it.
    std::exception_ptr failure{};

    // Checked before each piece that curl hands over, of the head, the body or the trailers.
    bool stopRequested() {
        stopped = stopped || stopToken.stop_requested();
        return stopped;
    }
};

void endHead(Exchange& exchange) {
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &exchange.status);
    if (exchange.status >= 100 && exchange.status < 200) {
        // An interim head: the answer's own follows.
        return;
    }
    exchange.headEnded = true;
    if (!exchange.mayFollow || !isFollowedRedirect(exchange.status)) {
        return;
    }
    if (const QByteArray* location = exchange.head.find(QByteArrayLiteral("location"))) {
        if (const URLHandle next = httpsURL(*location, exchange.target)) {
            exchange.redirect = textOf(next.get());
        }
    }
}

void takeHeaderLine(Exchange& exchange, QByteArrayView line) {
    exchange.lineBytes += line.size();
    if (++exchange.lines > maximumHeadLines || exchange.lineBytes > maximumHeadBytes) {
        throw UrlError(UrlError::badServerResponse);
    }
    if (exchange.headEnded) {
        // Trailers: counted, and no part of the answer.
        return;
    }
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // The head of the next answer (after a 100 Continue, say) begins.
        exchange.head.clear();
    } else if (line.isEmpty()) {
        endHead(exchange);
    } else if (line.front() == ' ' || line.front() == '\t') {
        exchange.head.continueLast(line.trimmed());
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        exchange.head.add(line.first(colon), line.sliced(colon + 1).trimmed());
    }
}

std::size_t onHeaderLine(char* data, std::size_t, std::size_t size, void* context) {
    Exchange& exchange = *static_cast<Exchange*>(context);
    if (exchange.stopRequested()) {
        return CURL_WRITEFUNC_ERROR;
    }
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
    // A followed redirect's answer ends here.
    if (exchange.stopRequested() || exchange.redirect) {
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        if (!exchange.body.take(QByteArrayView(data, qsizetype(size)), int(exchange.status))) {
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        exchange.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

enum class Ending { finished, stopped, timedOut };

// Drives the handle's transfer until it ends, the stop token asks to stop, or no body bytes have
// come for `timeout` (head and trailer lines do not count: an answer that is all lines must not
// live for ever). A stop wakes the wait at once. Before each wait the body taken so far goes to
// the file, so that what has come is reported also when the server pauses: a write follows a
// full buffer or a wait for the network, never a piece.
Ending perform(CURLM* multi, CURL* easy, Exchange& exchange, std::chrono::milliseconds timeout,
               CURLcode& result) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        throw UrlError(UrlError::unknown);
    }
    // Also while curl still waits for the name's address: its resolver thread is left behind
    // (CURLOPT_QUICK_EXIT), not waited for.
    const auto removal = qScopeGuard([multi, easy] { curl_multi_remove_handle(multi, easy); });
    const std::stop_callback wake(exchange.stopToken, [multi] { curl_multi_wakeup(multi); });
    qint64 bodyBytes = exchange.body.taken();
    auto lastBodyBytes = Clock::now();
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
        if (exchange.stopRequested()) {
            return Ending::stopped;
        }
        const auto now = Clock::now();
        if (exchange.body.taken() != bodyBytes) {
            bodyBytes = exchange.body.taken();
            lastBodyBytes = now;
        }
        const auto idle = now - lastBodyBytes;
        if (idle >= timeout) {
            return Ending::timedOut;
        }
        exchange.body.flush();
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timeout - idle);
        curl_multi_poll(multi, nullptr, 0, int(std::min<qint64>(wait.count(), INT_MAX)), nullptr);
    }
    return exchange.stopped ? Ending::stopped : Ending::finished;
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
    // A stop or a time-out while the name is resolved must not wait for the resolver, which
    // waits for the system's resolver and its time-outs of many seconds.
    setOption(easy, CURLOPT_QUICK_EXIT, 1L);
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
    BodyFile body(file.get(), request.maximumBodySize, progress);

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
        if (stopToken.stop_requested()) {
            throw UrlError(UrlError::cancelled);
        }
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
        if (code != CURLE_OK && !body.tooLarge()) {
            long systemError = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &systemError);
            long requestBytes = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &requestBytes);
            throw urlErrorFor(code, systemError, requestBytes > 0);
        }
        if (exchange.status < 100) {
            throw ReleaseDownloadError(ReleaseDownloadErrorCode::invalidResponse);
        }
        // Every byte taken is in the file before the file is handed over.
        body.flush();
        result.response.statusCode = int(exchange.status);
        result.response.headers = exchange.head.take();
        result.response.url = answering;
        result.bodyTooLarge = body.tooLarge();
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
