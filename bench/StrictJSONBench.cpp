#include "BenchmarkRatio.h"

#include "common/StrictJSON.h"

#include <nlohmann/json.hpp>

#include <string>

namespace {

// About 1 MiB shaped like a release manifest: a signed part with many artifacts.
const std::string& manifestShapedDocument() {
    static const std::string document = [] {
        std::string artifacts;
        for (int i = 0; artifacts.size() < 1'000'000; ++i) {
            const std::string n = std::to_string(i);
            if (i > 0) {
                artifacts += ",\n";
            }
            artifacts +=
                R"(    {"id": "varnel-synthesizer-)" + n +
                R"(", "kind": "pkg", )"
                R"("url": "https:\/\/downloads.varnelaudio.de\/releases\/synth-)" +
                n +
                R"(.pkg", "size": 104857600, )"
                R"("sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", )"
                R"("installer_package_id": "de.varnelaudio.varnelsynthesizer.installer", )"
                R"("requires_user_authorization": true, )"
                R"("notarization": {"ticket": "stapled", "team_id": "ABCDE12345", )"
                R"("note": "Gr\u00fc\u00dfe \u00e9t\u00e9 caf\u00e9"}})";
        }
        return R"({"schema": "varnel-release-manifest/v1", "key_id": "rel-2026-primary", )"
               R"("signature": "c2lnbmF0dXJl", "signed": {"product_id": )"
               R"("de.varnelaudio.varnelsynthesizer", "version": "1.2.3", "channel": "stable", )"
               R"("published_at": "2026-12-01T10:00:00Z", "release_notes_url": null, )"
               R"("artifacts": [
)" + artifacts +
               "\n]}}";
    }();
    return document;
}

void strictCheck(benchmark::State& state) {
    const std::string& document = manifestShapedDocument();
    const QByteArrayView bytes(document.data(), qsizetype(document.size()));
    for (auto _ : state) {
        varnel::StrictJSONValidator::validate(bytes);
    }
    state.SetBytesProcessed(state.iterations() * qint64(document.size()));
}
BENCHMARK(strictCheck)->Unit(benchmark::kMillisecond);

void nlohmannParse(benchmark::State& state) {
    const std::string& document = manifestShapedDocument();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(document));
    }
    state.SetBytesProcessed(state.iterations() * qint64(document.size()));
}
BENCHMARK(nlohmannParse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return varnel::bench::runAndPrintRatio(argc, argv, "strictCheck", "nlohmannParse");
}
