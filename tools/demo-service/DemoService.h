#pragma once

#include "DemoCertificateAuthority.h"
#include "DemoSigningKey.h"
#include "common/PropertyList.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace varnel::demo {

// One release the service can publish: its version (x.y.z) and the installer package it offers.
struct DemoRelease {
    QString version;
    QString packagePath;
};

// The services the manager talks to, in one local HTTPS server on 127.0.0.1 with a certificate
// of its own authority, made when it starts:
//
// - the identity service: "/authorize" approves every sign-in at once and sends the browser to
//   the callback URL with a code and the state; "/oauth/token" redeems the code against its
//   PKCE verifier (S256) and rotates refresh tokens, refusing with the OAuth error bodies;
// - the backend: "/v1/library" (with a bearer token) lists the demo product, and
//   "/v1/releases/<product>/stable" answers the latest published release's manifest, signed
//   by a release key made at start;
// - the package host: "/packages/<artifact>.pkg" serves the published packages, with ranges;
// - the manager's update feed: "/update/feed", signed by an update key made at start, offers
//   the manager's own version, so the update check finds nothing newer.
//
// Everything lives in memory: a new service knows no earlier sign-in. Handlers run on the
// server's threads; the public members may be called from any thread.
class DemoService {
public:
    static constexpr const char* productId = "de.varnelaudio.varnelsynthesizer";
    static constexpr const char* channel = "stable";
    static constexpr const char* installerId = "de.varnelaudio.varnelsynthesizer.installer";
    static constexpr const char* clientId = "varnel-demo-manager";
    static constexpr const char* audience = "https://api.demo.varnelaudio.invalid";
    static constexpr const char* callbackScheme = "de.varnelaudio.softwaremanager";
    static constexpr const char* releaseKeyId = "rel-varnel-demo";
    // Access tokens stay valid this long.
    static constexpr int accessTokenLifetimeSeconds = 3600;

    // Starts listening and publishes the first release; `shipped` is the manager's shipped
    // property list, whose settings the service's own replace. Throws std::runtime_error when
    // there is no release, a version is not x.y.z, a package cannot be read, or the shipped
    // property list names no manager version (x.y.z) as "CFBundleShortVersionString".
    DemoService(std::vector<DemoRelease> releases, BundleInfo shipped);
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // "https://127.0.0.1:<port>", the issuer and the backend alike.
    QString origin() const;
    const CertificateAuthority& certificateAuthority() const { return authority_; }

    // Publishes the next release in the order given; its version, or nothing when every
    // release is out already.
    std::optional<QString> publishNextRelease();
    QString publishedVersion() const;

    // The shipped property list with every setting of the manager pointing at this service and
    // trusting its release and update keys.
    BundleInfo propertyList() const;

    struct State;

private:
    CertificateAuthority authority_{"Varnel Demo Certificate Authority"};
    SigningKey releaseKey_;
    SigningKey updateKey_;
    BundleInfo shipped_;
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

// Writes the service's property list to `outputPath`, replacing any file there in one step.
void writePropertyList(const DemoService& service, const QString& outputPath);

// Adds the service's certificate authority to `folder`, a hashed certificate folder as OpenSSL
// reads it: "varnel-demo-ca.pem" and a link "<subject hash>.<n>" to it (the first free n).
void addToTrustFolder(const CertificateAuthority& authority, const QString& folder);

} // namespace varnel::demo
