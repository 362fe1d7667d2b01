#pragma once

#include "DemoSigningKey.h"

#include "release/ReleaseKeyRing.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <set>

namespace varnel::test {

// The project's test-only release signing key pair (tests/data/release), generated for these
// tests. The product trusts no key of its own; tests put this one into their key rings.
inline const QString testOnlyReleaseKeyId = QStringLiteral("rel-test-only-2025");
inline const QString testOnlyReleasePublicKey =
    QStringLiteral("yCoBHw60yQEZfM0P_WpS_ysJnQY7PUOMreOOqAliP7I");
QString testOnlyReleasePrivateKeyPath();
// The test-only public key in standard base64, the form of the manager's update key in its
// property list.
QString testOnlyReleasePublicKeyBase64();

// A key ring trusting the test-only key under testOnlyReleaseKeyId.
ReleaseKeyRing testOnlyReleaseKeyRing(std::set<QString> deniedKeyIds = {});

// A signed part that passes every field rule: product "de.varnelaudio.varnelsynthesizer",
// channel "stable", version "1.4.2", one artifact, signed by the test-only key, for manager
// 1.0.0 on macOS 12.0 or later, arm64 and x86_64.
nlohmann::json typicalSignedRelease();

// The whole manifest: schema, the signed part and the signature of its compact, key-sorted
// text (what a release service signs).
QByteArray signedManifest(const nlohmann::json& signedPart);

// The whole manager update feed over `signedPart`, signed the same way.
nlohmann::json signedUpdateFeed(const nlohmann::json& signedPart);

} // namespace varnel::test
