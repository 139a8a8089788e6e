/*
 * Carries out the rate changes: three procedures detect a track's rate, compare it with the
 * device's and switch when needed. dance() mutes, detects, pauses, switches and plays on;
 * liveCheck() detects while the music plays and then settles or raises; deviceRecheck() matches
 * the device after a change of output. They sleep and wait on the queue, so after detecting and
 * after a paused switch they ask again whether the setting is on and the song is the same. A path
 * that paused must play the same song again, and one that muted must reach unmuteStep().
 */
#include "audio/RateController.h"

#include "base/Clock.h"
#include "core/AppSettings.h"
#include "core/Log.h"

#include <algorithm>

namespace {

// At 0.1 seconds a poll, a switch is read back about a dozen times before it counts as timed out.
constexpr double confirmDeadline = 1.2;
constexpr double confirmPoll = 0.1;
constexpr double chainRecheckDelay = 0.15;
constexpr double stallProbeDelay = 9.0;
constexpr double stallPosition = 3.0;

QString hz(qint64 rate) {
    return QString::number(rate);
}

QString prefix(const TrackInfo& track) {
    return QStringLiteral("[码率] ") + track.artist + u'《' + track.album + u'》' + track.title;
}

} // namespace

// The flag tells that the rate was clamped. For 96000 on a device offering 44100 and 48000 the
// result is 48000 and true; for 44100 on one offering 48000 and 96000 it is 44100 and false, since
// nothing lower exists. The list need not be sorted.
std::pair<int, bool> RateController::switchTarget(int rate, const std::vector<int>& avail) {
    if (avail.empty() || std::find(avail.begin(), avail.end(), rate) != avail.end())
        return {rate, false};
    std::optional<int> lower;
    for (int offered : avail) {
        if (offered < rate && (!lower || offered > *lower)) lower = offered;
    }
    if (!lower) return {rate, false};
    return {*lower, true};
}

bool RateController::titleChanged(const TrackInfo& track) {
    // No answer is no evidence of a change.
    const auto title = MusicRemote::currentTitle(runner_);
    return title && *title != track.title;
}

void RateController::send(const QString& script) {
    runner_(script);
}

// Confirmed means the device read back the target, not just that it took the request. readBack is
// written on a timeout alone; after a refusal it keeps the caller's value.
RateController::Switch RateController::switchRate(AudioObjectID device, int target,
                                                  qint64& readBack) {
    if (!audio_.setNominalRate(device, target)) return Switch::refused;
    const double deadline = Clock::monotonic() + confirmDeadline;
    for (;;) {
        if (!(Clock::monotonic() < deadline)) break;
        if (DeviceAudio::formatRateHz(audio_.nominalRate(device)) == target)
            return Switch::confirmed;
        Clock::sleep(confirmPoll);
    }
    readBack = DeviceAudio::formatRateHz(audio_.nominalRate(device));
    return Switch::timedOut;
}

