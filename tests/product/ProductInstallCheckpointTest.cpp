/*
 * Tests that a product install checkpoint keeps its validity rules and survives a trip through
 * JSON. `validCheckpoint` builds one checkpoint that passes `validate` for the managed product.
 * Table-driven tests apply one change at a time, either to the object or to its JSON, and compare
 * the resulting error code or payload. `roundTripped` dumps to text and parses again, so every
 * JSON check sees what a later read would see. The last test replaces each stored date with edge
 * values, including the extremes of a double, and checks how it reads, validates and is written
 * back.
 */
#include "product/ProductInstallCheckpoint.h"

#include "common/JSONForm.h"

#include "ErrorOf.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

using varnel::JSONFormError;
using varnel::JSONFormErrorCode;
using varnel::LocalProductInstallationState;
using varnel::LocalProductInstallationStatus;
using varnel::ProductInstallCheckpoint;
using varnel::ProductInstallCheckpointError;
using varnel::ProductInstallCheckpointErrorCode;
using varnel::ProductInstallerReceipt;
using varnel::test::errorCodeOf;
using varnel::test::errorOf;
using namespace std::chrono;

namespace {

// The managed product: `validate` gets this id in every test except the one that passes another
// id.
const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
// 2024-01-01 00:00 UTC is 725,760,000 seconds after 2001-01-01.
const system_clock::time_point openedAt = sys_days(2024y / 1 / 1) + 90min + 250ms;
// Eight hours into 2023-12-24 is 725,760,000 − 8 × 86,400 + 28,800 = 725,097,600 seconds after
// 2001-01-01, which is the `installedAt` that the JSON test expects.
const system_clock::time_point receiptTime = sys_days(2023y / 12 / 24) + 8h;

// Builds a fresh checkpoint that passes every rule. It is an incomplete install with three present
// kinds, audio-unit missing, a vst3 version, standalone marked invalid and two expected formats.
// Each test starts from its own copy, so no change leaks into another case.
ProductInstallCheckpoint validCheckpoint() {
    LocalProductInstallationStatus status(
        productId, LocalProductInstallationState::incomplete,
        {QStringLiteral("vst3"), QStringLiteral("standalone"),
         QStringLiteral("third-party-notices")},
        {QStringLiteral("audio-unit")}, {{QStringLiteral("vst3"), QStringLiteral("1.2.0")}},
        {QStringLiteral("standalone")}, std::nullopt, false,
        QStringList{QStringLiteral("standalone"), QStringLiteral("vst3")});
    // The notices get a receipt even though the status may not give them a version. Receipts are
    // checked only for a known kind, a valid version and a time after 1970, not against the
    // status.
    return ProductInstallCheckpoint(
        QStringLiteral("1.3.0"), std::move(status),
        ProductInstallCheckpoint::Receipts{
            {QStringLiteral("vst3"), {QStringLiteral("1.2.0"), receiptTime}},
            {QStringLiteral("third-party-notices"), {QStringLiteral("1.2.0"), receiptTime}}},
        openedAt);
}

// One change to a valid checkpoint, and whether the rules still hold for the managed product.
struct Rule {
    // Shown by SCOPED_TRACE, so a failing rule can be told apart from the others.
    const char* name;
    // Applied to a fresh valid checkpoint; it may replace, append to or reset any member.
    std::function<void(ProductInstallCheckpoint&)> change;
    // True when the changed checkpoint must still validate; false when it must fail with
    // invalidCheckpoint.
    bool holds;
};

// Short access to the `beforeInstallation` status, so that each rule lambda stays on one or two
// lines; the reference lets the rule change the checkpoint in place.
LocalProductInstallationStatus& status(ProductInstallCheckpoint& checkpoint) {
    return checkpoint.beforeInstallation;
}

// Each row breaks at most one rule, so a wrong verdict points at a single check. Rows marked true
// record tolerated cases: duplicate invalid or expected formats, an installed state with nothing
// present, and receipts of absent formats.
const Rule rules[] = {
    {"unchanged", [](auto&) {}, true},
    {"another schema",
     [](auto& c) { c.schema = QStringLiteral("varnel-manager-pending-install/v2"); }, false},
    {"another status schema", [](auto& c) { status(c).schema = QStringLiteral("other"); }, false},
    {"a status of another product",
     [](auto& c) { status(c).productId = QStringLiteral("de.varnelaudio.other"); }, false},
    {"an expected version of two numbers", [](auto& c) { c.version = QStringLiteral("1.3"); },
     false},
    {"opened at 1970-01-01", [](auto& c) { c.openedAt = system_clock::time_point(); }, false},
    {"opened before 1970", [](auto& c) { c.openedAt = system_clock::time_point(-1s); }, false},
    {"an unknown present kind",
     [](auto& c) { status(c).presentComponents.append(QStringLiteral("aax")); }, false},
    {"an unknown missing kind",
     [](auto& c) { status(c).missingComponents.append(QStringLiteral("aax")); }, false},
    {"a present kind twice",
     [](auto& c) { status(c).presentComponents.append(QStringLiteral("vst3")); }, false},
    {"a missing kind twice",
     [](auto& c) { status(c).missingComponents.append(QStringLiteral("audio-unit")); }, false},
    {"the notices invalid",
     [](auto& c) { status(c).invalidComponents = {QStringLiteral("third-party-notices")}; }, false},
    {"an absent format invalid",
     [](auto& c) { status(c).invalidComponents = {QStringLiteral("audio-unit")}; }, false},
    {"an invalid format twice",
     [](auto& c) {
         // Duplicates are refused among present or missing kinds but allowed here, so the invalid
         // list is not checked for repeats.
         status(c).invalidComponents = {QStringLiteral("standalone"), QStringLiteral("standalone")};
     },
     true},
    {"a kind both present and missing",
     [](auto& c) { status(c).missingComponents.append(QStringLiteral("vst3")); }, false},
    {"a version of the notices",
     [](auto& c) {
         // The notices may be present but may carry no component version. Only formats that are
         // present take one.
         status(c).componentVersions[QStringLiteral("third-party-notices")] =
             QStringLiteral("1.2.0");
     },
     false},
    {"a version of an absent format",
     [](auto& c) {
         status(c).componentVersions[QStringLiteral("audio-unit")] = QStringLiteral("1.2.0");
     },
     false},
    {"an invalid component version",
     [](auto& c) { status(c).componentVersions[QStringLiteral("vst3")] = QStringLiteral("1.2.x"); },
     false},
    {"an invalid installed version",
     [](auto& c) { status(c).installedVersion = QStringLiteral("1"); }, false},
    {"a valid installed version",
     [](auto& c) { status(c).installedVersion = QStringLiteral("1.2.0"); }, true},
    {"no expected formats", [](auto& c) { status(c).expectedFormats = QStringList(); }, false},
    {"an expected format twice",
     [](auto& c) {
         // Repeated expected formats still hold. An empty list fails, but a reset optional
         // (nothing remembered) holds, so empty and absent differ.
         status(c).expectedFormats = QStringList{QStringLiteral("vst3"), QStringLiteral("vst3")};
     },
     true},
    {"the notices expected",
     [](auto& c) {
         // Expected formats must be formats; the notices kind is refused here even though it is a
         // known present kind.
         status(c).expectedFormats = QStringList{QStringLiteral("third-party-notices")};
     },
     false},
    {"nothing remembered", [](auto& c) { status(c).expectedFormats.reset(); }, true},
    {"installed with nothing present: the state is not judged",
     [](auto& c) {
         // Marking the product installed while clearing every component list still validates,
         // because the state is not checked against the components.
         status(c).state = LocalProductInstallationState::installed;
         status(c).presentComponents.clear();
         status(c).invalidComponents.clear();
         status(c).componentVersions.clear();
     },
     true},
    {"a receipt of an unknown kind",
     [](auto& c) {
         (*c.beforeReceipts)[QStringLiteral("aax")] = {QStringLiteral("1.2.0"), receiptTime};
     },
     false},
    {"a receipt with an invalid version",
     [](auto& c) {
         // Versions must have three numbers: "1", "1.3", "1.2.x" and this four-part form all fail.
         c.beforeReceipts->at(QStringLiteral("vst3")).version = QStringLiteral("1.2.0.0");
     },
     false},
    {"a receipt installed at 1970-01-01",
     [](auto& c) { c.beforeReceipts->at(QStringLiteral("vst3")).installedAt = {}; }, false},
    {"a receipt of an absent format: receipts are not tied to the status",
     [](auto& c) {
         (*c.beforeReceipts)[QStringLiteral("audio-unit")] = {QStringLiteral("1.0.0"), receiptTime};
     },
     true},
    {"no receipts", [](auto& c) { c.beforeReceipts.reset(); }, true},
    {"an empty receipt map", [](auto& c) { c.beforeReceipts.emplace(); }, true},
};

// Dumping to text and parsing again means doubles go through their text form, as they would after
// a save and reload.
nlohmann::json roundTripped(const ProductInstallCheckpoint& checkpoint) {
    return nlohmann::json::parse(checkpoint.toJSON().dump());
}

} // namespace

