#pragma once

#include "common/Errors.h"
#include "common/StateFile.h"
#include "product/ProductUninstallPlanner.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>
#include <set>

namespace varnel {

enum class ProductFormatSelectionErrorCode { invalidSelection, unsafePath, io };
using ProductFormatSelectionError = ComponentError<ProductFormatSelectionErrorCode>;

// Remembers which plug-in formats the user chose to install, in
// "Library/Application Support/Varnel Audio/Manager/Installations/<product>.json". The install
// controller writes it when an installation is confirmed with fresh installer receipts; the
// inspector reads it on every inspection. A value made per call, without state and without a
// lock: a reader sees the old file or the new one, since the new one is put in place by rename.
class ProductFormatSelectionStore {
public:
    static constexpr std::array<QStringView, 3> formats{ProductComponentKind::vst3,
                                                        ProductComponentKind::audioUnit,
                                                        ProductComponentKind::standalone};
    static constexpr char schemaTag[] = "varnel-product-format-selection/v1";
    static constexpr qsizetype fileCap = 4096;
    static constexpr char temporaryPrefix[] = ".selection-";

    // The file's one JSON object; its keys are "schema", "productId" and "formats".
    struct Record {
        QString schema;
        QString productId;
        QStringList formats;
    };

    explicit ProductFormatSelectionStore(QString homeDirectory)
        : homeDirectory_(std::move(homeDirectory)) {}

    static QStringList folders();
    static bool isFormat(QStringView kind);

    // The remembered formats, or nothing when no file (or no folder on the way) exists. Throws
    // ProductFormatSelectionError, or StrictJSONError unchanged.
    std::optional<std::set<QString>> read(const QString& productId) const;

    // Replaces the remembered selection with `formats`, a non-empty subset of the formats.
    // Throws ProductFormatSelectionError.
    void write(const QString& productId, const std::set<QString>& formats) const;

private:
    StateFile stateFile(const QString& productId) const;

    QString homeDirectory_;
};

} // namespace varnel
