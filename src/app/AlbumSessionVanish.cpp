/*
 * Decides whether a track the monitor no longer reports is really gone, and looks for it again
 * afterwards. Once the wait is over, a playing Apple Music track is checked with Music itself,
 * while others are confirmed gone at once. If Music still plays, the report is overruled and
 * checked again every few seconds, with restarts of the adapter. If it does not,
 * confirmTrackVanished() clears the track and a healing run polls Music, feeding a track it finds
 * into handleTrack(). Music is asked off the main thread, and session state changes only on it.
 */
#include "app/AlbumSession.h"

#include "app/SessionHost.h"
#include "base/Clock.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "nowplaying/INowPlayingMonitor.h"
#include "recommend/IRecordStore.h"

namespace {

constexpr double verifyInterval = 5.0;
constexpr double healInterval = 5.0;
// At 5 s before each attempt, a healing run lasts at least ten minutes before it gives up.
constexpr qint64 maxHealAttempts = 120;

} // namespace

void AlbumSession::trackVanishWaitFired() {
    trackVanishWork_.reset();
    if (vanishVerifyWork_) vanishVerifyWork_->cancel();
    vanishVerifyWork_.reset();
    vanishContradictions_ = 0;
    vanishAdapterRestarts_ = 0;

    // Only a track still held as playing, from an enabled Music source, is worth asking about.
    if (currentTrack_ && currentTrack_->playing &&
        currentTrack_->bundleId == PlayerIds::appleMusic &&
        services_.settings.sourceEnabled(sourceKey(currentTrack_->bundleId))) {
        verifyVanishWithMusic(currentTrack_->title, currentTrack_->album);
        return;
    }
    confirmTrackVanished();
}

void AlbumSession::verifyVanishWithMusic(const QString& title, const QString& album) {
    GlobalQueue::async(
        QoS::Utility, [weak = weak_from_this(), probe = monitor_.musicProbe(), title, album] {
            // Three outcomes matter: playing, not playing, and no answer. No answer leads to
            // another check if Music is running, and to confirmation without a request for healing
            // if it is not.
            const std::optional<bool> playing = probe->fetchMusicPlayingViaAppleScript();
            // Asked here rather than on the main thread: the list of running applications comes
            // over the session bus.
            const bool running = playing || probe->musicRunning();
            MainQueue::async([weak, title, album, playing, running] {
                auto self = weak.lock();
                if (!self) return;
                // The track may have changed or paused while Music was asked. The answer is then
                // dropped and this chain of checks ends.
                const std::optional<TrackInfo>& track = self->currentTrack_;
                if (!track || !track->playing || track->title != title || track->album != album)
                    return;
                if (!playing) {
                    if (running) {
                        self->scheduleVanishVerify(title, album);
                    } else {
                        self->confirmTrackVanished();
                    }
                    return;
                }
                self->vanishAnswerArrived(title, album, *playing);
            });
        });
}

void AlbumSession::vanishAnswerArrived(const QString& title, const QString& album, bool playing) {
    if (!playing) {
        // Set before the confirmation, which reads the flag at its end to start the healing run.
        vanishHealWanted_ = true;
        confirmTrackVanished();
        return;
    }
    Log::info(QStringLiteral("[状态] 适配器报曲目消失但 Music 实际在播，撤销消失确认"));
    vanishContradictions_ += 1;
    // Two contradictions in a row bring a restart, at most twice per episode. The first comes at
    // the second contradiction, the next at the fourth. After that the counter of restarts is 2
    // and only the checks go on.
    if (vanishContradictions_ >= 2 && vanishAdapterRestarts_ <= 1) {
        vanishAdapterRestarts_ += 1;
        vanishContradictions_ = 0;
        Log::info(QStringLiteral("[状态] 适配器误报消失持续，主动重启适配器自愈（本集第 ") +
                  QString::number(vanishAdapterRestarts_) + QStringLiteral(" 次）"));
        monitor_.restartAdapterStream();
    }
    scheduleVanishVerify(title, album);
}