// Shared by the live check and the device recheck. Unless the outcome says ended, the player is
// still paused on return and the caller has to play on, whether or not the switch worked.
RateController::PausedSwitch RateController::pausedSwitch(const TrackInfo& track,
                                                          std::optional<AudioObjectID> device,
                                                          int target, const QString& check,
                                                          const QString& afterSettle) {
    PausedSwitch outcome;
    send(MusicRemote::Scripts::pause());
    // The song may have changed between detection and the pause, and switching now would interrupt
    // a track this rate was not measured for.
    if (titleChanged(track)) {
        send(MusicRemote::Scripts::resume());
        Log::info(QStringLiteral("[码率] 《") + track.title + QStringLiteral("》") + check +
                  QStringLiteral("暂停后已换歌，已恢复新歌播放，作废"));
        outcome.ended = true;
        return outcome;
    }
    // Without a device nothing is switched, yet the outcome is not ended, so the caller still
    // resumes.
    if (!device) {
        Log::info(QStringLiteral("[码率] ") + check +
                  QStringLiteral("：未找到默认输出设备，未切率 %1 Hz").arg(target));
    } else {
        qint64 readBack = 0;
        switch (switchRate(*device, target, readBack)) {
        case Switch::refused:
            Log::info(QStringLiteral("[码率] ") + check +
                      QStringLiteral("：设备拒绝切换到 %1 Hz，未切率").arg(target));
            break;
        case Switch::timedOut:
            Log::info(QStringLiteral("[码率] ") + check +
                      QStringLiteral("：请求切到 %1 Hz，读回仍是 %2 Hz、未确认落定（第 247 条）")
                          .arg(target)
                          .arg(readBack));
            // The device took the request and may still be changing, so the wait applies to a
            // timeout as well.
            settle();
            break;
        case Switch::confirmed:
            Log::info(QStringLiteral("[码率] ") + check +
                      QStringLiteral("：已切到 %1 Hz，落定等待 %2 秒后")
                          .arg(target)
                          .arg(QString::number(rateSwitchSettleSeconds, 'f', 1)) +
                      afterSettle + QStringLiteral("（第 170 条）"));
            settle();
            outcome.switched = true;
            break;
        }
    }
    // Asked again because confirming and settling can take over two seconds. switched may be true
    // together with ended, and deviceRecheck() relies on that for the baseline.
    if (!enabled()) {
        send(MusicRemote::Scripts::resume());
        Log::info(QStringLiteral("[码率] ") + check +
                  QStringLiteral("切率途中开关被关，恢复播放收场 ") + track.artist +
                  QStringLiteral(" - ") + track.album);
        outcome.ended = true;
    }
    return outcome;
}

void RateController::settle() {
    Clock::sleep(rateSwitchSettleSeconds);
}

void RateController::notify() {
    std::weak_ptr<RateController> weak = weak_from_this();
    MainQueue::async([weak] {
        auto self = weak.lock();
        if (self && self->onDeviceRateChanged) self->onDeviceRateChanged();
    });
}

void RateController::unmuteStep() {
    // May be called with no token held. The token is given up even when the write fails, leaving
    // the marker for the next launch, and clearing the mirror keeps restoreOnQuit() from unmuting
    // a second time.
    if (muteToken) {
        if (audio_.unmute(*muteToken))
            DeviceAudio::disarmPendingMuteRestore();
        else
            Log::info(
                QStringLiteral("[静音] 收尾解静音写入失败，落盘标记保留，下次启动按原设备补还"));
        muteToken.reset();
    }
    setMirror(muteToken);
}

void RateController::dance(const TrackInfo& track) {
    if (!enabled()) return;
    const qint64 before = DeviceAudio::formatRateHz(audio_.currentRate());
    const bool muted = muteForDance();

    std::optional<int> detected = detect(track.title, true, true, std::nullopt);
    // A second pass needs the mute. Without it an undecided track goes on with no detected rate,
    // which leaves the device as it is.
    if (!detected && muted && !redetectFromStart(track, detected)) return;
    if (abandonedAfterDetection(track)) return;
    // Already at the rate and nothing to make up for: no pause at all.
    if (detected && *detected == before && !muted) {
        endAlreadyAtRate(track, before);
        return;
    }
    // Also reached at the right rate when the output was muted: the opening was not heard and must
    // be played again.
    if (!pauseForDance(track)) return;

    const DanceSwitch outcome = switchForDance(detected, before, muted);
    // switchForDance() reports nothing resolved when the rates already match, so that case is
    // added here.
    const bool resolvedForBaseline = outcome.resolved || (detected && *detected == before);
    if (!enabled()) {
        endTurnedOffMidSwitch(track, detected, resolvedForBaseline);
        return;
    }
    playOnAfterDance(track, outcome.switched || muted);
    logDanceResult(track, detected, before, outcome.switched, muted);
    commitBaselineAfterDance(detected, resolvedForBaseline);
    if (outcome.switched) scheduleStallProbe(track.title);
    notify();
}

