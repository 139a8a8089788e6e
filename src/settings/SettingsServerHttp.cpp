/*
 * Runs the HTTP side of the settings page: it accepts local connections, collects bytes until a
 * whole request is there, hands it to the routes and writes the single reply each connection gets.
 * start() opens the listener, Net::accept() and receive() fill a buffer per connection,
 * parseRequest() judges it, and the request goes to route(); the answer comes back through send()
 * to Net::reply(), which closes the connection. Connections are known outside Net by number only,
 * so an answer to one that has ended is dropped. Net's state has no lock, because it is touched on
 * the server queue alone.
 */
#include "settings/SettingsServer.h"

#include "settings/FolderGauge.h"

#include "base/Dispatch.h"
#include "core/Log.h"
#include "core/Utf8.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>

namespace {

const QByteArray headEnd = "\r\n\r\n";

// Strips only spaces and tabs, the padding allowed around a header value; a text of nothing else
// gives an empty string.
QString trimmedSpacesTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// A decimal integer with an optional sign, else 0.
qint64 contentLength(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    if (i == text.size()) return 0;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') return 0;
        // Tested before multiplying, so the sum cannot overflow. With 922337203685477580 read so
        // far, a next digit 7 just reaches the qint64 maximum and is kept, while an 8 makes the
        // result 0.
        if (value > (std::numeric_limits<qint64>::max() - (c - u'0')) / 10) return 0;
        value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

// Nothing for a broken escape or for bytes that are not UTF-8 once decoded. A "+" stays a plus, as
// fromPercentEncoding does not turn it into a space.
std::optional<QString> percentDecoded(const QString& text) {
    const QByteArray raw = text.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != '%') continue;
        // An escape needs two more bytes: "%41" passes, "%4" at the end of the text does not.
        if (i + 2 >= raw.size() || !std::isxdigit(uchar(raw.at(i + 1))) ||
            !std::isxdigit(uchar(raw.at(i + 2))))
            return std::nullopt;
        i += 2;
    }
    return Utf8::decodeStrict(QByteArray::fromPercentEncoding(raw));
}

} // namespace

// Owns the listener and the sockets. A connection passes through two timed stages, sending its
// request and taking its reply; between them, while a route works, no timer runs.
struct SettingsServer::Net {
    struct Conn {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        // Set once a whole request has arrived, before any reply exists; from then on nothing more
        // is read and the connection is not evicted.
        bool responded = false;
        WorkItemPtr limit;
    };

    EventLoopQueue& queue;
    // Hands a complete request on; called on the queue, outside the socket's own signals.
    std::function<void(quint64, Request)> onRequest;
    // Null until start() succeeds, which also uses it to tell that the server already listens.
    QTcpServer* server = nullptr;
    std::map<quint64, Conn> conns;
    // Numbers are not reused, so a late timer or reply cannot hit a newer connection, and the
    // map's order is the order of age.
    quint64 nextId = 1;
    // Set by the SettingsServer constructor; delayed work holds this instead of a bare pointer, so
    // it does nothing once Net is gone.
    std::weak_ptr<Net> self;

    explicit Net(EventLoopQueue& q) : queue(q) {}

    ~Net() {
        for (auto& [id, conn] : conns) {
            if (conn.limit) conn.limit->cancel();
            if (conn.socket) {
                // Signals are cut before abort(), whose disconnected signal would otherwise call
                // close() and erase from the map this loop walks. Sockets go before the server
                // because they are its children.
                conn.socket->disconnect();
                conn.socket->abort();
                delete conn.socket;
            }
        }
        delete server;
    }

    void close(quint64 id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        if (it->second.limit) it->second.limit->cancel();
        if (QTcpSocket* socket = it->second.socket) {
            // Disconnecting first keeps abort() from entering close() again. The socket is deleted
            // later, not here, since close() may be running inside one of its own signals.
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
        conns.erase(it);
    }

    // Ends the connection after `seconds` unless it ended before.
    void limit(quint64 id, double seconds) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        // A connection has one timer at a time; the old one must go, or the request's limit could
        // cut off a reply.
        if (it->second.limit) it->second.limit->cancel();
        std::weak_ptr<Net> weak = self;
        it->second.limit = queue.after(seconds, [weak, id] {
            if (auto net = weak.lock()) net->close(id);
        });
    }

