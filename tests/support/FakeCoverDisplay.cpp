#include "FakeCoverDisplay.h"

#include "platform/Activity.h"
#include "platform/Clock.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <deque>
#include <mutex>

QByteArray DisplayRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

std::optional<QByteArray> DisplayRequest::param(const QByteArray& name) const {
    if (query.isEmpty()) return std::nullopt;
    for (const QByteArray& item : query.split('&')) {
        const qsizetype eq = item.indexOf('=');
        if ((eq < 0 ? item : item.left(eq)) == name)
            return eq < 0 ? QByteArray() : item.mid(eq + 1);
    }
    return std::nullopt;
}

int DisplayRequest::paramCount(const QByteArray& name) const {
    int n = 0;
    if (query.isEmpty()) return 0;
    for (const QByteArray& item : query.split('&')) {
        const qsizetype eq = item.indexOf('=');
        if ((eq < 0 ? item : item.left(eq)) == name) ++n;
    }
    return n;
}

QJsonObject DisplayRequest::json() const {
    return QJsonDocument::fromJson(body).object();
}

namespace {

// The client's exchange counts as pending work while it waits for the display; when the display
// itself waits on the time source, it takes that count over so that virtual-time settling does
// not wait for an answer that only a later step sends, and gives it back when it moves again or
// the connection goes away.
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

struct Alive {
    std::mutex mutex;
    bool alive = true;
};

struct Scripted {
    DisplayReply reply;
    int times = 1;
};

// Parses one complete request; false while more bytes are needed.
bool parseRequest(const QByteArray& buffer, DisplayRequest& out) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return false;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 2) return false;
    qsizetype length = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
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
    const qsizetype q = out.target.indexOf('?');
    out.path = q < 0 ? out.target : out.target.left(q);
    out.query = q < 0 ? QByteArray() : out.target.mid(q + 1);
    out.headers = headers;
    out.body = buffer.mid(end + 4, length);
    return true;
}

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

struct FakeCoverDisplay::Impl {
    QThread thread;
    QObject* context = nullptr;
    QTcpServer* server = nullptr;
    quint16 port = 0;
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();

    mutable std::mutex mutex;
    QByteArray code = "1234";
    QByteArray token = "tok-0123456789abcdef";
    bool paired = false;
    qint64 uptime = 100;
    QHash<QByteArray, std::deque<Scripted>> scripts;
    QList<DisplayRequest> recorded;

    void accept();
    DisplayReply deviceReply(const DisplayRequest& request);
    void answer(QTcpSocket* socket, const std::shared_ptr<Lend>& lend, const DisplayReply& reply);
    void stream(QTcpSocket* socket, qint64 total);
    // Runs `step` on the display's thread `seconds` from now, holding the client's count until
    // then; nothing happens when the connection went away first.
    void later(QTcpSocket* socket, const std::shared_ptr<Lend>& lend, double seconds,
               std::function<void(QTcpSocket*)> step);
};

void FakeCoverDisplay::Impl::later(QTcpSocket* socket, const std::shared_ptr<Lend>& lend,
                                   double seconds, std::function<void(QTcpSocket*)> step) {
    QPointer<QTcpSocket> guarded(socket);
    // Busy while arming, so settling cannot slip between the lend and the timer.
    Activity::begin();
    lend->take();
    TimeSource::currentShared()->schedule(
        seconds, [alive = alive, context = context, lend, guarded, step = std::move(step)] {
            std::lock_guard lock(alive->mutex);
            if (!alive->alive || !lend->giveBack()) return;
            Activity::begin();
            QMetaObject::invokeMethod(
                context,
                [guarded, step] {
                    Activity::RunScope scope;
                    if (guarded) step(guarded);
                },
                Qt::QueuedConnection);
        });
    Activity::end();
}

DisplayReply FakeCoverDisplay::Impl::deviceReply(const DisplayRequest& request) {
    std::lock_guard lock(mutex);
    if (request.method == "GET" && request.path == "/status") {
        return DisplayReply::json(QJsonDocument(QJsonObject{{"paired", paired}, {"uptime", uptime}})
                                      .toJson(QJsonDocument::Compact));
    }
    if (request.method == "POST" && request.path == "/pair") {
        if (request.json().value(QStringLiteral("code")).toString().toUtf8() != code)
            return DisplayReply::json(R"({"error":"bad code"})", 403);
        paired = true;
        return DisplayReply::json(QJsonDocument(QJsonObject{{"token", QString::fromUtf8(token)}})
                                      .toJson(QJsonDocument::Compact));
    }
    if (request.method == "POST" && (request.path == "/state" || request.path == "/cover"))
        return DisplayReply::json(R"({"ok":true})");
    return DisplayReply::json(R"({"error":"no route"})", 404);
}