// Every rule runs on its own copy; the expected error is absent when the rule holds and
// invalidCheckpoint otherwise.
TEST(ProductInstallCheckpoint, EachRuleBrokenOnce) {
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.name);
        ProductInstallCheckpoint checkpoint = validCheckpoint();
        rule.change(checkpoint);
        EXPECT_EQ(
            errorCodeOf<ProductInstallCheckpointError>([&] { checkpoint.validate(productId); }),
            rule.holds ? std::nullopt
                       : std::optional(ProductInstallCheckpointErrorCode::invalidCheckpoint));
    }
}

// Passing the status's own product id is not enough: a checkpoint for any product other than the
// managed one fails, even when that same id is given to `validate`.
TEST(ProductInstallCheckpoint, HoldsOnlyForTheManagedProduct) {
    ProductInstallCheckpoint checkpoint = validCheckpoint();
    checkpoint.beforeInstallation.productId = QStringLiteral("de.varnelaudio.other");
    EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                  [&] { checkpoint.validate(QStringLiteral("de.varnelaudio.other")); }),
              ProductInstallCheckpointErrorCode::invalidCheckpoint);
}

TEST(ProductInstallCheckpoint, NewCheckpointsHaveTheirOwnIdAndTheTag) {
    const ProductInstallCheckpoint a = validCheckpoint();
    const ProductInstallCheckpoint b = validCheckpoint();
    EXPECT_FALSE(a.id.isNull());
    // Two checkpoints built from identical inputs get different ids, and because equality includes
    // the id they compare unequal.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    // Construction fills in the v1 schema; the rules reject any other value.
    EXPECT_EQ(a.schema, QStringLiteral("varnel-manager-pending-install/v1"));
}

