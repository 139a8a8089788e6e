/*
 * Runs the life of the audio chain on the engine queue: one routine both builds a chain and
 * restarts the IO of a parked one, and the rest decides when to call it. Hardware notifications
 * arrive on the device queue and are handed over, at once for sound and new streams, after a
 * settling delay for device changes, while a timer polls for silence. A chain built on an idle
 * device is parked when silent; one built on a busy device is torn down and replaced once the
 * device is idle. `engine_` is copied or swapped under `stateLock_`, and the chain is worked on
 * after the lock is released.
 */
#include "audio/ZarIzuzaService.h"

#include "audio/DeviceAudio.h"
#include "audio/EqTapEngine.h"
#include "audio/ZarIzuzaHAL.h"
#include "base/Clock.h"
#include "core/Log.h"

namespace {

// Delays and limits are in seconds. The log texts below spell out the 1-second retry, the 2
// failures and the 10 seconds of silence themselves, so they have to change along with these
// constants.
constexpr double followDelay = 0.8;
constexpr double silenceCheckInterval = 2;
constexpr double silenceLimit = 10;
constexpr double ioRetryDelay = 1;
constexpr int ioFailuresBeforeTeardown = 2;

} // namespace

void ZarIzuzaService::startEngine() {
    onEngineQueue(&ZarIzuzaService::startEngineNow);
}

// Clears the pending rebuild and the failure count as well, so that neither carries over to the
// next chain. A retry timer still waiting finds another engine, or none, and does nothing.
void ZarIzuzaService::stopEngine() {
    engineQueue_.async([weak = weak()] {
        auto self = weak.lock();
        if (!self) return;
        self->warmRebuildPending_ = false;
        self->startIOFailureCount_ = 0;
        self->stopEngineNow();
        self->removeDeviceWatch();
    });
}

// With a chain present this only restarts its IO, and only when the output is running; without one
// it builds a chain. A chain that is already running is left alone, so repeated calls do no harm.
void ZarIzuzaService::startEngineNow() {
    if (shutDown_) return;
    bool muted;
    std::shared_ptr<EqTapEngine> engine;
    {
        std::lock_guard lock(stateLock_);
        muted = digitalMuteWanted_;
        engine = engine_;
    }
    if (engine) {
        AudioHal& hal = engine->hal();
        if (!engine->built || engine->running) return;
        if (!deviceIsRunningSomewhere()) {
            // A warm chain waits for sound.
            if (startIOFailureCount_ > 0) startIOFailureCount_ = 0;
            return;
        }
        if (engine->aggID != AudioObjects::none && engine->ioProcID != 0) {
            // Restarts the silence count. The old time dates from before the chain was parked, and
            // the first check two seconds from now would park it again at once.
            engine->dsp->lastAudibleTime = Clock::monotonic();
            const HalStatus status = hal.deviceStart(engine->aggID, engine->ioProcID);
            if (status == HalStatuses::ok) {
                engine->running = true;
                engine->dsp->lastOutL = 0;
                engine->dsp->lastOutR = 0;
                Log::info(QStringLiteral("[vove] 暖链：IO 已启动（对象复用）"));
                startIOFailureCount_ = 0;
                scheduleSilenceWatch(engine);
                return;
            }
            Log::info(QStringLiteral("[vove] 暖链：启动 IO 失败（状态 %1）").arg(status));
        }
        // Reached when the start failed and also when the aggregate or the IO proc is missing. The
        // first failure makes the count 1 and queues a retry; a second in a row makes it 2 and
        // tears the chain down. A successful start, or finding the device quiet, sets it back to
        // 0.
        ++startIOFailureCount_;
        if (startIOFailureCount_ < ioFailuresBeforeTeardown) {
            Log::info(QStringLiteral("[vove] 暖链：启 IO 失败，已排 1 秒后重试一次"));
            engineQueue_.after(ioRetryDelay, [weak = weak(), watched = std::weak_ptr(engine)] {
                auto self = weak.lock();
                auto engine = watched.lock();
                // Within the second the switch may have gone off or the chain been replaced; the
                // retry is meant for this very chain.
                if (!self || !engine || !self->settings_->eqEnabled() || self->engine() != engine)
                    return;
                self->startEngineNow();
            });
            return;
        }
        startIOFailureCount_ = 0;
        Log::info(QStringLiteral("[vove] 暖链：启 IO 连续失败 2 次，整副拆掉，下次有声全新重建"));
        {
            std::lock_guard lock(stateLock_);
            lastEngineError_ = QStringLiteral("暖链启 IO 连续失败，已拆链待重建");
        }
        // stopEngineNow() takes `stateLock_` itself and std::mutex is not recursive, so the lock
        // above has to be released by here. With `engine_` empty, the next sound makes
        // onActivity() ask for a new chain.
        stopEngineNow();
        return;
    }

    if (!hal_->supportsProcessTaps()) {
        Log::info(QStringLiteral(
            "[vove] 音频系统不支持截取播放的声音，音频链不可用（其余功能不受影响）"));
        std::lock_guard lock(stateLock_);
        lastEngineError_ = QStringLiteral("音频系统不支持截取播放的声音，音频链不可用");
        return;
    }
    // Read once, before building: the same answer goes into the start, decides `builtClean` and
    // decides whether a silence watch is needed.
    const bool busy = deviceIsRunningSomewhere();
    auto fresh = EqTapEngine::create(hal_);
    const auto [l, r] = curve();
    // The callback holds the service weakly, since the service owns the chain and a strong
    // reference back could keep both alive.
    const bool started = fresh->start(l, r, muted, busy, [weak = weak()](double) {
        if (auto self = weak.lock()) self->pushCurveToEngine();
    });
    if (!started) {
        {
            std::lock_guard lock(stateLock_);
            lastEngineError_ = fresh->lastStartError.value_or(QStringLiteral("音频链启动失败"));
        }
        Log::info(QStringLiteral("[vove] 音频链启动失败，播放不受影响，静音回退原有方式"));
        return;
    }
    // Decides what checkSilence() does later: a chain built while the device was idle is parked
    // and reused, one built while it was busy is torn down.
    fresh->builtClean = !busy;
    {
        // The chain is published only after a successful start. On failure `fresh` is dropped at
        // the return above and `engine_` stays empty.
        std::lock_guard lock(stateLock_);
        engine_ = fresh;
        lastEngineError_.reset();
    }
    startIOFailureCount_ = 0;
    if (!deviceWatchInstalled_) installDeviceWatch();
    // A chain built on an idle device gets its silence watch later, when the branch above starts
    // its IO.
    if (busy) scheduleSilenceWatch(fresh);
}

