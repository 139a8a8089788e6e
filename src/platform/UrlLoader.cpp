#include "net/UrlLoader.h"

#include "base/Activity.h"
#include "base/Clock.h"

#include <QFile>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

namespace {
struct Exchange;
struct DownloadSink;
} // namespace

struct UrlLoader::Impl {
    QThread thread;
    QObject* context = nullptr;
    QNetworkAccessManager* manager = nullptr;

    void start(const HttpRequest& request, std::function<void(const HttpResponse&)> completion,
               std::shared_ptr<DownloadSink> sink = nullptr);
    // Runs `work` on the loader's thread `seconds` from now on the time source.
    void runLater(double seconds, std::function<void()> work);
    void watchIdle(const std::shared_ptr<Exchange>& exchange, double delay);
    static HttpResponse responseFor(QNetworkReply* reply, Exchange& exchange);
};

namespace {

bool fetchableScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}

HttpResponse failure(const QUrl& url, int code) {
    HttpResponse response;
    response.url = url;
    response.errorCode = code;
    response.errorMessage = UrlLoader::messageFor(code);
    response.timedOut = code == UrlError::TimedOut;
    return response;
}

int transportCode(QNetworkReply::NetworkError error, bool certificateRejected) {
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return UrlError::TimedOut;
    case QNetworkReply::HostNotFoundError:
        return UrlError::CannotFindHost;
    case QNetworkReply::ConnectionRefusedError:
        return UrlError::CannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
        return UrlError::NetworkConnectionLost;
    case QNetworkReply::SslHandshakeFailedError:
        return certificateRejected ? UrlError::ServerCertificateUntrusted
                                   : UrlError::SecureConnectionFailed;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return UrlError::NotConnectedToInternet;
    case QNetworkReply::ProtocolUnknownError:
        return UrlError::UnsupportedUrl;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return UrlError::BadServerResponse;
    default:
        return UrlError::Unknown;
    }
}

// Whether `error` is only Qt's reading of an HTTP error status, so the reply is still a reply.
bool statusError(QNetworkReply::NetworkError error, int status) {
    if (error == QNetworkReply::NoError) return true;
    if (status < 400) return false;
    if (error == QNetworkReply::ProxyAuthenticationRequiredError) return status == 407;
    if (error == QNetworkReply::ProtocolInvalidOperationError) return true; // 400, 418
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

} // namespace

namespace {

// Why the loader itself ended an exchange.
enum class Cut { None, Idle, Deadline, TooLarge, Redirect, WriteFailed };

// Where a download's body goes instead of memory. Touched only on the loader's thread.
struct DownloadSink {
    QFile file;
    std::function<void(qint64, qint64)> progress;
    qint64 written = 0;
    qint64 total = -1;

    bool take(const QByteArray& bytes) {
        if (bytes.isEmpty()) return true;
        if (file.write(bytes) != bytes.size()) return false;
        written += bytes.size();
        if (progress) progress(written, total);
        return true;
    }
    // A redirect's body is not the download's.
    bool restart() {
        written = 0;
        total = -1;
        return file.resize(0) && file.seek(0);
    }
    bool finish() { return file.flush() && file.error() == QFileDevice::NoError; }
    void discard() {
        file.close();
        file.remove();
    }
};

// One exchange, touched only on the loader's thread.
struct Exchange {
    QNetworkReply* reply = nullptr;
    QByteArray body;
    qint64 maxBody = 0;
    double idleLimit = 0;
    double lastTransfer = 0;
    Cut cut = Cut::None;
    bool certificateRejected = false;
    bool followRedirects = true;
    std::shared_ptr<DownloadSink> sink;

    // Takes what arrived into the body or the file; false when the exchange was cut.
    bool take(const QByteArray& bytes) {
        if (sink) {
            if (written() + bytes.size() > maxBody) {
                abort(Cut::TooLarge);
                return false;
            }
            if (!sink->take(bytes)) {
                abort(Cut::WriteFailed);
                return false;
            }
            return true;
        }
        body += bytes;
        if (body.size() > maxBody) {
            abort(Cut::TooLarge);
            return false;
        }
        return true;
    }
    qint64 written() const { return sink ? sink->written : body.size(); }

