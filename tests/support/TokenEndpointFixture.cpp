#include "TokenEndpointFixture.h"

#include "common/RawURL.h"
#include "signin/NetworkAccessHTTPClient.h"

namespace varnel::test {

TokenEndpointFixture::TokenEndpointFixture()
    : configuration_(*RawURL::parse(server_.url().toString()), QStringLiteral("varnel-test-client"),
                     QStringLiteral("https://api.varnelaudio.test"),
                     *RawURL::parse(u"https://api.varnelaudio.test"),
                     ManagerConfiguration::defaultCallbackScheme.toString()) {}

OAuthTokenClient TokenEndpointFixture::client(OAuthTokenClient::Clock now) const {
    return OAuthTokenClient(
        configuration_, std::make_shared<NetworkAccessHTTPClient>(authority_.clientConfiguration()),
        std::move(now));
}

} // namespace varnel::test
