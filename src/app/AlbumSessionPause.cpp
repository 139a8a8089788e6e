/*
 * Turns a pause that has lasted 3 s into the recommendation view and takes that back when Music
 * turns out to be playing. checkPauseRecommend() latches other players' pauses directly, but asks
 * Music first when the track is from Apple Music. latchPauseRecommend() sets the flag the popover
 * is built from and starts timed re-checks, which end when the latch is lifted, the track changes
 * or the attempts run out. The flag, the pause clock and the attempt counter change on the main
 * thread.
 */
#include "app/AlbumSession.h"

#include "app/SessionHost.h"
#include "base/Clock.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "nowplaying/INowPlayingMonitor.h"

namespace {

constexpr double pauseBeforeLatch = 3.0;
constexpr double recheckInterval = 10.0;
// With 10 s before each re-check, 60 of them span at least ten minutes of one latched pause.
constexpr qint64 maxRechecks = 60;

} // namespace

void AlbumSession::checkPauseRecommend() {
    if (!currentTrack_ || showingPauseRecommend_ || !pausedSince_) return;
    if (Clock::now() - *pausedSince_ < pauseBeforeLatch) return;
    if (currentTrack_->bundleId != PlayerIds::appleMusic) {
        latchPauseRecommend();
        return;
    }
    // The adapter may report a pause that Music does not have.
    askMusicWhetherPlaying(
        [](AlbumSession& self, const QString& title, std::optional<bool> playing) {
            if (!self.currentTrack_ || self.currentTrack_->title != title ||
                self.showingPauseRecommend_ || !self.pausedSince_) {
                return;
            }
            // Only a definite yes undoes the pause. No answer counts like a no here, and the latch
            // goes ahead.
            if (playing == true) {
                Log::info(QStringLiteral("[状态] 适配器报暂停但 Music 实际在播，撤销切推荐"));
                self.currentTrack_->playing = true;
                self.pausedSince_.reset();
                self.host_.refreshPopoverIfShown();
                return;
            }
            self.latchPauseRecommend();
        });
}

// Tests everything again, because the answer from Music takes time. Paused at 100 s, asked at 103,
// resumed and paused anew at 104: an answer at 105 finds a pause of 1 s and does not latch.
void AlbumSession::latchPauseRecommend() {
    if (!currentTrack_ || showingPauseRecommend_ || !pausedSince_) return;
    if (Clock::now() - *pausedSince_ < pauseBeforeLatch) return;
    showingPauseRecommend_ = true;
    Log::info(QStringLiteral("暂停满 3 秒，浮层切到偶遇好碟"));
    host_.refreshPopoverIfShown();
    if (host_.popoverShown()) host_.ensureIntroForDisplayed();
    pauseHealAttempts_ = 0;
    schedulePauseLatchHeal();
}

void AlbumSession::schedulePauseLatchHeal() {
    if (pauseHealWork_) pauseHealWork_->cancel();
    pauseHealWork_.reset();
    // Other players are taken at their word.
    if (!showingPauseRecommend_ || !currentTrack_ ||
        currentTrack_->bundleId != PlayerIds::appleMusic)
        return;
    // Counted before the timer is set: calls 1 to 60 each arrange a re-check, and the 61st gives
    // up with the latch still on.
    pauseHealAttempts_ += 1;
    if (pauseHealAttempts_ > maxRechecks) {
        Log::info(QStringLiteral("[状态] 暂停闩锁自愈已连续复核 60 次仍未恢复，放弃自愈"));
        return;
    }
    pauseHealWork_ = MainQueue::after(recheckInterval, weakly(&AlbumSession::pauseHealCheck));
}

void AlbumSession::pauseHealCheck() {
    if (!showingPauseRecommend_ || !currentTrack_ ||
        currentTrack_->bundleId != PlayerIds::appleMusic)
        return;
    askMusicWhetherPlaying(
        [](AlbumSession& self, const QString& title, std::optional<bool> playing) {
            // A different title ends the re-checks; its report takes over.
            if (!self.showingPauseRecommend_ || !self.currentTrack_ ||
                self.currentTrack_->title != title) {
                return;
            }
            if (playing == true) {
                Log::info(QStringLiteral("[状态] 复核发现 Music 在播，闩锁切回在播展示"));
                self.currentTrack_->playing = true;
                self.pausedSince_.reset();
                self.showingPauseRecommend_ = false;
                self.pauseHealAttempts_ = 0;
                self.host_.refreshPopoverIfShown();
                return;
            }
            self.schedulePauseLatchHeal();
        });
}

// Music is asked off the main thread; the answer comes back to the main thread, for the title
// playing when it was asked, while the session lives.
void AlbumSession::askMusicWhetherPlaying(MusicAnswer then) {
    // Needs a current track, which both callers check first. The title is copied here because the
    // worker must not read the session's fields.
    GlobalQueue::async(QoS::Utility, [weak = weak_from_this(), probe = monitor_.musicProbe(),
                                      title = currentTrack_->title, then = std::move(then)] {
        const std::optional<bool> playing = probe->fetchMusicPlayingViaAppleScript();
        MainQueue::async([weak, title, playing, then] {
            if (auto self = weak.lock()) then(*self, title, playing);
        });
    });
}
