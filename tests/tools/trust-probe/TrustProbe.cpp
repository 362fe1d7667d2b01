// Fetches one URL with each of the manager's two network paths, as the program makes them (the
// HTTP client and the download transport, with the default TLS configuration), and exits with
// what both saw: 0 for an answer with status 200, 3 when the TLS connection failed, else (and
// when the two differ) 1, with the failures on standard error. The demo's tests run it with and
// without the program's view of the certificate folder. (A sanitizer's report also ends the
// process with 1.)
#include "common/Errors.h"
#include "common/FileOperations.h"
#include "http/NetworkAccessHTTPClient.h"
#include "release/CurlFileDownloadTransport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <openssl/crypto.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

constexpr int answered = 0;
constexpr int failed = 1;
constexpr int tlsFailed = 3;

int outcomeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const varnel::UrlError& error) {
        std::fprintf(stderr, "URL error %d\n", error.code());
        return error.code() == varnel::UrlError::secureConnectionFailed ? tlsFailed : failed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return failed;
    }
}

int outcomeOf(int status) {
    if (status != 200) {
        std::fprintf(stderr, "status %d\n", status);
    }
    return status == 200 ? answered : failed;
}

QCoro::Task<int> fetchWithTheHTTPClient(QUrl url) {
    try {
        const auto http = std::make_shared<varnel::NetworkAccessHTTPClient>();
        // Tasks are named: g++ 12 destroys temporaries of an awaited full-expression twice.
        QCoro::Task<varnel::HTTPResult> fetching =
            http->data(varnel::HTTPRequest(std::move(url), 1 << 20), {});
        const varnel::HTTPResult result = co_await std::move(fetching);
        co_return outcomeOf(result.response.statusCode);
    } catch (...) {
        co_return outcomeOf(std::current_exception());
    }
}

QCoro::Task<int> fetchWithTheDownloadTransport(QUrl url) {
    try {
        const QTemporaryDir folder;
        const varnel::UniqueFd descriptor = varnel::files::openDirectory(folder.path());
        varnel::CurlFileDownloadTransport transport;
        QCoro::Task<varnel::FileDownload> downloading = transport.download(
            varnel::HTTPRequest(std::move(url), 1 << 20), descriptor.get(), {}, {});
        const varnel::FileDownload download = co_await std::move(downloading);
        co_return outcomeOf(download.response.statusCode);
    } catch (...) {
        co_return outcomeOf(std::current_exception());
    }
}

QCoro::Task<> fetch(QUrl url, int* status) {
    QCoro::Task<int> clientFetch = fetchWithTheHTTPClient(url);
    const int client = co_await std::move(clientFetch);
    QCoro::Task<int> transportFetch = fetchWithTheDownloadTransport(url);
    const int transport = co_await std::move(transportFetch);
    *status = client == transport ? client : failed;
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char* argv[]) {
    // No clean-up of OpenSSL at exit: it would race with the end of Qt's network thread, which
    // outlives QThread::wait() by its key destructors, OpenSSL's among them (freeing the thread's
    // random generators). Run after the clean-up has deleted that key, they are never freed.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        std::fputs("cannot initialize OpenSSL\n", stderr);
        return 1;
    }
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fputs("usage: varnel-trust-probe URL\n", stderr);
        return 2;
    }
    int status = 1;
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    // Started from the running loop, so that its quit() always finds the loop to end.
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &application, [&] { task.emplace(fetch(url, &status)); });
    application.exec();
    return status;
}
