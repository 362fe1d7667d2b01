#pragma once

#include "common/Errors.h"
#include "common/UniqueFd.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace varnel {

enum class InstanceChannelErrorCode {
    unsafeDirectory, // the folder of the socket is not a real folder of this user, owner-only
    untrustedPeer,   // the process behind the socket runs as another user
    messageTooLarge,
    notDelivered, // the running process did not confirm the message
};
using InstanceChannelError = ComponentError<InstanceChannelErrorCode>;

// One side of the per-user socket that keeps a single manager process per user. Under a lock,
// the first process binds and listens; every later one connects and hands over one message: a
// callback URL from the browser, or nothing, which asks the running window to come forward.
//
// Wire format: a 4-byte big-endian length, then that many bytes of UTF-8; the listener answers
// one byte once it has taken the message.
class InstanceEndpoint {
public:
    static constexpr qsizetype maximumMessageSize = 8192;

    // The user's runtime folder ($XDG_RUNTIME_DIR, or Qt's owner-only fallback).
    static QString defaultRuntimeDirectory();

    // Creates the owner-only folder of the socket inside `runtimeDirectory` when missing,
    // then connects to the running process, or listens when there is none (replacing a
    // socket file that a crashed process left behind). Throws InstanceChannelError or
    // std::system_error.
    static InstanceEndpoint establish(const QString& runtimeDirectory);

    bool isListening() const noexcept { return listening_; }

    // Connected side only: hands `message` to the running process and waits, at most half a
    // minute, until it confirms. Throws InstanceChannelError or std::system_error.
    void forward(const QByteArray& message);

private:
    friend class InstanceChannel;

    InstanceEndpoint(UniqueFd socket, bool listening, QString directory)
        : socket_(std::move(socket)), listening_(listening), directory_(std::move(directory)) {}

    UniqueFd socket_;
    bool listening_;
    // The folder holding the socket and its lock.
    QString directory_;
    // The listening socket's file, so that closing removes only our own.
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
};

// The listening side on the event loop: accepts connections from processes of the same user
// only, reads one capped message from each and announces it. Malformed, oversized, foreign or
// stalled connections are closed without an answer, their descriptors at once. Each connection
// is served on its own, with its own deadline, so a stalled one holds up no other. At most
// `maximumOpenConnections` are open: the one open longest gives way to a newcomer still waiting
// for its message. One wake-up accepts no more than that many; the rest wait in the listen queue.
class InstanceChannel : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype maximumOpenConnections = 64;

    // `listener` must be a listening endpoint.
    explicit InstanceChannel(InstanceEndpoint listener, QObject* parent = nullptr);
    ~InstanceChannel() override;

Q_SIGNALS:
    // A later start without a URL: the window should come forward.
    void activationRequested();
    // A later start with a URL, as the browser passed it.
    void urlReceived(const QString& url);

private:
    class Connection;

    void acceptPending();
    void finish(Connection* connection, const QByteArray* message);

    InstanceEndpoint listener_;
    QSocketNotifier* acceptNotifier_;
    // Re-enables accepting after a failed accept (out of descriptors): the connection stays
    // queued, and the level-triggered notifier would otherwise wake the loop at once, forever.
    QTimer* acceptRetry_;
    // Open connections, the longest open first.
    QList<Connection*> connections_;
};

} // namespace varnel
