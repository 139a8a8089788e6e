/*
 * Keeps the equaliser's template catalogue, the applied template and the running audio chain in
 * step. Cloud replies land in fetched, which replaces the catalogue and may retire the applied
 * template. Settings hold the applied id, and curve joins that template's bands with the local
 * correction before pushCurveToEngine hands the result to the engine. Engine, catalogue and
 * correction are shared under stateLock_, held just long enough to copy or swap them. bootstrap
 * belongs at the start, as it settles what an earlier session left pending.
 */
#include "audio/ZarIzuzaService.h"

#include "audio/EqCoeffBox.h"
#include "audio/EqTapEngine.h"
#include "cloud/EqTemplatesWire.h"
#include "core/Log.h"
#include "desktop/DesktopOpener.h"

#include <QJsonArray>
#include <QUrl>

// Queued work and cloud replies hold the service weakly and lock it when they run, so it has to be
// owned by a shared_ptr.
std::shared_ptr<ZarIzuzaService> ZarIzuzaService::create(CloudService cloud, IDesktopOpener& opener,
                                                         std::shared_ptr<EqSettings> settings,
                                                         std::shared_ptr<AudioHal> hal) {
    return std::shared_ptr<ZarIzuzaService>(
        new ZarIzuzaService(std::move(cloud), opener, std::move(settings), std::move(hal)));
}

ZarIzuzaService::ZarIzuzaService(CloudService cloud, IDesktopOpener& opener,
                                 std::shared_ptr<EqSettings> settings,
                                 std::shared_ptr<AudioHal> hal)
    : cloud_(std::move(cloud)), opener_(opener), settings_(std::move(settings)),
      hal_(std::move(hal)) {
    // The catalogue must be in memory before bootstrap checks the applied id against it, or a
    // valid choice would be reset to flat.
    loadCacheFromDisk();
}

ZarIzuzaService::~ZarIzuzaService() {
    // Nothing runs on the engine queue any more: what is queued holds this service weakly.
    if (engine_) engine_->stop();
    removeWatch(devicesWatch_);
    removeWatch(defaultOutWatch_);
    removeWatch(activityWatch_);
    removeWatch(activityDefaultWatch_);
}

// Bands stay at their defaults, so this template adds nothing to the curve. It is handled apart
// from the catalogue: callers compare an id with flatID before they look it up, and apiState lists
// it first.
ZarIzuzaService::Template ZarIzuzaService::flatTemplate() {
    Template flat;
    flat.id = QLatin1String(flatID);
    flat.name = QStringLiteral("平直（不调音）");
    flat.intro =
        QStringLiteral("不改变任何调音，但可解决因解码器不支持数字音量控制带来的AM切码率跳音问题");
    flat.kind = QStringLiteral("flat");
    return flat;
}

// The locked pointer keeps the service alive for the whole call; work queued for a service that is
// already gone does nothing.
void ZarIzuzaService::onEngineQueue(void (ZarIzuzaService::*work)()) {
    engineQueue_.async([weak = weak(), work] {
        if (auto self = weak.lock()) ((*self).*work)();
    });
}

void ZarIzuzaService::bootstrap() {
    // Off the main thread, which may make the file; ahead of the chain the same queue builds.
    onEngineQueue(&ZarIzuzaService::reloadCorrection);
    EqSettings& settings = *settings_;
    // Settled before the enabled check, so a leftover mark is cleared even when the equaliser is
    // off.
    if (settings.eqPendingFlat()) {
        settings.setEqTemplateId(QLatin1String(flatID));
        settings.setEqPendingFlat(false);
        Log::info(QStringLiteral("[vove] 上次会话遗留待落平直标记，启动时落回平直"));
    }
    if (!settings.eqEnabled()) return;
    const QString applied = settings.eqTemplateId();
    if (applied != QLatin1String(flatID) && !hasCachedTemplate(applied)) {
        settings.setEqTemplateId(QLatin1String(flatID));
        Log::info(QStringLiteral("[vove] 生效模版不在缓存表里（可能已被云端撤下），落回平直"));
    }
    onEngineQueue(&ZarIzuzaService::installActivityWatch);
    startEngine();
}

