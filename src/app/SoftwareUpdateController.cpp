#include "SoftwareUpdateController.h"

#include "common/Errors.h"
#include "common/ManagerLocalization.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace varnel {

namespace {

QString runningVersion(const BundleInfo& bundleInfo) {
    const PropertyListValue* value =
        dictionaryValue(bundleInfo, QStringLiteral("CFBundleShortVersionString"));
    return value != nullptr && value->string() != nullptr ? *value->string() : QString();
}

QString failureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SoftwareUpdateError& failure) {
        switch (failure.code()) {
        case SoftwareUpdateErrorCode::unavailable:
            return managerText(QStringLiteral(
                "Der Update-Server hat keine gültige Antwort gegeben. Bitte später erneut "
                "versuchen."));
        case SoftwareUpdateErrorCode::invalidFeed:
            return managerText(QStringLiteral("Die Update-Informationen sind ungültig."));
        case SoftwareUpdateErrorCode::invalidSignature:
            return managerText(QStringLiteral(
                "Die Signatur der Update-Informationen ist ungültig. Es wird kein Update "
                "angeboten."));
        }
    } catch (const UrlError& failure) {
        if (failure.code() == UrlError::secureConnectionFailed) {
            return managerText(QStringLiteral(
                "Die sichere Verbindung zum Update-Server konnte nicht hergestellt werden."));
        }
        return managerText(QStringLiteral(
            "Der Update-Server ist nicht erreichbar. Bitte die Internetverbindung prüfen und "
            "später erneut versuchen."));
    } catch (...) {
    }
    return managerText(QStringLiteral("Der Vorgang konnte nicht abgeschlossen werden."));
}

QCoro::Task<SoftwareUpdateReport> reportOf(QCoro::Task<SoftwareUpdateOffer> check) {
    std::exception_ptr error;
    try {
        const SoftwareUpdateOffer offer = co_await std::move(check);
        if (offer.isNewer) {
            co_return SoftwareUpdateReport{
                .outcome = SoftwareUpdateReport::Outcome::newerVersion,
                .title = managerText(QStringLiteral("Eine neue Version ist verfügbar.")),
                .text = managerText(
                    QStringLiteral("Version %@ des Varnel Software Managers ist erschienen. Sie "
                                   "erhalten sie auf der Download-Seite:\n%@"),
                    {offer.version, offer.downloadPage.toString()}),
                .downloadPage = offer.downloadPage,
            };
        }
        co_return SoftwareUpdateReport{
            .outcome = SoftwareUpdateReport::Outcome::upToDate,
            .title = managerText(QStringLiteral("Der Manager ist auf dem neuesten Stand.")),
            .text = managerText(QStringLiteral("Es gibt keine neuere Version des Managers.")),
            .downloadPage = {},
        };
    } catch (...) {
        error = std::current_exception();
    }
    co_return SoftwareUpdateReport{
        .outcome = SoftwareUpdateReport::Outcome::failed,
        .title = managerText(QStringLiteral("Die Suche nach Updates ist fehlgeschlagen.")),
        .text = failureText(error),
        .downloadPage = {},
    };
}

void showReport(const SoftwareUpdateReport& report) {
    // Not modal to the QML window (it is no widget), so modal to the application; deleted when
    // closed, since nothing waits for it.
    auto* box = new QMessageBox(report.outcome == SoftwareUpdateReport::Outcome::failed
                                    ? QMessageBox::Warning
                                    : QMessageBox::Information,
                                QStringLiteral("Varnel Software Manager"), report.title);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setInformativeText(report.text);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!report.downloadPage.isEmpty()) {
        QPushButton* open = box->addButton(managerText(QStringLiteral("Download-Seite öffnen")),
                                           QMessageBox::AcceptRole);
        QObject::connect(open, &QPushButton::clicked, box,
                         [page = report.downloadPage] { QDesktopServices::openUrl(page); });
    }
    box->setDefaultButton(
        box->addButton(managerText(QStringLiteral("Schließen")), QMessageBox::RejectRole));
    box->show();
}

QCoro::Task<> runCheck(QPointer<SoftwareUpdateController> controller,
                       QCoro::Task<SoftwareUpdateReport> check, bool* isChecking) {
    const SoftwareUpdateReport report = co_await std::move(check);
    if (controller) {
        *isChecking = false;
        showReport(report);
    }
}

} // namespace

SoftwareUpdateController::SoftwareUpdateController(const BundleInfo& bundleInfo,
                                                   std::shared_ptr<HTTPClient> http,
                                                   QObject* parent)
    : QObject(parent) {
    if (auto settings = SoftwareUpdateSettings::fromBundleInfo(bundleInfo)) {
        updater_.emplace(std::move(*settings), std::move(http), runningVersion(bundleInfo));
    }
}

QCoro::Task<SoftwareUpdateReport> SoftwareUpdateController::check() const {
    return reportOf(updater_->check());
}

void SoftwareUpdateController::checkForUpdates() {
    if (!updater_ || isChecking_) {
        return;
    }
    isChecking_ = true;
    runCheck(this, check(), &isChecking_);
}

} // namespace varnel
