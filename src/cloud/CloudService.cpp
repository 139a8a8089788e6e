/*
 * Sends a request and turns whatever comes back into a JSON object or a CloudError.
 * CloudService::request assembles URL, headers and body and gives them to sender_ with a callback;
 * handleReply then sorts the response, tells NetHealth how the network fared and runs the
 * completion. humanError and humanTransportError choose the text the user sees and keep the
 * numeric code for callers to branch on. Copies of a client share one NetHealth object, so they
 * all feed the same picture of the network.
 */
#include "cloud/CloudService.h"

#include "core/ServiceAddress.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

namespace {

QString domain() {
    return QString::fromLatin1(CloudService::errorDomain);
}

// RFC 7230 token characters.
bool isToken(const QByteArray& name) {
    // The loop below would accept an empty name, as it finds no bad character in it.
    if (name.isEmpty()) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
                        (u >= 'A' && u <= 'Z') || QByteArray("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) return false;
    }
    return true;
}

// A line break inside a value would end the field and let the rest pass as another header, so
// control characters are refused. Tab is allowed, and so are bytes from 0x80 up.
bool isSafeHeaderValue(const QByteArray& value) {
    for (const char c : value) {
        // Where char is signed, a UTF-8 byte would be negative and fail the 0x20 test without this
        // cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

void handleReply(NetHealth& health, const HttpResponse& response,
                 const CloudService::Completion& completion) {
    if (!response.transportOk()) {
        health.noteFailure();
        completion(CloudService::humanTransportError(
            {QString::fromLatin1(CloudService::transportDomain), response.errorCode,
             response.errorMessage, std::nullopt}));
        return;
    }
    const int status = response.status;
    // Stays empty for an empty body, for text that does not parse and for JSON whose top level is
    // an array.
    std::optional<QJsonObject> object;
    if (!response.body.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            object = document.object();
    }
    // Gateways answer for a service that is not there: the network has failed, whatever they say.
    if (!object || status == 502 || status == 503 || status == 504) {
        health.noteFailure();
        // The status is kept as the code even when the body is unusable, so a 404 with an HTML
        // page still carries the 404 that fetchIntroStreaming looks for.
        completion(CloudService::humanError(QStringLiteral(""), status));
        return;
    }
    // The service answered: the network works, even when the request itself was refused. The
    // recovery observers run before this request's own completion.
    health.noteSuccess();
    // Exactly 200 is the only success; a 201 with a valid object goes on to become an error.
    if (status == 200) {
        completion(*object);
        return;
    }
    const QJsonValue code = object->value(QStringLiteral("error"));
    completion(
        CloudService::humanError(code.isString() ? code.toString() : QStringLiteral(""), status));
}

} // namespace

QString CloudService::baseURL() {
    return ServiceAddress::resolve(baseURLEnvironment, QLatin1String(baseURLKey), defaultBaseURL());
}

CloudService::CloudService(std::shared_ptr<NetHealth> health, Sender sender)
    : health_(std::move(health)), sender_(std::move(sender)) {
    // handleReply is given *health_, so the pointer must never stay null.
    if (!health_) health_ = std::make_shared<NetHealth>();
    if (!sender_) {
        sender_ = [](const HttpRequest& request, std::function<void(const HttpResponse&)> done) {
            UrlLoader::shared().send(request, std::move(done));
        };
    }
}

void CloudService::request(const QString& path, const QByteArray& method, const QueryItems& query,
                           const std::optional<QJsonObject>& body, double timeout,
                           const HttpHeaders& extraHeaders, Completion completion) const {
    if (!completion) completion = [](const CloudResult<QJsonObject>&) {};
    const Result<QUrl> url = ServiceAddress::endpoint(baseURL(), path, query);
    if (!url) {
        // Nothing is sent and the network's health is not touched.
        completion(CloudError{{domain(), 0, QStringLiteral("云端地址拼装失败")}, std::nullopt});
        return;
    }
    HttpRequest http;
    http.url = url.value();
    http.method = method;
    http.timeout = timeout;
    // The service may stay silent for a whole time-out before it answers.
    http.deadline = 2 * timeout;
    http.maxBodyBytes = maxReplyBytes;
    for (const auto& [name, value] : extraHeaders) {
        if (isToken(name) && isSafeHeaderValue(value)) http.headers.append({name, value});
    }
    // An empty object is still a body and goes out as {}; only nullopt sends none.
    if (body) {
        http.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
        http.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    // Captures the health object and not this, so the client may be destroyed before the reply
    // arrives.
    sender_(http,
            [health = health_, completion = std::move(completion)](const HttpResponse& response) {
                handleReply(*health, response, completion);
            });
}

// A known service code decides the text and any other shows the status number. The code is stored
// even when empty, which sets a refused reply apart from a transport error, where cloudCode is
// nullopt.
CloudError CloudService::humanError(const QString& code, int status) {
    QString text;
    if (code == u"rate_limited") {
        text = QStringLiteral("请求太频繁，稍等一会儿再试");
    } else if (code == u"bad_key") {
        text = QStringLiteral("云端 AI 还没配置好（缺 Key）");
    } else {
        text = QStringLiteral("云端请求失败（") + QString::number(status) + QStringLiteral("）");
    }
    return {domain(), status, text, code};
}

CloudError CloudService::humanTransportError(const CloudError& transportError) {
    // Converted errors carry the client's own domain, so passing one through a second time leaves
    // it unchanged.
    if (transportError.domain != QLatin1String(transportDomain)) return transportError;
    QString text;
    switch (transportError.code) {
    case UrlError::CannotFindHost:
    case UrlError::CannotConnectToHost:
    case -1006: // DNS lookup failed
        text = QStringLiteral("连不上服务器，请检查网络后重试");
        break;
    case UrlError::NotConnectedToInternet:
    case UrlError::NetworkConnectionLost:
        text = QStringLiteral("网络似乎断开了，请检查网络后重试");
        break;
    case UrlError::TimedOut:
        text = QStringLiteral("连接服务器超时，请稍后重试");
        break;
    case UrlError::SecureConnectionFailed:
    case UrlError::ServerCertificateUntrusted:
        text = QStringLiteral("与服务器的安全连接被拦下了，这台机器的网络可能有限制");
        break;
    default:
        text = QStringLiteral("网络请求失败，请稍后重试");
        break;
    }
    // The transport's own code survives, so callers can still tell apart failures that share a
    // text.
    return {domain(), transportError.code, text, std::nullopt};
}