// Empties `engine_` under the lock and stops the chain outside it, so a second call finds nothing
// to stop. The device watch is left in place, which lets followDevice() rebuild when an output
// comes back.
void ZarIzuzaService::stopEngineNow() {
    std::shared_ptr<EqTapEngine> engine;
    {
        std::lock_guard lock(stateLock_);
        engine.swap(engine_);
    }
    if (engine) engine->stop();
}

// Asks about the current default output, not the device the chain was built on. No output device
// and a failed query both count as not running.
bool ZarIzuzaService::deviceIsRunningSomewhere() {
    const auto device = DeviceAudio(hal_).defaultOutputDevice();
    if (!device) return false;
    std::uint32_t running = 0;
    return hal_->get(*device, {AudioSelectors::deviceIsRunningSomewhere}, running) ==
               HalStatuses::ok &&
           running != 0;
}

// The returned block is kept in a Watch, because removing a listener takes the same block that was
// added. It holds the service weakly, so a registered listener does not keep the service alive.
AudioListener ZarIzuzaService::listener(void (ZarIzuzaService::*onDeviceQueue)()) {
    return std::make_shared<const std::function<void(const std::vector<AudioPropertyAddress>&)>>(
        [weak = weak(), onDeviceQueue](const std::vector<AudioPropertyAddress>&) {
            if (auto self = weak.lock()) ((*self).*onDeviceQueue)();
        });
}

std::optional<std::pair<ZarIzuzaService::Watch, ZarIzuzaService::Watch>>
ZarIzuzaService::addWatches(const Watch& first, const Watch& second, HalStatus& firstStatus,
                            HalStatus& secondStatus) {
    // The second listener is tried even when the first fails, so both statuses are real when the
    // caller logs them. If just one was added, it is taken off again below.
    firstStatus =
        first.hal->addPropertyListener(first.object, first.address, deviceQueue_, first.block);
    secondStatus =
        second.hal->addPropertyListener(second.object, second.address, deviceQueue_, second.block);
    if (firstStatus == HalStatuses::ok && secondStatus == HalStatuses::ok)
        return std::pair{first, second};
    if (firstStatus == HalStatuses::ok)
        first.hal->removePropertyListener(first.object, first.address, deviceQueue_, first.block);
    if (secondStatus == HalStatuses::ok)
        second.hal->removePropertyListener(second.object, second.address, deviceQueue_,
                                           second.block);
    return std::nullopt;
}

