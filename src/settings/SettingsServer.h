#pragma once

#include "settings/ISettingsServer.h"

#include "base/Clock.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class AppSettings;
class EventLoopQueue;
class FolderGauge;
class IDesktopOpener;
class IIntroService;
class ILoginItem;
class IRateController;
class ISaverService;
class IScreenService;
class ISecretStore;
class IUpdateService;
class IZarIzuzaService;
class SerialQueue;

// The settings page, served over HTTP/1.1 on 127.0.0.1 to the user's browser, its JSON routes,
// launch at login and the WebDAV account. Every request must carry the access token; since any
// web page the user visits can reach the port, requests that name another host or origin are
// refused too.
//
// Sockets, parsing and the start of every route run on the queue "murvale.settings-server";
// routes that touch the program's state hop to the main queue and reply from there. What would
// make the main queue wait (sizing the caches, the secret store) runs on the queue
// "murvale.settings-state" first.
class SettingsServer final : public ISettingsServer,
                             public std::enable_shared_from_this<SettingsServer> {
public:
    struct Request {
        QString method;
        // The target up to its first "?", not percent-decoded.
        QString path;
        QHash<QString, QString> query;
        // Names lower-cased.
        QHash<QString, QString> headers;
        QByteArray body;
    };

    // What the routes drive.
    struct Services {
        IUpdateService& update;
        IZarIzuzaService& zarIzuza;
        IRateController& rate;
        IScreenService& screen;
        ISaverService& saver;
        IIntroService& intro;
        // Empties the cover cache; the completion runs once, on another thread.
        std::function<void(std::function<void()>)> clearCoverCache;
        ISecretStore& secrets;
        IDesktopOpener& opener;
        ILoginItem& loginItem;
        // The page shows and edits all of them.
        AppSettings& settings;
        // Where this program runs from: one on removable media is not registered at login.
        QString executablePath;
        // The entry that earlier versions started at login with.
        QString legacyLaunchAgentPath;
        quint16 fixedPort = preferredPort;
        // 0: the system picks.
        quint16 fallbackPort = 0;
    };

    static constexpr quint16 preferredPort = 49217;
    static constexpr qint64 readChunk = 16384;
    static constexpr qint64 maxBufferedBytes = 65536;
    static constexpr int maxHeaderLines = 100;
    static constexpr int maxConnections = 128;
    // A connection without a complete request is closed this long after it was accepted.
    static constexpr double requestLimitSeconds = 10;
    // How long the state waits for the secret store before it answers from memory.
    static constexpr double secretWaitSeconds = 0.5;
    static constexpr const char* tokenFileName = "settings_token.txt";
    static constexpr const char* webdavSecretService = "murvale.webdav";
    static constexpr const char* legacyPasswordFileName = "webdav_pass.txt";
    // The origin the stored WebDAV password belongs to; no other origin is sent it.
    static constexpr const char* webdavPasswordOriginKey = "webdavPasswordOrigin";
    // The page's link to the cover display's building guide.
    static constexpr const char* docsAddressKey = "screenDocsURL";
    static constexpr const char* defaultDocsAddress = "https://murvale.app/screen/diy";

    static std::shared_ptr<SettingsServer> create(Services services);
    ~SettingsServer() override;
    SettingsServer(const SettingsServer&) = delete;
    SettingsServer& operator=(const SettingsServer&) = delete;

    // On the main queue, after the page changed the Dock switch: true asks for the regular
    // activation policy (a Dock icon), false for a panel item only.
    Callback<void(bool regular)> onDockIconChanged;

    void migrateLegacyLaunchAtLogin() override;
    void reconcileLaunchAtLoginIntent() override;
    void startListening() override;
    void open() override;

    // The token, as the server queue knows it; for tests (it waits for that queue).
    QString token() const;
    // The port the listener became ready on; 0 until then.
    quint16 port() const { return port_.load(); }

    // A request, or nothing while the bytes do not yet hold a whole one.
    static std::optional<Request> parseRequest(const QByteArray& bytes);
    // Whether the head that has arrived so far has more header lines than are taken.
    static bool tooManyHeaderLines(const QByteArray& bytes);
    static QString loadOrCreateToken();
    // The page the browser is sent to: a private file that forwards to the address with the
    // token, so that the token never stands on a command line. Its path, or nothing when it
    // could not be written.
    static std::optional<QString> writePageFile(quint16 port, const QString& token);
    // Where the page files go; empty when the user has no runtime folder.
    static QString pageFileFolder();
    // Removes every page file of this user's there.
    static void removeStalePageFiles();

    // At quit: no request is served any more and the page files this run wrote are removed.
    // Waits at most `waitSeconds` for the server's queue.
    void stopAtQuit(double waitSeconds);

    // The size the caches take on disk, as the page shows it.
    static QString cacheText(qint64 bytes);

    // Built from memory: the cache size and whether a WebDAV password exists are the figures the
    // state queue last found.
    QJsonObject stateJSON();
    QJsonObject updateJSON();

    // The WebDAV address that a test reaches, built from the settings; nothing when they hold
    // none. `ok` false with the message for the user when it cannot be built.
    struct WebDavTarget {
        bool ok = false;
        QString message;
        QString address;
    };
    static WebDavTarget webdavTarget(const AppSettings& settings);

    struct Net;

private:
    explicit SettingsServer(Services services);

    std::weak_ptr<SettingsServer> weak() { return weak_from_this(); }

    void start(bool useFixedPort);
    void tryOpen(int attempt);

    // Routes; `connection` names the connection the reply goes to. The steps that answer each
    // route, and the table of them, are in SettingsServerRoutes.cpp.
    struct Routes;
    void route(quint64 connection, const Request& request);
    void send(quint64 connection, int status, const QByteArray& type, const QByteArray& body);
    void sendJSON(quint64 connection, const QJsonObject& object, int status = 200);
    void sendText(quint64 connection, int status, const QString& text);
    bool fromOwnPage(const Request& request) const;
    bool tokenMatches(const std::optional<QString>& candidate) const;
    QByteArray page() const;

    // Launch at login; the OnDisk steps run on the disk queue.
    void onDiskQueue(void (SettingsServer::*work)());
    void migrateLegacyLaunchAtLoginOnDisk();
    void reconcileLaunchAtLoginIntentOnDisk();
    void registerLaunchAtLoginOnDisk();
    void unregisterLaunchAtLoginOnDisk();
    void setLaunchAtLogin(bool wish);
    void tryRegisterLaunchAtLogin(const QString& reason);
    void removeLegacyLaunchAgent();

    // WebDAV.
    void storeWebDav(const QJsonObject& body);
    void testWebDAV(std::function<void(bool ok, const QString& message)> completion);
    bool webdavHasPassword();
    // Disk queue: brings the cache size and the login entry's state up to date.
    void refreshStateFigures();
    // State queue: whether a password exists, when not known; `done` is signalled once looked.
    // False, and nothing queued, while an earlier look still runs: the secret store may wait for
    // the user to unlock it, and the page answers from memory meanwhile.
    bool refreshSecretFigures(TimedWait done);
    bool knownHasPassword();
    // Moves the password of "webdav_pass.txt" into the secret store, once.
    void migrateLegacyPassword();

    Services services_;
    // Server queue: read from the token file there, before any request.
    QString token_;
    std::unique_ptr<EventLoopQueue> queue_;
    // Used on the queue only; none once stopped at quit.
    std::shared_ptr<Net> net_;
    // Server queue: the page files this run wrote, and whether earlier runs' were swept.
    QStringList pageFiles_;
    bool sweptStalePages_ = false;
    std::atomic<quint16> port_{0};
    enum class Listening { none, starting, ready };
    std::atomic<Listening> listening_{Listening::none};

    // The secret store's queue.
    std::unique_ptr<SerialQueue> stateQueue_;
    std::unique_ptr<SerialQueue> diskQueue_;
    // Disk queue.
    std::unique_ptr<FolderGauge> coverGauge_;
    // Whether the login entry is registered; -1 while unknown.
    std::atomic<int> launchRegistered_{-1};
    std::atomic<bool> secretCheckQueued_{false};
    // Any thread: the figures of the last refresh; -1 while unknown.
    std::atomic<qint64> cacheBytes_{-1};
    std::atomic<int> hasPassword_{-1};
};
