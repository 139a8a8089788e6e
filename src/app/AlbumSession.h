#pragma once

#include "app/AppServices.h"
#include "app/CompilationMemory.h"
#include "base/Dispatch.h"
#include "core/AlbumMeta.h"
#include "core/TrackInfo.h"
#include "popover/PopoverState.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/RecItem.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class INowPlayingMonitor;
class IntroOrchestrator;
class SessionHost;

// The album the player is on, as the program sees it: the reports of the now-playing monitor
// come in, the state of the popover goes out. It holds the current track and its cover with
// where the cover came from, the hold on a player's first artwork, the confirmation and healing
// of a track that vanished, the latch of a pause onto the recommendation, the wait for the year
// and the compilation memory. Main thread; completions of lookups change nothing once another
// album is current, and nothing at all once the session is gone.
class AlbumSession : public std::enable_shared_from_this<AlbumSession> {
public:
    static std::shared_ptr<AlbumSession> create(AppServices& services, INowPlayingMonitor& monitor,
                                                IntroOrchestrator& intro, SessionHost& host);
    AlbumSession(const AlbumSession&) = delete;
    AlbumSession& operator=(const AlbumSession&) = delete;

    struct DisplayedRecommend {
        QString artist;
        QString album;
    };

    // Inputs.
    // A report of the monitor; nothing, or a track that is not taken, counts as the track gone.
    void handleTrack(const std::optional<TrackInfo>& report);
    // Latches a pause of 3 s onto the recommendation.
    void checkPauseRecommend();
    // The screen settled on a cover that may be the previous album's: searched once more.
    void refetchCoverForScreenSettle();

    // Outputs.
    PopoverState buildState();
    // The album key and the coarse key of the album on display.
    QString displayedKey();
    QString displayedCoarse();
    // The recommendation of the last built state, if it showed one.
    const std::optional<DisplayedRecommend>& displayedRecommend() const {
        return displayedRecommend_;
    }
    bool lastBuiltIsOffState() const { return lastBuiltIsOffState_; }

    // The playing album, read by the window and the introductions.
    const std::optional<TrackInfo>& currentTrack() const { return currentTrack_; }
    // A track is shown, not the recommendation of a pause.
    bool trackOnDisplay() const { return currentTrack_ && !showingPauseRecommend_; }
    bool showingPauseRecommend() const { return showingPauseRecommend_; }
    QString currentKey() const { return currentKey_; }
    // The resolved artist of the playing album.
    QString currentArtist() const { return currentArtist_; }
    QString currentYear() const { return currentYear_; }
    // The album key whose year came from the player itself.
    QString playerYearKey() const { return playerYearKey_; }
    // The catalogue's page of the playing album, once a lookup found it.
    const std::optional<QString>& albumPageURL() const { return currentAMURL_; }

    // A copy of the inner state, for tests to read.
    struct Inspection {
        std::optional<QImage> cover;
        bool coverFromPlayer = false;
        qint64 coverArtworkSig = -1;
        bool coverSuspect = false;
        bool nativeHD = false;
        bool artworkHeld = false;
        bool vanishedCoverKept = false;
        bool yearSettled = false;
        std::optional<double> pausedSince;
        qint64 pauseHealAttempts = 0;
    };
    Inspection inspect() const;

private:
    AlbumSession(AppServices& services, INowPlayingMonitor& monitor, IntroOrchestrator& intro,
                 SessionHost& host);

    struct VanishedCoverSnapshot {
        QString key;
        QImage image;
        bool fromPlayer = false;
        qint64 sig = -1;
        bool suspect = false;
        double at = 0; // Clock::now()
    };
    struct PendingArtwork {
        QString key;
        QImage image;
        qint64 sig = -1;
        std::optional<QByteArray> data;
    };
    // What a built view leaves for the rest of the build.
    struct ViewFacts {
        bool generated = false;
        QString paletteKey;
        QString paletteAlbum;
    };

    // Runs with the session when it still exists.
    std::function<void()> weakly(void (AlbumSession::*member)());

    // A report whose picture is new waits while the picture is decoded off the main thread;
    // reports behind it wait too, so that they are handled in order (the latest only, when
    // several come meanwhile).
    void artworkDecoded(const std::optional<TrackInfo>& report, const QByteArray& bytes,
                        const std::optional<QImage>& image);
    // The decoded picture of a report's artwork, as the stage above left it.
    std::optional<QImage> pictureOf(const std::optional<QByteArray>& data) const;
    // Any thread. Nothing for bytes that are no picture, or one too large to be worth decoding;
    // a large one comes scaled down to what any view of it needs.
    static std::optional<QImage> decodePicture(const QByteArray& bytes);

    // Track handling, in the order a report goes through it.
    void handleDecodedTrack(const std::optional<TrackInfo>& report);
    bool accepts(const std::optional<TrackInfo>& report) const;
    void trackMissing();
    void cancelVanishAndPauseHeal();
    void logPlayingFlip(const TrackInfo& track);
    void startOrKeepPauseClock(const TrackInfo& track);
    void continueAlbum(const TrackInfo& track, const QString& key, const QString& artist,
                       const TrackInfo& recorded);
    void takeLaterArtwork(const TrackInfo& track, const QString& key);
    void adoptPlayerArtwork(const TrackInfo& track, const QString& key, const QImage& image,
                            qint64 sig);
    void refillMissingCover(const TrackInfo& track, const QString& key, const QString& artist);
    void takeYearFromPlayer(const TrackInfo& track, const QString& key);
    void startAlbum(const TrackInfo& track, const QString& key, const QString& artist,
                    const TrackInfo& recorded);
    void rememberPreviousArtwork(const QString& key);
    void startYearWait(const TrackInfo& track);
    void resetAlbumDetails();
    void restoreCoverFromSnapshotOrCache(const TrackInfo& track, const QString& key,
                                         const QString& artist);
    void holdFirstArtwork(const TrackInfo& track, const QString& key);
    void lookUpAlbum(const TrackInfo& track, const QString& key, const QString& artist);
    void announceTrackChange(const TrackInfo& track);