// Removes with the very object, address and block used for adding. An empty watch is accepted, and
// the reset makes a second call do nothing.
void ZarIzuzaService::removeWatch(std::optional<Watch>& watch) {
    if (watch && watch->block)
        watch->hal->removePropertyListener(watch->object, watch->address, deviceQueue_,
                                           watch->block);
    watch.reset();
}

// Also runs when the default output changes: the sound and stream listeners are tied to one device
// ID, so the old set goes before a new one is added for the current device.
void ZarIzuzaService::installActivityWatch() {
    removeActivityWatch();
    if (shutDown_ || !settings_->eqEnabled()) return;
    const auto device = DeviceAudio(hal_).defaultOutputDevice();
    if (!device) return;
    const auto hal = hal_;
    // Both run on the device queue and only hand work to the engine queue.
    const Watch sound{hal,
                      *device,
                      {AudioSelectors::deviceIsRunningSomewhere},
                      listener(&ZarIzuzaService::queueActivity)};
    const Watch output{hal,
                       AudioObjects::system,
                       {AudioSelectors::defaultOutputDevice},
                       listener(&ZarIzuzaService::queueActivityWatchMove)};
    HalStatus first = 0, second = 0;
    if (auto added = addWatches(sound, output, first, second)) {
        activityDeviceID_ = *device;
        activityWatch_ = added->first;
        activityDefaultWatch_ = added->second;
        activityWatchInstalled_ = true;
        // The chain stops for silence in its own input while something else may keep the device
        // running: a new stream that should be filtered is then the only sign to start it again.
        const Watch streams{hal,
                            *device,
                            {AudioSelectors::newStreams},
                            listener(&ZarIzuzaService::queueActivity)};
        // Optional: if this listener is refused, the watch stays empty, removal skips it, and the
        // two listeners above still work.
        if (hal->addPropertyListener(streams.object, streams.address, deviceQueue_,
                                     streams.block) == HalStatuses::ok)
            activityStreamsWatch_ = streams;
        return;
    }
    Log::info(QStringLiteral("[vove] 声音活动监听挂载失败（状态 %1/%2），非 Music 发声不自动拉链")
                  .arg(first)
                  .arg(second));
}

void ZarIzuzaService::queueActivity() {
    onEngineQueue(&ZarIzuzaService::onActivity);
}

void ZarIzuzaService::queueActivityWatchMove() {
    onEngineQueue(&ZarIzuzaService::installActivityWatch);
}

void ZarIzuzaService::removeActivityWatch() {
    if (!activityWatchInstalled_) return;
    if (activityDeviceID_ == AudioObjects::none) activityWatch_.reset();
    removeWatch(activityWatch_);
    removeWatch(activityStreamsWatch_);
    removeWatch(activityDefaultWatch_);
    activityDeviceID_ = AudioObjects::none;
    activityWatchInstalled_ = false;
}

// Runs for sound starting, for sound ending and for new streams, so it asks the device for its
// state instead of trusting the event. A parked chain is restarted, a missing one is built.
void ZarIzuzaService::onActivity() {
    if (!settings_->eqEnabled()) return;
    const std::shared_ptr<EqTapEngine> current = engine();
    if (current) {
        if (current->built && !current->running && deviceIsRunningSomewhere()) {
            Log::info(QStringLiteral("[vove] 暖链：检测到输出设备有声音，启动 IO（对象复用）"));
            startEngineNow();
        }
        return;
    }
    if (deviceIsRunningSomewhere()) {
        Log::info(QStringLiteral("[vove] 检测到输出设备有声音，自动拉起音频链"));
        startEngine();
    } else if (warmRebuildPending_) {
        warmRebuildPending_ = false;
        Log::info(QStringLiteral("[vove] 暖链：设备已转闲，补建暖档"));
        startEngine();
    }
}

// Both listeners lead to the same delayed check, as one change of output may show up as a change
// of the device list, of the default output, or both.
void ZarIzuzaService::installDeviceWatch() {
    const auto hal = hal_;
    const Watch devices{hal,
                        AudioObjects::system,
                        {AudioSelectors::devices},
                        listener(&ZarIzuzaService::scheduleDeviceFollowCheck)};
    const Watch output{hal,
                       AudioObjects::system,
                       {AudioSelectors::defaultOutputDevice},
                       listener(&ZarIzuzaService::scheduleDeviceFollowCheck)};
    HalStatus first = 0, second = 0;
    if (auto added = addWatches(devices, output, first, second)) {
        devicesWatch_ = added->first;
        defaultOutWatch_ = added->second;
        deviceWatchInstalled_ = true;
        return;
    }
    Log::info(QStringLiteral("[vove] 输出设备监听挂载失败（状态 %1/%2），设备变更不自动跟随")
                  .arg(first)
                  .arg(second));
}

