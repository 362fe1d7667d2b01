#pragma once

#include "DemoCertificateAuthority.h"
#include "DemoSigningKey.h"
#include "common/PropertyList.h"

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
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

// The kept state cannot be used: its file is damaged or half written, comes from another
// version of the service, or published a release that is not offered now. Nothing was changed.
class DemoStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The services the manager talks to, in one local HTTPS server on 127.0.0.1 with a certificate
// of its own authority:
//
// - the identity service: "/authorize" approves every sign-in at once and sends the browser to
//   the callback URL with a code and the state; "/oauth/token" redeems the code against its
//   PKCE verifier (S256) and rotates refresh tokens, refusing with the OAuth error bodies;
// - the backend: "/v1/library" (with a bearer token) lists the demo product, and
//   "/v1/releases/<product>/stable" answers the latest published release's manifest, signed
//   by the release key;
// - the package host: "/packages/<artifact>.pkg" serves the published packages, with ranges;
// - the manager's update feed: "/update/feed", signed by the update key, offers the manager's
//   own version, so the update check finds nothing newer.
//
// What it knows is kept in a state folder, so that a service started again over it is the same
// service to its clients: the authority, the release and update keys, the sign-ins (codes and
// tokens by their SHA-256 only) and the published releases. Every change is written to the
// folder's state file, in one atomic step, before it is answered (the start-up script,
// scripts/demo-service.sh, lets one service at a time use a folder). Handlers run on the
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
    // The state file in the state folder.
    static constexpr const char* stateFileName = "state.json";

    // Starts listening over the state kept in `stateFolder`, which is made (mode 0700) when it
    // is missing; without a state file there, with a new authority and keys, no sign-in, and
    // the first release published. `shipped` is the manager's shipped property list, whose
    // settings the service's own replace. Throws DemoStateError when the kept state cannot be
    // used, and std::runtime_error when there is no release, a version is not x.y.z, a package
    // cannot be read, or the shipped property list names no manager version (x.y.z) as
    // "CFBundleShortVersionString".
    DemoService(const QString& stateFolder, std::vector<DemoRelease> releases, BundleInfo shipped);
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // "https://127.0.0.1:<port>", the issuer and the backend alike; the port is a free one,
    // chosen at each start.
    QString origin() const;
    const CertificateAuthority& certificateAuthority() const;

    // Publishes the next release in the order given; its version, or nothing when every
    // release is out already. Throws std::runtime_error when the package cannot be read or the
    // state not written, and then publishes nothing.
    std::optional<QString> publishNextRelease();
    QString publishedVersion() const;

    // The shipped property list with every setting of the manager pointing at this service and
    // trusting its release and update keys.
    BundleInfo propertyList() const;

    struct State;

private:
    BundleInfo shipped_;
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

// Writes the service's property list to `outputPath`, replacing any file there in one step.
void writePropertyList(const DemoService& service, const QString& outputPath);

// Adds the service's certificate authority to `folder`, a hashed certificate folder as OpenSSL
// reads it: "varnel-demo-ca.pem" and a link "<subject hash>.<n>" to it (the one there already,
// or the first free n).
void addToTrustFolder(const CertificateAuthority& authority, const QString& folder);

} // namespace varnel::demo