    void abort(Cut why) {
        if (!reply || cut != Cut::None) return;
        cut = why;
        reply->abort();
    }
};

// Figures from settings have no bound; keep them inside what the time sources handle.
double limitSeconds(double seconds) {
    return seconds > 0 ? std::min(seconds, 3.15e8) : 0.001;
}

constexpr qint64 readBufferBytes = 1024 * 1024;

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

} // namespace

void UrlLoader::Impl::runLater(double seconds, std::function<void()> work) {
    // The timer hands the work to this thread as counted work, so virtual-time settling waits for
    // an abort it starts.
    TimeSource::currentShared()->schedule(seconds, [this, work = std::move(work)] {
        Activity::begin();
        QMetaObject::invokeMethod(
            context,
            [work] {
                Activity::RunScope scope;
                work();
            },
            Qt::QueuedConnection);
    });
}

void UrlLoader::Impl::watchIdle(const std::shared_ptr<Exchange>& exchange, double delay) {
    runLater(delay, [this, exchange] {
        if (!exchange->reply) return;
        const double quiet = Clock::monotonic() - exchange->lastTransfer;
        // The clocks count from large figures: allow for rounding.
        if (quiet >= exchange->idleLimit - 1e-6) {
            exchange->abort(Cut::Idle);
        } else {
            watchIdle(exchange, exchange->idleLimit - quiet);
        }
    });
}

void UrlLoader::Impl::start(const HttpRequest& request,
                            std::function<void(const HttpResponse&)> completion,
                            std::shared_ptr<DownloadSink> sink) {
    if (!request.url.isValid() || request.url.isEmpty()) {
        completion(failure(request.url, UrlError::BadUrl));
        return;
    }
    if (!fetchableScheme(request.url) || request.url.host().isEmpty()) {
        completion(failure(request.url, UrlError::UnsupportedUrl));
        return;
    }
    if (sink && !sink->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        completion(failure(request.url, UrlError::CannotCreateFile));
        return;
    }
    QNetworkRequest qreq(request.url);
    // The loader keeps its own time limits on the time source; Qt's would run in real time.
    qreq.setTransferTimeout(0);
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                              : QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        qreq.setRawHeader(name, value);

    auto exchange = std::make_shared<Exchange>();
    exchange->maxBody = std::max<qint64>(0, request.maxBodyBytes);
    exchange->followRedirects = request.followRedirects;
    exchange->sink = std::move(sink);
    exchange->idleLimit = limitSeconds(request.timeout);
    exchange->lastTransfer = Clock::monotonic();
    // The limits are on the clock before the request leaves: armed after, they would start late
    // whenever the server's answer (or its silence) comes first. Their work runs on this thread,
    // so after the reply below is in place.
    watchIdle(exchange, exchange->idleLimit);
    runLater(limitSeconds(request.deadline), [exchange] { exchange->abort(Cut::Deadline); });

    QNetworkReply* reply = request.body.isEmpty() && request.method == "GET"
                               ? manager->get(qreq)
                               : manager->sendCustomRequest(qreq, request.method, request.body);
    exchange->reply = reply;
    // Qt's own reading then waits for ours, so a body cut off at the cap was not taken in whole
    // behind our back.
    reply->setReadBufferSize(readBufferBytes);

    auto noteTransfer = [exchange](qint64, qint64) { exchange->lastTransfer = Clock::monotonic(); };
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, noteTransfer);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, noteTransfer);
    // Qt may still signal after the reply has finished: these use the reply itself, which lives
    // until its deletion, never the exchange's pointer to it.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [exchange, reply] {
        // A body announced beyond the cap is refused before any of it is read.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!isRedirect(status) && length.isValid() && length.toLongLong() > exchange->maxBody)
            exchange->abort(Cut::TooLarge);
        if (exchange->sink && !isRedirect(status) && length.isValid())
            exchange->sink->total = length.toLongLong();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [exchange, reply] {
        // Taken as it arrives, so a body that grows past the cap is cut off there.
        exchange->lastTransfer = Clock::monotonic();
        if (!exchange->reply || exchange->cut != Cut::None) return;
        exchange->take(reply->readAll());
    });
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [exchange](const QList<QSslError>&) { exchange->certificateRejected = true; });
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [exchange, reply](const QUrl& target) {
                         // Follow only to web addresses, and never from https down to http. A
                         // redirect left unanswered would stall until the time-out.
                         const bool downgrade = reply->url().scheme().toLower() == u"https" &&
                                                target.scheme().toLower() == u"http";
                         exchange->lastTransfer = Clock::monotonic();
                         exchange->body.clear();
                         if (exchange->sink && !exchange->sink->restart()) {
                             exchange->abort(Cut::WriteFailed);
                         } else if (fetchableScheme(target) && !downgrade) {
                             emit reply->redirectAllowed();
                         } else {
                             exchange->abort(Cut::Redirect);
                         }
                     });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [exchange, reply, completion = std::move(completion)] {
                         if (!exchange->reply) return;
                         exchange->reply = nullptr;
                         reply->deleteLater();
                         completion(responseFor(reply, *exchange));
                     });
}

