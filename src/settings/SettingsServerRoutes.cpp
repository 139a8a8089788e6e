/*
 * Answers the HTTP requests of the settings page, from the page itself to its images and JSON
 * calls. A request first has to name this server's own host and origin, then carry the token, and
 * only then is its method and path looked up in a table that names a step and a queue. Steps on
 * the main or state queue return an object that is sent for them, while steps on the server queue
 * send their reply when their work ends. Work that outlives the call holds the server weakly, so a
 * late result is dropped once the server is gone. Figures that are slow to get are kept in
 * members, refreshed on the disk and state queues and read when the state is put together.
 */
#include "settings/SettingsServer.h"

#include "settings/FolderGauge.h"
#include "settings/ISaverService.h"
#include "settings/IUpdateService.h"

#include "audio/IRateController.h"
#include "audio/IZarIzuzaService.h"
#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/JsonFields.h"
#include "base/UserDefaults.h"
#include "cloud/IIntroService.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/WebLinks.h"
#include "desktop/Bundle.h"
#include "desktop/ILoginItem.h"
#include "screen/IScreenService.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <functional>

namespace {

const QByteArray jsonType = "application/json; charset=utf-8";
const QByteArray textType = "text/plain; charset=utf-8";

// The names the image route serves. A new picture of the page has to be added here as well as to
// the bundle, or it is answered with 404.
const QStringList imageNames{
    QStringLiteral("settings_icon.png"), QStringLiteral("feat-1.jpg"), QStringLiteral("feat-2.jpg"),
    QStringLiteral("feat-3.jpg"),        QStringLiteral("feat-4.jpg"), QStringLiteral("feat-5.jpg"),
};

// A body that is empty, no JSON or no object counts as an empty object.
QJsonObject bodyObject(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

// Only a JSON true or false counts. A number such as 1 or a text such as "true" gives no value,
// just like a missing key, so each caller decides what absence means.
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

// What the page shows while the settings are changed in memory but not on the disk.
QString notSavedText() {
    return QStringLiteral(
        "设置已改，但还没能写入磁盘（磁盘满了或不可写？），会自动再试；退出前未写入的改动会丢失");
}

// The answer to a change of settings: refused when the store did not take it, marked not saved
// while the store's writes fail, else `reply` as it is.
QJsonObject settingsReply(const AppSettings& settings, const QString& refusal,
                          QJsonObject reply = ok()) {
    if (!refusal.isEmpty()) {
        // A refusal replaces the whole reply, so whatever the caller had put into it is dropped.
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QStringLiteral("改动没有保存：") + refusal}};
    }
    // The change was taken, so "ok" stays true and only "saved" tells the difference. An "error"
    // that the caller had already set is overwritten by the text about the disk.
    if (!settings.saved()) {
        reply.insert(QStringLiteral("saved"), false);
        reply.insert(QStringLiteral("error"), notSavedText());
    }
    return reply;
}

// Runs a change that a service makes in the settings it owns; why the store refused part of it,
// or nothing.
QString refusalOf(const AppSettings& settings, const std::function<void()>& change) {
    // The change runs inside a service that does not hand back the result of its setters, so a
    // refusal is noticed by the counter moving: 3 before and 4 after means one was refused. The
    // change has to be made before the call returns, since one made later would not be counted.
    const quint64 before = settings.refusedChanges();
    change();
    if (settings.refusedChanges() == before) return {};
    // Read only after the counter has moved, as the last refusal may stem from an earlier change.
    // The fallback text keeps the result from being empty, which settingsReply would take as no
    // refusal.
    const QString why = settings.lastRefusal();
    return why.isEmpty() ? QStringLiteral("设置没有收下") : why;
}

