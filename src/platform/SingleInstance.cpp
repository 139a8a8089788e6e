#include "net/SingleInstance.h"

#include "base/Dispatch.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>

namespace {

// A request is one short line; anything longer is not ours.
constexpr qsizetype maxMessageBytes = 256;
// A peer that connects and says nothing is dropped after this long.
constexpr double idleLimit = 5.0;
// The first instance may still be starting: ask again this often until the caller's limit.
constexpr double retryEvery = 0.1;
const QByteArray confirmation = "ok\n";

} // namespace

struct SingleInstance::State {
    QString path;
    std::unique_ptr<QLockFile> lock;
    std::unique_ptr<QLocalServer> server;
};

SingleInstance::SingleInstance(QString path) : d(std::make_unique<State>()) {
    d->path = std::move(path);
}

SingleInstance::~SingleInstance() {
    if (d->server) d->server->close();
}

QString SingleInstance::defaultPath() {
    // Qt falls back to a private folder of its own when $XDG_RUNTIME_DIR is not set.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/murvale.sock");
}

SingleInstance::Claim SingleInstance::claim() {
    QDir().mkpath(QFileInfo(d->path).absolutePath());
    auto lock = std::make_unique<QLockFile>(d->path + QStringLiteral(".lock"));
    // A live holder's lock never grows stale with age; a dead holder's is taken over.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        return lock->error() == QLockFile::LockFailedError ? Claim::heldByAnother
                                                           : Claim::unavailable;
    }
    // A holder whose lock went astray may still be listening: it keeps the socket.
    {
        QLocalSocket probe;
        probe.connectToServer(d->path);
        if (probe.state() != QLocalSocket::UnconnectedState) return Claim::heldByAnother;
    }
    QLocalServer::removeServer(d->path);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(d->path)) return Claim::unavailable;

    QLocalServer* listening = server.get();
    QObject::connect(listening, &QLocalServer::newConnection, listening, [this, listening] {
        while (QLocalSocket* peer = listening->nextPendingConnection())
            accept(peer);
    });
    d->lock = std::move(lock);
    d->server = std::move(server);
    return Claim::claimed;
}

void SingleInstance::accept(QLocalSocket* peer) {
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, buffer] {
        buffer->append(peer->readAll());
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0) {
            if (buffer->size() > maxMessageBytes) peer->abort();
            return;
        }
        if (end > maxMessageBytes) {
            peer->abort();
            return;
        }
        const QByteArray message = buffer->left(end);
        buffer->clear();
        peer->write(confirmation);
        peer->flush();
        peer->disconnectFromServer();
        if (onMessage) MainQueue::async([handler = onMessage, message] { handler(message); });
    });
    QPointer<QLocalSocket> guard(peer);
    MainQueue::after(idleLimit, [guard] {
        if (guard) guard->abort();
    });
}

namespace {

struct Exchange : std::enable_shared_from_this<Exchange> {
    QString path;
    QByteArray message;
    std::function<void(bool)> done;
    std::unique_ptr<QLocalSocket> socket;
    QByteArray reply;
    WorkItemPtr limit;
    WorkItemPtr retry;
    bool finished = false;
    // The exchange keeps itself until it ends; everything else holds it weakly.
    std::shared_ptr<Exchange> keepAlive;

    void attempt() {
        if (finished) return;
        socket = std::make_unique<QLocalSocket>();
        std::weak_ptr<Exchange> weak = weak_from_this();
        QLocalSocket* current = socket.get();
        QObject::connect(current, &QLocalSocket::connected, current,
                         [current, line = message] { current->write(line + '\n'); });
        QObject::connect(current, &QLocalSocket::readyRead, current, [weak, current] {
            auto self = weak.lock();
            if (!self) return;
            self->reply.append(current->readAll());
            if (self->reply.startsWith(confirmation)) self->finish(true);
        });
        QObject::connect(current, &QLocalSocket::errorOccurred, current, [weak, current] {
            // One retry per attempt, however many errors this socket still reports.
            current->disconnect();
            auto self = weak.lock();
            if (!self || self->finished) return;
            // Nobody listens yet, or the answer broke off: ask again shortly.
            self->reply.clear();
            self->retry = MainQueue::after(retryEvery, [weak] {
                if (auto again = weak.lock()) again->attempt();
            });
        });
        current->connectToServer(path);
    }

    void finish(bool delivered) {
        if (finished) return;
        finished = true;
        if (limit) limit->cancel();
        if (retry) retry->cancel();
        if (socket) {
            socket->disconnect();
            socket->abort();
            // Not from inside its own signal.
            socket.release()->deleteLater();
        }
        auto handler = std::move(done);
        MainQueue::async([handler, delivered] { handler(delivered); });
        // Callers hold their own reference for the rest of the call.
        keepAlive.reset();
    }
};

} // namespace

void SingleInstance::send(const QString& path, const QByteArray& message, double limit,
                          std::function<void(bool)> done) {
    auto exchange = std::make_shared<Exchange>();
    exchange->path = path;
    exchange->message = message;
    exchange->done = std::move(done);
    exchange->keepAlive = exchange;
    exchange->limit = MainQueue::after(limit, [weak = std::weak_ptr(exchange)] {
        if (auto self = weak.lock()) self->finish(false);
    });
    exchange->attempt();
}