void ZarIzuzaService::setEnabled(bool on) {
    EqSettings& settings = *settings_;
    settings.setEqEnabled(on);
    if (on) {
        Log::info(
            QStringLiteral("[vove] 已开启，拉起音频链（模版：%1）").arg(settings.eqTemplateId()));
        onEngineQueue(&ZarIzuzaService::installActivityWatch);
        startEngine();
    } else {
        Log::info(QStringLiteral("[vove] 已关闭，音频直通"));
        onEngineQueue(&ZarIzuzaService::removeActivityWatch);
        stopEngine();
    }
}

// Returns false and leaves the settings as they were for an id that is neither flat nor in the
// catalogue. With the equaliser off the choice is still stored, and takes effect when it is turned
// on.
bool ZarIzuzaService::applyTemplate(const QString& id) {
    reloadCorrection();
    if (id != QLatin1String(flatID) && !hasCachedTemplate(id)) {
        Log::info(QStringLiteral("[vove] 模版 %1 不在缓存表里，拒绝应用").arg(id));
        return false;
    }
    EqSettings& settings = *settings_;
    settings.setEqTemplateId(id);
    // A fresh choice replaces the withdrawn template, so the stop of playback must no longer reset
    // it to flat.
    settings.setEqPendingFlat(false);
    pushCurveToEngine();
    if (settings.eqEnabled()) startEngine();
    Log::info(QStringLiteral("[vove] 已应用模版：%1").arg(id));
    return true;
}

// Takes stateLock_ itself, so call it without holding the lock.
bool ZarIzuzaService::hasCachedTemplate(const QString& id) {
    std::lock_guard lock(stateLock_);
    return std::any_of(cachedTemplates_.begin(), cachedTemplates_.end(),
                       [&](const Template& t) { return t.id == id; });
}

// Empty bands mean either flat or an applied id the catalogue no longer has; the caller cannot
// tell which.
std::pair<ZarIzuzaService::Bands, ZarIzuzaService::Bands> ZarIzuzaService::currentBands() {
    const QString applied = settings_->eqTemplateId();
    if (applied == QLatin1String(flatID)) return {};
    QList<Template> catalogue;
    {
        std::lock_guard lock(stateLock_);
        catalogue = cachedTemplates_;
    }
    for (const Template& t : catalogue) {
        if (t.id == applied) return {t.L, t.R};
    }
    return {};
}

std::pair<ZarIzuzaService::Bands, ZarIzuzaService::Bands> ZarIzuzaService::curve() {
    auto [l, r] = currentBands();
    LocalCorrection::Load correction;
    {
        std::lock_guard lock(stateLock_);
        correction = correction_;
    }
    // The correction is added whatever the template, so flat with a loaded correction still yields
    // the correction's bands. Any other load result leaves the template's bands alone.
    if (const auto* loaded = std::get_if<LocalCorrection::Loaded>(&correction)) {
        l += loaded->l;
        r += loaded->r;
    }
    return {l, r};
}

void ZarIzuzaService::pushCurveToEngine() {
    std::shared_ptr<EqTapEngine> engine;
    {
        std::lock_guard lock(stateLock_);
        // The copied pointer keeps the engine alive while the curve is built, even if shutdown
        // swaps it out meanwhile. The lock is dropped first because curve takes it again.
        engine = engine_;
    }
    if (!engine) return;
    const auto [l, r] = curve();
    // An engine that has no rate yet reports 0, and the coefficients are then built for 48000 Hz.
    const double rate = engine->currentRate > 0 ? engine->currentRate.load() : 48000;
    engine->dsp->setBox(EqCoeffBox::build(l, r, rate));
}

