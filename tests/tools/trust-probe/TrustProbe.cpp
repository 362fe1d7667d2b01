// Fetches one URL with the manager's own HTTP client and the default TLS configuration, as the
// program does, and exits 0 on an answer with status 200, else 1 with the failure on standard
// error: the demo's tests run it with and without the program's view of the certificate folder.
#include "common/Errors.h"
#include "signin/NetworkAccessHTTPClient.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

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
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char* argv[]) {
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
