#pragma once

#include "screen/IScreenService.h"

#include "avahi/ServiceBrowser.h"
#include "base/Callback.h"
#include "base/Dispatch.h"
#include "core/AppSettings.h"
#include "desktop/DisplayState.h"
#include "secrets/SecretStore.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

// The link to the cover display on the local network: finds it (DNS-SD "_murvale._tcp"), pairs
// with it, polls it every 25 s and keeps it showing the album of the popover.
//
// Threads: the transport (requests, the browser, the endpoint) lives on `queue`, which runs its
// own event loop for the sockets; the state engine (sync, the holds and pushes, the heartbeat's
// handling) lives on the main queue. `ledgerLock` guards the ledger, `lock` the status record;
// neither is held while calling out, and they are never taken together.
class ScreenService final : public IScreenService,
                            public std::enable_shared_from_this<ScreenService> {
public:
    // What the service talks to; tests hand in fakes.
    struct Parts {
        std::shared_ptr<ISecretStore> secrets;
        std::shared_ptr<IDisplayState> display;
        ServiceBrowserFactory makeBrowser;
        // The display's host name and brightness.
        std::shared_ptr<ScreenSettings> settings;
    };

    static std::shared_ptr<ScreenService> create(Parts parts);
    ~ScreenService() override;
    ScreenService(const ScreenService&) = delete;
    ScreenService& operator=(const ScreenService&) = delete;

    static constexpr const char* serviceType = "_murvale._tcp";
    static constexpr const char* tokenService = "murvale.screen-token";
    static constexpr const char* legacyTokenFile = "screen_token.txt";
    // The display's own multicast-DNS name, used until discovery learns one: setting
    // "screenDefaultHost".
    static constexpr const char* defaultHostKey = "screenDefaultHost";
    static constexpr const char* defaultHost = "murvale-screen.local";
    static constexpr const char* coverBoundary = "MurvaleCoverBoundary7A3F";
    static constexpr double requestTimeout = 6;
    static constexpr qsizetype maxReplyBytes = 1024 * 1024;
    static constexpr qint64 receiveChunk = 65536;
    static constexpr double rediscoveryGap = 30;
    static constexpr double heartbeatInterval = 25;
    static constexpr double settleHoldDelay = 2;
    static constexpr double pauseReportDelay = 3;
    static constexpr double noCoverStateHold = 4;
    static constexpr double coverGap = 3;
    static constexpr double coverRepushTarget = 3.1;
    static constexpr double coverRetryDelay = 5;
    static constexpr int coverRetries = 3;
    static constexpr int encodeAttempts = 4;
    static constexpr double coverMaxEdge = 720;
    static constexpr int jpegQuality = 85;

    // IScreenService
    void start() override;
    void sync(const QString& key, bool playing, const std::optional<QImage>& cover,
              const QString& coverKey) override;
    void pair(const QString& code,
              std::function<void(bool ok, const QString& message)> completion) override;
    void unpair() override;
    void startDiscovery() override;
    bool isPaired() const override;
    QString effectiveHost() const override;
    qint64 brightness() const override;
    void setBrightness(qint64 value) override;
    std::optional<double> lastSeen() const override;
    QString lastError() const override;

    // Called after the status record changed, on the thread that changed it.
    Callback<void()> statusChanged;

    // Discovery and transport.
    void stopDiscovery();
    void restartDiscovery();
    using HttpCompletion = std::function<void(int status, const std::optional<QByteArray>& body)>;
    // Enqueues one request on `queue`; the completion runs exactly once, there.
    void enqueueRequest(const QString& method, const QString& path,
                        const std::optional<QString>& contentType,
                        const std::optional<QByteArray>& body, HttpCompletion completion);

    struct Response {
        int status = 0;
        QByteArray body;
    };
    // The status and body when `bytes` hold a complete response.
    static std::optional<Response> parseResponse(const QByteArray& bytes);

    // Pairing and liveness. The token as last read from or saved to the store; nothing until the
    // first read has come back.
    std::optional<QString> token() const;
    // Reads the token again on the secret queue; `then` runs on the main queue with whether one
    // is known. Reads without `then` are not queued twice.
    void refreshToken(std::function<void(bool paired)> then);
    // Stores a token (replacing any), or deletes it when given none. False when the store did
    // not take it.
    bool saveToken(const std::optional<QString>& token);
    void
    getStatus(std::function<void(bool ok, std::optional<bool> paired, std::optional<qint64> uptime)>
                  completion);
    void heartbeatTick();
    void displayDidSleep();
    void displayDidWake();
    void forceFullResync(const QString& reason);
    void markSeen();
    void setError(const QString& text);

    // State and cover push; main queue.
    void pushDesired(const QString& key, bool playing, const std::optional<QImage>& cover,
                     const QString& fp);
    void flushDesiredState();
    void pushState(std::optional<bool> playing, bool force);
    void postJSON(const QString& path, const QJsonObject& body,
                  std::function<void(bool ok, std::optional<QJsonObject> reply)> completion);
    void clearPushedLedger();

    // The query every request of a paired client carries, after `path`.
    QString requestTarget(const QString& path) const;
    // What identifies the cover shown for album `key`, so that it is sent only when new.
    static QString coverFingerprint(const QString& key, const std::optional<QImage>& cover);
    static std::optional<QByteArray> downscaledJPEG(const QImage& image, double maxEdge);
    static QByteArray multipartBody(const QByteArray& jpeg);
    // A host name, IPv4 address or bracketed IPv6 address, with an optional port.
    static bool isValidHost(const QString& host);
    // A found service name that can stand as the first label of a ".local" host name.
    static bool isDnsLabel(const QString& name);
    // Pairing takes a token only when it can travel as it is.
    static bool isUsableToken(const QString& token);

    // For tests: the transport's view.
    bool prefersHostPath();
    std::optional<ServiceEndpoint> endpoint();

private:
    explicit ScreenService(Parts parts);

    struct PendingCover {
        QString key;
        QString fp;
        QByteArray data;
    };
    struct Exchange;

    // Transport, on `queue`.
    void httpRequest(const QString& method, const QString& path,
                     const std::optional<QString>& contentType,
                     const std::optional<QByteArray>& body, HttpCompletion completion);
    void httpViaEndpoint(const ServiceEndpoint& endpoint, const QString& method,
                         const QString& path, const QString& fullPath, const QString& host,
                         const std::optional<QString>& contentType,
                         const std::optional<QByteArray>& body, HttpCompletion completion);
    void httpViaHostSession(const QString& method, const QString& path, const QString& fullPath,
                            const QString& host, const std::optional<QString>& contentType,
                            const std::optional<QByteArray>& body, HttpCompletion completion);
    void startDiscoveryOnQueue();
    void stopDiscoveryOnQueue();
    void browseResults(const QList<ServiceEndpoint>& results);

    // Whether the display is paired, as far as the store has told.
    enum class Pairing { unknown, unpaired, paired };
    Pairing pairingState() const;
    // The store has told, at the start or later, that the display is paired: the link starts,
    // and what the application asked the display to show meanwhile goes out. Main queue.
    void pairingFound();
    void sendLastReport();

    // The token in the store (or the old file's), read there; any queue but the main one.
    // `answered` tells whether the store answered at all.
    std::optional<QString> readStoredToken(bool* answered) const;
    void rememberToken(const std::optional<QString>& value);

    // Liveness, main queue.
    void handleTick(bool ok, std::optional<bool> paired, std::optional<qint64> uptime);
    void deleteToken();

    // State engine, main queue.
    void startSettleHold(const QString& key);
    void scheduleCoverRepush();
    void sendCover(const QByteArray& data, const QString& key, const QString& fp, int retryAttempt);
    void coverSent(int status, const std::optional<QByteArray>& body, const QByteArray& data,
                   const QString& key, const QString& fp, int retryAttempt);
    void scheduleCoverRetry(const QString& fp, const QString& key, const QByteArray& data,
                            int attempt);
    void replaceRetry(const QString& fp, const QString& key, const QByteArray& data, int attempt);
    bool settleHoldRuns() const { return settleHoldKey.has_value(); }

    std::weak_ptr<ScreenService> weak() { return weak_from_this(); }

    const std::shared_ptr<ISecretStore> secrets;
    const std::shared_ptr<IDisplayState> display;
    const std::shared_ptr<ScreenSettings> settings;
    const ServiceBrowserFactory makeBrowser;

    // Shared with the browser's executor, which must not keep the service itself alive.
    const std::shared_ptr<EventLoopQueue> queue;
    // Every call of the secret store's: it may wait for the user to unlock it.
    const std::shared_ptr<SerialQueue> secretQueue;
    mutable std::mutex tokenLock;
    std::optional<QString> cachedToken;
    // The store has answered once (or a token was saved or deleted since the start).
    bool tokenKnown = false;
    // Moves at every save or delete, so that a read begun before cannot bring an old token back.
    quint64 tokenGeneration = 0;
    std::atomic<bool> tokenReadQueued{false};

    mutable std::mutex lock;
    std::optional<double> _lastSeen;
    QString _lastError;
    // When a failed read of the token was last logged: the token is read for every request.
    mutable std::atomic<double> lastLookupFailureLog{-std::numeric_limits<double>::infinity()};

    // On `queue`.
    std::unique_ptr<IServiceBrowser> nwBrowser;
    quint64 browserGeneration = 0;
    std::optional<ServiceEndpoint> serviceEndpoint;
    int consecutiveNetFailures = 0;
    double lastDiscoveryRestart = -std::numeric_limits<double>::infinity();
    bool preferHostPath = false;

    // Main queue.
    std::unique_ptr<RepeatingTimer> heartbeat;
    bool started = false;
    bool screenWasUnreachable = false;
    std::optional<qint64> lastScreenUptime;

    std::mutex ledgerLock;
    QString _pushedKey;
    std::optional<bool> _pushedPlaying;
    QString _pushedCoverFingerprint;
    QString _launchedCoverFingerprint;
    std::optional<bool> _sentPlaying;
    QString _desiredKey;
    bool _desiredPlaying = false;
    bool _desiredCoverMissing = true;
    bool _coverPushInFlight = false;
    std::optional<PendingCover> _pendingCover;

    // State engine, main queue.
    std::optional<QImage> lastCoverImage;
    QString lastCoverFP;
    double lastCoverPushAt = -std::numeric_limits<double>::infinity();
    WorkItemPtr coverRetryWork;
    std::optional<QString> settleHoldKey;
    WorkItemPtr settleHoldWork;
    WorkItemPtr pauseStateWork;
    WorkItemPtr stateHoldWork;
    WorkItemPtr coverRepushWork;
    QString coverEncodeFailFP;
    int coverEncodeFailStreak = 0;
};