void ZarIzuzaService::setDigitalMute(bool mute) {
    std::shared_ptr<EqTapEngine> engine;
    {
        std::lock_guard lock(stateLock_);
        // Remembered even without an engine, when there is no gain to set yet.
        digitalMuteWanted_ = mute;
        engine = engine_;
    }
    if (engine) engine->dsp->gainTarget = mute ? 0.0f : 1.0f;
}

void ZarIzuzaService::notePlaybackState(bool playing) {
    {
        std::lock_guard lock(stateLock_);
        // fetched reads this to decide whether a withdrawn template may be dropped at once.
        lastKnownPlaying_ = playing;
    }
    EqSettings& settings = *settings_;
    if (!playing) {
        if (settings.eqPendingFlat()) settleToFlat(QStringLiteral("停播"));
    } else if (settings.eqEnabled()) {
        startEngine();
    }
}

void ZarIzuzaService::settleToFlat(const QString& reason) {
    EqSettings& settings = *settings_;
    // The id changes before the push, since currentBands looks up whatever id the settings hold at
    // that moment.
    settings.setEqTemplateId(QLatin1String(flatID));
    settings.setEqPendingFlat(false);
    pushCurveToEngine();
    Log::info(QStringLiteral("[vove] 生效模版已被云端撤下，%1时落回平直").arg(reason));
}

void ZarIzuzaService::refresh(StateCompletion completion) {
    reloadCorrection();
    QString rev;
    {
        std::lock_guard lock(stateLock_);
        if (refreshInFlight_) {
            // Callers that arrive during a fetch share it: three calls in a row make one request,
            // and all three completions get the same state.
            refreshWaiters_.push_back(std::move(completion));
            return;
        }
        refreshInFlight_ = true;
        refreshWaiters_.clear();
        refreshWaiters_.push_back(std::move(completion));
        rev = cachedRev_;
    }
    // Without a stored revision none is sent.
    cloud_.fetchEqTemplates(rev.isEmpty() ? std::nullopt : std::optional<QString>(rev),
                            [weak = weak()](const CloudResult<EqFetchOutcome>& r) {
                                if (auto self = weak.lock()) self->fetched(r);
                            });
}

// A failed fetch keeps the catalogue and reports fromCache as true. A success of a kind other than
// full also keeps catalogue and revision, but reports false.
void ZarIzuzaService::fetched(const CloudResult<EqFetchOutcome>& result) {
    bool fromCache = false;
    if (!result) {
        Log::info(
            QStringLiteral("[vove] 模版目录拉取失败，用缓存：%1").arg(result.error().message));
        fromCache = true;
    } else if (result.value().kind == EqFetchOutcome::Kind::full) {
        QList<Template> templates;
        for (const EqTemplateWire& wire : result.value().templates)
            templates.append(Template::fromWire(wire));
        bool busy;
        std::shared_ptr<EqTapEngine> engine;
        {
            std::lock_guard lock(stateLock_);
            cachedTemplates_ = templates;
            cachedRev_ = result.value().rev;
            busy = lastKnownPlaying_;
            engine = engine_;
        }
        // A running engine counts as playing, even when the last report said playback had stopped.
        busy = busy || (engine && engine->running);
        saveCacheToDisk();

        EqSettings& settings = *settings_;
        const QString applied = settings.eqTemplateId();
        bool missing = false;
        if (applied != QLatin1String(flatID)) {
            if (hasCachedTemplate(applied)) {
                if (settings.eqPendingFlat()) {
                    settings.setEqPendingFlat(false);
                    Log::info(QStringLiteral("[vove] 模版已回到云端目录，待落平直标记撤销"));
                }
            } else {
                // Set in both branches below to skip the final push. While busy, that push would
                // find no bands for the missing id and flatten the sound mid-play; otherwise
                // settleToFlat has already pushed.
                missing = true;
                if (busy) {
                    settings.setEqPendingFlat(true);
                    Log::info(QStringLiteral(
                        "[vove] 生效中的模版已被云端撤下，本次播放不打断，停播后落平直"));
                } else {
                    settleToFlat(QStringLiteral("刷新发现模版被撤下且当前未在播"));
                }
            }
        }
        // A withdrawn template keeps sounding until playback stops.
        if (!missing) pushCurveToEngine();
    }

    std::vector<StateCompletion> waiters;
    {
        std::lock_guard lock(stateLock_);
        // Cleared before the waiters run, so one that calls refresh again starts a new fetch. They
        // are called outside the lock, which refresh and apiState both take.
        refreshInFlight_ = false;
        waiters.swap(refreshWaiters_);
    }
    const QJsonObject state = apiState(fromCache);
    for (const StateCompletion& waiter : waiters) {
        if (waiter) waiter(state);
    }
}