// Where the page's "开发文档" link goes: a setting, so the address can move with the site.
QUrl docsAddress() {
    const QString configured =
        UserDefaults::standard().string(QLatin1String(SettingsServer::docsAddressKey));
    // A setting that is empty or that WebLinks does not accept as an address to open falls back to
    // the built-in one, so the page is given an address either way.
    if (const auto url = WebLinks::openable(configured)) return *url;
    return QUrl(QLatin1String(SettingsServer::defaultDocsAddress));
}

// A missing file, a folder or a symbolic link counts as 0 bytes. The link needs its own test
// because isFile looks at what the link points to.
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
    // The number of rounds depends on the token alone. With a token of 4 bytes and a guess of 2,
    // the last two rounds compare with 0, and the difference in size has already set the flag, so
    // the guess fails even if the first two bytes agree.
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
    // Header names are asked for in lower case, so the request has to hold them that way. A
    // request without a host is turned away.
    const auto host = request.headers.constFind(QStringLiteral("host"));
    if (host == request.headers.constEnd()) return false;
    const QString hostName = host->toLower();
    // The port is part of the comparison: with port 5000, "localhost:5000" passes while
    // "localhost" and "localhost:5001" do not.
    if (hostName != QStringLiteral("127.0.0.1:") + port &&
        hostName != QStringLiteral("localhost:") + port)
        return false;
    const auto origin = request.headers.constFind(QStringLiteral("origin"));
    // Browsers leave the origin out when the user opens an address and on many plain GET requests,
    // so its absence is no reason to refuse. If it is there, it has to match with scheme and port.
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
    // The resource is read on the first call and kept for the life of the program. If it cannot be
    // opened, the template is an empty text and so is every page made from it.
    static const QString html = [] {
        QFile file(QStringLiteral(":/settings/SettingsPage.html"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("?");
    // The replacements work on a copy, so the kept template still has its placeholders for the
    // next request.
    QString filled = html;
    // Escaped, the token can stand in an address and in a script text whatever it holds; the
    // page decodes it again.
    filled.replace(QStringLiteral("__TOKEN__"),
                   QString::fromLatin1(token_.toUtf8().toPercentEncoding()));
    // These two values go into the markup as they are, so characters such as < and & and quotes
    // are turned into entities first.
    filled.replace(QStringLiteral("__VERSION__"), version.toHtmlEscaped());
    filled.replace(QStringLiteral("__DOCS_URL__"), docsAddress().toString().toHtmlEscaped());
    return filled.toUtf8();
}

// Every route of the page: the table maps a method and path to the step that answers it and
// names the queue that step runs on.
struct SettingsServer::Routes {
    // What touches the program's state answers on the main queue; what asks the secret store
    // answers on the state queue, in order with the state's own look at it. Both reply with what
    // they give. Steps that run on this server's queue reply by themselves once the work they
    // start ends, on whatever thread that is.
    enum class Queue { main, state, server };
    using Answer = QJsonObject (*)(SettingsServer&, const QJsonObject& body);
    using Start = void (*)(SettingsServer&, quint64 connection, const QJsonObject& body);

    // Exactly one of the two pointers is set, and the queue tells which. The api step calls a
    // pointer without testing it, so entries should be made with the three helpers below, which
    // keep the pair in agreement.
    struct Route {
        Queue queue = Queue::main;
        // Main and state queues.
        Answer answer = nullptr;
        // Server queue.
        Start start = nullptr;
    };
    static constexpr Route onMain(Answer answer) { return {Queue::main, answer, nullptr}; }
    static constexpr Route onState(Answer answer) { return {Queue::state, answer, nullptr}; }
    static constexpr Route replying(Start start) { return {Queue::server, nullptr, start}; }

    // Gives null for an unknown route. A pointer it does give leads into a static table that is
    // never changed, so it stays valid after the call.
    static const Route* find(const QString& method, const QString& path);

    // The page and image steps check the token in the query by themselves. The api step does not
    // check it again and relies on route having done so.
    static void page(SettingsServer& s, quint64 connection, const Request& request);
    static void image(SettingsServer& s, quint64 connection, const Request& request);
    static void api(SettingsServer& s, quint64 connection, const Request& request);

    // Replies {"ok", "message"} from whatever thread the completion comes on.
    static std::function<void(bool, const QString&)> replier(SettingsServer& s, quint64 connection);

    static QJsonObject showUpdate(SettingsServer& s, const QJsonObject&) { return s.updateJSON(); }
    static QJsonObject checkUpdate(SettingsServer& s, const QJsonObject&);
    static QJsonObject downloadUpdate(SettingsServer& s, const QJsonObject&);
    static QJsonObject installUpdate(SettingsServer& s, const QJsonObject&);
    static void showState(SettingsServer& s, quint64 connection, const QJsonObject&);
    static void showEq(SettingsServer& s, quint64 connection, const QJsonObject&);
    static QJsonObject toggleEq(SettingsServer& s, const QJsonObject& body);
    static QJsonObject applyEqTemplate(SettingsServer& s, const QJsonObject& body);
    static void openEqCorrection(SettingsServer& s, quint64 connection, const QJsonObject&);
    static QJsonObject general(SettingsServer& s, const QJsonObject& body);
    static void clearCache(SettingsServer& s, quint64 connection, const QJsonObject&);
    static QJsonObject openSaverSettings(SettingsServer& s, const QJsonObject&);
    static QJsonObject saveWebDav(SettingsServer& s, const QJsonObject& body);
    static void testWebDav(SettingsServer& s, quint64 connection, const QJsonObject&);
    static void pairScreen(SettingsServer& s, quint64 connection, const QJsonObject& body);
    static QJsonObject unpairScreen(SettingsServer& s, const QJsonObject&);
    static QJsonObject screenBrightness(SettingsServer& s, const QJsonObject& body);
    static void discoverScreens(SettingsServer& s, quint64 connection, const QJsonObject&);
};

const SettingsServer::Routes::Route* SettingsServer::Routes::find(const QString& method,
                                                                  const QString& path) {
    // The key is the method, one space and the path, compared exactly: "GET /api/general" is not
    // found because only POST is listed. The helper chosen for an entry decides the thread its
    // step runs on, so moving an entry to another queue changes which state the step may touch.
    static const QHash<QString, Route> table{
        {QStringLiteral("GET /api/update"), onMain(&showUpdate)},
        {QStringLiteral("POST /api/update/check"), onMain(&checkUpdate)},
        {QStringLiteral("POST /api/update/download"), onMain(&downloadUpdate)},
        {QStringLiteral("POST /api/update/install"), onMain(&installUpdate)},
        {QStringLiteral("GET /api/state"), replying(&showState)},
        {QStringLiteral("GET /api/eq"), replying(&showEq)},
        {QStringLiteral("POST /api/eq/toggle"), onMain(&toggleEq)},
        {QStringLiteral("POST /api/eq/apply"), onMain(&applyEqTemplate)},
        {QStringLiteral("POST /api/eq/opencorr"), replying(&openEqCorrection)},
        {QStringLiteral("POST /api/general"), onMain(&general)},
        {QStringLiteral("POST /api/clear-cache"), replying(&clearCache)},
        {QStringLiteral("POST /api/open-saver-settings"), onMain(&openSaverSettings)},
        {QStringLiteral("POST /api/webdav"), onState(&saveWebDav)},
        {QStringLiteral("POST /api/webdav-test"), replying(&testWebDav)},
        {QStringLiteral("POST /api/screen-pair"), replying(&pairScreen)},
        {QStringLiteral("POST /api/screen-unpair"), onMain(&unpairScreen)},
        {QStringLiteral("POST /api/screen-brightness"), onMain(&screenBrightness)},
        {QStringLiteral("POST /api/screen-discover"), replying(&discoverScreens)},
    };
    const auto found = table.constFind(method + u' ' + path);
    return found == table.constEnd() ? nullptr : &*found;
}

void SettingsServer::route(quint64 connection, const Request& request) {
    const bool isPage = request.method == u"GET" && request.path == u"/";
    const bool isImage =
        request.method == u"GET" && request.path.startsWith(QStringLiteral("/img/"));
    // This comes before any look at the token, so a request from elsewhere gets the same answer
    // whether its token is right or wrong.
    if (!fromOwnPage(request)) {
        const QString wrongOrigin = QStringLiteral("请求来源不对");
        // The page and the images are opened by the browser itself and get plain text; everything
        // else is called by script and gets the JSON form of a refusal.
        if (isPage || isImage) {
            sendText(connection, 403, wrongOrigin);
        } else {
            sendJSON(connection, refusal(wrongOrigin), 403);
        }
        return;
    }
    if (isPage) {
        Routes::page(*this, connection, request);
        return;
    }
    if (isImage) {
        Routes::image(*this, connection, request);
        return;
    }
    // From here on the token has to come in a header. This also covers unknown paths, so a caller
    // without the token gets 403 and never learns from a 404 which routes exist.
    const auto header = request.headers.constFind(QStringLiteral("x-token"));
    if (header == request.headers.constEnd() || !tokenMatches(*header)) {
        sendJSON(connection, refusal(QStringLiteral("令牌不对")), 403);
        return;
    }
    Routes::api(*this, connection, request);
}

// The page and its images carry the token in their address; the API in a header.
void SettingsServer::Routes::page(SettingsServer& s, quint64 connection, const Request& request) {
    const QString t = QStringLiteral("t");
    if (!request.query.isEmpty() && request.query.contains(t) &&
        s.tokenMatches(request.query.value(t))) {
        s.send(connection, 200, "text/html; charset=utf-8", s.page());
    } else {
        s.sendText(connection, 403,
                   QStringLiteral("令牌不对，请从 Murvale 托盘图标浮层的齿轮重新打开设置页。"));
    }
}

void SettingsServer::Routes::image(SettingsServer& s, quint64 connection, const Request& request) {
    const QString t = QStringLiteral("t");
    if (!request.query.contains(t) || !s.tokenMatches(request.query.value(t))) {
        s.sendText(connection, 403, QStringLiteral("令牌不对"));
        return;
    }
    // Cuts off "/img/", which is 5 characters long: "/img/feat-1.jpg" becomes "feat-1.jpg".
    const QString name = request.path.mid(5);
    // Only a name from the fixed list is turned into a bundle path, so a request with further
    // folders or ".." in it ends in the 404 below.
    if (imageNames.contains(name)) {
        // The bundle wants name and extension apart: "feat-1.jpg" is split at its last dot into
        // "feat-1" and "jpg".
        const qsizetype dot = name.lastIndexOf(u'.');
        QFile file(Bundle::main().path(name.left(dot), name.mid(dot + 1)));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // A file that is empty or cannot be opened falls through to the 404, so the browser is
            // not given an empty picture.
            if (!bytes.isEmpty()) {
                s.send(connection, 200,
                       name.endsWith(QStringLiteral(".png")) ? "image/png" : "image/jpeg", bytes);
                return;
            }
        }
    }
    s.sendText(connection, 404, QStringLiteral("没有这张图"));
}

void SettingsServer::Routes::api(SettingsServer& s, quint64 connection, const Request& request) {
    const Route* route = find(request.method, request.path);
    if (!route) {
        s.sendJSON(connection, refusal(QStringLiteral("没有这个接口")), 404);
        return;
    }
    const QJsonObject body = bodyObject(request.body);
    // The step runs right here, on the queue that called route, and has to hand longer work to
    // another queue, or other requests wait for it.
    if (route->queue == Queue::server) {
        route->start(s, connection, body);
        return;
    }
    // The job owns a copy of the body and of the function pointer because the request is gone when
    // it runs. The step is called only if the server can still be locked, and the lock keeps it
    // alive until the reply is sent.
    auto reply = [self = s.weak(), connection, answer = route->answer, body] {
        if (auto server = self.lock()) server->sendJSON(connection, answer(*server, body));
    };
    if (route->queue == Queue::main)
        MainQueue::async(std::move(reply));
    else
        s.stateQueue_->async(std::move(reply));
}

std::function<void(bool, const QString&)> SettingsServer::Routes::replier(SettingsServer& s,
                                                                          quint64 connection) {
    // Each call sends a reply, so the service that is given this must call it once for the
    // request. A call after the server is gone does nothing.
    return [self = s.weak(), connection](bool success, const QString& message) {
        if (auto server = self.lock())
            server->sendJSON(connection, QJsonObject{{QStringLiteral("ok"), success},
                                                     {QStringLiteral("message"), message}});
    };
}

QJsonObject SettingsServer::Routes::checkUpdate(SettingsServer& s, const QJsonObject&) {
    // The three update steps answer with the state as it stands when the service returns, not with
    // the outcome of the work. The page follows further progress through GET /api/update.
    s.services_.update.check(true);
    return s.updateJSON();
}

QJsonObject SettingsServer::Routes::downloadUpdate(SettingsServer& s, const QJsonObject&) {
    s.services_.update.startDownload();
    return s.updateJSON();
}

QJsonObject SettingsServer::Routes::installUpdate(SettingsServer& s, const QJsonObject&) {
    s.services_.update.install();
    return s.updateJSON();
}

// The figures that take the disk are brought up to date on the disk queue, those of the secret
// store behind the reply on the state queue; the main queue only puts the object together.
void SettingsServer::Routes::showState(SettingsServer& s, quint64 connection, const QJsonObject&) {
    // The wait below holds up the disk queue and not the main queue or the queue that serves
    // requests. It must not take place on the state queue, because the look it waits for runs
    // there.
    s.diskQueue_->async([self = s.weak(), connection] {
        auto server = self.lock();
        if (!server) return;
        server->refreshStateFigures();
        // A keyring that answers is waited for a moment, so that the first look is right; one
        // waiting for its password leaves the figures as they were.
        TimedWait looked(secretWaitSeconds);
        // False means that an earlier request has already queued a look, which will signal that
        // request's wait and not this one. Waiting here would then just use up the whole time.
        if (server->refreshSecretFigures(looked)) looked.wait();
        MainQueue::async([self, connection] {
            // The object is built on the main queue because it reads the settings and the screen
            // service.
            if (auto onMain = self.lock()) onMain->sendJSON(connection, onMain->stateJSON());
        });
    });
}

void SettingsServer::Routes::showEq(SettingsServer& s, quint64 connection, const QJsonObject&) {
    s.services_.zarIzuza.refresh([self = s.weak(), connection](const QJsonObject& state) {
        // The service may report on another thread, so the reply goes through the main queue. The
        // state is captured by value because the reference ends with the callback.
        MainQueue::async([self, connection, state] {
            if (auto server = self.lock()) server->sendJSON(connection, state);
        });
    });
}

QJsonObject SettingsServer::Routes::toggleEq(SettingsServer& s, const QJsonObject& body) {
    // Without a usable "on" this turns the equalizer off, unlike the general settings, where a
    // missing field leaves things alone.
    const bool on = boolField(body, QStringLiteral("on")).value_or(false);
    const QString refused =
        refusalOf(s.services_.settings, [&] { s.services_.zarIzuza.setEnabled(on); });
    QJsonObject reply = ok();
    // An engine error goes along with "ok" true, since the setting itself was changed. It reaches
    // the page only if the change was neither refused nor left unsaved.
    if (const auto error = s.services_.zarIzuza.lastEngineError())
        reply.insert(QStringLiteral("error"), *error);
    return settingsReply(s.services_.settings, refused, reply);
}

QJsonObject SettingsServer::Routes::applyEqTemplate(SettingsServer& s, const QJsonObject& body) {
    const QString id =
        JsonFields::optionalText(body.value(QStringLiteral("id"))).value_or(QString());
    // Filled in by the lambda, which refusalOf runs before it returns, so the captured reference
    // is still good.
    bool applied = false;
    const QString refused = refusalOf(s.services_.settings,
                                      [&] { applied = s.services_.zarIzuza.applyTemplate(id); });
    // A template that was not applied, which may include an empty or unknown id, is answered with
    // a bare "ok" false.
    if (!applied) return QJsonObject{{QStringLiteral("ok"), false}};
    return settingsReply(s.services_.settings, refused);
}

// Answered once the desktop's opener has taken the file or failed, so the page can say so.
void SettingsServer::Routes::openEqCorrection(SettingsServer& s, quint64 connection,
                                              const QJsonObject&) {
    // The server is locked anew in the callback and not held while the desktop works, so a slow
    // opener does not keep it alive.
    MainQueue::async([self = s.weak(), connection] {
        auto server = self.lock();
        if (!server) return;
        server->services_.zarIzuza.openCorrectionFile([self, connection](bool opened) {
            if (auto onMain = self.lock())
                onMain->sendJSON(connection, QJsonObject{{QStringLiteral("ok"), opened}});
        });
    });
}

QJsonObject SettingsServer::Routes::general(SettingsServer& s, const QJsonObject& body) {
    AppSettings& settings = s.services_.settings;
    // A change the store refuses is not acted on, and the answer says why.
    QString refused;
    // Keeps the first refusal for the answer and lets the later fields go on. One refused field
    // makes the whole answer "ok" false even though the others took effect.
    const auto took = [&](const Result<void>& changed) {
        if (!changed && refused.isEmpty()) refused = changed.error().message;
        return changed.ok();
    };
    // Each field is optional and handled by itself: a body with only "dock" changes nothing else.
    // In every block the setting is stored first and the effect follows only if it was taken, so
    // what runs does not drift from what is stored.
    if (const auto launch = boolField(body, QStringLiteral("launch"))) {
        if (took(settings.setLaunchAtLoginIntent(*launch))) s.setLaunchAtLogin(*launch);
    }
    if (const auto rate = boolField(body, QStringLiteral("rate"))) {
        if (took(settings.setRateControlEnabled(*rate))) s.services_.rate.syncWatcherToSetting();
    }
    if (const auto dock = boolField(body, QStringLiteral("dock"))) {
        // The callbacks are optional and calling an empty std::function throws, hence the test
        // before each call.
        if (took(settings.setShowDockIcon(*dock)) && s.onDockIconChanged)
            s.onDockIconChanged(*dock);
    }
    if (const auto hotkey = boolField(body, QStringLiteral("hotkey"))) {
        if (took(settings.setHotkeyEnabled(*hotkey)) && s.onHotKeyChanged) s.onHotKeyChanged();
    }
    if (const auto recommend = boolField(body, QStringLiteral("recommend"))) {
        if (took(settings.setRecommendEnabled(*recommend)) && s.onRecommendChanged)
            s.onRecommendChanged();
    }
    // Taken, but the store's last write failed: the change lives in memory only until a retry
    // gets it onto the disk.
    return settingsReply(settings, refused);
}

// Replies once both caches are cleared, with the size that is left.
void SettingsServer::Routes::clearCache(SettingsServer& s, quint64 connection, const QJsonObject&) {
    // One count for each of the two calls at the end of this method; another cache to clear needs
    // a higher start value. It is shared and atomic because the two completions may come on
    // different threads.
    auto remaining = std::make_shared<std::atomic<int>>(2);
    auto self = s.weak();
    auto cleared = [self, connection, remaining] {
        // fetch_sub gives the value before the subtraction: the first completion sees 2 and
        // leaves, the second sees 1 and goes on, whichever cache was done first.
        if (remaining->fetch_sub(1) != 1) return;
        auto server = self.lock();
        if (!server) return;
        // Measuring reads folders and files, so it goes to the disk queue, where showState
        // refreshes the same figures. The size is taken after both caches are done and is read on
        // that queue too.
        server->diskQueue_->async([self, connection] {
            auto server = self.lock();
            if (!server) return;
            server->refreshStateFigures();
            server->sendJSON(connection, QJsonObject{{QStringLiteral("ok"), true},
                                                     {QStringLiteral("cacheText"),
                                                      cacheText(server->cacheBytes_)}});
        });
    };
    s.services_.clearCoverCache(cleared);
    s.services_.intro.clearCacheAsync(cleared);
}

QJsonObject SettingsServer::Routes::openSaverSettings(SettingsServer& s, const QJsonObject&) {
    s.services_.saver.openSettings();
    return ok();
}

QJsonObject SettingsServer::Routes::saveWebDav(SettingsServer& s, const QJsonObject& body) {
    // Runs on the state queue, as the table says, since storing a password asks the secret store.
    const QString refused = refusalOf(s.services_.settings, [&] { s.storeWebDav(body); });
    // Looked up after the store step has run, so "hasPassword" already reflects a password sent in
    // this request.
    return settingsReply(s.services_.settings, refused,
                         QJsonObject{{QStringLiteral("ok"), true},
                                     {QStringLiteral("hasPassword"), s.knownHasPassword()}});
}

// The secret store may take a while to answer: not on the queue that serves everyone.
void SettingsServer::Routes::testWebDav(SettingsServer& s, quint64 connection, const QJsonObject&) {
    // The replier is made before the hop and holds the server weakly, so neither it nor the queued
    // job keeps the server alive.
    GlobalQueue::async(QoS::UserInitiated, [self = s.weak(), reply = replier(s, connection)] {
        if (auto server = self.lock()) server->testWebDAV(reply);
    });
}

void SettingsServer::Routes::pairScreen(SettingsServer& s, quint64 connection,
                                        const QJsonObject& body) {
    // A missing code is handed on as an empty text; judging it is left to the screen service,
    // whose message goes back to the page.
    const QString code =
        JsonFields::optionalText(body.value(QStringLiteral("code"))).value_or(QString());
    s.services_.screen.pair(code, replier(s, connection));
}

QJsonObject SettingsServer::Routes::unpairScreen(SettingsServer& s, const QJsonObject&) {
    s.services_.screen.unpair();
    return ok();
}

QJsonObject SettingsServer::Routes::screenBrightness(SettingsServer& s, const QJsonObject& body) {
    const auto value = JsonFields::integer(body.value(QStringLiteral("value")));
    // Without a usable integer nothing is changed, and the answer is still "ok" true.
    if (!value) return ok();
    return settingsReply(s.services_.settings, refusalOf(s.services_.settings, [&] {
                             s.services_.screen.setBrightness(*value);
                         }));
}

void SettingsServer::Routes::discoverScreens(SettingsServer& s, quint64 connection,
                                             const QJsonObject&) {
    s.services_.screen.startDiscovery();
    // Sent as soon as the search has been started; it does not say that a screen was found.
    s.sendJSON(connection, ok());
}

// Both callers run this on the disk queue. It has to stay there because it reads files and
// replaces the gauge.
void SettingsServer::refreshStateFigures() {
    const QString covers = AppPaths::coversDir();
    // A gauge is bound to one folder, so it is kept between calls and made anew only on first use
    // or when the covers folder has changed.
    if (!coverGauge_ || coverGauge_->root() != covers)
        coverGauge_ = std::make_unique<FolderGauge>(covers);
    const QString support = AppPaths::supportDir() + u'/';
    // Covers plus two files: 3,000,000 bytes of covers, 1,500 of intros and no palettes file make
    // 3,001,500, which cacheText shows as "3 MB".
    cacheBytes_ = coverGauge_->bytes() + fileSize(support + QStringLiteral("intros.json")) +
                  fileSize(support + QStringLiteral("palettes-v2.json"));
    const ILoginItem::Status login = services_.loginItem.status();
    // A login item that still waits for the user's approval counts as registered, so the switch on
    // the page shows as on.
    launchRegistered_ =
        login == ILoginItem::Status::enabled || login == ILoginItem::Status::requiresApproval ? 1
                                                                                              : 0;
}

bool SettingsServer::refreshSecretFigures(TimedWait done) {
    // At most one look is queued at a time. Otherwise each reload of the page would add another
    // one behind a keyring that does not answer.
    if (secretCheckQueued_.exchange(true)) return false;
    stateQueue_->async([self = weak(), done]() mutable {
        auto s = self.lock();
        if (s) {
            // Cleared before the look and not after it, so a request that comes while the look is
            // running can queue a fresh one.
            s->secretCheckQueued_ = false;
            s->knownHasPassword();
        }
        // Signalled after the look, and also when the server is gone, so that a waiter does not
        // sit out its full time.
        done.signal();
    });
    return true;
}

QString SettingsServer::cacheText(qint64 bytes) {
    // Less than 1,000 bytes, such as an empty cache, is shown as nothing.
    if (bytes < 1000) return QStringLiteral("0 MB");
    // The C library's printf rounds an exact half to even (2,500 bytes are "2 KB");
    // QString::asprintf rounds it up.
    char text[48];
    // The units are decimal: 45,300 bytes become "45 KB" and 3,001,500 become "3 MB". The buffer
    // has room for the largest qint64, which comes to 13 digits of megabytes.
    if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%.0f KB", double(bytes) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1000000.0);
    return QString::fromLatin1(text);
}

QJsonObject SettingsServer::updateJSON() {
    IUpdateService& update = services_.update;
    // Phase, fraction and message are taken from this one copy, so they belong together even if
    // the service moves on meanwhile.
    const IUpdateService::State state = update.state();
    const auto manifest = update.manifest();
    using Phase = IUpdateService::State::Phase;
    // Every key is present in every phase. A value of -1 in "progress" or "retryIn" means that it
    // does not apply, and texts without a source are empty. With the next check at 1000 and the
    // clock at 990, "retryIn" is 10; once the time has passed it stays at 0.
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
        // After a failed check: seconds until the program tries again by itself.
        {QStringLiteral("retryIn"), state.phase == Phase::failed && update.failureWasCheck()
                                        ? std::max(0.0, update.nextStaleCheckAt() - Clock::now())
                                        : -1.0},
    };
}

