/*
 * Carries requests to the display over one of two routes and finds the display through service
 * discovery. enqueueRequest moves a request onto the service's queue, where httpRequest tries one
 * route and then the other if no reply came; status 0 stands for no reply throughout. The routes
 * are the shared URL loader with a host name and a raw socket to the discovered endpoint. The
 * route preference, the failure count and the endpoint are used on that queue, so they need no
 * lock. Repeated failures restart discovery, whose results refill the endpoint and the host
 * setting.
 */
#include "screen/ScreenService.h"

#include "screen/ScreenText.h"

#include "base/Activity.h"
#include "base/Clock.h"
#include "core/Log.h"
#include "net/UrlLoader.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace {

// Qt's socket error texts are not used: the log gets the loader's fixed ones.
QString socketErrorText(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return UrlLoader::messageFor(UrlError::CannotConnectToHost);
    case QAbstractSocket::RemoteHostClosedError:
        return UrlLoader::messageFor(UrlError::NetworkConnectionLost);
    case QAbstractSocket::HostNotFoundError:
        return UrlLoader::messageFor(UrlError::CannotFindHost);
    case QAbstractSocket::SocketTimeoutError:
        return UrlLoader::messageFor(UrlError::TimedOut);
    case QAbstractSocket::NetworkError:
        return UrlLoader::messageFor(UrlError::NotConnectedToInternet);
    default:
        return UrlLoader::messageFor(UrlError::Unknown);
    }
}

QString tokenForQuery(const QString& token) {
    // Everything beyond the unreserved characters is escaped, so no token can end the request
    // line or add a parameter; an ordinary token goes out as it is.
    return QString::fromLatin1(token.toUtf8().toPercentEncoding());
}

} // namespace

// One raw exchange with the display's service endpoint, on `queue`. It counts as pending work
// until it ends, as the loader's exchanges do.
struct ScreenService::Exchange : std::enable_shared_from_this<ScreenService::Exchange> {
    QPointer<QTcpSocket> socket;
    QByteArray request;
    // Bytes the socket has passed on, compared with the request's size to tell a failed send from
    // a failed receive.
    qint64 written = 0;
    bool connected = false;
    QByteArray buffer;
    WorkItemPtr timeout;
    bool finished = false;
    HttpCompletion completion;