void ZarIzuzaService::removeDeviceWatch() {
    if (!deviceWatchInstalled_) return;
    removeWatch(devicesWatch_);
    removeWatch(defaultOutWatch_);
    deviceWatchInstalled_ = false;
}

void ZarIzuzaService::scheduleDeviceFollowCheck() {
    long generation;
    {
        std::lock_guard lock(stateLock_);
        // With notifications at 0, 0.3 and 0.5 s giving generations 1, 2 and 3, the checks at 0.8
        // and 1.1 s find 3 and give up, and the one at 1.3 s does the work.
        generation = ++followGeneration_;
    }
    // A burst of notifications leads to one check, after the last.
    engineQueue_.after(followDelay, [weak = weak(), generation] {
        if (auto self = weak.lock()) self->followDevice(generation);
    });
}

void ZarIzuzaService::followDevice(long generation) {
    {
        std::lock_guard lock(stateLock_);
        if (followGeneration_ != generation) return;
    }
    // A check may still be waiting when the chain is stopped on purpose. The stop removes the
    // device watch, and this test then keeps the late check from building the chain again.
    if (!deviceWatchInstalled_ || !settings_->eqEnabled()) return;
    const std::shared_ptr<EqTapEngine> current = engine();
    const auto device = DeviceAudio(hal_).defaultOutputDevice();
    if (current && !device) {
        Log::info(QStringLiteral("[vove] 输出设备消失，音频链已拆除（设备出现后自动重建）"));
        // The device watch stays installed, so a returning output reaches the last branch below.
        stopEngineNow();
    } else if (current && *device != current->outputDeviceID) {
        const QString name = ZarIzuzaHAL::stringProperty(*hal_, *device, AudioSelectors::name)
                                 .value_or(QString::number(*device));
        Log::info(QStringLiteral("[vove] 输出设备已变更，音频链跟随重建到「%1」").arg(name));
        stopEngineNow();
        startEngineNow();
    } else if (!current && device) {
        // Also gives a rebuild that failed earlier another try at the next device change. A chain
        // already on the current output matches no branch and plays on.
        Log::info(QStringLiteral("[vove] 输出设备出现，音频链自动重建"));
        startEngineNow();
    }
}

// A single timer that checkSilence() renews. It holds the chain weakly, so a waiting check does
// not keep a replaced chain alive.
void ZarIzuzaService::scheduleSilenceWatch(const std::shared_ptr<EqTapEngine>& engine) {
    engineQueue_.after(silenceCheckInterval, [weak = weak(), watched = std::weak_ptr(engine)] {
        if (auto self = weak.lock()) self->checkSilence(watched);
    });
}

void ZarIzuzaService::checkSilence(const std::weak_ptr<EqTapEngine>& watched) {
    const std::shared_ptr<EqTapEngine> current = watched.lock();
    // The watch belongs to one chain and ends with it; a replacement has its own.
    if (!current || engine() != current) return;
    // With checks every 2 s and a limit of 10 s, the chain stops roughly 10 to 12 s after the last
    // audible sound.
    if (Clock::monotonic() - current->dsp->lastAudibleTime < silenceLimit) {
        scheduleSilenceWatch(current);
        return;
    }
    // Polling ends here; the next start of the IO schedules a new watch.
    if (current->builtClean) {
        if (current->built && current->running && current->aggID != AudioObjects::none &&
            current->ioProcID != 0) {
            const HalStatus status = current->hal().deviceStop(current->aggID, current->ioProcID);
            current->running = false;
            Log::info(QStringLiteral("[vove] 暖链：IO 已停（状态 %1），对象保留待命").arg(status));
        }
        Log::info(QStringLiteral(
            "[vove] 暖链：输入静音已满 10 秒，停 IO 待命（对象保留，有声音时复用）"));
        return;
    }
    stopEngineNow();
    // Without this, a device change during the wait for an idle device would have followDevice()
    // build a chain too early.
    removeDeviceWatch();
    if (deviceIsRunningSomewhere()) {
        // A chain built now would again be one built on a busy device, so onActivity() builds it
        // once the device goes idle.
        warmRebuildPending_ = true;
        Log::info(QStringLiteral(
            "[vove] 输入静音已满 10 秒，引擎熄火；设备仍有流驻留，暖档待设备转闲时补建"));
    } else {
        Log::info(QStringLiteral("[vove] 输入静音已满 10 秒，引擎熄火，顺势重建暖档"));
        startEngineNow();
    }
}
