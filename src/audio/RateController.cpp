/*
 * Turns player reports into rate work: consider() filters a report on the caller's thread and
 * queues it, and handleReport() then decides whether it belongs to the running album session. A
 * new album goes to dance(), a later track of the same album to liveCheck(), and a repeated report
 * just refreshes what is remembered or carries out a pending device recheck. Session fields are
 * touched on the queue, so the off path clears them there too, through invalidateSession(). The
 * device listener is guarded by watchLock, and quitTokenMirror by tokenLock, which lets
 * restoreOnQuit() unmute without waiting for a busy queue.
 */
#include "audio/RateController.h"

#include "base/Clock.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"

namespace {

constexpr double deviceRecheckDelay = 1.0;

QString trackLine(const TrackInfo& track) {
    return track.artist + u'《' + track.album + u'》' + track.title;
}

} // namespace

// No listener or queued work is set up here, because weak_from_this() has nothing to hand out
// until the shared pointer that owns the object exists.
RateController::RateController(Dependencies dependencies)
    : runner_(std::move(dependencies.runner)),
      audio_(std::move(dependencies.hal), std::move(dependencies.muteChain)),
      settings_(std::move(dependencies.settings)), queue_(QStringLiteral("murvale.ratecontrol")),
      watcher_(LogRateWatcher::create(std::move(dependencies.logTools))) {}

RateController::~RateController() {
    // The audio hardware would otherwise keep a listener that points at the queue going away.
    removeDeviceRecheckWatch();
    watcher_->stop();
}

bool RateController::enabled() const {
    return settings_->rateControlEnabled();
}

// Turning the setting off is noticed here as well as in syncWatcherToSetting(), so the next
// report, whatever it holds, tears the session down.
void RateController::consider(const TrackInfo& track) {
    if (!enabled()) {
        watcher_->stop();
        removeDeviceRecheckWatch();
        invalidateSession();
        return;
    }
    if (track.bundleId != QLatin1String("com.apple.Music") || !track.playing ||
        track.title.isEmpty() || track.album.isEmpty())
        return;
    const QString identity = ITunesService::normalize(track.artist) + u'|' +
                             ITunesService::normalize(track.album) + u'|' +
                             ITunesService::normalize(track.title);
    const QString key = albumKey(track.effectiveArtist(), track.album);
    std::weak_ptr<RateController> weak = weak_from_this();
    queue_.async([weak, identity, track, key] {
        if (auto self = weak.lock()) self->handleReport(identity, track, key);
    });
}

