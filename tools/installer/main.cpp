// The stand-in for the home platform's Installer application:
//   Installer PKG                                      the window
//   Installer --unattended [--formats vst3,...] PKG    installs without a window (tests)
// It checks the package again, offers the formats its "Distribution" offers, installs the
// chosen components below the home directory and writes a receipt for each. Exit status: 0
// installed, 1 not installed (refused, failed or cancelled), 2 wrong arguments.
#include "InstallerModel.h"

#include "package/PackageInstallation.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

#include <cstdio>
#include <cstring>

namespace {

using namespace varnel::tools;

// Prints both calling forms to stderr and returns 2, the exit status for wrong arguments, which
// main passes straight back.
int usage() {
    std::fputs("usage: Installer PKG\n       Installer --unattended [--formats LIST] PKG\n",
               stderr);
    return 2;
}

// The trust folder is derived from the folder holding the executable, not the working directory;
// it needs an application object, and both callers create one first.
QString trustFolder() {
    return PackageTrust::folderForTool(QCoreApplication::applicationDirPath());
}

// Constructing the installation checks the package and may throw. A null list means every
// component the Distribution lists. A given but empty list, such as from "--formats ,", is passed
// on as is. Any std::exception becomes exit status 1.
int installUnattended(const QString& package, const QStringList* formats) {
    try {
        PackageInstallation installation(package, userHomeDirectory(),
                                         PackageTrust::load(trustFolder()));
        QStringList choices;
        if (formats != nullptr) {
            choices = *formats;
        } else {
            for (const ComponentPackage& component : installation.distribution().components) {
                choices.append(component.choice);
            }
        }
        installation.install(choices, QDateTime::currentSecsSinceEpoch());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Installer: %s\n", error.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The mode is decided from argv before any application object exists, so unattended runs
    // create only a QCoreApplication and never a QGuiApplication.
    const bool unattended = argc > 1 && std::strcmp(argv[1], "--unattended") == 0;
    if (unattended) {
        QCoreApplication application(argc, argv);
        // Dropping the program name and "--unattended" means "--formats" must come right after
        // them. For example, "--unattended --formats vst3,au PKG" leaves ["--formats", "vst3,au",
        // "PKG"], which gives the formats [vst3, au] and leaves [PKG].
        QStringList arguments = QCoreApplication::arguments().mid(2);
        QStringList formats;
        bool formatsGiven = false;
        if (arguments.size() >= 2 && arguments[0] == u"--formats") {
            formats = arguments[1].split(QLatin1Char(','), Qt::SkipEmptyParts);
            formatsGiven = true;
            arguments = arguments.mid(2);
        }
        // For example, "--unattended --formats PKG" takes PKG as the format list and leaves
        // nothing, so it ends in usage().
        if (arguments.size() != 1) {
            return usage();
        }
        return installUnattended(arguments[0], formatsGiven ? &formats : nullptr);
    }

    QGuiApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    // A lone argument starting with "--" is refused rather than taken as a package path.
    if (arguments.size() != 1 || arguments[0].startsWith(u"--")) {
        return usage();
    }
    QString home;
    // If the home directory cannot be found, the run exits with 1 before any window is shown.
    try {
        home = userHomeDirectory();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Installer: %s\n", error.what());
        return 1;
    }
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    InstallerModel model(arguments[0], home, trustFolder());
    QQmlApplicationEngine engine;
    // The model is exposed to QML as "installer" before the load, so the window's bindings find
    // it.
    engine.rootContext()->setContextProperty(QStringLiteral("installer"), &model);
    engine.load(QUrl(QStringLiteral("qrc:/installer/InstallerWindow.qml")));
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    application.exec();
    // Only a model that reached "done" yields 0; closing the window while checking, ready or
    // failed yields 1.
    return model.phase() == u"done" ? 0 : 1;
}