    Exchange() { Activity::begin(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // The queue ended under it: nobody waits for the result any more.
    ~Exchange() {
        if (!finished) Activity::end();
    }

    // Takes effect once; later calls return at once, so reply, error and time-out can each call it
    // without asking which came first.
    void finish(int status, const std::optional<QByteArray>& body) {
        if (finished) return;
        // Disconnecting destroys the handlers that own this exchange; the extra reference keeps it
        // alive to the end of the call.
        auto keep = shared_from_this();
        finished = true;
        if (timeout) timeout->cancel();
        if (socket) {
            // Signals are cut before abort, which could otherwise emit disconnected and lead into
            // ended(). deleteLater is needed because this can run inside one of the socket's own
            // signals.
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
        HttpCompletion done = std::move(completion);
        Activity::RunScope scope;
        if (done) done(status, body);
    }

    // Takes in what has arrived; true when the exchange ended.
    bool take() {
        while (socket && socket->bytesAvailable() > 0) {
            const QByteArray chunk = socket->read(receiveChunk);
            if (chunk.isEmpty()) break;
            buffer += chunk;
            // Checked before parsing, so a reply that grows past maxReplyBytes is dropped even if
            // it is complete.
            if (buffer.size() > maxReplyBytes) {
                Log::info(QStringLiteral("[SCREEN] http recv failed: ") +
                          UrlLoader::messageFor(UrlError::DataLengthExceedsMaximum));
                finish(0, std::nullopt);
                return true;
            }
            if (auto response = parseResponse(buffer)) {
                finish(response->status, response->body);
                return true;
            }
        }
        return false;
    }

    // The display closed the stream, or receiving failed.
    void ended(const QString& error) {
        if (finished || take()) return;
        if (auto response = parseResponse(buffer)) {
            finish(response->status, response->body);
            return;
        }
        if (!error.isEmpty()) Log::info(QStringLiteral("[SCREEN] http recv failed: ") + error);
        finish(0, std::nullopt);
    }
};

void ScreenService::enqueueRequest(const QString& method, const QString& path,
                                   const std::optional<QString>& contentType,
                                   const std::optional<QByteArray>& body,
                                   HttpCompletion completion) {
    auto self = weak();
    queue->async([self, method, path, contentType, body, completion] {
        // If the service is gone by the time the queue gets here, the completion is not called.
        if (auto s = self.lock()) s->httpRequest(method, path, contentType, body, completion);
    });
}

// With the token abc, "/state" becomes "/state?t=abc&d=1", or d=0 while the display is asleep; a
// path that already has a question mark gets an ampersand instead. Without a token the path stays
// bare, and d is left out too.
QString ScreenService::requestTarget(const QString& path) const {
    const auto current = token();
    if (!current) return path;
    return path + (path.contains(u'?') ? u'&' : u'?') + QStringLiteral("t=") +
           tokenForQuery(*current) + QStringLiteral("&d=") + (display->isAsleep() ? u'0' : u'1');
}

void ScreenService::httpRequest(const QString& method, const QString& path,
                                const std::optional<QString>& contentType,
                                const std::optional<QByteArray>& body, HttpCompletion completion) {
    const QString host = effectiveHost();
    const QString fullPath = requestTarget(path);
    auto self = weak();
    // Shared because finish is copied into several callbacks; a flag captured by value would be a
    // separate one in each copy.
    auto delivered = std::make_shared<bool>(false);
    // Wraps the caller's completion around both routes, so a request that fails on each of them
    // counts as one failure, not two. Any status but 0 clears the count, even a 500, since the
    // display did answer. The third failure in a row asks for a new discovery.
    HttpCompletion finish = [self, delivered, completion](int status,
                                                          const std::optional<QByteArray>& reply) {
        if (*delivered) return;
        *delivered = true;
        if (auto s = self.lock()) {
            if (status != 0) {
                s->consecutiveNetFailures = 0;
            } else if (++s->consecutiveNetFailures > 2) {
                s->restartDiscovery();
            }
        }
        completion(status, reply);
    };

    // The host route goes first when it was the one that last answered, or when no endpoint is
    // known. Whichever route gets a reply is noted in preferHostPath, so the next request starts
    // there.
    if (preferHostPath || !serviceEndpoint) {
        httpViaHostSession(method, path, fullPath, host, contentType, body,
                           [=](int status, const std::optional<QByteArray>& reply) {
                               auto s = self.lock();
                               if (status != 0 || !s) {
                                   if (s && status != 0) s->preferHostPath = true;
                                   finish(status, reply);
                                   return;
                               }
                               // Looked up again here, because discovery may have found or dropped
                               // the endpoint while the host route was running.
                               if (!s->serviceEndpoint) {
                                   finish(0, std::nullopt);
                                   return;
                               }
                               s->httpViaEndpoint(
                                   *s->serviceEndpoint, method, path, fullPath, host, contentType,
                                   body, [=](int second, const std::optional<QByteArray>& answer) {
                                       if (second != 0)
                                           if (auto t = self.lock()) t->preferHostPath = false;
                                       finish(second, answer);
                                   });
                           });
        return;
    }
    httpViaEndpoint(*serviceEndpoint, method, path, fullPath, host, contentType, body,
                    [=](int status, const std::optional<QByteArray>& reply) {
                        auto s = self.lock();
                        if (status != 0 || !s) {
                            if (s && status != 0) s->preferHostPath = false;
                            finish(status, reply);
                            return;
                        }
                        s->httpViaHostSession(
                            method, path, fullPath, host, contentType, body,
                            [=](int second, const std::optional<QByteArray>& answer) {
                                if (second != 0)
                                    if (auto t = self.lock()) t->preferHostPath = true;
                                finish(second, answer);
                            });
                    });
}

void ScreenService::httpViaHostSession(const QString& method, const QString& path,
                                       const QString& fullPath, const QString& host,
                                       const std::optional<QString>& contentType,
                                       const std::optional<QByteArray>& body,
                                       HttpCompletion completion) {
    // The log gets path and not fullPath, because fullPath carries the token.
    Log::info(QStringLiteral("[SCREEN] http ") + method + u' ' + path +
              QStringLiteral(" via urlsession (host ") + ScreenText::loggable(host) + u')');
    // A host text that is not a host name never reaches the wire.
    const QUrl url = isValidHost(host)
                         ? QUrl::fromEncoded((QStringLiteral("http://") + host + fullPath).toUtf8(),
                                             QUrl::StrictMode)
                         : QUrl();
    if (!url.isValid() || url.host().isEmpty()) {
        completion(0, std::nullopt);
        return;
    }
    HttpRequest request;
    request.url = url;
    request.method = method.toUtf8();
    if (contentType) request.headers.append({"Content-Type", contentType->toUtf8()});
    if (body) request.body = *body;
    request.timeout = requestTimeout;
    request.deadline = requestTimeout;
    request.maxBodyBytes = maxReplyBytes;
    // The loader's answer is brought back onto the service's queue, where the completion may touch
    // the route fields. The queue is held weakly: once it is gone, the answer is dropped and the
    // completion does not run.
    auto target = std::weak_ptr<EventLoopQueue>(queue);
    UrlLoader::shared().send(
        request, [target, method, path, host, completion](const HttpResponse& response) {
            auto q = target.lock();
            if (!q) return;
            q->async([response, method, path, host, completion] {
                if (!response.transportOk()) {
                    Log::info(QStringLiteral("[SCREEN] http ") + method + u' ' + path +
                              QStringLiteral(" urlsession failed: ") + response.errorMessage +
                              QStringLiteral(" (host ") + ScreenText::loggable(host) + u')');
                    completion(0, std::nullopt);
                    return;
                }
                completion(response.status, response.body);
            });
        });
}

void ScreenService::httpViaEndpoint(const ServiceEndpoint& endpoint, const QString& method,
                                    const QString& path, const QString& fullPath,
                                    const QString& host, const std::optional<QString>& contentType,
                                    const std::optional<QByteArray>& body,
                                    HttpCompletion completion) {
    Log::info(QStringLiteral("[SCREEN] http ") + method + u' ' + path +
              QStringLiteral(" via service-endpoint"));
    auto exchange = std::make_shared<Exchange>();
    exchange->completion = std::move(completion);
    const QString shownHost = ScreenText::loggable(host);
    const QString line = QStringLiteral("[SCREEN] http ") + method + u' ' + path;
    // The host goes into the Host header: one that is not a host name is never sent.
    if (!isValidHost(host)) {
        Log::info(line + QStringLiteral(" failed: ") + UrlLoader::messageFor(UrlError::BadUrl) +
                  QStringLiteral(" (host ") + shownHost + u')');
        exchange->finish(0, std::nullopt);
        return;
    }

    QByteArray request = method.toUtf8() + ' ' + fullPath.toUtf8() + " HTTP/1.1\r\n";
    request += "Host: " + host.toUtf8() + "\r\n";
    // Asks the display to close the stream after its reply, which is why a close by the other side
    // is handled below as a normal end.
    request += "Connection: close\r\n";
    if (contentType) request += "Content-Type: " + contentType->toUtf8() + "\r\n";
    // Counts the encoded bytes, not characters: the body {"brightness":50} gives 17. A body that
    // is present but empty still sends a length of 0.
    if (body) request += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
    request += "\r\n";
    if (body) request += *body;
    exchange->request = request;

    auto* socket = new QTcpSocket(queue->context());
    exchange->socket = socket;
    std::weak_ptr<Exchange> weakExchange = exchange;
    // One limit covers connecting, sending and receiving together: it starts before connectToHost,
    // and arriving data does not renew it.
    exchange->timeout = queue->after(requestTimeout, [weakExchange, line, shownHost] {
        auto e = weakExchange.lock();
        if (!e || e->finished) return;
        Log::info(line + QStringLiteral(" -> timeout (host ") + shownHost + u')');
        e->finish(0, std::nullopt);
    });

    // The handlers are in place before connectToHost, so no early signal is missed. Each has the
    // socket as its context, so it runs in the socket's thread and goes away with it.
    QObject::connect(socket, &QTcpSocket::connected, socket, [exchange] {
        exchange->connected = true;
        exchange->socket->write(exchange->request);
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                     [exchange](qint64 n) { exchange->written += n; });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [exchange] { exchange->take(); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket,
                     [exchange] { exchange->ended(QString()); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [exchange, line, shownHost](QAbstractSocket::SocketError error) {
                         // What an error means depends on how far the exchange got. Before the
                         // connection stands, it ends the exchange, network errors apart.
                         // Afterwards a remote close is a normal end, unsent bytes make it a
                         // failed send, and the rest is a failed receive, where the data already
                         // here may still form a reply.
                         if (exchange->finished) return;
                         const QString text = socketErrorText(error);
                         if (!exchange->connected) {
                             // An unreachable network may come back: like a waiting connection, it
                             // is left to the time-out.
                             if (error == QAbstractSocket::NetworkError) {
                                 Log::info(line + QStringLiteral(" waiting: ") + text +
                                           QStringLiteral(" (host ") + shownHost + u')');
                                 return;
                             }
                             Log::info(line + QStringLiteral(" failed: ") + text +
                                       QStringLiteral(" (host ") + shownHost + u')');
                             exchange->finish(0, std::nullopt);
                             return;
                         }
                         if (error == QAbstractSocket::RemoteHostClosedError) {
                             exchange->ended(QString());
                             return;
                         }
                         if (exchange->written < exchange->request.size()) {
                             Log::info(QStringLiteral("[SCREEN] http send failed: ") + text);
                             exchange->finish(0, std::nullopt);
                             return;
                         }
                         exchange->ended(text);
                     });
    socket->connectToHost(endpoint.address, endpoint.port);
}

void ScreenService::startDiscovery() {
    auto self = weak();
    queue->async([self] {
        if (auto s = self.lock()) s->startDiscoveryOnQueue();
    });
}

void ScreenService::stopDiscovery() {
    auto self = weak();
    queue->async([self] {
        if (auto s = self.lock()) s->stopDiscoveryOnQueue();
    });
}

void ScreenService::startDiscoveryOnQueue() {
    if (nwBrowser || !makeBrowser) return;
    // Ties the callbacks to this browser. If it starts as 1, a stop makes the number 2 and the
    // next start 3, so a late result from the first browser still carries 1 and is ignored.
    const quint64 generation = ++browserGeneration;
    // The executor holds the queue, never the service: the browser's own thread must not be the
    // one that lets the service go.
    std::weak_ptr<EventLoopQueue> target = queue;
    nwBrowser = makeBrowser(QString::fromLatin1(serviceType), [target](std::function<void()> work) {
        if (auto q = target.lock()) q->async(std::move(work));
    });
    if (!nwBrowser) return;
    auto self = weak();
    nwBrowser->onStateChanged = [self, generation](const QString& state) {
        auto s = self.lock();
        if (!s || s->browserGeneration != generation) return;
        Log::info(QStringLiteral("[SCREEN] browser state: ") + ScreenText::loggable(state));
    };
    nwBrowser->onResults = [self, generation](const QList<ServiceEndpoint>& results) {
        auto s = self.lock();
        if (!s || s->browserGeneration != generation) return;
        s->browseResults(results);
    };
    nwBrowser->start();
}

// Also forgets the endpoint, so httpRequest starts with the host route until new results arrive.
// Raising the generation shuts out callbacks the cancelled browser has already queued.
void ScreenService::stopDiscoveryOnQueue() {
    if (nwBrowser) nwBrowser->cancel();
    nwBrowser.reset();
    ++browserGeneration;
    serviceEndpoint.reset();
}

// Each result overwrites the one before, so of several the last becomes the endpoint. An empty
// list leaves the previous endpoint in place.
void ScreenService::browseResults(const QList<ServiceEndpoint>& results) {
    Log::info(QStringLiteral("[SCREEN] browse results: %1 item(s)").arg(results.size()));
    for (const ServiceEndpoint& result : results) {
        serviceEndpoint = result;
        // Only a name that can stand in a host name becomes the host; its endpoint serves
        // either way.
        if (isDnsLabel(result.name)) {
            // "desk-1" becomes "desk-1.local". "Desk Screen" fails isDnsLabel because of its
            // space, and the host setting stays as it was.
            const QString host = result.name + QStringLiteral(".local");
            if (settings->screenHost() != host) settings->setScreenHost(host);
        }
        Log::info(QStringLiteral("[SCREEN] service endpoint ready: ") +
                  ScreenText::loggable(result.name));
    }
}

void ScreenService::restartDiscovery() {
    const double now = Clock::monotonic();
    // Restarts keep more than rediscoveryGap between them. A refusal here leaves the failure count
    // standing, so the very next failure asks again.
    if (now - lastDiscoveryRestart <= rediscoveryGap) return;
    lastDiscoveryRestart = now;
    consecutiveNetFailures = 0;
    preferHostPath = false;
    Log::info(QStringLiteral("[SCREEN] restarting discovery (stale endpoint suspected)"));
    stopDiscoveryOnQueue();
    startDiscoveryOnQueue();
}

bool ScreenService::prefersHostPath() {
    bool value = false;
    // The read runs on the queue because the field is changed there without a lock. The call has
    // to wait for it, since the lambda writes to a local of this function.
    queue->sync([&] { value = preferHostPath; });
    return value;
}

// Hands out a copy, so the caller's value stays as it is when discovery later replaces or drops
// the endpoint.
std::optional<ServiceEndpoint> ScreenService::endpoint() {
    std::optional<ServiceEndpoint> value;
    queue->sync([&] { value = serviceEndpoint; });
    return value;
}
