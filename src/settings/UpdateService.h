#pragma once

#include "base/Result.h"
#include "cloud/AppUpdateWire.h"
#include "cloud/CloudService.h"
#include "settings/IUpdateService.h"
#include "settings/UpdatePackage.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class UserDefaults;
struct HttpResponse;

// Finds, downloads, verifies and installs new versions of the program. Its state changes only on
// the main thread; the download reports on the network thread and verification runs on a global
// queue, both handing their results to the main queue.
class UpdateService final : public IUpdateService,
                            public std::enable_shared_from_this<UpdateService> {
public:
    // What the service works with; the program's own unless a test says otherwise.
    struct Environment {
        // The running version as the program states it (normalised on use).
        QString version;
        // The running install: a folder named "Murvale" holding bin/Murvale and bundle.json.
        QString installRoot;
        // Standard base64 of the 65-byte uncompressed point of the P-256 key that signs packages.
        QString publicKey;
        CloudService cloud;
        // Tells the popover's update notice about every successful check.
        std::function<void(const std::optional<AppUpdate>&)> syncUpdateNotice;
        // Asks the application to quit (the normal quit path).
        std::function<void()> terminate;
        qint64 processId = 0;
        UpdatePackage::UnpackLimits unpackLimits;
    };

    static constexpr const char* lastCheckKey = "updateLastCheckTs";
    static constexpr const char* manifestURLKey = "updateManifestURL";
    static constexpr const char* pendingVersionKey = "pendingUpdateVersion";
    static constexpr const char* errorDomain = "MurvaleUpdate";
    static constexpr double popoverStaleSeconds = 3600;
    static constexpr double timerStaleSeconds = 86400;
    static constexpr double testManifestTimeout = 20;
    static constexpr double downloadIdleTimeout = 60;
    static constexpr double downloadDeadline = 1800;
    static constexpr qint64 packageMaxBytes = qint64(1) << 30;
    static constexpr double terminateDelay = 0.4;

    static std::shared_ptr<UpdateService> create(Environment environment);
    // The key compiled into this build.
    static QString builtInPublicKey();

    static QString normalizedVersion(const QString& version);
    // Whether `version` is a later version than `other`.
    static bool isNewer(const QString& version, const QString& other);
    // The script that swaps the installed folder for the staged one once the program has quit.
    static QString swapScript();

    State state() const override { return state_; }
    bool failureWasCheck() const override { return failureWasCheck_; }
    std::optional<AppUpdate> manifest() const override { return manifest_; }
    QString currentVersion() const override;

    void bootHousekeeping() override;
    void checkIfStale() override;
    double nextStaleCheckAt() const override;
    void checkOnPopoverOpen() override;
    void check(bool force) override;
    void startDownload() override;
    void install() override;

    // The update folder and what lives in it.
    static QString updateDir();
    static QString downloadedPath();
    static QString zipPath();
    static QString stageDir();
    static QString backupPath();
    static QString scriptPath();

private:
    explicit UpdateService(Environment environment);

    void transition(const State& state);
    void checkIfOlderThan(double seconds);
    void applyCheck(const Result<AppUpdate>& result);
    void fetchTestManifest(const QUrl& url, std::function<void(const Result<AppUpdate>&)> done);
    void downloadProgressed(double fraction);
    void downloadEnded(const HttpResponse& response);
    void verifyAndStage(const QString& downloaded);
    void verifyOnQueue(const AppUpdate& manifest);
    // Why the running install cannot be replaced in place; nothing when it can.
    std::optional<QString> installRefusal() const;

    Environment env_;
    UserDefaults& d_;
    State state_;
    bool failureWasCheck_ = false;
    std::optional<AppUpdate> manifest_;
    bool checking_ = false;
    bool downloadRunning_ = false;
    qint64 lastPct_ = -1;
};
