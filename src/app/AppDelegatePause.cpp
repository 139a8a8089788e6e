/*
 * Switches the popover from a paused track to a recommendation once the pause has lasted three
 * seconds, and back when Apple Music turns out to be playing. The check leads to the latch, and
 * the latch starts a chain of re-checks in which each one schedules the next. For Apple Music the
 * player itself is asked on a worker queue; the answer returns to the main queue, where the state
 * is tested again because it may have changed meanwhile.
 */
#include "app/AppDelegate.h"

#include "app/Popover.h"
#include "base/Clock.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "nowplaying/INowPlayingMonitor.h"

namespace {

constexpr double pauseBeforeLatch = 3.0;
constexpr double recheckInterval = 10.0;
constexpr qint64 maxRechecks = 60;

} // namespace

void AppDelegate::checkPauseRecommend() {
    if (!currentTrack || showingPauseRecommend || !pausedSince) return;
    if (Clock::now() - *pausedSince < pauseBeforeLatch) return;
    if (currentTrack->bundleId != PlayerIds::appleMusic) {
        latchPauseRecommend();
        return;
    }
    // The adapter may report a pause that Music does not have.
    GlobalQueue::async(QoS::Utility, [weak = weak_from_this(), probe = monitor->musicProbe(),
                                      title = currentTrack->title] {
        const std::optional<bool> playing = probe->fetchMusicPlayingViaAppleScript();
        MainQueue::async([weak, title, playing] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->currentTrack || self->currentTrack->title != title ||
                self->showingPauseRecommend || !self->pausedSince) {
                return;
            }
            // An empty answer is not equal to true, so a probe that could not tell counts as not
            // playing and the pause is believed.
            if (playing == true) {
                Log::info(QStringLiteral("[状态] 适配器报暂停但 Music 实际在播，撤销切推荐"));
                self->currentTrack->playing = true;
                self->pausedSince.reset();
                self->refreshPopoverIfShown();
                return;
            }
            self->latchPauseRecommend();
        });
    });
}

void AppDelegate::latchPauseRecommend() {
    if (!currentTrack || showingPauseRecommend || !pausedSince) return;
    // Tested again, as a new pause may have begun while the probe ran; that one gets its own check
    // from handleTrack.
    if (Clock::now() - *pausedSince < pauseBeforeLatch) return;
    showingPauseRecommend = true;
    Log::info(QStringLiteral("暂停满 3 秒，浮层切到偶遇好碟"));
    refreshPopoverIfShown();
    if (popover->isShown()) ensureIntroForDisplayed();
    pauseHealAttempts = 0;
    schedulePauseLatchHeal();
}

void AppDelegate::schedulePauseLatchHeal() {
    // Cancelling first keeps at most one re-check waiting.
    if (pauseHealWork) pauseHealWork->cancel();
    pauseHealWork.reset();
    // Other players are taken at their word.
    if (!showingPauseRecommend || !currentTrack || currentTrack->bundleId != PlayerIds::appleMusic)
        return;
    pauseHealAttempts += 1;
    // Attempts 1 to 60 each schedule a check and the 61st gives up, which makes at least 600
    // seconds of waiting.
    if (pauseHealAttempts > maxRechecks) {
        Log::info(QStringLiteral("[状态] 暂停闩锁自愈已连续复核 60 次仍未恢复，放弃自愈"));
        return;
    }
    pauseHealWork = MainQueue::after(recheckInterval, weakly(&AppDelegate::pauseHealCheck));
}

void AppDelegate::pauseHealCheck() {
    if (!showingPauseRecommend || !currentTrack || currentTrack->bundleId != PlayerIds::appleMusic)
        return;
    GlobalQueue::async(QoS::Utility, [weak = weak_from_this(), probe = monitor->musicProbe(),
                                      title = currentTrack->title] {
        const std::optional<bool> playing = probe->fetchMusicPlayingViaAppleScript();
        MainQueue::async([weak, title, playing] {
            auto self = weak.lock();
            if (!self) return;
            // A different title ends the re-checks; its report takes over.
            if (!self->showingPauseRecommend || !self->currentTrack ||
                self->currentTrack->title != title) {
                return;
            }
            if (playing == true) {
                Log::info(QStringLiteral("[状态] 复核发现 Music 在播，闩锁切回在播展示"));
                self->currentTrack->playing = true;
                // With pausedSince cleared, the next pause report starts a fresh three-second
                // count.
                self->pausedSince.reset();
                self->showingPauseRecommend = false;
                self->pauseHealAttempts = 0;
                self->refreshPopoverIfShown();
                return;
            }
            self->schedulePauseLatchHeal();
        });
    });
}
