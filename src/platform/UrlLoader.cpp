#include "platform/UrlLoader.h"

#include "platform/Activity.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

struct UrlLoader::Impl {
    QThread thread;
    QObject* context = nullptr;
    QNetworkAccessManager* manager = nullptr;

    void start(const HttpRequest& request, std::function<void(const HttpResponse&)> completion);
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
    case QNetworkReply::OperationCanceledError: // the transfer time-out aborts this way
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

void UrlLoader::Impl::start(const HttpRequest& request,
                            std::function<void(const HttpResponse&)> completion) {
    if (!request.url.isValid() || request.url.isEmpty()) {
        completion(failure(request.url, UrlError::BadUrl));
        return;
    }
    if (!fetchableScheme(request.url) || request.url.host().isEmpty()) {
        completion(failure(request.url, UrlError::UnsupportedUrl));
        return;
    }
    QNetworkRequest qreq(request.url);
    // Figures from settings have no upper bound; keep them inside the integer milliseconds.
    const double ms = request.timeout > 0 ? std::min(request.timeout * 1000, double(INT_MAX)) : 1;
    qreq.setTransferTimeout(int(std::max(1.0, ms)));
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                              : QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        qreq.setRawHeader(name, value);

    QNetworkReply* reply = request.body.isEmpty() && request.method == "GET"
                               ? manager->get(qreq)
                               : manager->sendCustomRequest(qreq, request.method, request.body);

    auto certificateRejected = std::make_shared<bool>(false);
    QObject::connect(
        reply, &QNetworkReply::sslErrors, reply,
        [certificateRejected](const QList<QSslError>&) { *certificateRejected = true; });
    auto redirectRejected = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [reply, redirectRejected](const QUrl& target) {
                         // Follow only to web addresses, and never from https down to http. A
                         // redirect left unanswered would stall until the transfer time-out.
                         const bool downgrade = reply->url().scheme().toLower() == u"https" &&
                                                target.scheme().toLower() == u"http";
                         if (fetchableScheme(target) && !downgrade) {
                             emit reply->redirectAllowed();
                         } else {
                             *redirectRejected = true;
                             reply->abort();
                         }
                     });
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [reply, certificateRejected, redirectRejected, completion = std::move(completion)] {
            reply->deleteLater();
            HttpResponse response;
            response.url = reply->url();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            response.status = status.isValid() ? status.toInt() : 0;
            response.body = reply->readAll();
            response.headers = reply->rawHeaderPairs();
            const auto error = reply->error();
            const bool httpReply =
                !*redirectRejected && response.status > 0 && statusError(error, response.status);
            if (!httpReply) {
                response.errorCode = error == QNetworkReply::NoError || *redirectRejected
                                         ? UrlError::BadServerResponse
                                         : transportCode(error, *certificateRejected);
                response.errorMessage = UrlLoader::messageFor(response.errorCode);
                response.timedOut = response.errorCode == UrlError::TimedOut;
                response.status = 0;
            }
            completion(response);
        });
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

HttpResponse UrlLoader::fetch(const HttpRequest& request, double waitSeconds,
                              std::function<void(const HttpResponse&)> onFinished) {
    if (isLoaderThread()) return failure(request.url, UrlError::Unknown);
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<HttpResponse> response;
    };
    auto waiter = std::make_shared<Waiter>();
    send(request, [waiter, onFinished = std::move(onFinished)](const HttpResponse& response) {
        if (onFinished) onFinished(response);
        std::lock_guard lock(waiter->mutex);
        waiter->response = response;
        waiter->cv.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    const double wait = std::isnan(waitSeconds) ? 0 : std::clamp(waitSeconds, 0.0, 3.15e8);
    waiter->cv.wait_for(lock, std::chrono::duration<double>(wait),
                        [&] { return waiter->response.has_value(); });
    if (waiter->response) return *waiter->response;
    return failure(request.url, UrlError::TimedOut);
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
    case UrlError::SecureConnectionFailed:
        return QStringLiteral("发生了 SSL 错误，无法建立与该服务器的安全连接。");
    case UrlError::ServerCertificateUntrusted:
        return QStringLiteral("此服务器的证书无效。");
    default:
        return QStringLiteral("发生未知错误。");
    }
}
