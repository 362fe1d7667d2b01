#pragma once

#include "common/Errors.h"
#include "http/HTTPClient.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace varnel {

// One product of the signed-in account as the backend's library lists it.
struct LibraryProduct {
    QString productId;       // "product_id"
    qint64 majorVersion = 0; // "major_version"

    friend bool operator==(const LibraryProduct&, const LibraryProduct&) = default;
};

enum class ManagerAPIErrorCode {
    // The backend answered outside 200 to 299 with a readable error body.
    server,
    // A request refused before sending, an answer that could not be read, or a bad argument.
    invalidResponse,
    // An answer body above 1,048,576 bytes.
    responseTooLarge,
};

// The payload of `server`: the HTTP status and the backend's error code, never empty. The
// other cases carry the empty payload.
struct ManagerAPIServerStatus {
    int status = 0;
    QString code;

    friend bool operator==(const ManagerAPIServerStatus&, const ManagerAPIServerStatus&) = default;
};

using ManagerAPIError = ComponentError<ManagerAPIErrorCode, ManagerAPIServerStatus>;

// Gives a current access token; its errors reach the caller unchanged.
using AccessTokenProvider = std::function<QCoro::Task<QString>()>;

// The client of the backend's REST API under the configured base URL: the account's product
// library (with a bearer token) and the raw bytes of a product's release manifest (without
// one). Its settings never change after construction and calls keep no state, so one client
// serves any number of calls at once; it is called on the thread of its HTTP client.
//
// Failures: ManagerAPIError, UrlError of the transport and whatever the token provider
// throws, all unchanged.
class ManagerAPIClient {
public:
    static constexpr qint64 maximumResponseSize = 1048576;
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(30);

    // `timeout` is the request time-out; only tests give another.
    ManagerAPIClient(QUrl baseURL, std::shared_ptr<HTTPClient> http,
                     AccessTokenProvider accessToken,
                     std::chrono::milliseconds timeout = defaultTimeout);

    // The account's products, in the order of the answer.
    QCoro::Task<QList<LibraryProduct>> library(std::stop_token stopToken = {}) const;

    // The raw body of the product's release manifest on the channel ("stable" or "beta"), for
    // the caller to verify. Asks the token provider nothing and sends no token.
    QCoro::Task<QByteArray> releaseManifest(QString productId, QString channel,
                                            std::stop_token stopToken = {}) const;

    struct Settings;

private:
    std::shared_ptr<const Settings> settings_;
};

} // namespace varnel