// True when the output is muted and reads back as muted.
bool RateController::muteForDance() {
    // A held token is used again rather than replaced, since it is what unmuting needs.
    if (!muteToken) {
        muteToken = audio_.muteDefaultOutput();
        // The pending restore is armed as soon as there is a token, so an interrupted run leaves a
        // marker for the next launch.
        if (muteToken)
            audio_.armPendingMuteRestore(*muteToken);
        else
            Log::info(
                QStringLiteral("[码率] 设备静音失败（属性不支持），检测期间开头可能漏一点声音"));
    }
    // The mirror is set before the long detection, so quitting in the middle can unmute.
    setMirror(muteToken);
    const bool verified = verifyDanceMute();
    // An unverified mute counts as not muted for the dance, but the token stays held and
    // unmuteStep() still releases it.
    return muteToken && verified;
}

bool RateController::verifyDanceMute() {
    if (!muteToken) {
        const auto device = audio_.defaultOutputDevice();
        Log::info(QStringLiteral("[静音] 方式＝无（静音失败），设备＝") +
                  (device ? audio_.deviceName(*device) : QStringLiteral("未知设备")) +
                  QStringLiteral("，回读验证＝未通过（第 341 条）"));
        return false;
    }
    bool verified = audio_.verifyMuted(*muteToken);
    QString note;
    // A chain may need a moment to take the new gain.
    if (!verified && muteToken->kind == DeviceAudio::MuteToken::Kind::digitalChain) {
        Clock::sleep(chainRecheckDelay);
        verified = audio_.verifyMuted(*muteToken);
        note = QStringLiteral("（首验未通过，150 毫秒复核") +
               (verified ? QStringLiteral("通过") : QStringLiteral("仍未通过")) + u'）';
    }
    Log::info(QStringLiteral("[静音] 方式＝") + DeviceAudio::muteMethodName(*muteToken) +
              QStringLiteral("，设备＝") + audio_.muteTargetName(*muteToken) +
              QStringLiteral("，回读验证＝") +
              (verified ? QStringLiteral("通过") : QStringLiteral("未通过")) + note +
              QStringLiteral("（第 341 条）"));
    return verified;
}

// The muted opening told nothing: the track plays again from the start for a second look.
// False when the song changed before that, which ends the dance.
bool RateController::redetectFromStart(const TrackInfo& track, std::optional<int>& detected) {
    Log::info(QStringLiteral("[码率] 第一遍没定案：暂停、从头重播，再查一遍（第 436 条）"));
    send(MusicRemote::Scripts::pause());
    if (titleChanged(track)) {
        send(MusicRemote::Scripts::resume());
        unmuteStep();
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》重来前已换歌，已恢复新歌播放，本支舞作废（第 436 条）"));
        return false;
    }
    // Taken before the restart command, so log lines from the new playback fall inside the window,
    // and from Clock::now() because event times are compared with it.
    const double restartedAt = Clock::now();
    send(MusicRemote::Scripts::restart());
    // With allowRedo false an unrecognised track ends at 44100 at worst; a recognised one with
    // tied votes or none can still come back empty, and the dance goes on without a rate.
    detected = detect(track.title, true, false, restartedAt);
    return true;
}

// The player is playing at this point, so leaving needs an unmute but no resume.
bool RateController::abandonedAfterDetection(const TrackInfo& track) {
    if (!enabled()) {
        unmuteStep();
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》检测期间码率预切被关闭，本支舞作废"));
        return true;
    }
    if (titleChanged(track)) {
        // The new track is left alone; its own report follows.
        unmuteStep();
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》检测期间已换歌，本支舞作废"));
        return true;
    }
    return false;
}

void RateController::endAlreadyAtRate(const TrackInfo& track, qint64 before) {
    // The token may be held though the mute did not verify, so it is released here too.
    unmuteStep();
    Log::info(prefix(track) + QStringLiteral("：码率 ") + hz(before) +
              QStringLiteral(" Hz（设备原 ") + hz(before) + QStringLiteral(" Hz），无需切换"));
    if (!sessionBaseline) {
        sessionBaseline = before;
        baselineSwitchAttempts = 0;
    }
    notify();
}

