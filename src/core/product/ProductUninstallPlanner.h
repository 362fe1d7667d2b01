#pragma once

#include "common/Errors.h"

#include <QString>
#include <QStringView>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace varnel {

// The product's component kinds, in the one order used everywhere; the first three are the
// user-selectable plug-in formats, the notices folder carries no version.
namespace ProductComponentKind {
inline constexpr QStringView vst3 = u"vst3";
inline constexpr QStringView audioUnit = u"audio-unit";
inline constexpr QStringView standalone = u"standalone";
inline constexpr QStringView thirdPartyNotices = u"third-party-notices";
} // namespace ProductComponentKind

enum class ManagedProductPathState { present, absent };

QString toString(ManagedProductPathState state);
// Exactly "present" or "absent".
std::optional<ManagedProductPathState> managedProductPathStateFromString(QStringView text);

// One entry of a removal plan.
struct ManagedProductPath {
    QString kind;
    QString relativePath; // relative to the home directory, as in the planner's table
    ManagedProductPathState state = ManagedProductPathState::absent;

    friend bool operator==(const ManagedProductPath&, const ManagedProductPath&) = default;
};

// The dry-run answer to "which managed paths exist right now": always the four entries in table
// order.
struct ProductUninstallPlan {
    static constexpr char schemaTag[] = "varnel-product-uninstall-plan/v1";

    ProductUninstallPlan(QString productId, std::vector<ManagedProductPath> managedPaths)
        : productId(std::move(productId)), managedPaths(std::move(managedPaths)) {}

    QString schema = QString::fromLatin1(schemaTag);
    QString productId;
    bool dryRun = true;
    std::vector<ManagedProductPath> managedPaths;

    // Keys "schema", "product_id", "dry_run", "managed_paths" (entries "kind", "relative_path",
    // "state"). Reading requires every key and throws JSONFormError; it takes the schema and the
    // dry-run flag as they stand.
    nlohmann::json toJSON() const;
    static ProductUninstallPlan fromJSON(const nlohmann::json& value);

    friend bool operator==(const ProductUninstallPlan&, const ProductUninstallPlan&) = default;
};

enum class ProductUninstallPlanErrorCode {
    unsafeAncestor,     // payload: the folder's path relative to the home directory
    unsafeTarget,       // payload: the managed path's relative path from the table
    fileSystem,         // payload: the errno of the failed lstat
    unsupportedProduct, // no payload
    unsafeHome,         // no payload
};
using ProductUninstallPlanError =
    ComponentError<ProductUninstallPlanErrorCode,
                   std::variant<std::monostate, QString, std::int32_t>>;

// Which of the product's managed paths exist under the home directory, and whether they are safe
// to touch. Changes nothing: every path is looked at with lstat, the home directory first, then
// each folder on the way from the top, then the target, so a path counts as present only when
// all of them are real directories. A value made per call; any thread may run it.
class ProductUninstallPlanner {
public:
    static constexpr QStringView supportedProductId = u"de.varnelaudio.varnelsynthesizer";

    struct ManagedPathRow {
        QStringView kind;
        QStringView relativePath;
    };
    // The managed paths, one per component kind; their order is the order of plans,
    // inspections, removal moves and journal slots.
    static constexpr std::array<ManagedPathRow, 4> manifest{{
        {ProductComponentKind::vst3, u"Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3"},
        {ProductComponentKind::audioUnit,
         u"Library/Audio/Plug-Ins/Components/Varnel Synthesizer.component"},
        {ProductComponentKind::standalone, u"Applications/Varnel Synthesizer.app"},
        {ProductComponentKind::thirdPartyNotices,
         u"Library/Application Support/Varnel Synthesizer/Third-Party"},
    }};

    explicit ProductUninstallPlanner(QString homeDirectory)
        : homeDirectory_(std::move(homeDirectory)) {}

    // Blocking. Throws ProductUninstallPlanError at the first problem: product, home directory,
    // then the rows in table order; no partial plan.
    ProductUninstallPlan makePlan(QStringView productId) const;

private:
    void validateHome() const;
    ManagedProductPathState inspect(QStringView relativePath) const;

    QString homeDirectory_;
};

} // namespace varnel
