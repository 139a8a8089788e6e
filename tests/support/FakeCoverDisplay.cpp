/*
 * Plays a small network device whose routes answer from its own state unless a test has scripted
 * something else. The server's fallback sends each request to answer, which uses the first script
 * waiting for that path or else asks deviceReply. One mutex covers scripts and device state, so
 * setters may be called while requests arrive.
 */
#include "FakeCoverDisplay.h"

#include <QJsonDocument>
#include <QJsonObject>

FakeCoverDisplay::FakeCoverDisplay(const QHostAddress& address) : server_(address) {
    server_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

QString FakeCoverDisplay::hostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(server_.port());
}

void FakeCoverDisplay::setPairingCode(const QByteArray& code, const QByteArray& token) {
    std::lock_guard lock(mutex_);
    code_ = code;
    token_ = token;
}

void FakeCoverDisplay::setPaired(bool paired) {
    std::lock_guard lock(mutex_);
    paired_ = paired;
}

void FakeCoverDisplay::setUptime(qint64 uptime) {
    std::lock_guard lock(mutex_);
    uptime_ = uptime;
}

bool FakeCoverDisplay::paired() const {
    std::lock_guard lock(mutex_);
    return paired_;
}

void FakeCoverDisplay::script(const QString& path, const FakeReply& reply, int times) {
    std::lock_guard lock(mutex_);
    scripts_[path].push_back({reply, times});
}

void FakeCoverDisplay::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

FakeReply FakeCoverDisplay::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(request.path);
    if (it != scripts_.end() && !it->empty()) {
        // Copied first, because pop_front destroys the entry. Scripts of a path run in the order
        // added: A for 2 times and then B once gives A, A, B, then the device. A count that is not
        // positive stays in front until clearScripts.
        const FakeReply reply = it->front().reply;
        if (it->front().times > 0 && --it->front().times == 0) it->pop_front();
        return reply;
    }
    return deviceReply(request);
}

FakeReply FakeCoverDisplay::deviceReply(const RecordedRequest& request) {
    if (request.method == "GET" && request.path == "/status") {
        return FakeReply::json(QJsonDocument(QJsonObject{{"paired", paired_}, {"uptime", uptime_}})
                                   .toJson(QJsonDocument::Compact));
    }
    if (request.method == "POST" && request.path == "/pair") {
        // A wrong code leaves the paired flag as it was. A scripted reply for /pair does not come
        // here and so pairs nothing.
        if (request.json().value(QStringLiteral("code")).toString().toUtf8() != code_)
            return FakeReply::json(R"({"error":"bad code"})", 403);
        paired_ = true;
        return FakeReply::json(QJsonDocument(QJsonObject{{"token", QString::fromUtf8(token_)}})
                                   .toJson(QJsonDocument::Compact));
    }
    if (request.method == "POST" && (request.path == "/state" || request.path == "/cover"))
        return FakeReply::json(R"({"ok":true})");
    return FakeReply::json(R"({"error":"no route"})", 404);
}
