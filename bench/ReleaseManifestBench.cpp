// verify() of a typical release manifest beside a bare OpenSSL Ed25519 verification of as many
// bytes, and the ratio of their rates. The manifest checks (strict syntax, parse, types, field
// rules, re-serialisation) should cost no more than the signature check itself, so the ratio
// should stay at 0.5 or above.

#include "BenchmarkRatio.h"
#include "DemoSigningKey.h"

#include "common/OpenSSLPointers.h"
#include "release/ReleaseManifest.h"

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using namespace varnel;

// A key pair made for this run only.
const demo::SigningKey& signingKey() {
    static const demo::SigningKey key;
    return key;
}

const QByteArray& typicalManifest() {
    static const QByteArray manifest = [] {
        const nlohmann::json signedPart = nlohmann::json::parse(R"({
            "key_id": "rel-bench-2025",
            "product_id": "de.varnelaudio.varnelsynthesizer",
            "version": "1.4.2",
            "build": 1042,
            "channel": "stable",
            "published_at": "2025-03-14T09:30:00+01:00",
            "minimum_manager_version": "1.0.0",
            "release_notes_url": "https://www.varnelaudio.de/synthesizer/releases/1.4.2",
            "platform": {"os": "macos", "minimum_version": "12.0", "architectures": ["arm64", "x86_64"]},
            "artifacts": [{
                "artifact_id": "varnel-synthesizer-1.4.2-universal",
                "kind": "pkg",
                "url": "https://downloads.varnelaudio.de/synthesizer/1.4.2/VarnelSynthesizer-1.4.2.pkg",
                "size_bytes": 73400320,
                "sha256": "4f1c3a9e6b3d4e8f9a7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6",
                "installer_id": "de.varnelaudio.varnelsynthesizer.pkg",
                "notarization": {"status": "accepted", "job_id": "2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c", "stapled": true},
                "requires_user_authorization": true
            }]
        })");
        return QByteArray::fromStdString(
            signingKey().signedDocument("varnel-release-manifest/v1", signedPart).dump(2));
    }();
    return manifest;
}

void verifyManifest(benchmark::State& state) {
    const ReleaseManifestVerifier verifier(
        ReleaseKeyRing({{QStringLiteral("rel-bench-2025"), signingKey().publicKey()}}, {}));
    const QByteArray& manifest = typicalManifest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(verifier.verify(manifest, u"de.varnelaudio.varnelsynthesizer",
                                                 u"stable", u"1.0.0", u"14.0", u"x86_64"));
    }
    state.SetBytesProcessed(state.iterations() * manifest.size());
}
BENCHMARK(verifyManifest);

// The bare check: a prepared public key, a digest context per call, one EVP_DigestVerify over
// as many bytes as the manifest has.
void bareEd25519(benchmark::State& state) {
    const std::string message = typicalManifest().toStdString();
    const QByteArray signature = signingKey().sign(QByteArray::fromStdString(message));
    const QByteArray raw = signingKey().publicKey();
    const KeyPointer key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), 32));
    for (auto _ : state) {
        const DigestContextPointer context(EVP_MD_CTX_new());
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get());
        const int valid = EVP_DigestVerify(
            context.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
            reinterpret_cast<const unsigned char*>(message.data()), message.size());
        if (valid != 1) {
            state.SkipWithError("the bare check refused its own signature");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(bareEd25519);

} // namespace

// Prints the usual table, then the rate of verify() relative to the bare check.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    varnel::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const std::optional<double> rate = reporter.ratio("bareEd25519", "verifyManifest")) {
        std::printf("manifest: %lld bytes; verify runs at %.2f of the bare Ed25519 rate (goal: "
                    ">= 0.50)\n",
                    static_cast<long long>(typicalManifest().size()), *rate);
    }
    benchmark::Shutdown();
    return 0;
}
