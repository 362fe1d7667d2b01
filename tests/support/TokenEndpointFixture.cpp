/*
 * Builds the sign-in configuration that tests use, and token clients that reach a local HTTPS
 * token endpoint. The fixture's certificate authority backs both the test server and the clients'
 * trust settings, so the clients accept the server's certificate. The configuration's identity
 * origin is that server's URL. A wrapper client overrides each request's time-out before passing
 * it on, so tests can provoke time-outs quickly.
 */
#include "TokenEndpointFixture.h"

#include "common/RawURL.h"
#include "http/NetworkAccessHTTPClient.h"

namespace varnel::test {

namespace {

class ShortTimeoutHTTPClient final : public HTTPClient {
public:
    ShortTimeoutHTTPClient(std::shared_ptr<HTTPClient> inner, std::chrono::milliseconds timeout)
        : inner_(std::move(inner)), timeout_(timeout) {}

    QCoro::Task<HTTPResult> data(HTTPRequest request, std::stop_token stopToken) override {
        // The request is taken by value, so only this copy's time-out changes; the stop token
        // passes on untouched.
        request.timeout = timeout_;
        return inner_->data(std::move(request), std::move(stopToken));
    }

private:
    std::shared_ptr<HTTPClient> inner_;
    std::chrono::milliseconds timeout_;
};

} // namespace

ManagerConfiguration testConfiguration(const QString& identityOrigin,
                                       const QString& backendOrigin) {
    // Both origins must parse as URLs; the dereferences assume they do.
    return ManagerConfiguration(
        *RawURL::parse(identityOrigin), QStringLiteral("varnel-test-client"),
        QStringLiteral("https://api.varnelaudio.test"), *RawURL::parse(backendOrigin),
        ManagerConfiguration::defaultCallbackScheme.toString());
}

// server_ is declared before configuration_, so the server already exists and has its URL when the
// configuration is built from it.
TokenEndpointFixture::TokenEndpointFixture()
    : configuration_(testConfiguration(server_.url().toString(),
                                       QStringLiteral("https://api.varnelaudio.test"))) {}

OAuthTokenClient TokenEndpointFixture::client(OAuthTokenClient::Clock now) const {
    // Each call makes a new HTTP client trusting the fixture's authority; the clock is moved into
    // the token client.
    return OAuthTokenClient(
        configuration_, std::make_shared<NetworkAccessHTTPClient>(authority_.clientConfiguration()),
        std::move(now));
}

OAuthTokenClient TokenEndpointFixture::clientTimingOutAfter(std::chrono::milliseconds timeout,
                                                            OAuthTokenClient::Clock now) const {
    // The wrapper sits outside the real client, so each request reaches the network with the
    // shortened time-out.
    return OAuthTokenClient(
        configuration_,
        std::make_shared<ShortTimeoutHTTPClient>(
            std::make_shared<NetworkAccessHTTPClient>(authority_.clientConfiguration()), timeout),
        std::move(now));
}

} // namespace varnel::test
