#include "FakeHttpServer.h"

#include "base/Activity.h"
#include "base/Clock.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QString RecordedRequest::queryValue(const QString& key) const {
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

std::optional<QByteArray> RecordedRequest::param(const QByteArray& name) const {
    if (rawQuery.isEmpty()) return std::nullopt;
    for (const QByteArray& item : rawQuery.split('&')) {
        const qsizetype eq = item.indexOf('=');
        if ((eq < 0 ? item : item.left(eq)) == name)
            return eq < 0 ? QByteArray() : item.mid(eq + 1);
    }
    return std::nullopt;
}

int RecordedRequest::paramCount(const QByteArray& name) const {
    if (rawQuery.isEmpty()) return 0;
    int n = 0;
    for (const QByteArray& item : rawQuery.split('&')) {
        const qsizetype eq = item.indexOf('=');
        if ((eq < 0 ? item : item.left(eq)) == name) ++n;
    }
    return n;
}

QJsonObject RecordedRequest::json() const {
    return QJsonDocument::fromJson(body).object();
}

namespace {

// While the server holds a reply back on the time source, the client's exchange cannot move:
// its activity count is lent to the server so that virtual-time settling does not wait for it,
// and comes back when the server moves again or the connection goes away. A client that ends
// the exchange meanwhile (its own time limit) ends the count a second time: until this side
// sees the connection close, the count is one short.
struct Lend {
    std::atomic<bool> out{false};
    void take() {
        if (!out.exchange(true)) Activity::end();
    }
    bool giveBack() {
        if (!out.exchange(false)) return false;
        Activity::begin();
        return true;
    }
};

// Lets timers firing on the time source's thread reach the server thread while it exists.
struct Alive {
    std::mutex mutex;
    bool alive = true;
};

} // namespace

struct FakeHttpServer::Impl {
    QThread thread;
    QObject* context = nullptr;
    QTcpServer* server = nullptr;
    quint16 port = 0;
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();
    std::atomic<qint64> streamed{0};

    mutable std::mutex openMutex;
    mutable std::condition_variable allClosed;
    int openConnections = 0;

    mutable std::mutex mutex;
    QHash<QString, std::function<FakeReply(const RecordedRequest&)>> handlers;
    std::function<FakeReply(const RecordedRequest&)> fallback;
    QList<RecordedRequest> recorded;

    void accept();
    void answer(QTcpSocket* socket, const std::shared_ptr<Lend>& lend, const FakeReply& reply);
    void dribble(QPointer<QTcpSocket> socket, std::shared_ptr<Lend> lend, QByteArray bytes,
                 double interval);
    void stream(QTcpSocket* socket, qint64 total);
    void split(QTcpSocket* socket, const std::shared_ptr<Lend>& lend, const QByteArray& out,
               const FakeReply& reply);
    // Holds virtual time still until the client has read what was sent on `socket`.
    static void awaitIntake(QTcpSocket* socket);
    // Lends the client's count while `schedule` arms the server's next step: settling cannot
    // end in between and move the clock before the step is on it.
    static void hold(const std::shared_ptr<Lend>& lend, const std::function<void()>& schedule) {
        Activity::begin();
        lend->take();
        schedule();
        Activity::end();
    }
    // Calls `step` on the server thread `seconds` from now on the time source, as pending work
    // from the moment it is due. `due` runs first, on the timer's thread, and may veto the step.
    void later(double seconds, std::function<bool()> due, std::function<void()> step);
};

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Parses one complete request at the front of `buffer`; false while more bytes are needed.
bool parseRequest(QByteArray& buffer, RecordedRequest& out) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return false;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    if (lines.isEmpty()) return false;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    if (first.size() < 2) return false;
    qsizetype length = 0;
    HttpHeaders headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
    }
    if (buffer.size() < end + 4 + length) return false;
    out.raw = buffer.left(end + 4 + length);
    out.method = first[0];
    out.target = first[1];
    const QByteArray& target = out.target;
    const qsizetype q = target.indexOf('?');
    out.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
    out.rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    out.query = QUrlQuery(QString::fromLatin1(out.rawQuery));
    out.headers = headers;
    out.body = buffer.mid(end + 4, length);
    buffer.remove(0, end + 4 + length);
    return true;
}