// False when the song changed as the player paused, which ends the dance.
bool RateController::pauseForDance(const TrackInfo& track) {
    send(MusicRemote::Scripts::pause());
    if (titleChanged(track)) {
        send(MusicRemote::Scripts::resume());
        unmuteStep();
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》暂停后已换歌，已恢复新歌播放，本支舞作废"));
        return false;
    }
    return true;
}

RateController::DanceSwitch RateController::switchForDance(std::optional<int> detected,
                                                           qint64 before, bool muted) {
    DanceSwitch outcome;
    // No rate, or the rate already set: resolved stays false and the caller tells the two apart.
    if (!detected || *detected == before) return outcome;
    if (const auto device = audio_.defaultOutputDevice()) {
        const auto [target, clamped] = switchTarget(*detected, audio_.availableRates(*device));
        if (clamped)
            Log::info(QStringLiteral("[码率] 查出 %1 Hz 超出设备可达范围，退切 %2 Hz（第 333 条）")
                          .arg(*detected)
                          .arg(target));
        // Counts as resolved without a switch when clamping lands on the current rate: 192000 on a
        // device at 96000 that offers nothing higher gives target 96000.
        outcome.resolved = true;
        if (target != before) {
            const Switch result = danceSwitchRate(*device, target);
            // A timeout or a refusal leaves both false, so the opening is replayed only if it was
            // muted, and the baseline stays open.
            outcome.resolved = result == Switch::confirmed;
            outcome.switched = result == Switch::confirmed;
        }
    }
    if (!outcome.switched && !audio_.defaultOutputDevice())
        Log::info(QStringLiteral("[码率] 未找到默认输出设备，未切率 %1 Hz；").arg(*detected) +
                  (muted ? QStringLiteral("归零补回开头") : QStringLiteral("按现码率续播")));
    return outcome;
}

// Logs how the switch went and waits for the device to settle when it was written.
RateController::Switch RateController::danceSwitchRate(AudioObjectID device, int target) {
    qint64 readBack = 0;
    const Switch result = switchRate(device, target, readBack);
    switch (result) {
    case Switch::refused:
        Log::info(QStringLiteral("[码率] 设备拒绝切换到 %1 Hz，未切率").arg(target));
        break;
    case Switch::timedOut:
        Log::info(QStringLiteral("[码率] 请求切到 %1 Hz，读回仍是 %2 Hz、未确认落定（第 247 条）")
                      .arg(target)
                      .arg(readBack));
        settle();
        break;
    case Switch::confirmed:
        Log::info(QStringLiteral("[码率] 已切到 %1 Hz，落定等待 %2 秒后重播（第 170 条）")
                      .arg(target)
                      .arg(QString::number(rateSwitchSettleSeconds, 'f', 1)));
        settle();
        break;
    }
    return result;
}

// The switch may have worked before the setting went off, so the baseline is still recorded;
// playback resumes where it paused, without the replay of a normal end.
void RateController::endTurnedOffMidSwitch(const TrackInfo& track, std::optional<int> detected,
                                           bool resolvedForBaseline) {
    send(MusicRemote::Scripts::resume());
    unmuteStep();
    commitBaselineAfterDance(detected, resolvedForBaseline);
    Log::info(QStringLiteral("[码率] 切率途中开关被关，恢复播放收场 ") + track.artist +
              QStringLiteral(" - ") + track.album);
}

// A changed track plays on untouched; otherwise a muted or switched opening is made up for.
void RateController::playOnAfterDance(const TrackInfo& track, bool fromStart) {
    if (!titleChanged(track))
        send(fromStart ? MusicRemote::Scripts::restart() : MusicRemote::Scripts::resume());
    // Runs for a changed track too, which would otherwise play on silently.
    unmuteStep();
}