TEST(ProductInstallCheckpoint, JSONFormWithDatesSince2001) {
    const ProductInstallCheckpoint checkpoint = validCheckpoint();
    const nlohmann::json json = roundTripped(checkpoint);

    // The id is written upper-case without braces.
    EXPECT_EQ(json.at("id"), checkpoint.id.toString(QUuid::WithoutBraces).toUpper().toStdString());
    EXPECT_EQ(json.at("schema"), "varnel-manager-pending-install/v1");
    EXPECT_EQ(json.at("version"), "1.3.0");
    // 90 minutes and 250 ms after 2024-01-01 gives 725,760,000 + 5,400 + 0.25 seconds since
    // 2001-01-01, stored as one double.
    EXPECT_EQ(json.at("openedAt").get<double>(), 725'760'000 + 5'400.25);
    // A whole-second receipt time is written as an integer, as shown by 725097600 having no
    // fraction.
    EXPECT_EQ(json.at("beforeReceipts").at("vst3"),
              nlohmann::json::parse(R"({"version":"1.2.0","installedAt":725097600})"));
    // The nested status keeps its own key style (product_id) inside the checkpoint's camel-case
    // keys.
    EXPECT_EQ(json.at("beforeInstallation").at("product_id"), productId.toStdString());
    EXPECT_EQ(ProductInstallCheckpoint::fromJSON(json), checkpoint);

    ProductInstallCheckpoint withoutReceipts = checkpoint;
    withoutReceipts.beforeReceipts.reset();
    // Absent receipts leave out the key rather than writing null.
    EXPECT_FALSE(roundTripped(withoutReceipts).contains("beforeReceipts"));
    EXPECT_EQ(ProductInstallCheckpoint::fromJSON(roundTripped(withoutReceipts)), withoutReceipts);
}

TEST(ProductInstallCheckpoint, ReadingTakesWhatTheHomePlatformWrites) {
    const ProductInstallCheckpoint checkpoint = validCheckpoint();
    nlohmann::json json = roundTripped(checkpoint);
    // A lower-case id, a null for the receipts and an unknown key.
    json["id"] = checkpoint.id.toString(QUuid::WithoutBraces).toLower().toStdString();
    // A null receipts value reads as absent receipts, matching the reset optional in `expected`.
    json["beforeReceipts"] = nullptr;
    // Unknown keys are ignored rather than refused.
    json["note"] = "ignored";
    ProductInstallCheckpoint expected = checkpoint;
    expected.beforeReceipts.reset();
    EXPECT_EQ(ProductInstallCheckpoint::fromJSON(json), expected);
}

// Each case breaks one member of a valid JSON form and expects a specific error code plus the
// offending key as payload.
TEST(ProductInstallCheckpoint, ReadingRefusesMissingOrMistypedMembers) {
    const nlohmann::json valid = roundTripped(validCheckpoint());
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        JSONFormError error;
    } cases[] = {
        {"no id", [](auto& j) { j.erase("id"); },
         JSONFormError(JSONFormErrorCode::keyNotFound, QStringLiteral("id"))},
        {"an id in braces",
         [](auto& j) { j["id"] = "{" + j["id"].template get<std::string>() + "}"; },
         JSONFormError(JSONFormErrorCode::dataCorrupted, QStringLiteral("id"))},
        {"no opening time", [](auto& j) { j.erase("openedAt"); },
         JSONFormError(JSONFormErrorCode::keyNotFound, QStringLiteral("openedAt"))},
        {"an opening time as text", [](auto& j) { j["openedAt"] = "2024-01-01T00:00:00Z"; },
         JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("openedAt"))},
        {"receipts as a list", [](auto& j) { j["beforeReceipts"] = nlohmann::json::array(); },
         JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("beforeReceipts"))},
        {"a receipt without its time",
         [](auto& j) { j["beforeReceipts"]["vst3"].erase("installedAt"); },
         JSONFormError(JSONFormErrorCode::keyNotFound, QStringLiteral("installedAt"))},
        {"no status", [](auto& j) { j.erase("beforeInstallation"); },
         JSONFormError(JSONFormErrorCode::keyNotFound, QStringLiteral("beforeInstallation"))},
        {"no schema", [](auto& j) { j.erase("schema"); },
         JSONFormError(JSONFormErrorCode::keyNotFound, QStringLiteral("schema"))},
    };
    // Every case starts from the same valid JSON, so exactly one member is wrong each time.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        nlohmann::json json = valid;
        row.change(json);
        const std::optional<JSONFormError> error =
            errorOf<JSONFormError>([&] { ProductInstallCheckpoint::fromJSON(json); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), row.error.code());
        // Comparing code and payload separately shows which part differs when a case fails.
        EXPECT_EQ(error->payload(), row.error.payload());
    }
}

