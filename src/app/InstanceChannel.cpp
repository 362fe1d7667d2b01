#include "InstanceChannel.h"

#include "common/Errors.h"
#include "common/FileOperations.h"
#include "common/UTF8.h"

#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnel {

namespace {

constexpr char folderName[] = "de.varnelaudio.softwaremanager";
constexpr char socketName[] = "instance.socket";
constexpr char lockName[] = "instance.lock";
constexpr qsizetype headerSize = 4;
constexpr char acknowledgement = 1;
// A second process waits this long for the running one; a listener drops a connection that
// has not sent its message within it. Generous, so that a busy desktop loses no callback: a
// stalled connection holds up no other, however long it is kept.
constexpr int exchangeSeconds = 30;
constexpr int acceptRetryMilliseconds = 500;

[[noreturn]] void throwChannelError(InstanceChannelErrorCode code) {
    throw InstanceChannelError(code);
}

bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           length == sizeof credentials && credentials.uid == ::geteuid();
}

// The runtime folder must be a real folder of this user that no one else may write to.
UniqueFd openRuntimeDirectory(const QString& path) {
    if (!path.startsWith(u'/')) {
        throwChannelError(InstanceChannelErrorCode::unsafeDirectory);
    }
    UniqueFd folder;
    try {
        folder = files::openDirectory(path);
    } catch (const std::system_error& error) {
        if (files::isLinkOrNonFolder(error)) {
            throwChannelError(InstanceChannelErrorCode::unsafeDirectory);
        }
        throw;
    }
    const struct stat info = files::fileStatus(folder.get());
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throwChannelError(InstanceChannelErrorCode::unsafeDirectory);
    }
    return folder;
}

// The socket's folder, created owner-only when missing; a link, or a folder that is not this
// user's alone, is refused.
UniqueFd openSocketDirectory(int runtime) {
    UniqueFd folder;
    try {
        folder = *files::openDirectoryChain(runtime, {QString::fromLatin1(folderName)},
                                            files::MissingFolders::create);
    } catch (const files::FolderChainError& error) {
        if (error.step() == files::FolderChainError::Step::opening &&
            files::isLinkOrNonFolder(error)) {
            throwChannelError(InstanceChannelErrorCode::unsafeDirectory);
        }
        throw;
    }
    const struct stat info = files::fileStatus(folder.get());
    if (info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
        throwChannelError(InstanceChannelErrorCode::unsafeDirectory);
    }
    return folder;
}

// Serialises choosing the listener, so two processes starting together never both listen.
UniqueFd lockDirectory(int directory) {
    UniqueFd lock = files::openAt(directory, lockName, O_RDWR | O_CREAT, 0600);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throwErrno("socket lock");
        }
    }
    return lock;
}

sockaddr_un socketAddress(const QByteArray& directory) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = directory + '/' + socketName;
    if (path.size() >= qsizetype(sizeof address.sun_path)) {
        errno = ENAMETOOLONG;
        throwErrno("socket path");
    }
    std::copy(path.begin(), path.end(), address.sun_path);
    return address;
}

void setExchangeTimeouts(int fd) {
    const timeval limit{exchangeSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        throwErrno("socket time-out");
    }
}

bool isLostPeer(int error) {
    return error == EPIPE || error == ECONNRESET || error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

QString InstanceEndpoint::defaultRuntimeDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

InstanceEndpoint InstanceEndpoint::establish(const QString& runtimeDirectory) {
    const UniqueFd runtime = openRuntimeDirectory(runtimeDirectory);
    const UniqueFd directory = openSocketDirectory(runtime.get());
    const QString path = runtimeDirectory + u'/' + QLatin1String(folderName);
    const sockaddr_un address = socketAddress(files::encodedName(path));
    const UniqueFd lock = lockDirectory(directory.get());

    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) {
        throwErrno("socket");
    }
    setExchangeTimeouts(peer.get());
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (!peerIsThisUser(peer.get())) {
            throwChannelError(InstanceChannelErrorCode::untrustedPeer);
        }
        return InstanceEndpoint(std::move(peer), false, path);
    }
    // No file, or a file no one listens on any more: this process becomes the listener.
    if (errno != ENOENT && errno != ECONNREFUSED) {
        throwErrno("connect");
    }
    if (::unlinkat(directory.get(), socketName, 0) != 0 && errno != ENOENT) {
        throwErrno("stale socket");
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        throwErrno("socket");
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind");
    }
    const auto socketFile = files::entryStatus(directory.get(), socketName);
    if (!socketFile || ::fchmodat(directory.get(), socketName, 0600, 0) != 0) {
        throwErrno("socket file");
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        throwErrno("listen");
    }
    InstanceEndpoint endpoint(std::move(listener), true, path);
    endpoint.socketDevice_ = socketFile->st_dev;
    endpoint.socketInode_ = socketFile->st_ino;
    return endpoint;
}

void InstanceEndpoint::forward(const QByteArray& message) {
    if (message.size() > maximumMessageSize) {
        throwChannelError(InstanceChannelErrorCode::messageTooLarge);
    }
    QByteArray frame(headerSize, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(message.size()), frame.data());
    frame += message;

    qsizetype sent = 0;
    while (sent < frame.size()) {
        const ssize_t written = ::send(socket_.get(), frame.constData() + sent,
                                       size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (isLostPeer(errno)) {
                throwChannelError(InstanceChannelErrorCode::notDelivered);
            }
            throwErrno("send");
        }
        sent += written;
    }
    char answer = 0;
    for (;;) {
        const ssize_t received = ::recv(socket_.get(), &answer, 1, 0);
        if (received == 1 && answer == acknowledgement) {
            return;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received >= 0 || isLostPeer(errno)) {
            throwChannelError(InstanceChannelErrorCode::notDelivered);
        }
        throwErrno("receive");
    }
}

