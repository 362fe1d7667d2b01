#include "ManagerQmlEngine.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>

namespace varnel {

ManagerResources::ManagerResources(QString resourceDirectory, QObject* parent)
    : QObject(parent), resourceDirectory_(std::move(resourceDirectory)) {}

QUrl ManagerResources::imageURL(const QString& name) const {
    const QFileInfo file(QDir(resourceDirectory_).filePath(name + QStringLiteral(".png")));
    if (!file.isFile() || !file.isReadable())
        return {};
    return QUrl::fromLocalFile(file.absoluteFilePath());
}

void prepareManagerQmlEngine(QQmlEngine& engine, const QString& resourceDirectory) {
    // Where qt_add_qml_module puts the module in the resources.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("managerResources"),
                                             new ManagerResources(resourceDirectory, &engine));
}

} // namespace varnel
