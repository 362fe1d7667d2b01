#include "PrivateKeyring.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <libsecret/secret.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>

namespace varnel::test {

namespace {

[[noreturn]] void fail(const char* what, GError* error = nullptr) {
    std::string message = std::string("private keyring: ") + what;
    if (error != nullptr) {
        message += std::string(": ") + error->message;
        g_error_free(error);
    }
    throw std::runtime_error(message);
}

bool secretServiceRuns(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// The daemons inherit no descriptor beyond their standard streams, and the bus gets SIGTERM when
// the thread that started it ends. A test process that ends without stopping them (a death
// test's child ends with _Exit, or crashes) then leaves no daemon holding one of its pipes open:
// gtest reads the death-test pipe to its end, and a daemon holding it would keep the test
// waiting for good. gnome-keyring-daemon carries file capabilities, which clear the parent-death
// signal on exec; it ends with its bus.
void startDetachedFromOurDescriptors(QProcess& process) {
    process.setChildProcessModifier([] {
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
}

void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    // A grace period only: the test's outcome does not depend on it.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(-1);
    }
}

} // namespace

PrivateKeyring::PrivateKeyring() {
    const QDir folder(folder_.path());
    if (!folder_.isValid() || !folder.mkdir(QStringLiteral("runtime")) ||
        !folder.mkdir(QStringLiteral("data"))) {
        fail("no temporary folder");
    }
    // A bus that starts no services: no prompter can come up to ask for the password, so a
    // locked collection stays locked whatever display the test runs under.
    const QString configuration = folder.filePath(QStringLiteral("bus.conf"));
    QFile configurationFile(configuration);
    const QByteArray configurationText =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" +
        QFile::encodeName(folder.filePath(QStringLiteral("bus"))) +
        "</listen>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    if (!configurationFile.open(QIODevice::WriteOnly) ||
        configurationFile.write(configurationText) != configurationText.size()) {
        fail("cannot write the bus configuration");
    }
    configurationFile.close();
    startDetachedFromOurDescriptors(bus_);
    bus_.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") + configuration, QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
    if (!bus_.waitForReadyRead(-1)) {
        fail("dbus-daemon did not start");
    }
    address_ = bus_.readLine().trimmed();

    // The daemon makes its login keyring, the default collection, with the password read from
    // its standard input, and leaves it unlocked.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address_));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       folder.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
    keyring_.setProcessEnvironment(environment);
    keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startDetachedFromOurDescriptors(keyring_);
    keyring_.start(QStringLiteral("gnome-keyring-daemon"),
                   {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                    QStringLiteral("--components=secrets")});
    if (!keyring_.waitForStarted(-1)) {
        fail("gnome-keyring-daemon did not start");
    }
    keyring_.write("private-keyring-password");
    // No event loop runs here: the bytes go out only while waited for.
    keyring_.waitForBytesWritten(-1);
    keyring_.closeWriteChannel();

    GError* error = nullptr;
    const std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(
        g_dbus_connection_new_for_address_sync(
            address_.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error),
        g_object_unref);
    if (!bus) {
        fail("cannot connect to the bus", error);
    }
    // However long it takes to come up, unless the daemon ends instead.
    while (!secretServiceRuns(bus.get())) {
        if (keyring_.waitForFinished(10)) {
            fail("the Secret Service did not come up");
        }
    }
}

PrivateKeyring::~PrivateKeyring() {
    stop(keyring_);
    stop(bus_);
}

void PrivateKeyring::lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        fail("no Secret Service", error);
    }
    const std::unique_ptr<SecretService, decltype(&g_object_unref)> serviceOwner(service,
                                                                                 g_object_unref);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) {
        fail("no default collection", error);
    }
    const std::unique_ptr<SecretCollection, decltype(&g_object_unref)> collectionOwner(
        collection, g_object_unref);
    GList objects{collection, nullptr, nullptr};
    if (secret_service_lock_sync(service, &objects, nullptr, nullptr, &error) < 1) {
        fail("cannot lock the default collection", error);
    }
}

} // namespace varnel::test