void AlbumSession::scheduleVanishVerify(const QString& title, const QString& album) {
    if (vanishVerifyWork_) vanishVerifyWork_->cancel();
    vanishVerifyWork_ = MainQueue::after(verifyInterval, [weak = weak_from_this(), title, album] {
        auto self = weak.lock();
        if (!self) return;
        self->vanishVerifyWork_.reset();
        const std::optional<TrackInfo>& track = self->currentTrack_;
        if (track && track->playing && track->title == title && track->album == album)
            self->verifyVanishWithMusic(title, album);
    });
}

// May be called with no current track. The timers, the pause state and the host are then still
// brought up to date, but the kept cover and the record session are left alone.
void AlbumSession::confirmTrackVanished() {
    if (vanishVerifyWork_) vanishVerifyWork_->cancel();
    vanishVerifyWork_.reset();
    vanishContradictions_ = 0;
    vanishAdapterRestarts_ = 0;
    if (pauseHealWork_) pauseHealWork_->cancel();
    pauseHealWork_.reset();

    if (currentTrack_) {
        if (currentCover_) {
            // Taken before the key is cleared below, since the snapshot must carry the key of the
            // album its cover belongs to.
            vanishedCoverSnapshot_ = VanishedCoverSnapshot{currentKey_,
                                                           *currentCover_,
                                                           currentCoverFromPlayer_,
                                                           currentCoverArtworkSig_,
                                                           currentCoverSuspect_,
                                                           Clock::now()};
        } else {
            // Without a cover, an older snapshot is dropped too, so that it does not outlive the
            // disappearance it was made for.
            vanishedCoverSnapshot_.reset();
        }
        Log::info(QStringLiteral("[状态] 当前曲目确认消失：《") + currentTrack_->album +
                  QStringLiteral("》") + currentTrack_->title + QStringLiteral("，切到推荐展示"));
        currentTrack_.reset();
        currentKey_.clear();
        currentArtist_.clear();
        services_.records.resetSession();
    }

    // Cleared before the host refreshes, so the state it builds no longer reflects the old pause.
    pausedSince_.reset();
    showingPauseRecommend_ = false;
    host_.updateStatusItem();
    host_.refreshPopoverIfShown();

    if (vanishHealWanted_) {
        // The request is used up here. A later confirmation starts healing only if it is asked for
        // again.
        vanishHealWanted_ = false;
        vanishHealAttempts_ = 0;
        startVanishHeal();
    }
}

void AlbumSession::startVanishHeal() {
    // Counted first, so 120 attempts are scheduled and the 121st call ends the run.
    vanishHealAttempts_ += 1;
    if (vanishHealAttempts_ > maxHealAttempts) {
        Log::info(QStringLiteral("[状态] 消失自愈已连续复核 120 次仍未恢复，放弃自愈"));
        return;
    }
    if (vanishHealWork_) vanishHealWork_->cancel();
    vanishHealWork_ = MainQueue::after(healInterval, weakly(&AlbumSession::vanishHealAttempt));
}

void AlbumSession::vanishHealAttempt() {
    vanishHealWork_.reset();
    if (currentTrack_) return;
    GlobalQueue::async(QoS::Utility, [weak = weak_from_this(), probe = monitor_.musicProbe()] {
        // With Music gone the run ends quietly.
        if (!probe->musicRunning()) return;
        // Stays empty when Music is not playing, gives no answer or yields no track. Each of these
        // leads to another attempt.
        std::optional<TrackInfo> track;
        if (probe->fetchMusicPlayingViaAppleScript() == true)
            track = probe->fetchMusicViaAppleScript();
        MainQueue::async([weak, track] {
            auto self = weak.lock();
            // A track reported while Music was being asked takes precedence over the one found
            // here.
            if (!self || self->currentTrack_) return;
            if (track) {
                Log::info(QStringLiteral("[状态] 消失自愈：Music 在播，已恢复当前曲目《") +
                          track->album + QStringLiteral("》") + track->title);
                // Goes in by the same entrance as the monitor's reports, so the usual handling of
                // artwork and album applies.
                self->handleTrack(track);
            } else {
                self->startVanishHeal();
            }
        });
    });
}