HttpResponse UrlLoader::Impl::responseFor(QNetworkReply* reply, Exchange& exchange) {
    // The exchange lives on in its timers until they fire: it keeps no body.
    QByteArray body = std::exchange(exchange.body, QByteArray());
    HttpResponse response;
    response.url = reply->url();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.status = status.isValid() ? status.toInt() : 0;
    response.headers = reply->rawHeaderPairs();
    const auto error = reply->error();
    int code = 0;
    switch (exchange.cut) {
    case Cut::Idle:
    case Cut::Deadline:
        code = UrlError::TimedOut;
        break;
    case Cut::TooLarge:
        code = UrlError::DataLengthExceedsMaximum;
        break;
    case Cut::Redirect:
        code = UrlError::BadServerResponse;
        break;
    case Cut::WriteFailed:
        code = UrlError::CannotWriteToFile;
        break;
    case Cut::None:
        // Qt ends a redirect loop with an informational status and no error: neither that nor a
        // redirect left unfollowed is an answer.
        if (response.status < 200 ||
            (exchange.followRedirects && isRedirect(response.status) &&
             reply->hasRawHeader("Location")) ||
            !statusError(error, response.status)) {
            code = error == QNetworkReply::NoError
                       ? UrlError::BadServerResponse
                       : transportCode(error, exchange.certificateRejected);
        }
        break;
    }
    if (code == 0 && exchange.sink) {
        const QByteArray rest = reply->readAll();
        if (exchange.written() + rest.size() > exchange.maxBody) {
            code = UrlError::DataLengthExceedsMaximum;
        } else if (!exchange.sink->take(rest) || !exchange.sink->finish()) {
            code = UrlError::CannotWriteToFile;
        }
    }
    if (code != 0) {
        if (exchange.sink) exchange.sink->discard();
        response.errorCode = code;
        response.errorMessage = UrlLoader::messageFor(code);
        response.timedOut = code == UrlError::TimedOut;
        response.status = 0;
        return response;
    }
    if (exchange.sink) {
        exchange.sink->file.close();
        return response;
    }
    response.body = std::move(body);
    response.body += reply->readAll();
    return response;
}

UrlLoader::UrlLoader() : impl_(new Impl) {
    impl_->thread.setObjectName(QStringLiteral("murvale.network"));
    impl_->context = new QObject;
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
    QMetaObject::invokeMethod(
        impl_->context,
        [impl = impl_] {
            impl->manager = new QNetworkAccessManager(impl->context);
            impl->manager->setAutoDeleteReplies(false);
        },
        Qt::BlockingQueuedConnection);
}

