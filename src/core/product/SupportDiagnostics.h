#pragma once

#include "common/Errors.h"
#include "product/LocalProductInstallationStatus.h"
#include "signin/ManagerAPIClient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// The support-diagnostics document: what a customer sends to support about this installation,
// built only from what the session model already holds.
namespace varnel {

enum class SupportReleaseLookupState { verified, unavailable, notChecked };

// "verified", "unavailable", "not_checked".
QString toString(SupportReleaseLookupState state);

// A product's release as the diagnostics report it.
struct SupportReleaseStatus {
    SupportReleaseLookupState lookupState = SupportReleaseLookupState::notChecked;
    std::optional<QString> availableVersion;
    std::optional<LocalProductReleaseDisposition> disposition;

    // "lookup_state", and "available_version" and "disposition" left out when absent.
    nlohmann::json toJSON() const;
    // Throws JSONFormError.
    static SupportReleaseStatus fromJSON(const nlohmann::json& value);

    friend bool operator==(const SupportReleaseStatus&, const SupportReleaseStatus&) = default;
};

struct SupportProductDiagnostic {
    QString productId;
    std::optional<LocalProductInstallationState> installationState;
    QStringList presentComponents;
    QStringList missingComponents;
    std::map<QString, QString> componentVersions;
    QStringList invalidComponents;
    SupportReleaseStatus release;

    nlohmann::json toJSON() const;
    static SupportProductDiagnostic fromJSON(const nlohmann::json& value);

    friend bool operator==(const SupportProductDiagnostic&,
                           const SupportProductDiagnostic&) = default;
};

struct SupportDiagnosticsDocument {
    static constexpr char schemaTag[] = "varnel-manager-support-diagnostics/v1";

    QString schema = QString::fromLatin1(schemaTag);
    QString generatedAt; // "2026-03-01T14:05:09Z"
    QString managerVersion;
    QString systemVersion;
    QString architecture;
    std::vector<SupportProductDiagnostic> products; // ordered by product identifier

    nlohmann::json toJSON() const;
    static SupportDiagnosticsDocument fromJSON(const nlohmann::json& value);

    friend bool operator==(const SupportDiagnosticsDocument&,
                           const SupportDiagnosticsDocument&) = default;
};

enum class SupportDiagnosticsErrorCode { fileSystem, unsafeDestination, encoding };
// The payload is the errno of fileSystem, 0 otherwise.
using SupportDiagnosticsError = ComponentError<SupportDiagnosticsErrorCode, std::int32_t>;

class SupportDiagnosticsExporter {
public:
    static constexpr std::size_t maximumDocumentSize = 1'048'576;

    // Never fails. Only the products' identifiers are read.
    SupportDiagnosticsDocument
    makeDocument(const std::vector<LibraryProduct>& products,
                 const std::map<QString, LocalProductInstallationStatus>& installationStatuses,
                 const std::map<QString, SupportReleaseStatus>& releaseStatuses,
                 const QString& managerVersion, std::chrono::system_clock::time_point generatedAt,
                 const QString& systemVersion, const QString& architecture) const;

    // Pretty-printed, keys sorted, "/" as it stands, one line feed at the end. Throws
    // SupportDiagnosticsError::encoding above maximumDocumentSize (the line feed not counted).
    QByteArray encode(const SupportDiagnosticsDocument& document) const;

    // Encodes, then places the file at the absolute `destination` atomically through a temporary
    // file beside it. Throws SupportDiagnosticsError; the destination is left as it was on every
    // failure and no temporary file remains.
    void write(const SupportDiagnosticsDocument& document, const QString& destination) const;
};

} // namespace varnel
