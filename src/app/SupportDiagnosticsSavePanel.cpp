#include "SupportDiagnosticsSavePanel.h"

#include "common/ManagerLocalization.h"

#include <QDir>
#include <QFileDialog>

namespace varnel {

std::optional<QString> SupportDiagnosticsSavePanel::destination() {
    QFileDialog panel(nullptr, managerText(QStringLiteral("Support-Diagnose exportieren")));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    // The filter's text is ours: the one the MIME database writes is English.
    panel.setNameFilter(managerText(QStringLiteral("JSON-Dokument (*.json)")));
    panel.setDefaultSuffix(QStringLiteral("json"));
    panel.setDirectory(QDir::homePath());
    panel.selectFile(managerText(QStringLiteral("Varnel-Software-Manager-Diagnose.json")));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return panel.selectedFiles().constFirst();
}

} // namespace varnel
