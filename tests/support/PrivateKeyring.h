#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

namespace varnel::test {

// A session bus of its own with a gnome-keyring on it, unlocked, in a temporary folder, from
// construction to destruction: for tests that change the keyring itself (lock it) without
// disturbing the keychain tests that share the test session's keyring meanwhile. A process
// reaches it by setting DBUS_SESSION_BUS_ADDRESS to address() before its first use of the
// session bus, which libsecret keeps for the life of the process: run such a test in a child
// process (a death test).
class PrivateKeyring {
public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    QByteArray address() const { return address_; }

    // Locks the default collection through the Secret Service's Lock call, as the screen lock
    // or a user does. Unlocking it again would need a prompt, and the bus starts no prompter.
    void lockDefaultCollection();

private:
    QTemporaryDir folder_;
    QProcess bus_;
    QProcess keyring_;
    QByteArray address_;
};

} // namespace varnel::test