    // Covers. The completions run on the main queue with the key the lookup was started for.
    QString resolvedArtist(const TrackInfo& track);
    void holdPendingArtwork(const QString& key, const QImage& image, qint64 sig,
                            const std::optional<QByteArray>& data);
    void publishPendingArtwork();
    // Keeps a large picture of the player's in the cover cache once, unless it looks stale.
    void storePlayerArtwork(const QString& key, const QImage& image,
                            const std::optional<QByteArray>& data);
    void markProvenance(qint64 sig);
    void refillCoverViaWaterfall(const QString& key, const QString& artist, const QString& album,
                                 const QString& year);
    void applyMeta(const QString& key, const std::optional<AlbumMeta>& meta);
    void metadataArrived(const QString& key, const std::optional<AlbumMeta>& meta);
    void lookupArrived(const QString& key, const std::optional<QImage>& image,
                       const std::optional<AlbumMeta>& meta);
    void musicArtworkArrived(const QString& key, const QString& artist, const QString& album,
                             const QString& year, const std::optional<QByteArray>& bytes,
                             const std::optional<QImage>& image);
    void refillArrived(const QString& key, const QString& album, const std::optional<QImage>& image,
                       const std::optional<AlbumMeta>& meta);
    void screenSettleCoverArrived(const QString& key, const QString& album,
                                  const std::optional<QImage>& image,
                                  const std::optional<AlbumMeta>& meta);

    // Vanish confirmation and healing.
    void trackVanishWaitFired();
    void confirmTrackVanished();
    void verifyVanishWithMusic(const QString& title, const QString& album);
    void vanishAnswerArrived(const QString& title, const QString& album, bool playing);
    void scheduleVanishVerify(const QString& title, const QString& album);
    void startVanishHeal();
    void vanishHealAttempt();

    // Pause latch.
    void latchPauseRecommend();
    void schedulePauseLatchHeal();
    void pauseHealCheck();
    using MusicAnswer =
        std::function<void(AlbumSession&, const QString& title, std::optional<bool> playing)>;
    void askMusicWhetherPlaying(MusicAnswer then);

    // The popover's state, one view at a time.
    ViewFacts buildPlayingView(PopoverState& state);
    ViewFacts buildOffView(PopoverState& state);
    ViewFacts buildRecommendView(PopoverState& state, const RecItem& rec);
    ViewFacts buildDailyView(PopoverState& state, const IFreeDailyService::Daily& daily);
    void buildEmptyView(PopoverState& state);
    // Which introduction shows for the album with these names and key; true when it counts as
    // finished.
    bool introduce(PopoverState& state, const QString& artist, const QString& album,
                   const QString& key);
    void takeNotice(PopoverState& state);
    QString weeklyLine();
    void takePalette(PopoverState& state, const QString& key, const QString& album);

    AppServices& services_;
    INowPlayingMonitor& monitor_;
    IntroOrchestrator& intro_;
    SessionHost& host_;

    // Times are seconds on Clock::now().
    std::optional<TrackInfo> currentTrack_;
    QString currentKey_;
    qint64 prevCoverSig_ = -1;
    bool currentCoverSuspect_ = false;
    std::optional<QString> lastAlbumKey_;
    QString currentArtist_;
    QString currentYear_;
    // The prefix states, the compilation keys and whether they were read.
    CompilationMemory compilationMemory_;
    std::optional<double> pausedSince_;
    bool showingPauseRecommend_ = false;
    WorkItemPtr trackVanishWork_;
    WorkItemPtr pauseHealWork_;
    qint64 pauseHealAttempts_ = 0;
    WorkItemPtr vanishVerifyWork_;
    WorkItemPtr vanishHealWork_;
    qint64 vanishHealAttempts_ = 0;
    bool vanishHealWanted_ = false;
    qint64 vanishContradictions_ = 0;
    qint64 vanishAdapterRestarts_ = 0;
    std::optional<QString> currentAMURL_;
    bool yearSettled_ = false;
    std::optional<double> yearWaitStart_;
    WorkItemPtr yearPlaceholderTimer_;
    std::optional<QImage> currentCover_;
    std::optional<VanishedCoverSnapshot> vanishedCoverSnapshot_;
    QString coverRefillKey_;
    bool currentCoverFromPlayer_ = false;
    qint64 currentCoverArtworkSig_ = -1;
    bool currentNativeHD_ = false;
    std::optional<PendingArtwork> pendingArtwork_;
    WorkItemPtr pendingArtworkTimer_;
    QString playerYearKey_;
    struct DecodedArtwork {
        QByteArray bytes;
        std::optional<QImage> image;
    };
    std::optional<DecodedArtwork> lastDecoded_;
    bool decoding_ = false;
    std::optional<std::optional<TrackInfo>> waitingReport_;
    bool lastBuiltIsOffState_ = false;
    std::optional<DisplayedRecommend> displayedRecommend_;
};
