#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqml.h>

class QQmlEngine;

namespace varnel {

// The optional images of the resource folder, as the views ask for them by name: one per
// engine, over the folder the engine was prepared with.
class ManagerResources : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ManagerResources(QString resourceDirectory, QObject* parent = nullptr);
    static ManagerResources* create(QQmlEngine* engine, QJSEngine*);

    // The file URL of "<name>.png" in the resource folder; an empty URL when there is no such
    // file, so that the view leaves the image out silently.
    Q_INVOKABLE QUrl imageURL(const QString& name) const;

private:
    QString resourceDirectory_;
};

// Makes the views' module importable ("Varnel.Manager", with its C++ types) and gives its
// ManagerResources the resource folder; describes the views' items to assistive technology where
// Qt describes them wrongly (ManagerAccessibleItem).
void prepareManagerQmlEngine(QQmlEngine& engine, const QString& resourceDirectory);

} // namespace varnel
