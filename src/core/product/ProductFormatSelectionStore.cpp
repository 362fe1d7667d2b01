/*
 * Keeps one product's chosen plug-in formats as a small JSON file under the given home directory.
 * Both directions first reject any product other than the supported one. Reading goes through the
 * state file, decodeRecord and then checks of schema, product id and formats. Writing builds the
 * record from a sorted set and replaces the file through a temporary. Every state-file failure
 * passes through stateFileStep, and every content fault becomes invalidSelection.
 */
#include "product/ProductFormatSelectionStore.h"

#include "common/JSONForm.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace varnel {

namespace {

using Code = ProductFormatSelectionErrorCode;

[[noreturn]] void fail(Code code) {
    throw ProductFormatSelectionError(code);
}

// A state-file error is a content fault of this store's file, or its unsafePath or io.
constexpr StateFileStep<ProductFormatSelectionError> stateFileStep{Code::invalidSelection};

// Any JSONFormError, from parsing or from a missing or mistyped key, becomes invalidSelection;
// exceptions of other types pass through unchanged.
ProductFormatSelectionStore::Record decodeRecord(const QByteArray& bytes) {
    try {
        const nlohmann::json document = JSONForm::parse(bytes);
        return {JSONForm::readText(document, "schema"), JSONForm::readText(document, "productId"),
                JSONForm::readTextList(document, "formats")};
    } catch (const JSONFormError&) {
        fail(Code::invalidSelection);
    }
}

} // namespace

QStringList ProductFormatSelectionStore::folders() {
    return {QStringLiteral("Library"), QStringLiteral("Application Support"),
            QStringLiteral("Varnel Audio"), QStringLiteral("Manager"),
            QStringLiteral("Installations")};
}

bool ProductFormatSelectionStore::isFormat(QStringView kind) {
    return std::find(formats.begin(), formats.end(), kind) != formats.end();
}

StateFile ProductFormatSelectionStore::stateFile(const QString& productId) const {
    return StateFile(homeDirectory_, folders(), productId + QStringLiteral(".json"), fileCap);
}

std::optional<std::set<QString>> ProductFormatSelectionStore::read(const QString& productId) const {
    if (productId != ProductUninstallPlanner::supportedProductId) {
        fail(Code::invalidSelection);
    }
    const std::optional<QByteArray> bytes =
        stateFileStep([&] { return stateFile(productId).read(); });
    if (!bytes) {
        return std::nullopt;
    }
    const Record record = decodeRecord(*bytes);
    // A set drops duplicates, so a list naming one format twice has two entries but a set of one;
    // the size check below rejects it.
    const std::set<QString> selection(record.formats.begin(), record.formats.end());
    // The file must name this very product and at least one format, and every format must be
    // known; an empty list is as invalid as an unknown format.
    if (record.schema != QLatin1String(schemaTag) || record.productId != productId ||
        record.formats.isEmpty() || qsizetype(selection.size()) != record.formats.size() ||
        !std::all_of(selection.begin(), selection.end(), isFormat)) {
        fail(Code::invalidSelection);
    }
    return selection;
}

void ProductFormatSelectionStore::write(const QString& productId,
                                        const std::set<QString>& formats) const {
    // The same rules as reading, checked before anything touches the disk; a set cannot hold
    // duplicates, so they need no check here.
    if (productId != ProductUninstallPlanner::supportedProductId || formats.empty() ||
        !std::all_of(formats.begin(), formats.end(), isFormat)) {
        fail(Code::invalidSelection);
    }
    // std::set keeps the formats sorted ascending, as the record wants them.
    const nlohmann::json record = {
        {"schema", schemaTag},
        {"productId", productId.toStdString()},
        {"formats", JSONForm::textList(QStringList(formats.begin(), formats.end()))},
    };
    const std::string bytes = record.dump();
    const StateFile file = stateFile(productId);
    // openDirectory creates any missing folders on the way before replace writes the bytes through
    // a temporary named with temporaryPrefix.
    stateFileStep([&] {
        const std::optional<UniqueFd> folder = file.openDirectory(files::MissingFolders::create);
        file.replace(folder->get(), bytes, QByteArrayView(temporaryPrefix));
    });
}

} // namespace varnel