// One accepted connection, served on its own: reads the length, then the message, within its
// own deadline and the message cap, never waiting on another connection.
class InstanceChannel::Connection : public QObject {
public:
    Connection(UniqueFd socket, InstanceChannel* channel)
        : QObject(channel), socket_(std::move(socket)),
          notifier_(socket_.get(), QSocketNotifier::Read, this), channel_(channel) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Connection::readAvailable);
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, this, [this] { channel_->finish(this, nullptr); });
        deadline_.start(exchangeSeconds * 1000);
    }

    // Takes what has arrived; hands the connection back to the channel once it is over.
    void readAvailable() {
        if (const auto outcome = read(); outcome != Outcome::waiting) {
            channel_->finish(this, outcome == Outcome::complete ? &message_ : nullptr);
        }
    }

    // Releases the descriptor at once; the object goes later, and a flood may bring many more
    // connections before the loop deletes it.
    void close() {
        notifier_.setEnabled(false);
        deadline_.stop();
        socket_.reset();
        deleteLater();
    }

private:
    enum class Outcome { waiting, complete, failed };

    Outcome read() {
        for (;;) {
            const qsizetype wanted = buffer_.size() < headerSize
                                         ? headerSize - buffer_.size()
                                         : headerSize + declared_ - buffer_.size();
            if (wanted == 0) {
                return accept();
            }
            std::array<char, 4096> chunk{};
            const ssize_t received =
                ::read(socket_.get(), chunk.data(), size_t(qMin<qsizetype>(wanted, chunk.size())));
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::waiting : Outcome::failed;
            }
            if (received == 0) {
                return Outcome::failed;
            }
            buffer_.append(chunk.data(), received);
            if (buffer_.size() == headerSize) {
                const quint32 declared = qFromBigEndian<quint32>(buffer_.constData());
                if (declared > quint32(InstanceEndpoint::maximumMessageSize)) {
                    return Outcome::failed;
                }
                declared_ = qsizetype(declared);
            }
        }
    }

    // A complete message is taken only when it is text and the sender has been told so.
    Outcome accept() {
        message_ = buffer_.sliced(headerSize);
        if (!utf8::isValid(message_)) {
            return Outcome::failed;
        }
        const ssize_t written =
            ::send(socket_.get(), &acknowledgement, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return written == 1 ? Outcome::complete : Outcome::failed;
    }

    UniqueFd socket_;
    QSocketNotifier notifier_;
    InstanceChannel* channel_;
    QTimer deadline_;
    QByteArray buffer_;
    qsizetype declared_ = 0;
    QByteArray message_;
};

InstanceChannel::InstanceChannel(InstanceEndpoint listener, QObject* parent)
    : QObject(parent), listener_(std::move(listener)) {
    Q_ASSERT(listener_.isListening());
    acceptNotifier_ = new QSocketNotifier(listener_.socket_.get(), QSocketNotifier::Read, this);
    connect(acceptNotifier_, &QSocketNotifier::activated, this, &InstanceChannel::acceptPending);
    acceptRetry_ = new QTimer(this);
    acceptRetry_->setSingleShot(true);
    connect(acceptRetry_, &QTimer::timeout, acceptNotifier_,
            [notifier = acceptNotifier_] { notifier->setEnabled(true); });
}

InstanceChannel::~InstanceChannel() {
    // The notifier outlives this body (a child); it must not watch a closed descriptor.
    acceptNotifier_->setEnabled(false);
    // Remove the socket file under the lock, and only while it is still ours, so a process
    // starting now either reaches this one before it closes or becomes the listener itself.
    try {
        const UniqueFd directory = files::openDirectory(listener_.directory_);
        const UniqueFd lock = lockDirectory(directory.get());
        listener_.socket_.reset();
        const auto socketFile = files::entryStatus(directory.get(), socketName);
        if (socketFile && socketFile->st_dev == listener_.socketDevice_ &&
            socketFile->st_ino == listener_.socketInode_) {
            ::unlinkat(directory.get(), socketName, 0);
        }
    } catch (const std::system_error&) {
        // The folder is gone or unusable: there is no file of ours left to remove.
    }
}

void InstanceChannel::acceptPending() {
    // At most as many connections as may be open in one go: the rest wait in the listen queue,
    // and the level-triggered notifier comes back for them once the loop has served the rest of
    // the program, so that a flood cannot hold the loop here.
    for (qsizetype taken = 0; taken < maximumOpenConnections; ++taken) {
        UniqueFd peer(
            ::accept4(listener_.socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!peer) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the connection waits in the queue, for a
                // while, instead of waking this loop again at once.
                acceptNotifier_->setEnabled(false);
                acceptRetry_->start(acceptRetryMilliseconds);
            }
            return;
        }
        if (!peerIsThisUser(peer.get())) {
            continue;
        }
        auto* connection = new Connection(std::move(peer), this);
        connections_.append(connection);
        // The message is usually there already: taken now, the connection is over at once.
        connection->readAvailable();
        // A genuine peer sends its whole message as soon as it has connected, so the connection
        // open longest is the one to give way.
        if (connections_.size() > maximumOpenConnections) {
            finish(connections_.constFirst(), nullptr);
        }
    }
}

void InstanceChannel::finish(Connection* connection, const QByteArray* message) {
    connection->close();
    connections_.removeOne(connection);
    if (message == nullptr) {
        return;
    }
    if (message->isEmpty()) {
        Q_EMIT activationRequested();
    } else {
        Q_EMIT urlReceived(QString::fromUtf8(*message));
    }
}

} // namespace varnel
