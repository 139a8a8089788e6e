/*
 * Decides whether a track reported as vanished is really gone, and looks for its return
 * afterwards. When the wait fires, a playing Apple Music track is checked by asking Music itself;
 * other cases are confirmed at once. The question runs on a background queue and its answer
 * returns to the main queue, where it confirms the loss, or schedules another check after five
 * seconds. Confirmation clears the current track and, if Music had answered that it was not
 * playing, starts a bounded series of healing attempts that feed a rediscovered track back through
 * handleTrack().
 */
#include "app/AppDelegate.h"

#include "base/Clock.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "nowplaying/INowPlayingMonitor.h"
#include "recommend/IRecordStore.h"

namespace {

constexpr double verifyInterval = 5.0;
constexpr double healInterval = 5.0;
// With healInterval at 5 seconds, 120 attempts give ten minutes of waiting, plus the time the
// probes take.
constexpr qint64 maxHealAttempts = 120;

} // namespace

void AppDelegate::trackVanishWaitFired() {
    trackVanishWork.reset();
    if (vanishVerifyWork) vanishVerifyWork->cancel();
    vanishVerifyWork.reset();
    vanishContradictions = 0;
    vanishAdapterRestarts = 0;

    // Only Music can be asked directly, so a paused track, another player or a disabled source
    // skips the check.
    if (currentTrack && currentTrack->playing && currentTrack->bundleId == PlayerIds::appleMusic &&
        services_.settings.sourceEnabled(sourceKey(currentTrack->bundleId))) {
        verifyVanishWithMusic(currentTrack->title, currentTrack->album);
        return;
    }
    confirmTrackVanished();
}

void AppDelegate::verifyVanishWithMusic(const QString& title, const QString& album) {
    GlobalQueue::async(
        QoS::Utility, [weak = weak_from_this(), probe = monitor->musicProbe(), title, album] {
            // The answer has three values. Even "not playing" proves that Music is running, so
            // musicRunning() is asked only when the script gave no answer.
            const std::optional<bool> playing = probe->fetchMusicPlayingViaAppleScript();
            // Asked here rather than on the main thread: the list of running applications comes
            // over the session bus.
            const bool running = playing || probe->musicRunning();
            MainQueue::async([weak, title, album, playing, running] {
                auto self = weak.lock();
                if (!self) return;
                const std::optional<TrackInfo>& track = self->currentTrack;
                // The track may have changed or been cleared while the probe ran; an answer about
                // the old one must not touch the new one.
                if (!track || !track->playing || track->title != title || track->album != album)
                    return;
                if (!playing) {
                    if (running) {
                        // Running but silent proves nothing either way, so the track stays and the
                        // question is repeated.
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

void AppDelegate::vanishAnswerArrived(const QString& title, const QString& album, bool playing) {
    if (!playing) {
        // Set before confirming, because confirmTrackVanished() consumes this flag at its end to
        // start healing.
        vanishHealWanted = true;
        confirmTrackVanished();
        return;
    }
    Log::info(QStringLiteral("[状态] 适配器报曲目消失但 Music 实际在播，撤销消失确认"));
    vanishContradictions += 1;
    // Each second contradiction restarts the adapter, twice at most: answers 1 and 2 give the
    // first restart, 3 and 4 the second, and from then on vanishAdapterRestarts is 2 and only the
    // checks go on.
    if (vanishContradictions >= 2 && vanishAdapterRestarts <= 1) {
        vanishAdapterRestarts += 1;
        vanishContradictions = 0;
        Log::info(QStringLiteral("[状态] 适配器误报消失持续，主动重启适配器自愈（本集第 ") +
                  QString::number(vanishAdapterRestarts) + QStringLiteral(" 次）"));
        monitor->restartAdapterStream();
    }
    scheduleVanishVerify(title, album);
}

void AppDelegate::scheduleVanishVerify(const QString& title, const QString& album) {
    if (vanishVerifyWork) vanishVerifyWork->cancel();
    vanishVerifyWork = MainQueue::after(verifyInterval, [weak = weak_from_this(), title, album] {
        auto self = weak.lock();
        if (!self) return;
        // This work item is the one now running; dropping it leaves the slot free for the next
        // check.
        self->vanishVerifyWork.reset();
        const std::optional<TrackInfo>& track = self->currentTrack;
        if (track && track->playing && track->title == title && track->album == album)
            self->verifyVanishWithMusic(title, album);
    });
}

void AppDelegate::confirmTrackVanished() {
    if (vanishVerifyWork) vanishVerifyWork->cancel();
    vanishVerifyWork.reset();
    vanishContradictions = 0;
    vanishAdapterRestarts = 0;
    if (pauseHealWork) pauseHealWork->cancel();
    pauseHealWork.reset();

    if (currentTrack) {
        // The snapshot needs currentKey, so it is taken before the key is cleared below. A track
        // without a cover drops any older snapshot.
        if (currentCover) {
            vanishedCoverSnapshot = VanishedCoverSnapshot{
                currentKey,          *currentCover, currentCoverFromPlayer, currentCoverArtworkSig,
                currentCoverSuspect, Clock::now()};
        } else {
            vanishedCoverSnapshot.reset();
        }
        Log::info(QStringLiteral("[状态] 当前曲目确认消失：《") + currentTrack->album +
                  QStringLiteral("》") + currentTrack->title + QStringLiteral("，切到推荐展示"));
        currentTrack.reset();
        currentKey.clear();
        currentArtist.clear();
        services_.records.resetSession();
    }

    pausedSince.reset();
    showingPauseRecommend = false;
    updateStatusItem();
    refreshPopoverIfShown();

    if (vanishHealWanted) {
        vanishHealWanted = false;
        vanishHealAttempts = 0;
        startVanishHeal();
    }
}

void AppDelegate::startVanishHeal() {
    vanishHealAttempts += 1;
    // The counter is raised first, so attempt 120 is still scheduled and the 121st call gives up.
    if (vanishHealAttempts > maxHealAttempts) {
        Log::info(QStringLiteral("[状态] 消失自愈已连续复核 120 次仍未恢复，放弃自愈"));
        return;
    }
    if (vanishHealWork) vanishHealWork->cancel();
    vanishHealWork = MainQueue::after(healInterval, weakly(&AppDelegate::vanishHealAttempt));
}

void AppDelegate::vanishHealAttempt() {
    vanishHealWork.reset();
    if (currentTrack) return;
    GlobalQueue::async(QoS::Utility, [weak = weak_from_this(), probe = monitor->musicProbe()] {
        // With Music gone the run ends quietly.
        if (!probe->musicRunning()) return;
        std::optional<TrackInfo> track;
        // A missing answer compares unequal to true, so it leaves the track empty and leads to
        // another attempt, just as "not playing" does.
        if (probe->fetchMusicPlayingViaAppleScript() == true)
            track = probe->fetchMusicViaAppleScript();
        MainQueue::async([weak, track] {
            auto self = weak.lock();
            if (!self || self->currentTrack) return;
            if (track) {
                Log::info(QStringLiteral("[状态] 消失自愈：Music 在播，已恢复当前曲目《") +
                          track->album + QStringLiteral("》") + track->title);
                self->handleTrack(track);
            } else {
                self->startVanishHeal();
            }
        });
    });
}