QJsonObject ZarIzuzaService::apiState(bool fromCache) {
    QList<Template> catalogue;
    std::optional<QString> error;
    {
        std::lock_guard lock(stateLock_);
        catalogue = cachedTemplates_;
        error = lastEngineError_;
    }
    // Flat comes first, so a catalogue of 3 gives 4 entries.
    QJsonArray templates{templateDict(flatTemplate())};
    for (const Template& t : catalogue)
        templates.append(templateDict(t));
    EqSettings& settings = *settings_;
    // "ok" is true even after a failed fetch; "fromCache" tells the two apart, and "error" carries
    // the last engine error or an empty string.
    return {{"ok", true},
            {"enabled", settings.eqEnabled()},
            {"appliedId", settings.eqTemplateId()},
            {"fromCache", fromCache},
            {"error", error.value_or(QString())},
            {"correction", correctionStatusText()},
            {"templates", templates}};
}

void ZarIzuzaService::openCorrectionFile(std::function<void(bool opened)> done) {
    // Makes sure there is a file to open before the desktop is asked.
    LocalCorrection::ensureFile();
    // As a file, like the settings page: an address of the file scheme is refused by desktops
    // that name no handler for it.
    opener_.openFileReporting(
        LocalCorrection::path(), [done = std::move(done)](const Result<void>& opened) {
            if (!opened)
                Log::info(QStringLiteral("[vove] 校准文件没打开：") + opened.error().message);
            // Called without a check, unlike the completions given to refresh, so done must hold a
            // function.
            done(bool(opened));
        });
}

std::optional<QString> ZarIzuzaService::lastEngineError() {
    std::lock_guard lock(stateLock_);
    return lastEngineError_;
}

bool ZarIzuzaService::isChainActive() {
    std::lock_guard lock(stateLock_);
    // An engine can exist without running, so both are tested.
    return engine_ && engine_->running;
}

AudioObjectID ZarIzuzaService::boundOutputDeviceID() {
    std::lock_guard lock(stateLock_);
    return engine_ ? engine_->outputDeviceID.load() : AudioObjects::none;
}

std::shared_ptr<EqTapEngine> ZarIzuzaService::engine() {
    std::lock_guard lock(stateLock_);
    return engine_;
}

QList<ZarIzuzaService::Template> ZarIzuzaService::cachedTemplates() {
    std::lock_guard lock(stateLock_);
    return cachedTemplates_;
}

QString ZarIzuzaService::cachedRev() {
    std::lock_guard lock(stateLock_);
    return cachedRev_;
}

LocalCorrection::Load ZarIzuzaService::correction() {
    std::lock_guard lock(stateLock_);
    return correction_;
}

// The teardown is queued behind engine work already waiting. Once the pointer is swapped out,
// isChainActive gives false and curve pushes do nothing, while the stop itself runs without the
// lock.
void ZarIzuzaService::shutdown() {
    engineQueue_.async([weak = weak()] {
        auto self = weak.lock();
        if (!self) return;
        self->shutDown_ = true;
        std::shared_ptr<EqTapEngine> engine;
        {
            std::lock_guard lock(self->stateLock_);
            engine.swap(self->engine_);
        }
        if (engine) engine->stop();
        self->removeDeviceWatch();
        self->removeActivityWatch();
    });
}
