#pragma once

#include "package/PackageInstallation.h"

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

namespace varnel::tools {

// What the Installer's window shows and does: it checks the package on a worker thread, offers
// the package's formats, installs the chosen ones on a worker thread and reports the outcome.
class InstallerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString version READ version NOTIFY changed)
    // One map per component: choice, title, selectable, selected.
    Q_PROPERTY(QVariantList components READ components NOTIFY changed)
    // "checking", "ready", "installing", "done" or "failed".
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    InstallerModel(QString package, QString homeDirectory, QString trustFolder,
                   QObject* parent = nullptr);

    QString title() const;
    QString version() const;
    QVariantList components() const;
    QString phase() const { return phase_; }
    QString message() const { return message_; }

    // Only while "ready", and only for a format the user may choose.
    Q_INVOKABLE void setSelected(const QString& choice, bool selected);
    // Only while "ready": installs the selected formats and what is always installed.
    Q_INVOKABLE void install();

Q_SIGNALS:
    void changed();

private:
    struct Outcome {
        std::shared_ptr<PackageInstallation> installation;
        QString error;
    };
    void finishStep(const Outcome& outcome, const QString& phase, const QString& message);

    std::shared_ptr<PackageInstallation> installation_;
    QStringList selected_;
    QString phase_;
    QString message_;
    QFutureWatcher<Outcome> step_;
};

} // namespace varnel::tools