    void accept() {
        // One signal may stand for several waiting connections, so all are taken.
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            // If every open connection already waits for its reply, none is evicted and the new
            // one is still taken.
            if (int(conns.size()) >= maxConnections) evictOldestWaiting();
            const quint64 id = nextId++;
            // Qt then reads from the peer only as fast as the loop below takes the data in.
            socket->setReadBufferSize(readChunk);
            conns.emplace(id, Conn{socket, {}, false, nullptr});
            limit(id, requestLimitSeconds);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, id] { receive(id); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, id] {
                // A connection that still waits for its reply ends with the peer; its reply
                // is dropped when it comes.
                close(id);
            });
            QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                             [this, id](QAbstractSocket::SocketError error) {
                                 // A close by the peer is left to the disconnected handler.
                                 if (error != QAbstractSocket::RemoteHostClosedError) close(id);
                             });
            // Bytes that came before the handlers were connected may give no further readyRead, so
            // they are fetched here.
            if (socket->bytesAvailable() > 0) receive(id);
        }
    }

    // Makes room for a new connection at the expense of the oldest one that has not sent a
    // whole request; connections waiting for their reply end soon by themselves.
    void evictOldestWaiting() {
        for (auto& [id, conn] : conns) {
            if (!conn.responded) {
                // close() erases the entry the loop stands on, so the loop must end here.
                close(id);
                return;
            }
        }
    }

    void receive(quint64 id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        // This reference dies with close(id); each branch that closes returns at once.
        Conn& conn = it->second;
        while (!conn.responded && conn.socket && conn.socket->bytesAvailable() > 0) {
            const QByteArray chunk = conn.socket->read(readChunk);
            if (chunk.isEmpty()) break;
            conn.buffer += chunk;
            if (tooManyHeaderLines(conn.buffer)) {
                close(id);
                return;
            }
            // The buffer is parsed from its start after each chunk, until it holds the head and
            // the announced body.
            if (auto request = parseRequest(conn.buffer)) {
                conn.responded = true;
                conn.buffer.clear();
                if (conn.limit) conn.limit->cancel();
                conn.limit.reset();
                std::weak_ptr<Net> weak = self;
                queue.async([weak, id, request = std::move(*request)] {
                    if (auto net = weak.lock())
                        if (net->onRequest) net->onRequest(id, request);
                });
                return;
            }
            // Head and body count together. The test follows parsing, so a request completed by
            // the latest chunk is accepted even if that chunk took the buffer past the limit.
            if (conn.buffer.size() > maxBufferedBytes) {
                close(id);
                return;
            }
        }
    }

    void reply(quint64 id, const QByteArray& bytes) {
        auto it = conns.find(id);
        if (it == conns.end() || !it->second.socket) return;
        QTcpSocket* socket = it->second.socket;
        socket->write(bytes);
        // Closes once the reply is written; a peer that never reads it loses it after the limit.
        socket->disconnectFromHost();
        // The disconnected signal may already have run close() and erased the entry, which is why
        // the socket pointer was copied out; a second close() then finds nothing.
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            close(id);
            return;
        }
        limit(id, requestLimitSeconds);
    }
};

// Net keeps a reference to the queue, so queue_ must be built before net_, as their order of
// declaration ensures.
SettingsServer::SettingsServer(Services services)
    : services_(std::move(services)),
      queue_(std::make_unique<EventLoopQueue>(QStringLiteral("murvale.settings-server"))),
      net_(std::make_shared<Net>(*queue_)),
      stateQueue_(std::make_unique<SerialQueue>(QStringLiteral("murvale.settings-state"))),
      diskQueue_(std::make_unique<SerialQueue>(QStringLiteral("murvale.settings-disk"))) {
    net_->self = net_;
    // First on the queue that serves requests, so every request finds it; the file is read
    // there, not on the thread that made the server. The queue ends before the server does.
    queue_->async([this] { token_ = loadOrCreateToken(); });
}

QString SettingsServer::token() const {
    QString value;
    // Runs after the load queued by the constructor, so the value is never the initial empty
    // string.
    queue_->sync([&] { value = token_; });
    return value;
}

SettingsServer::~SettingsServer() {
    // Sockets and listener belong to the queue's thread and must be destroyed there.
    queue_->sync([this] { net_.reset(); });
    queue_.reset();
    stateQueue_.reset();
    // Ended explicitly: coverGauge_ and the atomics are declared after the queues and would
    // otherwise be destroyed before them.
    diskQueue_.reset();
}