void RateController::logDanceResult(const TrackInfo& track, std::optional<int> detected,
                                    qint64 before, bool switched, bool muted) {
    // With no rate the baseline stays empty, so the next track's liveCheck() goes to
    // settleBaseline() once it finds one.
    if (!detected) {
        Log::info(prefix(track) + QStringLiteral("：4 秒内未定案，按设备现码率 ") + hz(before) +
                  QStringLiteral(" Hz ") +
                  (muted ? QStringLiteral("归零补回开头") : QStringLiteral("续播")));
        Log::info(QStringLiteral(
            "[码率] 本专辑基线未定案：后续曲目边播边查定案即按基线直切（第 343 条）"));
        return;
    }
    QString tail;
    if (switched)
        tail = QStringLiteral("，已预切");
    else if (*detected == before)
        tail = QStringLiteral("，无需切换");
    else if (muted)
        tail = QStringLiteral("，未切成、归零重播");
    else
        tail = QStringLiteral("，未切成、按现码率续播");
    Log::info(prefix(track) + QStringLiteral("：码率 ") + hz(*detected) +
              QStringLiteral(" Hz（设备原 ") + hz(before) + QStringLiteral(" Hz）") + tail);
}

// Only notes a player that seems stuck after the switch; it never steps in.
void RateController::scheduleStallProbe(const QString& title) {
    // Runs on a global queue with its own copies of runner and title, so it neither holds up rate
    // work nor depends on the controller's lifetime. Nine seconds after a restart a healthy track
    // is near 9; the same title still at 1.2 is logged.
    GlobalQueue::after(QoS::Utility, stallProbeDelay, [runner = runner_, title] {
        const auto snapshot = MusicRemote::playbackSnapshot(runner);
        if (snapshot && snapshot->title == title && snapshot->playing &&
            snapshot->position < stallPosition)
            Log::info(QStringLiteral("[码率] 切后 9 秒，《") + title +
                      QStringLiteral("》播放位置仍约 ") +
                      QString::asprintf("%.1f", snapshot->position) +
                      QStringLiteral(" 秒，疑似停滞（仅记录，不干预）"));
    });
}

// Detects while the track plays aloud, with betting off, so an uncertain result changes nothing.
// Whether a baseline exists picks the path: without one the device may go up or down, with one it
// may just go up.
void RateController::liveCheck(const TrackInfo& track) {
    if (!enabled()) return;
    const qint64 before = DeviceAudio::formatRateHz(audio_.currentRate());
    const std::optional<int> detected = detect(track.title, false, false, std::nullopt);
    if (!liveResultStands(track, detected)) return;
    if (!sessionBaseline) {
        settleBaseline(track, *detected, before);
        return;
    }
    raiseForLiveCheck(track, *detected, before);
}

// False, with its reason in the log, when the check found nothing or was overtaken meanwhile.
bool RateController::liveResultStands(const TrackInfo& track, std::optional<int> detected) {
    // The empty case comes first; a true result tells the caller that detected holds a value.
    if (!detected) {
        Log::info(prefix(track) + QStringLiteral("：边播边查未定案，不动"));
        return false;
    }
    if (!enabled()) {
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》边播边查期间开关被关，作废"));
        return false;
    }
    if (titleChanged(track)) {
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》边播边查期间已换歌，作废"));
        return false;
    }
    return true;
}

// The album had no baseline yet: the detected rate becomes it, switched to directly if need be.
void RateController::settleBaseline(const TrackInfo& track, int detected, qint64 before) {
    if (detected == before) {
        sessionBaseline = before;
        Log::info(prefix(track) +
                  QStringLiteral("：边播边查定案 %1 Hz 即基线，与设备现档相同，不动（第 343 条）")
                      .arg(before));
        return;
    }
    const auto device = audio_.defaultOutputDevice();
    if (!device) {
        Log::info(prefix(track) +
                  QStringLiteral("：基线定案 %1 Hz，但未找到默认输出设备，未切率（第 343 条）")
                      .arg(detected));
        // The baseline stays open and no attempt is counted, so the next track tries again.
        return;
    }
    const auto [target, clamped] = switchTarget(detected, audio_.availableRates(*device));
    if (clamped)
        Log::info(QStringLiteral("[码率] 基线定案 %1 Hz 超出设备可达范围，退切 %2 Hz（第 333 条）")
                      .arg(detected)
                      .arg(target));
    if (target == before) {
        // The detected rate is stored, not the clamped one: 192000 clamped to the current 96000
        // records 192000.
        sessionBaseline = detected;
        Log::info(prefix(track) +
                  QStringLiteral("：基线定案 %1 Hz，退切后即设备现档 %2 Hz，不动（第 343 条）")
                      .arg(detected)
                      .arg(before));
        return;
    }
    // Reached for a lower rate too: with no baseline, a device at 96000 is taken down to a
    // detected 44100.
    switchToBaseline(track, *device, detected, target, before);
}

