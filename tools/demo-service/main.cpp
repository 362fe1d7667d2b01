/*
 * Runs the demo service as a process: it parses the command line, starts `DemoService` over the
 * state folder, optionally adds its authority to a trust folder, writes the manager's property
 * list and reports the origin. The main thread then waits on signals, where SIGUSR1 publishes the
 * next release and SIGINT or SIGTERM end the process. Exit status 2 means bad arguments, 3 an
 * unusable kept state and `EXIT_FAILURE` any other start-up failure.
 */
#include "DemoService.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: varnel-demo-service --state FOLDER --release VERSION=PACKAGE [--release ...]\n"
    "           --base-property-list INFO.PLIST --property-list OUTPUT.PLIST\n"
    "           [--trust-folder FOLDER]\n"
    "\n"
    "Serves the demo's identity service, backend, package host and manager update feed on\n"
    "https://127.0.0.1 with a certificate authority of its own, and writes the manager's\n"
    "property list (the base one, pointing at the service). What it knows (authority, keys,\n"
    "sign-ins, published releases) is kept in the state folder; a new state publishes the\n"
    "first release. With --trust-folder the authority is added to that hashed certificate\n"
    "folder. SIGUSR1 publishes the next release; SIGINT or SIGTERM stops the service.\n"
    "Exit status 3: the kept state cannot be used (it is left as it is).\n";

// The kept state cannot be used.
constexpr int unusableStateStatus = 3;

struct Arguments {
    QString stateFolder;
    std::vector<varnel::demo::DemoRelease> releases;
    QString basePropertyList;
    QString propertyList;
    std::optional<QString> trustFolder;
};

// Reads options as option–value pairs from index 1. A repeated option overwrites the earlier
// value, except `--release`, which appends in the given order. Any unknown option rejects the
// whole command line.
std::optional<Arguments> parse(const QStringList& list) {
    Arguments arguments;
    for (qsizetype i = 1; i + 1 < list.size(); i += 2) {
        const QString& option = list[i];
        const QString& value = list[i + 1];
        if (option == QStringLiteral("--state")) {
            arguments.stateFolder = value;
        } else if (option == QStringLiteral("--release")) {
            // A missing '=' gives -1 and an empty version gives 0, so both are refused.
            // "1.2.0=a.pkg" splits at 5 into "1.2.0" and "a.pkg".
            const qsizetype equals = value.indexOf(u'=');
            if (equals <= 0) {
                return std::nullopt;
            }
            arguments.releases.push_back({value.left(equals), value.mid(equals + 1)});
        } else if (option == QStringLiteral("--base-property-list")) {
            arguments.basePropertyList = value;
        } else if (option == QStringLiteral("--property-list")) {
            arguments.propertyList = value;
        } else if (option == QStringLiteral("--trust-folder")) {
            arguments.trustFolder = value;
        } else {
            return std::nullopt;
        }
    }
    // The program name plus pairs makes an odd count; an even size means the last option had no
    // value, which the loop silently skipped. For example, five entries are two pairs, while six
    // leave one option hanging.
    if (list.size() % 2 == 0 || arguments.stateFolder.isEmpty() || arguments.releases.empty() ||
        arguments.basePropertyList.isEmpty() || arguments.propertyList.isEmpty()) {
        return std::nullopt;
    }
    return arguments;
}

} // namespace

int main(int argc, char* argv[]) {
    using namespace varnel::demo;
    // Signals are taken by sigwait below; blocked before any thread starts, so that none of
    // the server's threads receives them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGUSR1, SIGINT, SIGTERM}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    QCoreApplication application(argc, argv);
    const std::optional<Arguments> arguments = parse(QCoreApplication::arguments());
    if (!arguments) {
        std::fputs(usage, stderr);
        // Status 2 distinguishes a usage error from the service's own failures.
        return 2;
    }
    try {
        DemoService service(arguments->stateFolder, arguments->releases,
                            varnel::loadBundleInfo(arguments->basePropertyList));
        if (arguments->trustFolder) {
            addToTrustFolder(service.certificateAuthority(), *arguments->trustFolder);
        }
        writePropertyList(service, arguments->propertyList);
        std::printf("varnel-demo-service: %s, release %s published\n", qPrintable(service.origin()),
                    qPrintable(service.publishedVersion()));
        std::fflush(stdout);
        for (;;) {
            int signal = 0;
            // Because the signals are blocked, they stay pending until this call takes them, so a
            // SIGUSR1 sent during a publish is handled on the next turn.
            sigwait(&signals, &signal);
            if (signal != SIGUSR1) {
                // Returning leaves the try block, so `service` is destroyed and the server stops
                // before exit.
                return EXIT_SUCCESS;
            }
            // A failed publish only reports the error; the service keeps serving the release
            // already out.
            try {
                if (const auto version = service.publishNextRelease()) {
                    std::printf("varnel-demo-service: release %s published\n",
                                qPrintable(*version));
                } else {
                    std::printf("varnel-demo-service: no newer release to publish\n");
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "varnel-demo-service: nothing published: %s\n", error.what());
            }
            std::fflush(stdout);
        }
    } catch (const DemoStateError& error) {
        std::fprintf(stderr, "varnel-demo-service: %s; it is left as it is\n", error.what());
        return unusableStateStatus;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnel-demo-service: %s\n", error.what());
        return EXIT_FAILURE;
    }
}