QJsonObject SettingsServer::stateJSON() {
    AppSettings& settings = services_.settings;
    IScreenService& screen = services_.screen;
    const auto seen = screen.lastSeen();
    // Login item, cache size and password come from members that other queues refresh, so nothing
    // here waits for the disk or the keyring. A figure not looked up yet reads as off, "0 MB" or
    // no password. The password itself is never part of the object. A screen is online if it was
    // seen less than 60 seconds ago: 59 counts, 60 does not.
    return QJsonObject{
        {QStringLiteral("launch"), launchRegistered_ == 1},
        {QStringLiteral("rate"), settings.rateControlEnabled()},
        {QStringLiteral("dock"), settings.showDockIcon()},
        {QStringLiteral("hotkey"), settings.hotkeyEnabled()},
        {QStringLiteral("recommend"), settings.recommendEnabled()},
        {QStringLiteral("saved"), settings.saved()},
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
             // The link knows it from memory; the keyring is read on its own queue.
             {QStringLiteral("paired"), screen.isPaired()},
             {QStringLiteral("host"), screen.effectiveHost()},
             {QStringLiteral("brightness"), screen.brightness()},
             {QStringLiteral("online"), seen.has_value() && Clock::now() - *seen < 60},
             {QStringLiteral("error"), screen.lastError()},
         }},
    };
}