UrlLoader& UrlLoader::shared() {
    static auto* loader = new UrlLoader;
    return *loader;
}

bool UrlLoader::isLoaderThread() const {
    return QThread::currentThread() == &impl_->thread;
}

void UrlLoader::send(const HttpRequest& request,
                     std::function<void(const HttpResponse&)> completion) {
    // An exchange in flight counts as pending work, so virtual-time tests wait for its reply.
    Activity::begin();
    auto done = [completion = std::move(completion)](const HttpResponse& response) {
        Activity::RunScope scope;
        if (completion) completion(response);
    };
    QMetaObject::invokeMethod(
        impl_->context, [impl = impl_, request, done] { impl->start(request, done); },
        Qt::QueuedConnection);
}

void UrlLoader::download(const HttpRequest& request, const QString& path,
                         std::function<void(qint64, qint64)> progress,
                         std::function<void(const HttpResponse&)> completion) {
    Activity::begin();
    auto done = [completion = std::move(completion)](const HttpResponse& response) {
        Activity::RunScope scope;
        if (completion) completion(response);
    };
    auto sink = std::make_shared<DownloadSink>();
    sink->file.setFileName(path);
    sink->progress = std::move(progress);
    QMetaObject::invokeMethod(
        impl_->context, [impl = impl_, request, done, sink] { impl->start(request, done, sink); },
        Qt::QueuedConnection);
}

HttpResponse UrlLoader::fetch(const HttpRequest& request, double waitSeconds,
                              std::function<void(const HttpResponse&)> onFinished) {
    if (isLoaderThread()) return failure(request.url, UrlError::Unknown);
    struct Slot {
        std::mutex mutex;
        std::optional<HttpResponse> response;
    };
    auto slot = std::make_shared<Slot>();
    TimedWait wait(std::isnan(waitSeconds) ? 0 : waitSeconds);
    send(request,
         [slot, wait, onFinished = std::move(onFinished)](const HttpResponse& response) mutable {
             if (onFinished) onFinished(response);
             {
                 std::lock_guard lock(slot->mutex);
                 slot->response = response;
             }
             wait.signal();
         });
    if (!wait.wait()) return failure(request.url, UrlError::TimedOut);
    std::lock_guard lock(slot->mutex);
    return *slot->response;
}

QString UrlLoader::messageFor(int errorCode) {
    switch (errorCode) {
    case 0:
        return {};
    case UrlError::BadUrl:
        return QStringLiteral("URL 错误");
    case UrlError::TimedOut:
        return QStringLiteral("请求超时。");
    case UrlError::UnsupportedUrl:
        return QStringLiteral("不支持的 URL");
    case UrlError::CannotFindHost:
        return QStringLiteral("未能找到使用指定主机名的服务器。");
    case UrlError::CannotConnectToHost:
        return QStringLiteral("未能连接到服务器。");
    case UrlError::NetworkConnectionLost:
        return QStringLiteral("网络连接已中断。");
    case UrlError::NotConnectedToInternet:
        return QStringLiteral("似乎已断开与互联网的连接。");
    case UrlError::BadServerResponse:
        return QStringLiteral("服务器响应错误。");
    case UrlError::DataLengthExceedsMaximum:
        return QStringLiteral("资源超过了最大大小。");
    case UrlError::SecureConnectionFailed:
        return QStringLiteral("发生了 SSL 错误，无法建立与该服务器的安全连接。");
    case UrlError::ServerCertificateUntrusted:
        return QStringLiteral("此服务器的证书无效。");
    case UrlError::CannotCreateFile:
        return QStringLiteral("无法创建文件。");
    case UrlError::CannotWriteToFile:
        return QStringLiteral("无法写入文件。");
    default:
        return QStringLiteral("发生未知错误。");
    }
}