// Runs on the server queue. If the fixed port cannot be had it calls itself once with false; if
// that fails too, listening_ returns to none so that a later startListening() can try again.
void SettingsServer::start(bool useFixedPort) {
    // Stopped at quit: it stays stopped.
    if (!net_ || net_->server) return;
    auto* server = new QTcpServer();
    // Room for every connection that may be open at once to wait for its accept.
    server->setListenBacklogSize(maxConnections);
    const quint16 wanted = useFixedPort ? services_.fixedPort : services_.fallbackPort;
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), wanted)) {
        delete server;
        if (useFixedPort) {
            Log::info(QStringLiteral("设置页服务固定端口 ") + QString::number(services_.fixedPort) +
                      QStringLiteral(" 用不上，退回随机端口"));
            start(false);
        } else {
            Log::info(QStringLiteral("设置页服务随机端口也没起来，清空引用等下次重起"));
            listening_.store(Listening::none);
        }
        return;
    }
    net_->server = server;
    auto self = weak();
    // Held weakly: the server owns Net and Net owns this function, so a strong pointer would keep
    // both alive for good.
    net_->onRequest = [self](quint64 id, const Request& request) {
        if (auto s = self.lock()) s->route(id, request);
    };
    QObject::connect(server, &QTcpServer::newConnection, server,
                     [net = net_.get()] { net->accept(); });
    // Read back from the listener, because port 0 lets the system choose. A nonzero value is what
    // tryOpen() waits for.
    port_.store(server->serverPort());
    listening_.store(Listening::ready);
    Log::info(QStringLiteral("设置页服务已启动：端口 ") + QString::number(server->serverPort()));
}

void SettingsServer::send(quint64 connection, int status, const QByteArray& type,
                          const QByteArray& body) {
    // Any status other than 200 and 403 is worded "Error"; 404 gives "404 Error".
    const QByteArray reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : "Error";
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" +
                       "Content-Type: " + type +
                       "\r\nContent-Length: " + QByteArray::number(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n"
                       // The page's address holds the token: it must not travel on as a referrer.
                       "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    bytes += body;
    std::weak_ptr<Net> weakNet = net_;
    queue_->async([weakNet, connection, bytes] {
        if (auto net = weakNet.lock()) net->reply(connection, bytes);
    });
}

// Both branches count alike: a request line and two headers hold two breaks in a whole head, whose
// closing breaks are left out, and three while arriving, less one for the request line.
bool SettingsServer::tooManyHeaderLines(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf(headEnd);
    if (end >= 0) {
        // Each line break of a whole head starts one header line.
        return QByteArrayView(bytes).first(end).count("\r\n") > maxHeaderLines;
    }
    // Of a head still arriving, the lines ended so far: the request line and header lines.
    return QByteArrayView(bytes).count("\r\n") - 1 > maxHeaderLines;
}

// Nothing is also the answer to a head that is not UTF-8 or has fewer than two words in its first
// line; receive() then reads on until the size limit or the timer ends the connection.
std::optional<SettingsServer::Request> SettingsServer::parseRequest(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf(headEnd);
    if (end < 0) return std::nullopt;
    const auto head = Utf8::decodeStrict(bytes.left(end));
    if (!head) return std::nullopt;
    const QStringList lines = head->split(QStringLiteral("\r\n"));
    const QStringList requestLine = lines.first().split(u' ', Qt::SkipEmptyParts);
    if (requestLine.size() < 2) return std::nullopt;

    Request request;
    request.method = requestLine.at(0);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0) continue;
        request.headers.insert(line.left(colon).toLower(), trimmedSpacesTabs(line.mid(colon + 1)));
    }

    const qint64 length =
        contentLength(request.headers.value(QStringLiteral("content-length"), QStringLiteral("0")));
    const qsizetype bodyStart = end + headEnd.size();
    // A missing, zero, negative or unreadable length means an empty body. With bodyStart 84 and
    // length 20, nothing is returned before 104 bytes are there.
    if (length > 0) {
        if (bytes.size() - bodyStart < length) return std::nullopt;
        request.body = bytes.mid(bodyStart, length);
    }

    const QString& target = requestLine.at(1);
    const qsizetype question = target.indexOf(u'?');
    request.path = question < 0 ? target : target.left(question);
    if (question >= 0) {
        const QStringList pieces = target.mid(question + 1).split(u'&', Qt::SkipEmptyParts);
        for (const QString& piece : pieces) {
            const qsizetype eq = piece.indexOf(u'=');
            // Pieces without a name or a value are dropped: "/?t=a%20b&x=&=1" gives the path "/"
            // and only t, as "a b".
            if (eq <= 0 || eq == piece.size() - 1) continue;
            const QString value = piece.mid(eq + 1);
            // Names stay undecoded, and a value that cannot be decoded is kept as it was sent.
            request.query.insert(piece.left(eq), percentDecoded(value).value_or(value));
        }
    }
    return request;
}
