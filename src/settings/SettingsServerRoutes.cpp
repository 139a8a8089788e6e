#include "settings/SettingsServer.h"

#include "settings/FolderGauge.h"
#include "settings/ISaverService.h"
#include "settings/IUpdateService.h"

#include "audio/IRateController.h"
#include "audio/IZarIzuzaService.h"
#include "cloud/IIntroService.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/WebLinks.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ILoginItem.h"
#include "platform/JsonFields.h"
#include "platform/UserDefaults.h"
#include "screen/IScreenService.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray jsonType = "application/json; charset=utf-8";
const QByteArray textType = "text/plain; charset=utf-8";

const QStringList imageNames{
    QStringLiteral("settings_icon.png"), QStringLiteral("feat-1.jpg"), QStringLiteral("feat-2.jpg"),
    QStringLiteral("feat-3.jpg"),        QStringLiteral("feat-4.jpg"), QStringLiteral("feat-5.jpg"),
};

// A body that is empty, no JSON or no object counts as an empty object.
QJsonObject bodyObject(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

std::optional<bool> boolField(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
}

QJsonObject refusal(const QString& error) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

QJsonObject ok() {
    return QJsonObject{{QStringLiteral("ok"), true}};
}

// Where the page's "开发文档" link goes: a setting, so the address can move with the site.
QUrl docsAddress() {
    const QString configured =
        UserDefaults::standard().string(QLatin1String(SettingsServer::docsAddressKey));
    if (const auto url = WebLinks::openable(configured)) return *url;
    return QUrl(QLatin1String(SettingsServer::defaultDocsAddress));
}

// The regular files below an open folder, which it closes; links are not followed. The page asks
// for this at every load, over a cover folder of thousands of files: one stat per entry.
qint64 folderBytes(int folder) {
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return 0;
    }
    qint64 total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            total += info.st_size;
        } else if (S_ISDIR(info.st_mode)) {
            const int child =
                ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) total += folderBytes(child);
        }
    }
    ::closedir(dir);
    return total;
}

qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
}

} // namespace

bool SettingsServer::tokenMatches(const std::optional<QString>& candidate) const {
    if (!candidate) return false;
    const QByteArray given = candidate->toUtf8();
    const QByteArray expected = token_.toUtf8();
    // Every byte of the token is looked at whatever the guess, so timing tells nothing of it.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given.at(i) : 0;
        difference |= static_cast<unsigned char>(g ^ expected.at(i));
    }
    return difference == 0;
}

// Any page the user visits can send requests here: only our own host name and origin pass, so
// neither a rebound DNS name nor another site's script gets an answer.
bool SettingsServer::fromOwnPage(const Request& request) const {
    const QString port = QString::number(port_.load());
    const auto host = request.headers.constFind(QStringLiteral("host"));
    if (host == request.headers.constEnd()) return false;
    const QString hostName = host->toLower();
    if (hostName != QStringLiteral("127.0.0.1:") + port &&
        hostName != QStringLiteral("localhost:") + port)
        return false;
    const auto origin = request.headers.constFind(QStringLiteral("origin"));
    if (origin == request.headers.constEnd()) return true;
    const QString originName = origin->toLower();
    return originName == QStringLiteral("http://127.0.0.1:") + port ||
           originName == QStringLiteral("http://localhost:") + port;
}

