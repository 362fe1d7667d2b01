/*
 * Checks how a local installation status judges an available release version, and how the status
 * and a release assessment go to and from JSON. Each disposition row builds a status from a state,
 * bundle versions and an installed version. It then asks both releaseDisposition and a
 * ProductReleaseAssessment made from that status, and the two must agree. The JSON tests compare a
 * written status with an exact expected document and read it back to an equal status. They then
 * change one key of a valid document at a time and expect a JSONFormError with the exact code and
 * key.
 */
#include "product/LocalProductInstallationStatus.h"

#include "common/JSONForm.h"

#include "ErrorOf.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>

namespace varnel {
// Google Test finds PrintTo by argument-dependent lookup, so these overloads must live in the
// namespace of the printed types. A failed comparison then shows the disposition's text form
// instead of raw bytes.
void PrintTo(LocalProductReleaseDisposition disposition, std::ostream* out) {
    *out << toString(disposition).toStdString();
}
// A failed status comparison prints the status as compact JSON, so every member shows up in the
// message.
void PrintTo(const LocalProductInstallationStatus& status, std::ostream* out) {
    *out << status.toJSON().dump();
}
} // namespace varnel

namespace {

using namespace varnel;
using test::errorOf;
using State = LocalProductInstallationState;
using Disposition = LocalProductReleaseDisposition;
using Versions = std::map<QString, QString>;

const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");

// Keeps the given order, which matters because the JSON arrays below are compared element by
// element.
QStringList list(std::initializer_list<const char*> items) {
    QStringList result;
    for (const char* item : items) {
        result.push_back(QString::fromUtf8(item));
    }
    return result;
}

QString text(const char* value) {
    return QString::fromUtf8(value);
}

// A status as the inspector would make it for the given bundle versions.
struct StatusCase {
    const char* name;
    State state;
    Versions componentVersions;
    // Absent means no installed version is recorded, which is a different case from an invalid one
    // such as "1.2".
    std::optional<QString> installedVersion;
    // The release version and the disposition expected for it.
    std::vector<std::pair<const char*, Disposition>> releases;
};

TEST(LocalProductInstallationStatusTest, DispositionFollowsTheRulesInOrder) {
    const Versions at120 = {{text("vst3"), text("1.2.0")}, {text("standalone"), text("1.2.0")}};
    const Versions mixed = {{text("vst3"), text("1.2.0")}, {text("audio-unit"), text("1.3.0")}};
    const StatusCase cases[] = {
        {"nothing installed",
         State::notInstalled,
         {},
         std::nullopt,
         {{"1.0.0", Disposition::install}, {"invalid", Disposition::install}}},
        {"only the notices folder",
         State::incomplete,
         {},
         std::nullopt,
         {{"1.0.0", Disposition::repair}}},
        {"installed at 1.2.0",
         State::installed,
         at120,
         text("1.2.0"),
         {{"1.3.0", Disposition::update},
          {"1.2.0", Disposition::current},
          {"01.2.0", Disposition::current},
          {"1.1.9", Disposition::newerInstalled},
          {"1.2", Disposition::repair},
          {"1.2.0.0", Disposition::repair}}},
        {"numeric, not text, comparison",
         State::installed,
         {{text("vst3"), text("1.9.0")}},
         text("1.9.0"),
         {{"1.10.0", Disposition::update}}},
        {"inconsistent bundles: newer anywhere comes before the state",
         State::incomplete,
         mixed,
         std::nullopt,
         {{"1.2.5", Disposition::newerInstalled},
          {"1.4.0", Disposition::repair},
          {"1.3.0", Disposition::repair}}},
        {"incomplete with a newer bundle",
         State::incomplete,
         {{text("vst3"), text("2.0.0")}},
         text("2.0.0"),
         {{"1.9.9", Disposition::newerInstalled}, {"2.0.0", Disposition::repair}}},
        {"installed without an installed version",
         State::installed,
         at120,
         std::nullopt,
         {{"1.2.0", Disposition::repair}}},
        {"an installed version that is not valid",
         State::installed,
         {},
         text("1.2"),
         {{"1.2.0", Disposition::repair}}},
        {"only the installed version is newer",
         State::installed,
         {},
         text("3.0.0"),
         {{"2.0.0", Disposition::newerInstalled}}},
    };
    for (const StatusCase& c : cases) {
        // The present, missing and invalid lists stay empty and the versions count as consistent,
        // so only the state, bundle versions and installed version differ between rows.
        const LocalProductInstallationStatus status(product, c.state, {}, {}, c.componentVersions,
                                                    {}, c.installedVersion, true, std::nullopt);
        for (const auto& [release, expected] : c.releases) {
            // The streamed text names the row and the release when the expectation fails.
            EXPECT_EQ(status.releaseDisposition(text(release)), expected)
                << c.name << ", release " << release;
            // The assessment must give the same disposition and carry the status's product id and
            // installed version under the v1 assessment schema.
            const ProductReleaseAssessment assessment(status, text(release));
            EXPECT_EQ(assessment.disposition, expected);
            EXPECT_EQ(assessment.productId, product);
            EXPECT_EQ(assessment.installedVersion, c.installedVersion);
            EXPECT_EQ(assessment.schema, text("varnel-product-release-assessment/v1"));
        }
    }
}

// An incomplete status with every member set except the installed version, and with
// versionsConsistent false, so each key the JSON form writes holds a non-default value.
LocalProductInstallationStatus fullStatus() {
    return LocalProductInstallationStatus(
        product, State::incomplete, list({"vst3", "standalone", "third-party-notices"}),
        list({"audio-unit"}), {{text("vst3"), text("1.2.0")}}, list({"standalone"}), std::nullopt,
        false, list({"audio-unit", "vst3"}));
}

TEST(LocalProductInstallationStatusTest, JSONFormWritesSnakeCaseKeysAndLeavesOutAbsentOnes) {
    const LocalProductInstallationStatus status = fullStatus();
    // nlohmann::json compares objects regardless of key order but arrays element by element, so
    // the lists must keep their order. installed_version is left out because the status has none.
    EXPECT_EQ(status.toJSON(), nlohmann::json::parse(R"({
        "schema": "varnel-local-product-installation/v1",
        "product_id": "de.varnelaudio.varnelsynthesizer",
        "state": "incomplete",
        "present_components": ["vst3", "standalone", "third-party-notices"],
        "missing_components": ["audio-unit"],
        "component_versions": {"vst3": "1.2.0"},
        "invalid_components": ["standalone"],
        "versions_consistent": false,
        "expected_formats": ["audio-unit", "vst3"]})"));
    EXPECT_EQ(LocalProductInstallationStatus::fromJSON(status.toJSON()), status);

    // The opposite case: an installed version is written, and expectedFormats, being nullopt,
    // leaves out its key.
    const LocalProductInstallationStatus installed(
        product, State::installed, list({"vst3", "third-party-notices"}),
        list({"audio-unit", "standalone"}), {{text("vst3"), text("1.2.0")}}, {}, text("1.2.0"),
        true, std::nullopt);
    const nlohmann::json written = installed.toJSON();
    EXPECT_EQ(written.at("installed_version"), "1.2.0");
    EXPECT_FALSE(written.contains("expected_formats"));
    EXPECT_EQ(LocalProductInstallationStatus::fromJSON(written), installed);
}

TEST(LocalProductInstallationStatusTest, ReadingRequiresTheKeysAndKnownStates) {
    using E = JSONFormErrorCode;
    const nlohmann::json written = fullStatus().toJSON();

    // Null counts as absent for the two optional members; unknown keys and another schema
    // are taken as they stand.
    nlohmann::json lenient = written;
    lenient["installed_version"] = nullptr;
    lenient["expected_formats"] = nullptr;
    lenient["extra"] = 1;
    lenient["schema"] = "varnel-local-product-installation/v9";
    const auto read = LocalProductInstallationStatus::fromJSON(lenient);
    EXPECT_EQ(read.installedVersion, std::nullopt);
    EXPECT_EQ(read.expectedFormats, std::nullopt);
    EXPECT_EQ(read.schema, text("varnel-local-product-installation/v9"));

    // Each row changes one key of the valid document and names the JSONFormError expected. The
    // state text is matched exactly, so "Installed" is unknown. A bad value inside the version map
    // is reported under the map's key, and the text "false" is not a boolean.
    const struct {
        const char* name;
        void (*change)(nlohmann::json&);
        JSONFormError error;
    } refusals[] = {
        {"state unknown", [](nlohmann::json& d) { d["state"] = "Installed"; },
         JSONFormError(E::dataCorrupted, text("state"))},
        {"schema missing", [](nlohmann::json& d) { d.erase("schema"); },
         JSONFormError(E::keyNotFound, text("schema"))},
        {"present components missing", [](nlohmann::json& d) { d.erase("present_components"); },
         JSONFormError(E::keyNotFound, text("present_components"))},
        {"a version that is no text",
         [](nlohmann::json& d) { d["component_versions"]["vst3"] = 120; },
         JSONFormError(E::typeMismatch, text("component_versions"))},
        {"consistency as text", [](nlohmann::json& d) { d["versions_consistent"] = "false"; },
         JSONFormError(E::typeMismatch, text("versions_consistent"))},
        {"expected formats not a list", [](nlohmann::json& d) { d["expected_formats"] = "vst3"; },
         JSONFormError(E::typeMismatch, text("expected_formats"))},
    };
    for (const auto& refusal : refusals) {
        // A fresh copy per row, so each read sees exactly one change.
        nlohmann::json document = written;
        refusal.change(document);
        // errorOf runs the read and yields the JSONFormError it throws, which must match the row's
        // code and key.
        EXPECT_EQ(
            errorOf<JSONFormError>([&] { LocalProductInstallationStatus::fromJSON(document); }),
            refusal.error)
            << refusal.name;
    }
}

TEST(LocalProductInstallationStatusTest, AssessmentJSONFormRoundTrips) {
    const LocalProductInstallationStatus status = fullStatus();
    // The full status is incomplete, so release 1.3.0 gives repair. With no installed version, the
    // written assessment has no installed_version key.
    const ProductReleaseAssessment assessment(status, text("1.3.0"));
    EXPECT_EQ(assessment.toJSON(), nlohmann::json::parse(R"({
        "schema": "varnel-product-release-assessment/v1",
        "product_id": "de.varnelaudio.varnelsynthesizer",
        "available_version": "1.3.0",
        "disposition": "repair"})"));
    EXPECT_EQ(ProductReleaseAssessment::fromJSON(assessment.toJSON()), assessment);

    // An installed_version key added by hand is read into the optional member.
    nlohmann::json newer = assessment.toJSON();
    newer["disposition"] = "newer_installed";
    newer["installed_version"] = "2.0.0";
    const auto read = ProductReleaseAssessment::fromJSON(newer);
    EXPECT_EQ(read.disposition, Disposition::newerInstalled);
    EXPECT_EQ(read.installedVersion, text("2.0.0"));
    // Dispositions are written in snake_case: newer_installed reads back, while the enumerator's
    // camelCase name is refused as corrupted data under the disposition key.
    newer["disposition"] = "newerInstalled";
    EXPECT_EQ(errorOf<JSONFormError>([&] { ProductReleaseAssessment::fromJSON(newer); }),
              JSONFormError(JSONFormErrorCode::dataCorrupted, text("disposition")));
}

} // namespace
