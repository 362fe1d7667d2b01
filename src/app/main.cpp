#include "InstanceChannel.h"
#include "ManagerViewModel.h"
#include "SoftwareUpdateController.h"
#include "VarnelSoftwareManagerApp.h"
#include "common/ApplicationBundle.h"
#include "http/NetworkAccessHTTPClient.h"

#include <QApplication>

#include <cstdio>
#include <exception>

namespace {

const char* describe(varnel::InstanceChannelErrorCode code) {
    switch (code) {
    case varnel::InstanceChannelErrorCode::unsafeDirectory:
        return "the runtime folder is not private to this user";
    case varnel::InstanceChannelErrorCode::untrustedPeer:
        return "the running manager belongs to another user";
    case varnel::InstanceChannelErrorCode::messageTooLarge:
        return "the argument is too long";
    case varnel::InstanceChannelErrorCode::notDelivered:
        return "the running manager did not answer";
    }
    return "unknown failure";
}

// The application's property list; an empty table when it has none or cannot be read (the
// session model then reports the configuration as incomplete by itself).
varnel::BundleInfo applicationBundleInfo() {
    try {
        return varnel::loadBundleInfo(
            varnel::applicationPropertyListPath(QCoreApplication::applicationDirPath()));
    } catch (const varnel::PropertyListError&) {
        return {};
    }
}

} // namespace

// One manager process per user. A later start hands its argument (the callback URL the
// browser passes through the desktop entry), or nothing, to the running process and exits;
// the first start owns the socket and the window.
int main(int argc, char* argv[]) {
    using namespace varnel;
    // The one argument of the program is a URL; anything starting with "-" is Qt's.
    const QByteArray message = argc == 2 && argv[1][0] != '-' ? QByteArray(argv[1]) : QByteArray();
    try {
        auto endpoint = InstanceEndpoint::establish(InstanceEndpoint::defaultRuntimeDirectory());
        if (!endpoint.isListening()) {
            endpoint.forward(message);
            return EXIT_SUCCESS;
        }
        // A QApplication, not only a QGuiApplication: the save panel and the dialogs are
        // widgets.
        QApplication application(argc, argv);
        prepareManagerApplication(application);
        InstanceChannel channel(std::move(endpoint));

        // Created once per process, for the whole process.
        ManagerViewModel model;
        SoftwareUpdateController softwareUpdates(applicationBundleInfo(),
                                                 std::make_shared<NetworkAccessHTTPClient>());
        // Callback URLs of browser sign-ins come in through later starts of the program. No
        // sign-in can be waiting in a process that has just started, so a URL it was started
        // with finds no taker and is dropped.
        QObject::connect(&channel, &InstanceChannel::urlReceived, &model.browser(),
                         &BrowserAuthenticationSession::receiveCallback);

        VarnelSoftwareManagerApp manager(model, softwareUpdates);
        manager.showWindow();
        QObject::connect(&channel, &InstanceChannel::activationRequested, &manager,
                         &VarnelSoftwareManagerApp::showWindow);
        return application.exec();
    } catch (const InstanceChannelError& error) {
        std::fprintf(stderr, "varnel-software-manager: %s\n", describe(error.code()));
        return EXIT_FAILURE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnel-software-manager: %s\n", error.what());
        return EXIT_FAILURE;
    }
}
