/*
 * Tests the planner that, for the managed product only, walks four fixed paths below a home folder
 * and reports each one as present or absent, or refuses with an error naming the first unsafe
 * step. A table of scenarios builds small trees of folders, files and symbolic links in a
 * temporary home, runs the planner on a chosen folder in it, and compares either the error or the
 * whole plan with the one planOf builds. Further tests check that a failed lstat passes on its
 * errno, and that the plan's JSON form round-trips and names the key at which a document is
 * refused.
 */
#include "product/ProductUninstallPlanner.h"

#include "common/JSONForm.h"

#include "ErrorOf.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"
#include "TemporaryHome.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <vector>

namespace varnel {
// Lets gtest print a mismatching plan as its JSON text.
void PrintTo(const ProductUninstallPlan& plan, std::ostream* out) {
    *out << plan.toJSON().dump();
}
} // namespace varnel

namespace {

using namespace varnel;
using test::errorOf;
using test::TemporaryHome;
using Code = ProductUninstallPlanErrorCode;
using State = ManagedProductPathState;

const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");
// The four managed paths, relative to the home, in the order the plan lists them; planOf pairs
// them by index with their kinds.
const char* const vst3 = "Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3";
const char* const audioUnit = "Library/Audio/Plug-Ins/Components/Varnel Synthesizer.component";
const char* const standalone = "Applications/Varnel Synthesizer.app";
const char* const notices = "Library/Application Support/Varnel Synthesizer/Third-Party";

enum class Kind { folder, file, link };

// One entry of a tree built in the temporary home; a link points at `target` as written.
struct Node {
    Kind kind;
    const char* path;
    // Read only for links; folders and files leave it null.
    const char* target = nullptr;
};

// Makes the nodes in list order. A folder is made together with its parents, but a link's folder
// has to appear earlier in the list. A link's target is stored as written, so a relative target
// resolves from the link's own folder.
void build(const TemporaryHome& home, const std::vector<Node>& tree) {
    for (const Node& node : tree) {
        const QString path = QString::fromUtf8(node.path);
        switch (node.kind) {
        case Kind::folder:
            home.makeDirectory(path);
            break;
        case Kind::file:
            home.writeFile(path, "x");
            break;
        case Kind::link:
            // A failed ASSERT here returns only from build, so the scenario still runs on the
            // partial tree and its own checks report the difference.
            ASSERT_EQ(::symlink(node.target, QFile::encodeName(home.filePath(path)).constData()), 0)
                << node.path;
            break;
        }
    }
}

ProductUninstallPlanError error(Code code, const char* relativePath) {
    return ProductUninstallPlanError(code, QString::fromUtf8(relativePath));
}

// Takes at most four states, one per managed path in the order of the arrays below; fewer states
// give a plan with fewer paths.
ProductUninstallPlan planOf(std::vector<State> states) {
    std::vector<ManagedProductPath> paths;
    const char* const relativePaths[] = {vst3, audioUnit, standalone, notices};
    const char* const kinds[] = {"vst3", "audio-unit", "standalone", "third-party-notices"};
    for (std::size_t index = 0; index < states.size(); ++index) {
        paths.push_back({QString::fromUtf8(kinds[index]), QString::fromUtf8(relativePaths[index]),
                         states[index]});
    }
    return ProductUninstallPlan(product, std::move(paths));
}

const std::vector<State> allPresent(4, State::present);
const std::vector<State> allAbsent(4, State::absent);

// A scenario expects success when error stays unset, and only then are its states compared.
struct Scenario {
    const char* name;
    std::vector<Node> tree;
    const char* home = "."; // the planner's home directory, inside the temporary home
    QString productId = product;
    std::vector<State> states = {}; // the plan's states when it succeeds
    std::optional<ProductUninstallPlanError> error = std::nullopt;
};

TEST(ProductUninstallPlannerTest, PlansOverTreeShapes) {
    const std::vector<Node> everything = {{Kind::folder, vst3},
                                          {Kind::folder, audioUnit},
                                          {Kind::folder, standalone},
                                          {Kind::folder, notices}};
    // In "a missing folder on the way", only the VST3 folder exists, so its row stops just below
    // it and the next two rows stop earlier; the notices folder alone is present. In "an ancestor
    // a link", the link leads to a folder that does hold the target, and the planner still refuses
    // at the link, naming it relative to the home.
    const Scenario scenarios[] = {
        {.name = "none present", .tree = {}, .states = allAbsent},
        {.name = "all present, empty folders count", .tree = everything, .states = allPresent},
        {.name = "fresh account without Applications",
         .tree = {{Kind::folder, vst3}, {Kind::folder, audioUnit}, {Kind::folder, notices}},
         .states = {State::present, State::present, State::absent, State::present}},
        {.name = "a missing folder on the way ends the row's walk",
         .tree = {{Kind::folder, "Library/Audio/Plug-Ins/VST3"}, {Kind::folder, notices}},
         .states = {State::absent, State::absent, State::absent, State::present}},
        {.name = "other product, letter case counts, checked before the home",
         .tree = everything,
         .home = "gone",
         .productId = QStringLiteral("de.varnelaudio.VarnelSynthesizer"),
         .error = ProductUninstallPlanError(Code::unsupportedProduct)},
        {.name = "home missing",
         .tree = {},
         .home = "gone",
         .error = ProductUninstallPlanError(Code::unsafeHome)},
        {.name = "home a link to a real folder",
         .tree = {{Kind::folder, "real"}, {Kind::link, "linked", "real"}},
         .home = "linked",
         .error = ProductUninstallPlanError(Code::unsafeHome)},
        {.name = "home a file",
         .tree = {{Kind::file, "plain"}},
         .home = "plain",
         .error = ProductUninstallPlanError(Code::unsafeHome)},
        {.name = "an ancestor a link, named from the first row",
         .tree = {{Kind::folder, "Library"},
                  {Kind::folder, "elsewhere/Plug-Ins/VST3/Varnel Synthesizer.vst3"},
                  {Kind::link, "Library/Audio", "../elsewhere"}},
         .error = error(Code::unsafeAncestor, "Library/Audio")},
        {.name = "an ancestor a file",
         .tree = {{Kind::file, "Library"}},
         .error = error(Code::unsafeAncestor, "Library")},
        {.name = "a later row's ancestor, after earlier rows were fine",
         .tree = {{Kind::folder, vst3}, {Kind::folder, audioUnit}, {Kind::file, "Applications"}},
         .error = error(Code::unsafeAncestor, "Applications")},
        {.name = "a target a file",
         .tree = {{Kind::folder, "Applications"}, {Kind::file, standalone}},
         .error = error(Code::unsafeTarget, standalone)},
        {.name = "a target a link to a folder",
         .tree = {{Kind::folder, "Applications/Real.app"}, {Kind::link, standalone, "Real.app"}},
         .error = error(Code::unsafeTarget, standalone)},
        {.name = "a target a dangling link",
         .tree = {{Kind::folder, "Library/Application Support/Varnel Synthesizer"},
                  {Kind::link, notices, "nowhere"}},
         .error = error(Code::unsafeTarget, notices)},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const TemporaryHome home;
        build(home, scenario.tree);
        // The planner's home is a path inside the temporary home; the "gone", link and file rows
        // point it at something that is not a real folder.
        const ProductUninstallPlanner planner(home.filePath(QString::fromUtf8(scenario.home)));
        std::optional<ProductUninstallPlan> plan;
        // When makePlan throws, plan stays empty and the error is returned. When it returns, plan
        // is set and no error comes back.
        const auto failure = errorOf<ProductUninstallPlanError>(
            [&] { plan = planner.makePlan(scenario.productId); });
        // A missing error fails here as well as an unexpected one, because both sides are
        // optionals.
        EXPECT_EQ(failure, scenario.error);
        if (!scenario.error) {
            ASSERT_TRUE(plan);
            EXPECT_EQ(*plan, planOf(scenario.states));
            // Both come from the planner itself, not from the scenario.
            EXPECT_EQ(plan->schema, QStringLiteral("varnel-product-uninstall-plan/v1"));
            EXPECT_TRUE(plan->dryRun);
        }
    }
}

// A failed lstat on the way is passed on with its errno. A home whose path leaves room for
// "Library" but not for "Library/Audio" makes the second level fail with ENAMETOOLONG, whoever
// runs the test (a permission error would not stop root).
TEST(ProductUninstallPlannerTest, PassesOnTheErrnoOfAFailedLstat) {
    const TemporaryHome base;
    QString home = base.path();
    // Each level is made and opened relative to the previous level's descriptor, so no call is
    // ever handed the full path, which soon grows too long for a path-taking call.
    int folder = ::open(QFile::encodeName(home).constData(), O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    constexpr qsizetype homeLength = 4085; // "/Library" fits below PATH_MAX, "/Library/Audio" not
    while (home.size() < homeLength) {
        // Each round appends a slash and at most 200 letters. The last round takes homeLength -
        // size - 1 letters, so the slash and the name bring the length to 4085 exactly. With
        // "/Library" that gives 4093 characters, and with "/Library/Audio" 4099, which is over the
        // 4096 bytes of PATH_MAX on Linux.
        const qsizetype length = std::min<qsizetype>(200, homeLength - home.size() - 1);
        const QByteArray name(length, 'd');
        ASSERT_EQ(::mkdirat(folder, name.constData(), 0700), 0);
        const int next = ::openat(folder, name.constData(), O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(next, 0);
        folder = next;
        // home tracks, as text, the same path the descriptors walked.
        home += u'/' + QString::fromLatin1(name);
    }
    // Library is a real folder, so the first lstat on the way succeeds and the lstat for
    // Library/Audio is the first to fail.
    ASSERT_EQ(::mkdirat(folder, "Library", 0700), 0);
    ::close(folder);

    const auto failure = errorOf<ProductUninstallPlanError>(
        [&] { ProductUninstallPlanner(home).makePlan(product); });
    // The errno travels as a 32-bit integer alongside the fileSystem code.
    EXPECT_EQ(failure, ProductUninstallPlanError(Code::fileSystem, std::int32_t{ENAMETOOLONG}));
}

TEST(ProductUninstallPlannerTest, JSONFormRoundTripsAndRequiresEveryKey) {
    // Two paths present and two absent, so both state words appear in the written form.
    const ProductUninstallPlan plan =
        planOf({State::present, State::absent, State::absent, State::present});
    const nlohmann::json written = plan.toJSON();
    // Keys use underscores, states are lower-case words, and managed_paths keeps the manifest
    // order.
    EXPECT_EQ(written, nlohmann::json::parse(R"({
        "schema": "varnel-product-uninstall-plan/v1",
        "product_id": "de.varnelaudio.varnelsynthesizer",
        "dry_run": true,
        "managed_paths": [
          {"kind": "vst3", "relative_path": "Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3",
           "state": "present"},
          {"kind": "audio-unit",
           "relative_path": "Library/Audio/Plug-Ins/Components/Varnel Synthesizer.component",
           "state": "absent"},
          {"kind": "standalone", "relative_path": "Applications/Varnel Synthesizer.app",
           "state": "absent"},
          {"kind": "third-party-notices",
           "relative_path": "Library/Application Support/Varnel Synthesizer/Third-Party",
           "state": "present"}]})"));
    EXPECT_EQ(ProductUninstallPlan::fromJSON(written), plan);

    // Schema and dry-run flag are taken as they stand.
    nlohmann::json other = written;
    other["schema"] = "something-else";
    other["dry_run"] = false;
    const ProductUninstallPlan read = ProductUninstallPlan::fromJSON(other);
    EXPECT_EQ(read.schema, QStringLiteral("something-else"));
    EXPECT_FALSE(read.dryRun);

    using E = JSONFormErrorCode;
    // Each refusal names the key it stopped at. A missing key is named by itself, and a state in
    // the wrong case counts as corrupted data under "state". A wrong type is reported under the
    // key holding it, and a top-level array under an empty key, since no key was reached.
    const struct {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*change)(nlohmann::json&);
        JSONFormError error;
    } refusals[] = {
        {"a top-level key missing", [](nlohmann::json& d) { d.erase("dry_run"); },
         JSONFormError(E::keyNotFound, QStringLiteral("dry_run"))},
        {"an entry's key missing",
         [](nlohmann::json& d) { d["managed_paths"][1].erase("relative_path"); },
         JSONFormError(E::keyNotFound, QStringLiteral("relative_path"))},
        {"a state in another letter case",
         [](nlohmann::json& d) { d["managed_paths"][2]["state"] = "Present"; },
         JSONFormError(E::dataCorrupted, QStringLiteral("state"))},
        {"a number for text", [](nlohmann::json& d) { d["product_id"] = 7; },
         JSONFormError(E::typeMismatch, QStringLiteral("product_id"))},
        {"an object for the list",
         [](nlohmann::json& d) { d["managed_paths"] = nlohmann::json::object(); },
         JSONFormError(E::typeMismatch, QStringLiteral("managed_paths"))},
        {"no object at all", [](nlohmann::json& d) { d = nlohmann::json::array(); },
         JSONFormError(E::typeMismatch, QString())},
    };
    for (const auto& refusal : refusals) {
        // A fresh copy per row, so each document differs from the written one by a single change.
        nlohmann::json document = written;
        refusal.change(document);
        // A row whose document is accepted yields no error and fails the comparison.
        EXPECT_EQ(errorOf<JSONFormError>([&] { ProductUninstallPlan::fromJSON(document); }),
                  refusal.error)
            << refusal.name;
    }
}

} // namespace
