/*
 * Backs the installer's interface as a `QObject` that walks the phases "checking", "ready",
 * "installing" and then "done" or "failed", emitting `changed` after each step. Opening the
 * package and installing both run on a worker through `QtConcurrent` and report back through the
 * one `step_` watcher, whose finished handler tells the two steps apart by the current phase.
 * Between them the user toggles the selectable components, which `install` hands to the shared
 * `PackageInstallation`.
 */
#include "InstallerModel.h"

#include <QDateTime>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace varnel::tools {

InstallerModel::InstallerModel(QString package, QString homeDirectory, QString trustFolder,
                               QObject* parent)
    : QObject(parent), phase_(QStringLiteral("checking")),
      message_(QStringLiteral("Das Paket wird geprüft …")) {
    // Only two steps ever run, so any phase other than "checking" here can only be "installing".
    connect(&step_, &QFutureWatcher<Outcome>::finished, this, [this] {
        const Outcome outcome = step_.result();
        if (phase_ == u"checking") {
            finishStep(outcome, QStringLiteral("ready"),
                       QStringLiteral("Diese Komponenten werden in Ihrem Benutzerordner "
                                      "installiert. Wählen Sie die Formate:"));
        } else {
            finishStep(outcome, QStringLiteral("done"),
                       QStringLiteral("Die Installation war erfolgreich."));
        }
    });
    // The arguments are captured by value because the worker may outlive this constructor's
    // parameters. Exceptions become an error text, since the watcher's result cannot carry them.
    step_.setFuture(QtConcurrent::run([package, homeDirectory, trustFolder]() -> Outcome {
        try {
            return {std::make_shared<PackageInstallation>(package, homeDirectory,
                                                          PackageTrust::load(trustFolder)),
                    {}};
        } catch (const std::exception& error) {
            return {nullptr, QString::fromUtf8(error.what())};
        }
    }));
}

void InstallerModel::finishStep(const Outcome& outcome, const QString& phase,
                                const QString& message) {
    if (!outcome.error.isEmpty()) {
        phase_ = QStringLiteral("failed");
        message_ = QStringLiteral("Die Installation ist fehlgeschlagen: %1").arg(outcome.error);
    } else {
        // Only the checking step returns an installation; the install step's empty outcome leaves
        // `installation_` and the selection untouched. Every selectable component starts out
        // chosen.
        if (outcome.installation) {
            installation_ = outcome.installation;
            for (const ComponentPackage& component : installation_->distribution().components) {
                if (component.selectable) {
                    selected_.append(component.choice);
                }
            }
        }
        phase_ = phase;
        message_ = message;
    }
    Q_EMIT changed();
}

QString InstallerModel::title() const {
    return installation_ ? installation_->distribution().title : QString();
}

QString InstallerModel::version() const {
    return installation_ ? installation_->distribution().version : QString();
}

QVariantList InstallerModel::components() const {
    QVariantList list;
    if (installation_) {
        for (const ComponentPackage& component : installation_->distribution().components) {
            list.append(QVariantMap{
                {QStringLiteral("choice"), component.choice},
                {QStringLiteral("title"), component.title},
                {QStringLiteral("selectable"), component.selectable},
                {QStringLiteral("selected"),
                 !component.selectable || selected_.contains(component.choice)},
            });
        }
    }
    return list;
}

void InstallerModel::setSelected(const QString& choice, bool selected) {
    // This does nothing outside "ready", so `installation_` is set below, and it does nothing when
    // the state would not change. That keeps `selected_` free of duplicates and avoids needless
    // `changed` signals.
    if (phase_ != u"ready" || selected_.contains(choice) == selected) {
        return;
    }
    const std::vector<ComponentPackage>& offered = installation_->distribution().components;
    // Unknown choices and fixed components are ignored, so `selected_` only ever holds offered,
    // selectable choices.
    if (std::none_of(offered.begin(), offered.end(), [&](const ComponentPackage& component) {
            return component.choice == choice && component.selectable;
        })) {
        return;
    }
    if (selected) {
        selected_.append(choice);
    } else {
        selected_.removeAll(choice);
    }
    Q_EMIT changed();
}

void InstallerModel::install() {
    if (phase_ != u"ready") {
        return;
    }
    phase_ = QStringLiteral("installing");
    message_ = QStringLiteral("Die Installation läuft …");
    Q_EMIT changed();
    // The worker gets its own copy of the choices and shares ownership of the installation, so it
    // holds neither `this` nor mutable model state. The installation is stamped with the current
    // time in whole seconds since the epoch.
    step_.setFuture(QtConcurrent::run([installation = installation_, choices = selected_] {
        try {
            installation->install(choices, QDateTime::currentSecsSinceEpoch());
            return Outcome{};
        } catch (const std::exception& error) {
            return Outcome{nullptr, QString::fromUtf8(error.what())};
        }
    }));
}

} // namespace varnel::tools
