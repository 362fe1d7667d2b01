// Fetches one URL with the manager's own HTTP client and the default TLS configuration, as the
// program does, and exits 0 on an answer with status 200, 3 when the TLS connection failed, else
// 1, with the failure on standard error: the demo's tests run it with and without the program's
// view of the certificate folder. (A sanitizer's report also ends the process with 1.)
#include "common/Errors.h"
#include "signin/NetworkAccessHTTPClient.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <openssl/crypto.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

constexpr int tlsFailed = 3;

QCoro::Task<> fetch(QUrl url, int* status) {
    try {
        const auto http = std::make_shared<varnel::NetworkAccessHTTPClient>();
        const varnel::HTTPResult result =
            co_await http->data(varnel::HTTPRequest(std::move(url), 1 << 20), {});
        *status = result.response.statusCode == 200 ? 0 : 1;
        if (*status != 0) {
            std::fprintf(stderr, "status %d\n", result.response.statusCode);
        }
    } catch (const varnel::UrlError& error) {
        std::fprintf(stderr, "URL error %d\n", error.code());
        if (error.code() == varnel::UrlError::secureConnectionFailed) {
            *status = tlsFailed;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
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
