#include "FakeHttpServer.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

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

struct FakeHttpServer::Impl {
    QThread thread;
    QObject* context = nullptr;
    QTcpServer* server = nullptr;
    quint16 port = 0;

    mutable std::mutex mutex;
    QHash<QString, std::function<FakeReply(const RecordedRequest&)>> handlers;
    QList<RecordedRequest> recorded;

    void accept();
    void serve(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const FakeReply& reply);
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
    out.method = first[0];
    const QByteArray target = first[1];
    const qsizetype q = target.indexOf('?');
    out.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
    out.rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    out.query = QUrlQuery(QString::fromLatin1(out.rawQuery));
    out.headers = headers;
    out.body = buffer.mid(end + 4, length);
    buffer.remove(0, end + 4 + length);
    return true;
}

} // namespace

void FakeHttpServer::Impl::accept() {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            RecordedRequest request;
            if (!parseRequest(*buffer, request)) return;
            std::function<FakeReply(const RecordedRequest&)> handler;
            {
                std::lock_guard lock(mutex);
                recorded.append(request);
                handler = handlers.value(request.path);
            }
            FakeReply reply;
            if (handler) {
                reply = handler(request);
            } else {
                reply.status = 404;
            }
            if (reply.hang) return;
            if (reply.delay > 0) {
                QPointer<QTcpSocket> guarded(socket);
                QTimer::singleShot(int(reply.delay * 1000), socket, [this, guarded, reply] {
                    if (guarded) answer(guarded, reply);
                });
                return;
            }
            answer(socket, reply);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FakeHttpServer::Impl::answer(QTcpSocket* socket, const FakeReply& reply) {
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
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        (reply.dribble > 0 ? dribbled : out) += reply.body;
    }
    socket->write(out);
    if (dribbled.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    auto* timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, dribbled] {
        socket->write(dribbled.mid(*sent, 1));
        if (++*sent >= dribbled.size()) {
            timer->stop();
            socket->disconnectFromHost();
        }
    });
    timer->start(int(reply.dribble * 1000));
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->context = new QObject;
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
    QMetaObject::invokeMethod(
        impl_->context,
        [impl = impl_.get()] {
            impl->server = new QTcpServer(impl->context);
            QObject::connect(impl->server, &QTcpServer::newConnection, impl->context,
                             [impl] { impl->accept(); });
            impl->server->listen(QHostAddress::LocalHost, 0);
            impl->port = impl->server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

FakeHttpServer::~FakeHttpServer() {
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

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}
