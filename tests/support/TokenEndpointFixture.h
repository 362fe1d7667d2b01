#pragma once

#include "HTTPSTestServer.h"
#include "TestCertificateAuthority.h"
#include "signin/ManagerConfiguration.h"
#include "signin/OAuthTokenClient.h"

#include <chrono>
#include <memory>

namespace varnel::test {

// The configuration every test signs in with: client "varnel-test-client", audience
// "https://api.varnelaudio.test", the default callback scheme, the identity service and the
// backend at the given origins.
ManagerConfiguration testConfiguration(const QString& identityOrigin, const QString& backendOrigin);

// The identity service's token endpoint on a local HTTPS server, and token clients that trust
// it, with the test configuration.
class TokenEndpointFixture {
public:
    TokenEndpointFixture();

    HTTPSTestServer& server() { return server_; }
    const HTTPSTestServer& server() const { return server_; }
    const ManagerConfiguration& configuration() const { return configuration_; }

    // A token client of the configuration over a real HTTP client, reading the given clock.
    OAuthTokenClient client(OAuthTokenClient::Clock now) const;
    // The same, with each request's time-out cut to `timeout`: a test sees a time-out without
    // waiting the token client's own 30 seconds.
    OAuthTokenClient clientTimingOutAfter(std::chrono::milliseconds timeout,
                                          OAuthTokenClient::Clock now) const;

private:
    TestCertificateAuthority authority_;
    HTTPSTestServer server_{authority_};
    ManagerConfiguration configuration_;
};

} // namespace varnel::test