// A date is stored as a double of seconds since 2001-01-01. Every finite one after 1970 is a
// date a checkpoint may carry, however far off: it reads as its nearest microsecond (from the
// double's exact value), is written again as the number that keeps that microsecond, and reads
// back equal. One at or before 1970 reads too, and breaks the rules.
TEST(ProductInstallCheckpoint, EveryDateAfter1970ReadsBackAsItsNearestMicrosecond) {
    const struct {
        const char* story;
        const char* stored;
        // The text the member must dump as after a second write.
        const char* written; // nullptr: the checkpoint breaks the rules
    } rows[] = {
        {"a whole second", "725760000", "725760000"},
        {"a microsecond", "725760000.000001", "725760000.000001"},
        {"the smallest positive double: the reference date", "5e-324", "0"},
        {"a double just below a half microsecond", "0.0278105", "0.02781"},
        {"an exact half microsecond: to the even one below", "0.0078125", "0.007812"},
        {"an exact half microsecond: to the even one above", "0.0234375", "0.023438"},
        {"a fraction that rounds up to the next second", "0.9999996", "1"},
        {"a fraction before 2001", "-0.25", "-0.25"},
        {"a fraction before 2001 that rounds to the second", "-1.9999996", "-2"},
        {"a microsecond after 1970", "-978307199.999999", "-978307199.999999"},
        {"2201-01-01", "6311347200", "6311347200"},
        {"a microsecond after 2201", "6311347200.000001", "6311347200.000001"},
        {"2300-01-01, beyond the clock's nanoseconds", "9435484800.25", "9435484800.25"},
        {"1e15 seconds", "1e15", "1000000000000000"},
        {"beyond a 64-bit integer", "1e20", "1e+20"},
        {"a double coarser than a microsecond", "1099511627776.000244140625", "1099511627776.0002"},
        {"the largest double", "1.7976931348623157e308", "1.7976931348623157e+308"},
        {"1970-01-01", "-978307200", nullptr},
        {"1800-01-01", "-6342969600", nullptr},
        {"before 1800", "-6342969601.5", nullptr},
        {"less than half a microsecond after 1970, which is 1970", "-978307199.9999996", nullptr},
        {"before 1970", "-978307201", nullptr},
        {"the most negative double", "-1.7976931348623157e308", nullptr},
    };
    // Taken through text once, so the untouched members already match their written form.
    const nlohmann::json valid = roundTripped(validCheckpoint());
    // Both date members are tested with every row: the opening time and the vst3 receipt time.
    const std::function<nlohmann::json&(nlohmann::json&)> members[] = {
        [](nlohmann::json& checkpoint) -> nlohmann::json& { return checkpoint["openedAt"]; },
        [](nlohmann::json& checkpoint) -> nlohmann::json& {
            return checkpoint["beforeReceipts"]["vst3"]["installedAt"];
        },
    };
    for (const auto& row : rows) {
        for (const auto& member : members) {
            nlohmann::json stored = valid;
            // Parsing the row's text puts in exactly the double that the text names.
            member(stored) = nlohmann::json::parse(row.stored);
            SCOPED_TRACE(testing::Message() << row.story << ": " << stored.dump());
            std::optional<ProductInstallCheckpoint> read;
            // Reading must never throw, even for dates before 1970 or at the limits of a double.
            // If it throws anyway, `read` stays empty and the row is skipped.
            EXPECT_NO_THROW(read = ProductInstallCheckpoint::fromJSON(stored));
            if (!read) {
                continue;
            }
            // The fourth-from-last row reads -978307199.9999996 as its nearest microsecond,
            // -978307200, which is 1970-01-01 itself, so it fails validation like the 1970 row.
            EXPECT_EQ(
                errorCodeOf<ProductInstallCheckpointError>([&] { read->validate(productId); }),
                row.written ? std::nullopt
                            : std::optional(ProductInstallCheckpointErrorCode::invalidCheckpoint));
            // Rows that break the rules have nothing to write back.
            if (!row.written) {
                continue;
            }
            // Written values keep the microsecond that was read. For example, 0.0078125 is exactly
            // 7,812.5 µs and rounds to the even 7,812, giving 0.007812. At 2^40 seconds a double
            // is coarser than a microsecond, so the shortest double text is written instead.
            nlohmann::json written = roundTripped(*read);
            EXPECT_EQ(member(written).dump(), row.written);
            // Reading the written form again must give an equal checkpoint, so a date stays the
            // same after repeated saves.
            EXPECT_EQ(ProductInstallCheckpoint::fromJSON(written), *read);
        }
    }
}
