#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QQmlEngine;

namespace varnel {

// The optional images of the resource folder, as the views ask for them by name.
class ManagerResources : public QObject {
    Q_OBJECT

public:
    explicit ManagerResources(QString resourceDirectory, QObject* parent = nullptr);

    // The file URL of "<name>.png" in the resource folder; an empty URL when there is no such
    // file, so that the view leaves the image out silently.
    Q_INVOKABLE QUrl imageURL(const QString& name) const;

private:
    QString resourceDirectory_;
};

// Makes the views' module importable ("Varnel.Manager") and gives them the resource folder
// (as "managerResources").
void prepareManagerQmlEngine(QQmlEngine& engine, const QString& resourceDirectory);

} // namespace varnel