// Settling the baseline switches directly: no pause, no restart, no settle wait. A switch that
// does not land is tried again on the next track, up to three times.
void RateController::switchToBaseline(const TrackInfo& track, AudioObjectID device, int detected,
                                      int target, qint64 before) {
    qint64 readBack = 0;
    if (switchRate(device, target, readBack) == Switch::confirmed) {
        sessionBaseline = detected;
        baselineSwitchAttempts = 0;
        Log::info(prefix(track) +
                  QStringLiteral(
                      "：基线定案 %1 Hz，已直切到 %2 Hz（设备原 %3 Hz），不暂停不归零（第 343 条）")
                      .arg(detected)
                      .arg(target)
                      .arg(before));
        notify();
        return;
    }
    // A failed switch in the dance has already been counted, so after one there the second failure
    // here is the third and closes the baseline.
    baselineSwitchAttempts += 1;
    // Read afresh, because switchRate() leaves readBack at 0 when the device refuses.
    readBack = DeviceAudio::formatRateHz(audio_.nominalRate(device));
    if (baselineSwitchAttempts >= 3) {
        sessionBaseline = detected;
        Log::info(prefix(track) +
                  QStringLiteral("：基线定案 %1 Hz，直切 %2 Hz 第 3 次仍未落定（读回 %3 "
                                 "Hz），基线就此定案、不再重试（第 343 条回修）")
                      .arg(detected)
                      .arg(target)
                      .arg(readBack));
    } else {
        Log::info(prefix(track) +
                  QStringLiteral("：基线定案 %1 Hz，直切 %2 Hz 未落定（读回 %3 "
                                 "Hz），基线暂不定案，下一首再试（已试 %4 次，第 343 条回修）")
                      .arg(detected)
                      .arg(target)
                      .arg(readBack)
                      .arg(baselineSwitchAttempts));
    }
}

// A settled album only ever goes up.
void RateController::raiseForLiveCheck(const TrackInfo& track, int detected, qint64 before) {
    // Measuring 44100 with the device at 96000 changes nothing.
    if (before >= detected) {
        Log::info(prefix(track) +
                  QStringLiteral("：边播边查实测 %1 Hz（设备现 %2 Hz），只升不降、不动")
                      .arg(detected)
                      .arg(before));
        return;
    }
    const auto device = audio_.defaultOutputDevice();
    int target = detected;
    if (device) {
        const auto [chosen, clamped] = switchTarget(detected, audio_.availableRates(*device));
        target = chosen;
        if (clamped)
            Log::info(
                prefix(track) +
                QStringLiteral("：边播边查查出 %1 Hz 超出设备可达范围，退切 %2 Hz（第 333 条）")
                    .arg(detected)
                    .arg(target));
    }
    // Clamping can take the rise away: 192000 becomes 96000 on a device already at 96000, and
    // pausing for that would gain nothing.
    if (before >= target) {
        Log::info(
            prefix(track) +
            QStringLiteral("：边播边查实测 %1 Hz（设备现 %2 Hz），退切后不高于现档，只升不降、不动")
                .arg(detected)
                .arg(before));
        return;
    }
    const PausedSwitch outcome =
        pausedSwitch(track, device, target, QStringLiteral("边播边查"), QStringLiteral("重播"));
    if (outcome.ended) return;
    playOnAfterLiveSwitch(track, detected, before, outcome.switched);
}

