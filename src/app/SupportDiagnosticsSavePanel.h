#pragma once

#include <QString>

#include <optional>

namespace varnel {

// The save panel of the support-diagnostics export.
namespace SupportDiagnosticsSavePanel {

// Main thread, modal: the file the user chose, or none when the panel was cancelled. Only JSON
// files can be chosen; the place itself is checked by the exporter.
std::optional<QString> destination();

} // namespace SupportDiagnosticsSavePanel

} // namespace varnel