// What the client has not yet read of what this end sent: the receive queue of the client's end
// of the connection, as the kernel lists it. -1 when that end is gone.
qint64 unreadByPeer(const QTcpSocket& socket) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return -1;
    const QByteArray peerEnd =
        QByteArray::number(socket.peerPort(), 16).toUpper().rightJustified(4, '0');
    const QByteArray ourEnd =
        QByteArray::number(socket.localPort(), 16).toUpper().rightJustified(4, '0');
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 5) continue;
        if (!fields[1].endsWith(':' + peerEnd) || !fields[2].endsWith(':' + ourEnd)) continue;
        const QList<QByteArray> queues = fields[4].split(':');
        return queues.size() == 2 ? queues[1].toLongLong(nullptr, 16) : -1;
    }
    return -1;
}

} // namespace

void FakeHttpServer::Impl::awaitIntake(QTcpSocket* socket) {
    // Counted until the client has read everything or the connection is gone, whichever way the
    // watch ends (the socket takes its timer along when it goes).
    std::shared_ptr<void> held(nullptr, [](void*) { Activity::end(); });
    Activity::begin();
    auto taken = [socket] {
        return socket->state() != QAbstractSocket::ConnectedState ||
               (socket->bytesToWrite() == 0 && unreadByPeer(*socket) <= 0);
    };
    if (taken()) return;
    // Nothing signals the client's read: look again shortly.
    auto* poll = new QTimer(socket);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, taken, held]() mutable {
        if (!taken()) return;
        held.reset();
        poll->stop();
        poll->deleteLater();
    });
    poll->start();
}

void FakeHttpServer::Impl::later(double seconds, std::function<bool()> due,
                                 std::function<void()> step) {
    TimeSource::currentShared()->schedule(
        seconds, [alive = alive, context = context, due = std::move(due), step = std::move(step)] {
            std::lock_guard lock(alive->mutex);
            if (!alive->alive || !due()) return;
            Activity::begin();
            QMetaObject::invokeMethod(
                context,
                [step] {
                    Activity::RunScope scope;
                    step();
                },
                Qt::QueuedConnection);
        });
}

void FakeHttpServer::Impl::accept() {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        auto lend = std::make_shared<Lend>();
        auto done = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket, buffer, lend, done] {
                             buffer->append(socket->readAll());
                             RecordedRequest request;
                             if (*done || !parseRequest(*buffer, request)) return;
                             // Every answer closes the connection: whatever follows the request is
                             // not read.
                             *done = true;
                             std::function<FakeReply(const RecordedRequest&)> handler;
                             {
                                 std::lock_guard lock(mutex);
                                 recorded.append(request);
                                 handler = handlers.value(request.path, fallback);
                             }
                             FakeReply reply;
                             if (handler) {
                                 reply = handler(request);
                             } else {
                                 reply.status = 404;
                             }
                             if (reply.hang) {
                                 lend->take();
                                 return;
                             }
                             if (reply.delay > 0) {
                                 QPointer<QTcpSocket> guarded(socket);
                                 hold(lend, [&] {
                                     later(
                                         reply.delay, [lend] { return lend->giveBack(); },
                                         [this, guarded, lend, reply] {
                                             if (guarded) answer(guarded, lend, reply);
                                         });
                                 });
                                 return;
                             }
                             answer(socket, lend, reply);
                         });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        {
            std::lock_guard lock(openMutex);
            ++openConnections;
        }
        QObject::connect(socket, &QObject::destroyed, [this, lend] {
            lend->giveBack();
            std::lock_guard lock(openMutex);
            if (--openConnections == 0) allClosed.notify_all();
        });
    }
}

void FakeHttpServer::Impl::answer(QTcpSocket* socket, const std::shared_ptr<Lend>& lend,
                                  const FakeReply& reply) {
    if (reply.drop) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QByteArray out;
    QByteArray dribbled;
    if (!reply.raw.isEmpty()) {
        out = reply.raw;
    } else {
        out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) +
              "\r\n";
        bool hasType = false;
        for (const auto& [name, value] : reply.headers) {
            if (name.compare("content-type", Qt::CaseInsensitive) == 0) hasType = true;
            out += name + ": " + value + "\r\n";
        }
        if (!hasType && !reply.contentType.isEmpty())
            out += "Content-Type: " + reply.contentType + "\r\n";
        const qint64 length = reply.streamBytes > 0 ? reply.streamBytes : reply.body.size();
        if (reply.announceLength) out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (reply.streamBytes == 0) (reply.dribble > 0 ? dribbled : out) += reply.body;
    }
    if (reply.splitAt >= 0 && reply.splitAt < out.size()) {
        split(socket, lend, out, reply);
        return;
    }
    socket->write(out);
    socket->flush();
    if (reply.streamBytes > 0) {
        stream(socket, reply.streamBytes);
    } else if (!dribbled.isEmpty()) {
        hold(lend, [&] { dribble(socket, lend, dribbled, reply.dribble); });
    } else {
        socket->disconnectFromHost();
    }
}

