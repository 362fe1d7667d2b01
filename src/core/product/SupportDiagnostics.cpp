/*
 * Builds a support-diagnostics document from the session's product list, installation statuses and
 * release lookups, converts it to and from JSON, and writes it to disk. makeDocument orders
 * products and component lists by a normalised UTF-8 key. encode serialises the document with
 * two-space indentation under a size cap. write holds the destination folder open, fills a
 * uniquely named temporary file beside the target, syncs it and renames it onto the destination
 * name. The fromJSON readers go through JSONForm helpers, which throw on missing or mistyped
 * members.
 */
#include "product/SupportDiagnostics.h"

#include "common/FileOperations.h"
#include "common/JSONForm.h"

#include <QDateTime>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace varnel {

namespace {

using Json = nlohmann::json;
using Code = SupportDiagnosticsErrorCode;

// Unicode order: code points after canonical normalisation, which UTF-8 bytes compare in.
QByteArray unicodeSortKey(const QString& text) {
    // Normal Form C gives the two spellings of "é" (precomposed, or "e" plus a combining accent)
    // one key. UTF-8 bytes compare in code-point order, which UTF-16 comparison does not for
    // characters above U+FFFF.
    return text.normalized(QString::NormalizationForm_C).toUtf8();
}

QStringList sortedByUnicode(QStringList values) {
    // A stable sort keeps canonically equivalent strings in the order they arrived.
    std::stable_sort(values.begin(), values.end(), [](const QString& a, const QString& b) {
        return unicodeSortKey(a) < unicodeSortKey(b);
    });
    return values;
}

QString internetDateTime(std::chrono::system_clock::time_point time) {
    // Flooring drops the fraction, so 14:05:09.999 prints as "14:05:09Z"; a time half a second
    // before the epoch floors to -1 s rather than 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
    return QDateTime::fromSecsSinceEpoch(seconds.count(), Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// The reverse of toString, tried against all three states; any other text, including a different
// letter case, gives nullopt.
std::optional<SupportReleaseLookupState> lookupStateFromString(QStringView text) {
    for (const auto state :
         {SupportReleaseLookupState::verified, SupportReleaseLookupState::unavailable,
          SupportReleaseLookupState::notChecked}) {
        if (text == toString(state)) {
            return state;
        }
    }
    return std::nullopt;
}

[[noreturn]] void failWithErrno(const std::system_error& error) {
    // The payload is the numeric value of the caught error code.
    throw SupportDiagnosticsError(Code::fileSystem, error.code().value());
}

} // namespace

QString toString(SupportReleaseLookupState state) {
    switch (state) {
    case SupportReleaseLookupState::verified:
        return QStringLiteral("verified");
    case SupportReleaseLookupState::unavailable:
        return QStringLiteral("unavailable");
    case SupportReleaseLookupState::notChecked:
        return QStringLiteral("not_checked");
    }
    // Reached only for a value outside the enumerators, which yields an empty string.
    return {};
}

Json SupportReleaseStatus::toJSON() const {
    Json result = {{"lookup_state", JSONForm::text(toString(lookupState))}};
    // Absent optionals are left out rather than written as null, matching the optional reads in
    // fromJSON.
    if (availableVersion) {
        result["available_version"] = JSONForm::text(*availableVersion);
    }
    if (disposition) {
        result["disposition"] = JSONForm::text(toString(*disposition));
    }
    return result;
}

SupportReleaseStatus SupportReleaseStatus::fromJSON(const Json& value) {
    JSONForm::requireObject(value);
    SupportReleaseStatus status;
    status.lookupState = JSONForm::readEnumeration<SupportReleaseLookupState>(
        value, "lookup_state", lookupStateFromString);
    status.availableVersion = JSONForm::readOptionalText(value, "available_version");
    // The disposition is parsed only when its key exists, so a missing key leaves it empty instead
    // of failing.
    if (JSONForm::readOptionalMember(value, "disposition")) {
        status.disposition = JSONForm::readEnumeration<LocalProductReleaseDisposition>(
            value, "disposition", localProductReleaseDispositionFromString);
    }
    return status;
}

Json SupportProductDiagnostic::toJSON() const {
    Json result = {
        {"product_id", JSONForm::text(productId)},
        {"present_components", JSONForm::textList(presentComponents)},
        {"missing_components", JSONForm::textList(missingComponents)},
        {"component_versions", JSONForm::textMap(componentVersions)},
        {"invalid_components", JSONForm::textList(invalidComponents)},
        {"release", release.toJSON()},
    };
    // An unknown installation state is omitted, just as an absent release member is in
    // SupportReleaseStatus.
    if (installationState) {
        result["installation_state"] = JSONForm::text(toString(*installationState));
    }
    return result;
}

SupportProductDiagnostic SupportProductDiagnostic::fromJSON(const Json& value) {
    JSONForm::requireObject(value);
    SupportProductDiagnostic product;
    product.productId = JSONForm::readText(value, "product_id");
    if (JSONForm::readOptionalMember(value, "installation_state")) {
        product.installationState = JSONForm::readEnumeration<LocalProductInstallationState>(
            value, "installation_state", localProductInstallationStateFromString);
    }
    product.presentComponents = JSONForm::readTextList(value, "present_components");
    product.missingComponents = JSONForm::readTextList(value, "missing_components");
    product.componentVersions = JSONForm::readTextMap(value, "component_versions");
    product.invalidComponents = JSONForm::readTextList(value, "invalid_components");
    product.release = SupportReleaseStatus::fromJSON(JSONForm::readMember(value, "release"));
    return product;
}

Json SupportDiagnosticsDocument::toJSON() const {
    // Starting from an explicit array makes an empty product list serialise as [] rather than
    // null.
    Json productList = Json::array();
    for (const SupportProductDiagnostic& product : products) {
        productList.push_back(product.toJSON());
    }
    return {
        {"schema", JSONForm::text(schema)},
        {"generated_at", JSONForm::text(generatedAt)},
        {"manager_version", JSONForm::text(managerVersion)},
        {"system_version", JSONForm::text(systemVersion)},
        {"architecture", JSONForm::text(architecture)},
        {"products", std::move(productList)},
    };
}

SupportDiagnosticsDocument SupportDiagnosticsDocument::fromJSON(const Json& value) {
    JSONForm::requireObject(value);
    SupportDiagnosticsDocument document;
    document.schema = JSONForm::readText(value, "schema");
    document.generatedAt = JSONForm::readText(value, "generated_at");
    document.managerVersion = JSONForm::readText(value, "manager_version");
    document.systemVersion = JSONForm::readText(value, "system_version");
    document.architecture = JSONForm::readText(value, "architecture");
    const Json& products = JSONForm::readMember(value, "products");
    // Each element is then checked by SupportProductDiagnostic::fromJSON, which throws on its own
    // faults.
    if (!products.is_array()) {
        throw JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("products"));
    }
    for (const Json& product : products) {
        document.products.push_back(SupportProductDiagnostic::fromJSON(product));
    }
    return document;
}

SupportDiagnosticsDocument SupportDiagnosticsExporter::makeDocument(
    const std::vector<LibraryProduct>& products,
    const std::map<QString, LocalProductInstallationStatus>& installationStatuses,
    const std::map<QString, SupportReleaseStatus>& releaseStatuses, const QString& managerVersion,
    std::chrono::system_clock::time_point generatedAt, const QString& systemVersion,
    const QString& architecture) const {
    // Equal identifiers keep the order they were handed in.
    std::vector<std::pair<QByteArray, QString>> ordered;
    // The key is computed once per product, not once per comparison.
    ordered.reserve(products.size());
    for (const LibraryProduct& product : products) {
        ordered.emplace_back(unicodeSortKey(product.productId), product.productId);
    }
    // Ids "b", "a", "b" come out as "a", then the first "b", then the second.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    SupportDiagnosticsDocument document;
    document.generatedAt = internetDateTime(generatedAt);
    document.managerVersion = managerVersion;
    document.systemVersion = systemVersion;
    document.architecture = architecture;
    for (const auto& [key, productId] : ordered) {
        SupportProductDiagnostic product;
        product.productId = productId;
        // A product with no status entry keeps an empty state and empty lists. One with no release
        // entry keeps the default notChecked status.
        if (const auto status = installationStatuses.find(productId);
            status != installationStatuses.end()) {
            product.installationState = status->second.state;
            // The lists are sorted for stable output. componentVersions keeps the map's own
            // QString order.
            product.presentComponents = sortedByUnicode(status->second.presentComponents);
            product.missingComponents = sortedByUnicode(status->second.missingComponents);
            product.invalidComponents = sortedByUnicode(status->second.invalidComponents);
            product.componentVersions = status->second.componentVersions;
        }
        if (const auto release = releaseStatuses.find(productId);
            release != releaseStatuses.end()) {
            product.release = release->second;
        }
        document.products.push_back(std::move(product));
    }
    return document;
}

QByteArray SupportDiagnosticsExporter::encode(const SupportDiagnosticsDocument& document) const {
    std::string text;
    try {
        // Any serialisation exception from the JSON library becomes the encoding error.
        text = document.toJSON().dump(2);
    } catch (const Json::exception&) {
        throw SupportDiagnosticsError(Code::encoding);
    }
    // The cap is checked before the line feed is added, so a 1,048,576-byte dump passes and the
    // result is one byte longer.
    if (text.size() > maximumDocumentSize) {
        throw SupportDiagnosticsError(Code::encoding);
    }
    text.push_back('\n');
    return QByteArray::fromStdString(text);
}

void SupportDiagnosticsExporter::write(const SupportDiagnosticsDocument& document,
                                       const QString& destination) const {
    const QByteArray bytes = encode(document);

    // For "/report.json" the slash is at 0 and the folder is "/". A path with no slash gives -1
    // and is rejected by the startsWith check below. "/tmp/" leaves an empty name and is rejected
    // too.
    const qsizetype slash = destination.lastIndexOf(u'/');
    const QString folderPath = slash == 0 ? QStringLiteral("/") : destination.left(slash);
    const QByteArray name = files::encodedName(destination.mid(slash + 1));
    // A relative path or one ending in "/" names no file in a known folder.
    if (!destination.startsWith(u'/') || name.isEmpty()) {
        throw SupportDiagnosticsError(Code::unsafeDestination);
    }
    // The folder is held from here on, so every later step works in the folder that was checked.
    UniqueFd folder;
    try {
        // Failing to open the folder (it is missing or not a directory) is reported as an unsafe
        // destination, not as a file-system error.
        folder = files::openDirectory(folderPath);
    } catch (const std::system_error&) {
        throw SupportDiagnosticsError(Code::unsafeDestination);
    }

    try {
        // A missing entry is fine, but an existing one that is not a regular file is refused. This
        // throw is not a system_error, so it passes through the catch below unchanged.
        if (const std::optional<struct stat> existing = files::entryStatus(folder.get(), name);
            existing && !S_ISREG(existing->st_mode)) {
            throw SupportDiagnosticsError(Code::unsafeDestination);
        }
    } catch (const std::system_error& error) {
        failWithErrno(error);
    }

    // The random name together with O_EXCL means creation fails rather than reusing a file that
    // already exists.
    const QByteArray temporaryName =
        files::encodedName(QStringLiteral(".varnel-support-diagnostics-%1.tmp")
                               .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
    try {
        UniqueFd file =
            files::openAt(folder.get(), temporaryName, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // Until released, this removes the temporary file whenever a later step throws.
        files::ScopedRemoval removal(folder.get(), temporaryName);
        files::writeAll(file.get(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
        // The data is flushed before the rename makes it visible under the destination name.
        files::syncFile(file.get());
        // The mode is set explicitly because the mode given at creation is reduced by the process
        // umask.
        files::changeMode(file.get(), 0600);
        files::renameAt(folder.get(), temporaryName, folder.get(), name);
        // After the rename the temporary name no longer exists, so there is nothing left to
        // remove.
        removal.release();
    } catch (const std::system_error& error) {
        failWithErrno(error);
    }
}

} // namespace varnel