void RateController::handleReport(const QString& identity, const TrackInfo& track,
                                  const QString& key) {
    const QString title = ITunesService::normalize(track.album);
    if (identity == lastConsideredKey) {
        lastPlayingTrack = track;
        // Later artwork for the same album replaces the reference, so the next track is compared
        // with the picture the player settled on.
        if (track.artworkData && sessionArtwork && *track.artworkData != *sessionArtwork &&
            sessionAlbumKey == key && sessionAlbumTitle == title) {
            Log::info(
                QStringLiteral(
                    "[码率] 会话参照封面按播放器定案更新（%1 → %2 字节）：《%3》（第 472 条）")
                    .arg(sessionArtwork->size())
                    .arg(track.artworkData->size())
                    .arg(track.album));
            sessionArtwork = track.artworkData;
        }
        // Whichever comes first, this report or deviceCheckAfterDelay(), clears the flag, so one
        // change leads to one recheck.
        if (deviceRecheckPending) {
            deviceRecheckPending = false;
            Log::info(QStringLiteral("[码率] 输出设备变更后补查：") + trackLine(track) +
                      QStringLiteral("（第 336 条）"));
            deviceRecheck(track);
        }
        return;
    }

    lastConsideredKey = identity;
    lastPlayingTrack = track;
    // The detection started below reads the rate of the current device anyway, so an earlier
    // change needs no recheck.
    deviceRecheckPending = false;
    {
        // The new generation makes counts() drop votes logged for the previous track, and
        // generationStart is the default lower time bound of the detection.
        std::lock_guard lock(watcher_->lock);
        watcher_->generation += 1;
        watcher_->generationStart = Clock::now();
    }
    watcher_->start();

    bool sameSession = false;
    if (sessionAlbumKey == key) {
        sameSession = true;
    } else if (sessionAlbumTitle == title) {
        // A missing picture on either side counts as agreement. An album keyed under artist A
        // stays one session when a track keyed under B arrives with no artwork, but two differing
        // pictures start a new one.
        if (!sessionArtwork || !track.artworkData || *sessionArtwork == *track.artworkData) {
            sameSession = true;
            Log::info(
                QStringLiteral("[码率] 歌手署名与会话不同（%1 → "
                               "%2），专辑名相同、封面核对一致，续同一会话：《%3》（第 468 条）")
                    .arg(sessionAlbumKey.value_or(QStringLiteral("（无）")), key, track.album));
        } else {
            Log::info(QStringLiteral("[码率] 专辑名相同、歌手名变了，封面图也不同（会话 %1 "
                                     "字节、来曲 %2 字节），按新专辑处理：《%3》（第 468 条）")
                          .arg(sessionArtwork->size())
                          .arg(track.artworkData->size())
                          .arg(track.album));
        }
    }

    if (sameSession) {
        if (!sessionArtwork) sessionArtwork = track.artworkData;
        // The key moves to the latest artist credit, so the next track under that credit matches
        // without the artwork test.
        sessionAlbumKey = key;
        liveCheck(track);
    } else {
        sessionAlbumTitle = title;
        sessionArtwork = track.artworkData;
        sessionAlbumKey = key;
        sessionBaseline.reset();
        baselineSwitchAttempts = 0;
        dance(track);
    }
}

void RateController::invalidateSession() {
    std::weak_ptr<RateController> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->sessionAlbumKey.reset();
        self->sessionAlbumTitle.reset();
        self->sessionArtwork.reset();
        self->sessionBaseline.reset();
        self->baselineSwitchAttempts = 0;
        self->lastConsideredKey.clear();
        self->deviceRecheckPending = false;
        self->lastPlayingTrack.reset();
    });
}

void RateController::syncWatcherToSetting() {
    if (!enabled()) {
        watcher_->stop();
        removeDeviceRecheckWatch();
        invalidateSession();
        return;
    }
    watcher_->start();
    installDeviceRecheckWatch();
}

void RateController::installDeviceRecheckWatch() {
    std::lock_guard lock(watchLock);
    if (deviceRecheckWatchInstalled) return;
    const AudioPropertyAddress address{AudioSelectors::defaultOutputDevice};
    std::weak_ptr<RateController> weak = weak_from_this();
    // The same block is kept for removePropertyListener(), and it holds the controller weakly so
    // the hardware does not keep it alive.
    auto block =
        std::make_shared<const std::function<void(const std::vector<AudioPropertyAddress>&)>>(
            [weak](const std::vector<AudioPropertyAddress>&) {
                if (auto self = weak.lock()) self->noteOutputDeviceChanged();
            });
    auto hal = audio_.sharedHal();
    const HalStatus status = hal->addPropertyListener(AudioObjects::system, address, queue_, block);
    // The installed flag stays false, so the next syncWatcherToSetting() tries again.
    if (status != HalStatuses::ok) {
        Log::info(QStringLiteral(
                      "[码率] 输出设备监听挂载失败（状态 %1），设备变更后不自动补查（第 336 条）")
                      .arg(status));
        return;
    }
    deviceRecheckAddress = address;
    deviceRecheckBlock = block;
    deviceRecheckHal = hal;
    deviceRecheckWatchInstalled = true;
}