void FakeHttpServer::Impl::dribble(QPointer<QTcpSocket> socket, std::shared_ptr<Lend> lend,
                                   QByteArray bytes, double interval) {
    // The client's count comes back with the last byte, after which the reply completes.
    const bool last = bytes.size() <= 1;
    later(
        interval, [lend, last] { return last ? lend->giveBack() : lend->out.load(); },
        [this, socket, lend, bytes, interval, last] {
            if (!socket) return;
            // Out to the client before the step ends, so that the client is not still waiting for
            // the byte when the clock moves on.
            socket->write(bytes.left(1));
            socket->flush();
            if (last) {
                socket->disconnectFromHost();
                return;
            }
            dribble(socket, lend, bytes.mid(1), interval);
            // A client kept from reading by a busy machine would otherwise see the clock run
            // through many bytes without taking one in, and give up on a reply that never stalled.
            awaitIntake(socket);
        });
}

void FakeHttpServer::Impl::split(QTcpSocket* socket, const std::shared_ptr<Lend>& lend,
                                 const QByteArray& out, const FakeReply& reply) {
    socket->write(out.left(reply.splitAt));
    socket->flush();
    // Never: the client must finish with what it has.
    if (reply.restDelay < 0) return;
    QPointer<QTcpSocket> guarded(socket);
    hold(lend, [&] {
        later(
            reply.restDelay, [lend] { return lend->giveBack(); },
            [guarded, rest = out.mid(reply.splitAt)] {
                if (!guarded) return;
                guarded->write(rest);
                guarded->flush();
                guarded->disconnectFromHost();
            });
    });
}

void FakeHttpServer::Impl::stream(QTcpSocket* socket, qint64 total) {
    auto left = std::make_shared<qint64>(total);
    auto refill = [this, socket, left] {
        static const QByteArray chunk(64 * 1024, 'z');
        while (*left > 0 && socket->bytesToWrite() < 4 * chunk.size()) {
            const qint64 n = std::min<qint64>(*left, chunk.size());
            socket->write(chunk.constData(), n);
            *left -= n;
            streamed += n;
        }
        if (*left == 0) socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
}

FakeHttpServer::FakeHttpServer(const QHostAddress& address) : impl_(std::make_unique<Impl>()) {
    impl_->context = new QObject;
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
    QMetaObject::invokeMethod(
        impl_->context,
        [impl = impl_.get(), address] {
            impl->server = new QTcpServer(impl->context);
            QObject::connect(impl->server, &QTcpServer::newConnection, impl->context,
                             [impl] { impl->accept(); });
            impl->server->listen(address, 0);
            impl->port = impl->server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(impl_->alive->mutex);
        impl_->alive->alive = false;
    }
    QMetaObject::invokeMethod(
        impl_->context, [impl = impl_.get()] { delete impl->context; },
        Qt::BlockingQueuedConnection);
    impl_->thread.quit();
    impl_->thread.wait();
}

quint16 FakeHttpServer::port() const {
    return impl_->port;
}

QString FakeHttpServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(impl_->port);
}

QUrl FakeHttpServer::url(const QString& pathAndQuery) const {
    return QUrl(baseUrl() + pathAndQuery);
}

void FakeHttpServer::route(const QString& path, const FakeReply& reply) {
    route(path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::route(const QString& path,
                           std::function<FakeReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers.insert(path, std::move(handler));
}

void FakeHttpServer::fallback(std::function<FakeReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

void FakeHttpServer::routeSequence(const QString& path, const QList<FakeReply>& replies) {
    auto next = std::make_shared<qsizetype>(0);
    route(path, [replies, next](const RecordedRequest&) {
        const qsizetype i = std::min(*next, replies.size() - 1);
        ++*next;
        return replies.value(i);
    });
}

QList<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

QList<RecordedRequest> FakeHttpServer::requests(const QString& path) const {
    QList<RecordedRequest> out;
    for (const auto& r : requests()) {
        if (r.path == path) out.append(r);
    }
    return out;
}

int FakeHttpServer::count(const QString& path) const {
    return int(requests(path).size());
}

qint64 FakeHttpServer::bytesStreamed() const {
    return impl_->streamed;
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

bool FakeHttpServer::waitUntilAllClosed(double seconds) const {
    std::unique_lock lock(impl_->openMutex);
    return impl_->allClosed.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [this] { return impl_->openConnections == 0; });
}