void SettingsServer::sendJSON(quint64 connection, const QJsonObject& object, int status) {
    send(connection, status, jsonType, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void SettingsServer::sendText(quint64 connection, int status, const QString& text) {
    send(connection, status, textType, text.toUtf8());
}

QByteArray SettingsServer::page() const {
    static const QString html = [] {
        QFile file(QStringLiteral(":/settings/SettingsPage.html"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("?");
    QString filled = html;
    // Escaped, the token can stand in an address and in a script text whatever it holds; the
    // page decodes it again.
    filled.replace(QStringLiteral("__TOKEN__"),
                   QString::fromLatin1(token_.toUtf8().toPercentEncoding()));
    filled.replace(QStringLiteral("__VERSION__"), version.toHtmlEscaped());
    filled.replace(QStringLiteral("__DOCS_URL__"), docsAddress().toString().toHtmlEscaped());
    return filled.toUtf8();
}

void SettingsServer::route(quint64 connection, const Request& request) {
    const bool isPage = request.method == u"GET" && request.path == u"/";
    const bool isImage =
        request.method == u"GET" && request.path.startsWith(QStringLiteral("/img/"));
    const QString t = QStringLiteral("t");
    if (!fromOwnPage(request)) {
        const QString wrongOrigin = QStringLiteral("请求来源不对");
        if (isPage || isImage) {
            sendText(connection, 403, wrongOrigin);
        } else {
            sendJSON(connection, refusal(wrongOrigin), 403);
        }
        return;
    }
    if (isPage) {
        if (!request.query.isEmpty() && request.query.contains(t) &&
            tokenMatches(request.query.value(t))) {
            send(connection, 200, "text/html; charset=utf-8", page());
        } else {
            sendText(connection, 403,
                     QStringLiteral("令牌不对，请从 Murvale 托盘图标浮层的齿轮重新打开设置页。"));
        }
        return;
    }
    if (isImage) {
        if (!request.query.contains(t) || !tokenMatches(request.query.value(t))) {
            sendText(connection, 403, QStringLiteral("令牌不对"));
            return;
        }
        const QString name = request.path.mid(5);
        if (imageNames.contains(name)) {
            const qsizetype dot = name.lastIndexOf(u'.');
            QFile file(Bundle::main().path(name.left(dot), name.mid(dot + 1)));
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = file.readAll();
                if (!bytes.isEmpty()) {
                    send(connection, 200,
                         name.endsWith(QStringLiteral(".png")) ? "image/png" : "image/jpeg", bytes);
                    return;
                }
            }
        }
        sendText(connection, 404, QStringLiteral("没有这张图"));
        return;
    }
    const auto header = request.headers.constFind(QStringLiteral("x-token"));
    if (header == request.headers.constEnd() || !tokenMatches(*header)) {
        sendJSON(connection, refusal(QStringLiteral("令牌不对")), 403);
        return;
    }
    routeApi(connection, request);
}

void SettingsServer::routeApi(quint64 connection, const Request& request) {
    auto self = weak();
    // Runs `work` on the main queue and replies with what it gives.
    auto onMain = [self, connection](std::function<QJsonObject(SettingsServer&)> work) {
        MainQueue::async([self, connection, work = std::move(work)] {
            if (auto s = self.lock()) s->sendJSON(connection, work(*s));
        });
    };
    // Replies from whatever thread the completion comes on.
    auto replier = [self, connection](bool success, const QString& message) {
        if (auto s = self.lock())
            s->sendJSON(connection, QJsonObject{{QStringLiteral("ok"), success},
                                                {QStringLiteral("message"), message}});
    };
    const QString key = request.method + u' ' + request.path;
    const QJsonObject body = bodyObject(request.body);

    if (key == u"GET /api/update") {
        onMain([](SettingsServer& s) { return s.updateJSON(); });
    } else if (key == u"POST /api/update/check") {
        onMain([](SettingsServer& s) {
            s.services_.update.check(true);
            return s.updateJSON();
        });
    } else if (key == u"POST /api/update/download") {
        onMain([](SettingsServer& s) {
            s.services_.update.startDownload();
            return s.updateJSON();
        });
    } else if (key == u"POST /api/update/install") {
        onMain([](SettingsServer& s) {
            s.services_.update.install();
            return s.updateJSON();
        });
    } else if (key == u"GET /api/state") {
        // The figures that take the disk or the secret store are brought up to date on the state
        // queue; the main queue only puts the object together.
        stateQueue_->async([self, onMain] {
            auto s = self.lock();
            if (!s) return;
            s->refreshStateFigures();
            onMain([](SettingsServer& s) { return s.stateJSON(); });
            s->recheckPaired();
        });
    } else if (key == u"GET /api/eq") {
        services_.eq.refresh([self, connection](const QJsonObject& state) {
            MainQueue::async([self, connection, state] {
                if (auto s = self.lock()) s->sendJSON(connection, state);
            });
        });
    } else if (key == u"POST /api/eq/toggle") {
        const bool on = boolField(body, QStringLiteral("on")).value_or(false);
        onMain([on](SettingsServer& s) {
            s.services_.eq.setEnabled(on);
            QJsonObject reply = ok();
            if (const auto error = s.services_.eq.lastEngineError())
                reply.insert(QStringLiteral("error"), *error);
            return reply;
        });
    } else if (key == u"POST /api/eq/apply") {
        const QString id =
            JsonFields::optionalText(body.value(QStringLiteral("id"))).value_or(QString());
        onMain([id](SettingsServer& s) {
            return QJsonObject{{QStringLiteral("ok"), s.services_.eq.applyTemplate(id)}};
        });
    } else if (key == u"POST /api/eq/opencorr") {
        onMain([](SettingsServer& s) {
            s.services_.eq.openCorrectionFile();
            return ok();
        });
    } else if (key == u"POST /api/general") {
        onMain([body](SettingsServer& s) {
            s.general(body);
            return ok();
        });
    } else if (key == u"POST /api/clear-cache") {
        clearCaches(connection);
    } else if (key == u"POST /api/open-saver-settings") {
        onMain([](SettingsServer& s) {
            s.services_.saver.openSettings();
            return ok();
        });
    } else if (key == u"POST /api/webdav") {
        // The secret store may take a while to answer: on the state queue, in order with the
        // state's own look at it.
        stateQueue_->async([self, connection, body] {
            auto s = self.lock();
            if (!s) return;
            s->storeWebDav(body);
            s->sendJSON(connection,
                        QJsonObject{{QStringLiteral("ok"), true},
                                    {QStringLiteral("hasPassword"), s->knownHasPassword()}});
        });
    } else if (key == u"POST /api/webdav-test") {
        // The secret store may take a while to answer: not on the queue that serves everyone.
        GlobalQueue::async(QoS::UserInitiated, [self, replier] {
            if (auto s = self.lock()) s->testWebDAV(replier);
        });
    } else if (key == u"POST /api/screen-pair") {
        const QString code =
            JsonFields::optionalText(body.value(QStringLiteral("code"))).value_or(QString());
        services_.screen.pair(code, [self, replier](bool success, const QString& message) {
            if (auto s = self.lock()) s->forgetPaired();
            replier(success, message);
        });
    } else if (key == u"POST /api/screen-unpair") {
        onMain([](SettingsServer& s) {
            s.services_.screen.unpair();
            s.forgetPaired();
            return ok();
        });
    } else if (key == u"POST /api/screen-brightness") {
        const auto value = JsonFields::integer(body.value(QStringLiteral("value")));
        onMain([value](SettingsServer& s) {
            if (value) s.services_.screen.setBrightness(*value);
            return ok();
        });
    } else if (key == u"POST /api/screen-discover") {
        services_.screen.startDiscovery();
        sendJSON(connection, ok());
    } else {
        sendJSON(connection, refusal(QStringLiteral("没有这个接口")), 404);
    }
}

void SettingsServer::general(const QJsonObject& body) {
    AppSettings& settings = AppSettings::shared();
    if (const auto launch = boolField(body, QStringLiteral("launch"))) {
        settings.setLaunchAtLoginIntent(*launch);
        setLaunchAtLogin(*launch);
    }
    if (const auto rate = boolField(body, QStringLiteral("rate"))) {
        settings.setRateControlEnabled(*rate);
        services_.rate.syncWatcherToSetting();
    }
    if (const auto dock = boolField(body, QStringLiteral("dock"))) {
        settings.setShowDockIcon(*dock);
        if (onDockIconChanged) onDockIconChanged(*dock);
    }
    if (const auto hotkey = boolField(body, QStringLiteral("hotkey"))) {
        settings.setHotkeyEnabled(*hotkey);
        if (onHotKeyChanged) onHotKeyChanged();
    }
    if (const auto recommend = boolField(body, QStringLiteral("recommend"))) {
        settings.setRecommendEnabled(*recommend);
        if (onRecommendChanged) onRecommendChanged();
    }
}

void SettingsServer::clearCaches(quint64 connection) {
    auto remaining = std::make_shared<std::atomic<int>>(2);
    auto self = weak();
    auto cleared = [self, connection, remaining] {
        if (remaining->fetch_sub(1) != 1) return;
        auto s = self.lock();
        if (!s) return;
        s->stateQueue_->async([self, connection] {
            auto s = self.lock();
            if (!s) return;
            s->refreshStateFigures();
            s->sendJSON(connection,
                        QJsonObject{{QStringLiteral("ok"), true},
                                    {QStringLiteral("cacheText"), cacheText(s->cacheBytes_)}});
        });
    };
    services_.clearCoverCache(cleared);
    services_.intro.clearCacheAsync(cleared);
}

qint64 SettingsServer::cacheBytes() {
    qint64 total = 0;
    const int covers = ::open(QFile::encodeName(AppPaths::coversDir()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (covers >= 0) total += folderBytes(covers);
    const QString support = AppPaths::supportDir() + u'/';
    total += fileSize(support + QStringLiteral("intros.json"));
    total += fileSize(support + QStringLiteral("palettes-v2.json"));
    return total;
}

void SettingsServer::refreshStateFigures() {
    const QString covers = AppPaths::coversDir();
    if (!coverGauge_ || coverGauge_->root() != covers)
        coverGauge_ = std::make_unique<FolderGauge>(covers);
    const QString support = AppPaths::supportDir() + u'/';
    cacheBytes_ = coverGauge_->bytes() + fileSize(support + QStringLiteral("intros.json")) +
                  fileSize(support + QStringLiteral("palettes-v2.json"));
    knownHasPassword();
    if (paired_ < 0) {
        const quint64 generation = pairedGeneration_;
        const bool paired = services_.screen.isPaired();
        if (generation == pairedGeneration_) paired_ = paired ? 1 : 0;
    }
}

void SettingsServer::recheckPaired() {
    if (pairedCheckQueued_.exchange(true)) return;
    GlobalQueue::async(QoS::Utility, [self = weak()] {
        auto s = self.lock();
        if (!s) return;
        s->pairedCheckQueued_ = false;
        const quint64 generation = s->pairedGeneration_;
        const bool paired = s->services_.screen.isPaired();
        if (generation == s->pairedGeneration_) s->paired_ = paired ? 1 : 0;
    });
}

void SettingsServer::forgetPaired() {
    ++pairedGeneration_;
    paired_ = -1;
}

QString SettingsServer::cacheText(qint64 bytes) {
    if (bytes < 1000) return QStringLiteral("0 MB");
    // The C library's printf rounds an exact half to even (2,500 bytes are "2 KB");
    // QString::asprintf rounds it up.
    char text[48];
    if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%.0f KB", double(bytes) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1000000.0);
    return QString::fromLatin1(text);
}

QJsonObject SettingsServer::updateJSON() {
    IUpdateService& update = services_.update;
    const IUpdateService::State state = update.state();
    const auto manifest = update.manifest();
    using Phase = IUpdateService::State::Phase;
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("phase"), state.phaseName()},
        {QStringLiteral("current"), update.currentVersion()},
        {QStringLiteral("latest"), manifest ? manifest->version : QString()},
        {QStringLiteral("level"), manifest ? manifest->level : QString()},
        {QStringLiteral("note"), manifest ? manifest->note : QString()},
        {QStringLiteral("progress"), state.phase == Phase::downloading ? state.fraction : -1.0},
        {QStringLiteral("error"), state.phase == Phase::failed ? state.message : QString()},
        {QStringLiteral("checkFailed"), update.failureWasCheck()},
    };
}

QJsonObject SettingsServer::stateJSON() {
    AppSettings& settings = AppSettings::shared();
    IScreenService& screen = services_.screen;
    const ILoginItem::Status login = services_.loginItem.status();
    const auto seen = screen.lastSeen();
    return QJsonObject{
        {QStringLiteral("launch"),
         login == ILoginItem::Status::enabled || login == ILoginItem::Status::requiresApproval},
        {QStringLiteral("rate"), settings.rateControlEnabled()},
        {QStringLiteral("dock"), settings.showDockIcon()},
        {QStringLiteral("hotkey"), settings.hotkeyEnabled()},
        {QStringLiteral("recommend"), settings.recommendEnabled()},
        {QStringLiteral("cacheText"), cacheText(std::max<qint64>(cacheBytes_, 0))},
        {QStringLiteral("webdav"),
         QJsonObject{
             {QStringLiteral("server"), settings.webdavServer()},
             {QStringLiteral("path"), settings.webdavPath()},
             {QStringLiteral("account"), settings.webdavAccount()},
             {QStringLiteral("hasPassword"), hasPassword_ == 1},
         }},
        {QStringLiteral("screen"),
         QJsonObject{
             {QStringLiteral("paired"), paired_ == 1},
             {QStringLiteral("host"), screen.effectiveHost()},
             {QStringLiteral("brightness"), screen.brightness()},
             {QStringLiteral("online"), seen.has_value() && Clock::now() - *seen < 60},
             {QStringLiteral("error"), screen.lastError()},
         }},
    };
}
