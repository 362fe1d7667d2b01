#pragma once

#include "common/PropertyList.h"
#include "http/HTTPClient.h"
#include "release/SoftwareUpdater.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqml.h>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace varnel {

// What the update command tells the user in its dialog.
struct SoftwareUpdateReport {
    enum class Outcome { newerVersion, upToDate, failed };

    Outcome outcome = Outcome::failed;
    QString title;
    QString text;
    // The newer version's download page; empty for the other outcomes.
    QUrl downloadPage;

    friend bool operator==(const SoftwareUpdateReport&, const SoftwareUpdateReport&) = default;
};

// Behind "Nach Updates suchen...": the manager's own updater when the property list configures
// it, fixed at start. Main thread.
class SoftwareUpdateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The program makes the one update controller.")
    // Whether the update command is enabled; never changes after construction.
    Q_PROPERTY(bool isAvailable READ isAvailable CONSTANT)

public:
    // Runs the settings checks of SoftwareUpdateSettings::fromBundleInfo in their order; when one
    // fails the controller stays unavailable, silently. The running version is the property
    // list's "CFBundleShortVersionString".
    explicit SoftwareUpdateController(const BundleInfo& bundleInfo,
                                      std::shared_ptr<HTTPClient> http, QObject* parent = nullptr);

    bool isAvailable() const { return updater_.has_value(); }

    // Fetches and checks the feed and words what it found. Never throws; call only when
    // available.
    QCoro::Task<SoftwareUpdateReport> check() const;

    // The menu command: nothing when unavailable or while a check runs; otherwise checks and
    // shows the report in a modal dialog, with a button that opens a newer version's download
    // page in the browser.
    Q_INVOKABLE void checkForUpdates();

private:
    std::optional<SoftwareUpdater> updater_;
    bool isChecking_ = false;
};

} // namespace varnel