void RateController::removeDeviceRecheckWatch() {
    std::lock_guard lock(watchLock);
    if (!deviceRecheckWatchInstalled) return;
    if (deviceRecheckAddress && deviceRecheckBlock && deviceRecheckHal)
        deviceRecheckHal->removePropertyListener(AudioObjects::system, *deviceRecheckAddress,
                                                 queue_, deviceRecheckBlock);
    deviceRecheckAddress.reset();
    deviceRecheckBlock.reset();
    deviceRecheckHal.reset();
    deviceRecheckWatchInstalled = false;
}

void RateController::noteOutputDeviceChanged() {
    if (!enabled()) return;
    const auto snapshot = MusicRemote::playbackSnapshot(runner_);
    if (!snapshot || !snapshot->playing) {
        Log::info(QStringLiteral("[码率] 输出设备已变更，但当前未在播放，不登记补查（第 456 条）"));
        return;
    }
    deviceRecheckPending = true;
    // Each change gets its own number: of two changes 0.3 seconds apart numbered 5 and 6, the
    // delayed call for 5 finds 6 and returns.
    const qint64 generation = ++deviceRecheckGeneration;
    Log::info(QStringLiteral("[码率] 输出设备已变更，当前歌曲待补查（第 336 条）"));
    std::weak_ptr<RateController> weak = weak_from_this();
    queue_.after(deviceRecheckDelay, [weak, generation] {
        if (auto self = weak.lock()) self->deviceCheckAfterDelay(generation);
    });
}

void RateController::deviceCheckAfterDelay(qint64 generation) {
    // Only the newest change acts, and only if its track is still playing.
    if (deviceRecheckGeneration != generation || !deviceRecheckPending || !enabled()) return;
    const auto snapshot = MusicRemote::playbackSnapshot(runner_);
    // The flag stays set here, so the next playing report of the same track still does the
    // recheck.
    if (!snapshot || !snapshot->playing || !lastPlayingTrack) return;
    deviceRecheckPending = false;
    const TrackInfo track = *lastPlayingTrack;
    Log::info(QStringLiteral("[码率] 输出设备变更后补查：") + trackLine(track) +
              QStringLiteral("（第 336 条）"));
    deviceRecheck(track);
}

// A baseline once set is kept. An unresolved switch counts as one attempt towards the three that
// switchToBaseline() allows: one failure in the dance leaves two for later tracks.
void RateController::commitBaselineAfterDance(std::optional<int> detected, bool switchResolved) {
    if (!detected || sessionBaseline) return;
    if (switchResolved) {
        sessionBaseline = *detected;
        baselineSwitchAttempts = 0;
    } else {
        baselineSwitchAttempts += 1;
    }
}

// Does not wait for the queue, which a dance may hold for seconds: the token is copied from the
// mirror and unmuted here.
void RateController::restoreOnQuit() {
    {
        std::lock_guard lock(watcher_->lock);
        watcher_->quitStopped = true;
    }
    watcher_->stop();
    std::optional<DeviceAudio::MuteToken> token;
    {
        std::lock_guard lock(tokenLock);
        token = quitTokenMirror;
    }
    if (token) {
        if (audio_.unmute(*token)) {
            DeviceAudio::disarmPendingMuteRestore();
            Log::info(QStringLiteral("[静音] 退出时已解静音（方式：%1，设备：%2）")
                          .arg(DeviceAudio::muteMethodName(*token), audio_.muteTargetName(*token)));
        } else {
            Log::info(
                QStringLiteral("[静音] 退出时解静音写入失败，落盘标记保留，下次启动按原设备补还"));
        }
    }
    // muteToken belongs to the queue, so it is cleared there, after any work already running.
    std::weak_ptr<RateController> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->muteToken.reset();
        self->setMirror(self->muteToken);
    });
}

void RateController::setMirror(const std::optional<DeviceAudio::MuteToken>& token) {
    std::lock_guard lock(tokenLock);
    quitTokenMirror = token;
}