void FakeCoverDisplay::Impl::accept() {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        auto lend = std::make_shared<Lend>();
        auto done = std::make_shared<bool>(false);
        QObject::connect(
            socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, lend, done] {
                buffer->append(socket->readAll());
                DisplayRequest request;
                if (*done || !parseRequest(*buffer, request)) return;
                *done = true;
                std::optional<DisplayReply> scripted;
                {
                    std::lock_guard lock(mutex);
                    recorded.append(request);
                    auto it = scripts.find(request.path);
                    if (it != scripts.end() && !it->empty()) {
                        scripted = it->front().reply;
                        if (it->front().times > 0 && --it->front().times == 0) it->pop_front();
                    }
                }
                const DisplayReply reply = scripted ? *scripted : deviceReply(request);
                if (reply.hang) {
                    lend->take();
                    return;
                }
                if (reply.delay > 0) {
                    later(socket, lend, reply.delay,
                          [this, lend, reply](QTcpSocket* s) { answer(s, lend, reply); });
                    return;
                }
                answer(socket, lend, reply);
            });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QObject::destroyed, [lend] { lend->giveBack(); });
    }
}

void FakeCoverDisplay::Impl::answer(QTcpSocket* socket, const std::shared_ptr<Lend>& lend,
                                    const DisplayReply& reply) {
    if (reply.close) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QByteArray out = reply.raw;
    if (out.isEmpty()) {
        out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
        out += "Content-Type: application/json\r\n";
        const qint64 length = reply.streamBytes > 0 ? reply.streamBytes : reply.body.size();
        if (reply.announceLength) out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (reply.streamBytes == 0) out += reply.body;
    }
    if (reply.splitAt >= 0 && reply.splitAt < out.size()) {
        socket->write(out.left(reply.splitAt));
        socket->flush();
        const QByteArray rest = out.mid(reply.splitAt);
        // Never: the client must finish with what it has.
        if (reply.restDelay < 0) return;
        later(socket, lend, reply.restDelay, [rest](QTcpSocket* s) {
            s->write(rest);
            s->flush();
            s->disconnectFromHost();
        });
        return;
    }
    socket->write(out);
    socket->flush();
    if (reply.streamBytes > 0) {
        stream(socket, reply.streamBytes);
    } else {
        socket->disconnectFromHost();
    }
}

void FakeCoverDisplay::Impl::stream(QTcpSocket* socket, qint64 total) {
    auto left = std::make_shared<qint64>(total);
    auto refill = [socket, left] {
        static const QByteArray chunk(64 * 1024, 'z');
        while (*left > 0 && socket->bytesToWrite() < 4 * chunk.size()) {
            const qint64 n = std::min<qint64>(*left, chunk.size());
            socket->write(chunk.constData(), n);
            *left -= n;
        }
        if (*left == 0) socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
}

FakeCoverDisplay::FakeCoverDisplay(const QHostAddress& address) : impl_(std::make_unique<Impl>()) {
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

FakeCoverDisplay::~FakeCoverDisplay() {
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

quint16 FakeCoverDisplay::port() const {
    return impl_->port;
}

QString FakeCoverDisplay::hostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(impl_->port);
}

void FakeCoverDisplay::setPairingCode(const QByteArray& code, const QByteArray& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->code = code;
    impl_->token = token;
}

void FakeCoverDisplay::setPaired(bool paired) {
    std::lock_guard lock(impl_->mutex);
    impl_->paired = paired;
}

void FakeCoverDisplay::setUptime(qint64 uptime) {
    std::lock_guard lock(impl_->mutex);
    impl_->uptime = uptime;
}

bool FakeCoverDisplay::paired() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->paired;
}

void FakeCoverDisplay::script(const QByteArray& path, const DisplayReply& reply, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[path].push_back({reply, times});
}

void FakeCoverDisplay::clearScripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
}

QList<DisplayRequest> FakeCoverDisplay::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

QList<DisplayRequest> FakeCoverDisplay::requests(const QByteArray& path) const {
    QList<DisplayRequest> out;
    for (const DisplayRequest& r : requests()) {
        if (r.path == path) out.append(r);
    }
    return out;
}

int FakeCoverDisplay::count(const QByteArray& path) const {
    return int(requests(path).size());
}

void FakeCoverDisplay::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}