void RateController::playOnAfterLiveSwitch(const TrackInfo& track, int detected, qint64 before,
                                           bool switched) {
    // The player is still paused here, so each branch sends a command; the restart is for the
    // measured track after a confirmed switch, as a new song must keep its place.
    if (titleChanged(track)) {
        send(MusicRemote::Scripts::resume());
        Log::info(QStringLiteral("[码率] 边播边查切率等待期间已换歌，恢复播放，不动新歌归零"));
    } else {
        send(switched ? MusicRemote::Scripts::restart() : MusicRemote::Scripts::resume());
    }
    // The device rate has changed even if the song has too, so the notice goes out either way.
    if (switched) notify();
    Log::info(
        prefix(track) +
        QStringLiteral("：边播边查实测 %1 Hz（设备原 %2 Hz），").arg(detected).arg(before) +
        (switched ? QStringLiteral("已升档、归零重播") : QStringLiteral("未切成、按现码率续播")));
}

// Matches the device in both directions, unlike a live check on a settled album: 44100 measured on
// a device at 48000 switches down. It neither bets nor counts failed attempts.
void RateController::deviceRecheck(const TrackInfo& track) {
    if (!enabled()) return;
    const qint64 before = DeviceAudio::formatRateHz(audio_.currentRate());
    const std::optional<int> detected = detect(track.title, false, false, std::nullopt);
    if (!detected) {
        Log::info(prefix(track) + QStringLiteral("：设备变更补查未定案，不动"));
        return;
    }
    if (!enabled()) {
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》设备变更补查期间开关被关，作废"));
        return;
    }
    if (titleChanged(track)) {
        Log::info(QStringLiteral("[码率] 《") + track.title +
                  QStringLiteral("》设备变更补查期间已换歌，作废"));
        return;
    }
    if (*detected == before) {
        // An earlier baseline stands; a recheck fills it only when empty.
        if (!sessionBaseline) sessionBaseline = before;
        Log::info(
            prefix(track) +
            QStringLiteral("：设备变更补查实测 %1 Hz（设备现 %1 Hz），已对档、不动").arg(before));
        return;
    }
    const auto device = audio_.defaultOutputDevice();
    int target = *detected;
    if (device) {
        const auto [chosen, clamped] = switchTarget(*detected, audio_.availableRates(*device));
        target = chosen;
        if (clamped)
            Log::info(
                prefix(track) +
                QStringLiteral("：设备变更补查查出 %1 Hz 超出设备可达范围，退切 %2 Hz（第 333 条）")
                    .arg(*detected)
                    .arg(target));
    }
    // Equality is tested, not greater or equal as in the live check, since a lower target is
    // wanted here.
    if (target == before) {
        if (!sessionBaseline) sessionBaseline = *detected;
        Log::info(prefix(track) +
                  QStringLiteral("：设备变更补查实测 %1 Hz，退切后即设备现档 %2 Hz，不动")
                      .arg(*detected)
                      .arg(before));
        return;
    }
    const PausedSwitch outcome =
        pausedSwitch(track, device, target, QStringLiteral("设备变更补查"), QStringLiteral("续播"));
    // Stored before the ended test, because the switch may have landed and the setting gone off
    // afterwards.
    if (outcome.switched && !sessionBaseline) sessionBaseline = *detected;
    if (outcome.ended) return;
    const bool switched = outcome.switched;
    // Never from the start: the recheck resumes where it paused.
    if (titleChanged(track)) {
        send(MusicRemote::Scripts::resume());
        Log::info(QStringLiteral("[码率] 设备变更补查切率等待期间已换歌，恢复播放，不动新歌"));
    } else {
        send(MusicRemote::Scripts::resume());
    }
    if (switched) notify();
    Log::info(
        prefix(track) +
        QStringLiteral("：设备变更补查实测 %1 Hz（设备原 %2 Hz），").arg(*detected).arg(before) +
        (switched ? QStringLiteral("已对档、从暂停处续播")
                  : QStringLiteral("未切成、按现码率续播")));
}
