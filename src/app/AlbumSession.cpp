/*
 * Turns track reports from a player into the state of the album on show: its cover, its year, the
 * pause clock and the look-ups behind them. An accepted report enters at handleDecodedTrack, which
 * continues the current album or starts a new one, told apart by a key made of the resolved artist
 * and the album. A cover can come from a recent snapshot, the cache, the player's own picture or a
 * search, and the flags for origin, size and suspicion decide which may replace which. Look-ups
 * answer later on MainQueue with a weak pointer and the key they were started for, so an answer
 * for an album already left is dropped.
 */
#include "app/AlbumSession.h"

#include "app/IntroOrchestrator.h"
#include "app/SessionHost.h"
#include "audio/IRateController.h"
#include "base/Clock.h"
#include "core/AlbumKey.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "covers/CoverService.h"
#include "nowplaying/INowPlayingMonitor.h"
#include "recommend/IRecordStore.h"
#include "recommend/ITasteService.h"

#include <algorithm>

namespace {

// Player artwork this large needs no catalogue cover; this large is worth keeping.
constexpr int nativeHDPixels = 300;
constexpr int storePixels = 400;
// Right after a change a player may still report the previous album's picture.
constexpr double artworkHold = 1.2;
// Seconds a playing track may be gone before trackVanishWaitFired runs.
constexpr double vanishWait = 3.0;
constexpr double pauseCheckDelay = 3.1;
// Seconds after a vanish during which the kept cover may still be put back; exactly 10.0 still
// counts.
constexpr double snapshotWindow = 10.0;
constexpr double yearPlaceholderDelay = 3.0;

// The shorter side decides, so a 600 x 280 picture measures 280 and counts as small against
// nativeHDPixels. A null image measures 0.
int imageSize(const QImage& image) {
    return std::min(image.width(), image.height());
}

QString inBrackets(const QString& album) {
    return QStringLiteral("《") + album + QStringLiteral("》");
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// The session must be owned by a shared_ptr: its timers and look-ups use weak_from_this, which
// gives an empty pointer for an object no shared_ptr owns, and their callbacks would then do
// nothing.
std::shared_ptr<AlbumSession> AlbumSession::create(AppServices& services,
                                                   INowPlayingMonitor& monitor,
                                                   IntroOrchestrator& intro, SessionHost& host) {
    return std::shared_ptr<AlbumSession>(new AlbumSession(services, monitor, intro, host));
}

AlbumSession::AlbumSession(AppServices& services, INowPlayingMonitor& monitor,
                           IntroOrchestrator& intro, SessionHost& host)
    : services_(services), monitor_(monitor), intro_(intro), host_(host) {}

// Wraps a member function for a timer so that a pending timer neither keeps the session alive nor
// calls into a destroyed one. The lock holds the session for the length of the call.
std::function<void()> AlbumSession::weakly(void (AlbumSession::*member)()) {
    return [weak = weak_from_this(), member] {
        if (auto self = weak.lock()) ((*self).*member)();
    };
}

// A copy of the internal state at this moment; later changes to the session do not reach it.
AlbumSession::Inspection AlbumSession::inspect() const {
    return Inspection{
        .cover = currentCover_,
        .coverFromPlayer = currentCoverFromPlayer_,
        .coverArtworkSig = currentCoverArtworkSig_,
        .coverSuspect = currentCoverSuspect_,
        .nativeHD = currentNativeHD_,
        .artworkHeld = pendingArtwork_.has_value(),
        .vanishedCoverKept = vanishedCoverSnapshot_.has_value(),
        .yearSettled = yearSettled_,
        .pausedSince = pausedSince_,
        .pauseHealAttempts = pauseHealAttempts_,
    };
}

QString AlbumSession::resolvedArtist(const TrackInfo& track) {
    return compilationMemory_.resolvedArtist(track);
}

// The order matters here: the flip log and the pause clock compare the new report with
// currentTrack_, so both run before it is overwritten. A rejected report changes nothing here
// except through trackMissing.
void AlbumSession::handleDecodedTrack(const std::optional<TrackInfo>& report) {
    if (!accepts(report)) {
        trackMissing();
        return;
    }
    const TrackInfo& track = *report;
    cancelVanishAndPauseHeal();
    logPlayingFlip(track);
    startOrKeepPauseClock(track);

    // The resolved artist, not the reported one, goes into the key, so reports of one album that
    // resolve to the same artist stay one album even when their track artists differ.
    const QString artist = resolvedArtist(track);
    currentArtist_ = artist;
    const QString key = albumKey(artist, track.album);
    // Notes for which album the player itself gave a year, as opposed to one filled in by a
    // look-up.
    if (!track.year.isEmpty()) playerYearKey_ = key;
    const bool sameAlbum = key == currentKey_;
    currentTrack_ = track;

    if (track.playing) services_.covers.touchCoverForAlbum(artist, track.album, track.year);

    // Records are filed under the resolved artist, while currentTrack_ keeps the artist as the
    // player reported it.
    TrackInfo recorded = track;
    recorded.artist = artist;
    if (sameAlbum) {
        continueAlbum(track, key, artist, recorded);
    } else {
        startAlbum(track, key, artist, recorded);
    }
    announceTrackChange(track);
}

// A report without an album name is treated like no report at all, since the album is part of the
// key everything else hangs on. The source must also be enabled in the settings.
bool AlbumSession::accepts(const std::optional<TrackInfo>& report) const {
    return report && services_.settings.sourceEnabled(sourceKey(report->bundleId)) &&
           !report->album.isEmpty();
}

// A playing track that goes missing gets a grace period: players drop out for a moment.
void AlbumSession::trackMissing() {
    // Only a playing track gets the wait. With a paused track or none, the vanish is confirmed at
    // once.
    if (currentTrack_ && currentTrack_->playing) {
        // Repeated empty reports do not push the deadline back: the first one starts the wait and
        // the later ones leave it running.
        if (!trackVanishWork_) {
            trackVanishWork_ =
                MainQueue::after(vanishWait, weakly(&AlbumSession::trackVanishWaitFired));
        }
        return;
    }
    confirmTrackVanished();
}

// An accepted report proves the track is there, so all pending vanish and pause work is cancelled
// and the attempt counters start again from zero.
void AlbumSession::cancelVanishAndPauseHeal() {
    for (WorkItemPtr* work : {&trackVanishWork_, &vanishVerifyWork_, &vanishHealWork_}) {
        if (*work) (*work)->cancel();
        work->reset();
    }
    vanishHealWanted_ = false;
    vanishHealAttempts_ = 0;
    vanishContradictions_ = 0;
    vanishAdapterRestarts_ = 0;
    if (pauseHealWork_) pauseHealWork_->cancel();
    pauseHealWork_.reset();
    pauseHealAttempts_ = 0;
}

// Logs a change between playing and paused only within one title. A different title is a new
// track, and an empty title cannot show that it is the same one.
void AlbumSession::logPlayingFlip(const TrackInfo& track) {
    if (currentTrack_ && currentTrack_->playing != track.playing &&
        currentTrack_->title == track.title && !track.title.isEmpty()) {
        Log::info(QStringLiteral("[状态] ") + inBrackets(track.album) +
                  QStringLiteral("playing 翻转：") + flag(currentTrack_->playing) +
                  QStringLiteral(" → ") + flag(track.playing));
    }
}

// The pause clock runs from the first paused report of a track; the same track paused again
// keeps it.
void AlbumSession::startOrKeepPauseClock(const TrackInfo& track) {
    // Playing clears the clock. A pause starts it when none runs or when title or album changed:
    // track A paused at 10 s and reported paused again at 12 s keeps 10 s, but track B paused at
    // 12 s starts at 12 s.
    if (track.playing) {
        pausedSince_.reset();
        showingPauseRecommend_ = false;
    } else if (!pausedSince_ || !currentTrack_ || currentTrack_->title != track.title ||
               currentTrack_->album != track.album) {
        pausedSince_ = Clock::now();
        // The handle is not kept, so resuming play does not cancel this check; it still fires 3.1
        // s after the pause was noted.
        MainQueue::after(pauseCheckDelay, weakly(&AlbumSession::checkPauseRecommend));
    }
}

// A further report of the same album keeps the cover and details and only fills gaps or improves
// them. Artwork is taken before the refill, so a picture that came with this report can make the
// search unnecessary.
void AlbumSession::continueAlbum(const TrackInfo& track, const QString& key, const QString& artist,
                                 const TrackInfo& recorded) {
    services_.records.recordTrack(recorded);
    services_.taste.evaluateOnNewRecord();
    takeLaterArtwork(track, key);
    refillMissingCover(track, key, artist);
    takeYearFromPlayer(track, key);
}

// Artwork of a later report of the album: it renews a held picture or, when it is better than
// the cover shown, takes its place.
void AlbumSession::takeLaterArtwork(const TrackInfo& track, const QString& key) {
    const std::optional<QImage> image = pictureOf(track.artworkData);
    // The signature is the byte count of the encoded picture, not a hash, so two pictures of equal
    // length count as the same. -1 stands for no data.
    const qint64 sig = track.artworkData ? track.artworkData->size() : -1;
    if (pendingArtwork_ && pendingArtwork_->key == key) {
        if (image) {
            // The same picture reported twice confirms it, so it is shown without waiting out the
            // hold. With 50000 bytes held, another 50000 publishes now, while 80000 replaces the
            // held picture and starts the 1.2 s again.
            if (sig == pendingArtwork_->sig) {
                publishPendingArtwork();
            } else {
                holdPendingArtwork(key, *image, sig, track.artworkData);
            }
        }
    } else if (image) {
        adoptPlayerArtwork(track, key, *image, sig);
    }
}

void AlbumSession::adoptPlayerArtwork(const TrackInfo& track, const QString& key,
                                      const QImage& image, qint64 sig) {
    const bool small = imageSize(image) < nativeHDPixels;
    // Marking the origin belongs to adopting: it settles the suspicion flag, which
    // storePlayerArtwork reads further down.
    auto adopt = [&](bool nativeHD) {
        currentCover_ = image;
        currentCoverFromPlayer_ = true;
        currentCoverArtworkSig_ = sig;
        currentNativeHD_ = nativeHD;
        markProvenance(sig);
    };
    // Read before adopt can set the flag; afterwards it could no longer tell the first player
    // picture from a later one.
    const bool firstFromPlayer = !currentCoverFromPlayer_;
    // With no cover, a picture of any size is taken. A player cover gives way to a player picture
    // with another signature. A cover from elsewhere gives way only to one of at least 300 pixels,
    // so a 200 pixel picture leaves a cached cover in place.
    if (!currentCover_) {
        adopt(!small);
    } else if (currentCoverFromPlayer_) {
        if (sig != currentCoverArtworkSig_) adopt(!small);
    } else if (!small) {
        adopt(true);
    }
    // Our helper sends a local file's own picture after the track when reading it is slow: the
    // album's first picture from the player is kept as if it had come along.
    if (firstFromPlayer && currentCoverFromPlayer_)
        storePlayerArtwork(key, image, track.artworkData);
}

// An album still without a cover is searched once more within the album, once per album.
void AlbumSession::refillMissingCover(const TrackInfo& track, const QString& key,
                                      const QString& artist) {
    // The key is noted before the search starts, so further reports arriving while it runs, or
    // after it failed, do not start another.
    if (currentCover_ || coverRefillKey_ == key) return;
    coverRefillKey_ = key;
    if (auto cached = services_.covers.cachedImageForAlbum(track.album, track.year, artist)) {
        currentCover_ = *cached;
        Log::info(QStringLiteral("封面专辑内补找顶缓存：") + inBrackets(track.album));
    } else if (track.bundleId == PlayerIds::appleMusic) {
        const std::weak_ptr<AlbumSession> weak = weak_from_this();
        // The fetch and the decoding run off the main queue. The worker uses only what was copied
        // into the lambda and passes the weak pointer on; the session itself is touched again only
        // back on MainQueue.
        GlobalQueue::async(QoS::Utility, [weak, probe = monitor_.musicProbe(), key, artist,
                                          album = track.album, year = track.year] {
            const auto bytes = probe->fetchMusicArtworkData(album);
            const auto image = bytes ? decodePicture(*bytes) : std::nullopt;
            MainQueue::async([weak, key, artist, album, year, bytes, image] {
                if (auto self = weak.lock())
                    self->musicArtworkArrived(key, artist, album, year, bytes, image);
            });
        });
    } else {
        refillCoverViaWaterfall(key, artist, track.album, track.year);
    }
}

// A year the player reports later settles the wait; an introduction asked without it is asked
// again.
void AlbumSession::takeYearFromPlayer(const TrackInfo& track, const QString& key) {
    // A year from the player replaces one filled in by a look-up when the two differ; an equal or
    // empty year changes nothing.
    if (track.year.isEmpty() || track.year == currentYear_) return;
    currentYear_ = track.year;
    yearSettled_ = true;
    // The introduction is dropped only if it belongs to this album and no request for the same
    // artist and album is under way. The comparison uses the reported artist, in lower case,
    // joined to the album by a bar.
    if (intro_.introForKey == key &&
        intro_.introInFlightCoarse != (track.artist + u'|' + track.album).toLower()) {
        intro_.introForKey.clear();
        intro_.introText.clear();
        if (host_.popoverShown()) host_.ensureIntroForDisplayed();
    }
}

void AlbumSession::startAlbum(const TrackInfo& track, const QString& key, const QString& artist,
                              const TrackInfo& recorded) {
    // Must come before resetAlbumDetails, which clears the signature it saves, and before
    // lastAlbumKey_ is overwritten, which it compares with the new key.
    rememberPreviousArtwork(key);
    lastAlbumKey_ = key;
    currentKey_ = key;
    startYearWait(track);
    resetAlbumDetails();
    restoreCoverFromSnapshotOrCache(track, key, artist);
    // Must follow the restore and precede lookUpAlbum: it sets currentNativeHD_, which picks the
    // kind of look-up.
    holdFirstArtwork(track, key);
    services_.records.recordTrack(recorded);
    services_.taste.evaluateOnNewRecord();
    lookUpAlbum(track, key, artist);
}

// The previous album's player artwork, for telling whether the new album's first artwork is
// the same stale picture.
void AlbumSession::rememberPreviousArtwork(const QString& key) {
    // An album that comes back after vanishing has the same key as the last one, so its own
    // picture is not set up to be mistaken for a leftover. -1 means there is nothing to compare
    // with.
    if (!lastAlbumKey_ || lastAlbumKey_->isEmpty() || *lastAlbumKey_ != key) {
        prevCoverSig_ =
            currentCoverFromPlayer_ && currentCoverArtworkSig_ >= 0 ? currentCoverArtworkSig_ : -1;
    }
}

// Without a year from the player the popover shows a placeholder after a while.
void AlbumSession::startYearWait(const TrackInfo& track) {
    currentYear_ = track.year;
    yearSettled_ = !track.year.isEmpty();
    yearWaitStart_ = Clock::now();
    if (yearPlaceholderTimer_) yearPlaceholderTimer_->cancel();
    yearPlaceholderTimer_.reset();
    if (track.year.isEmpty()) {
        // The callback uses the host only while the session is alive. It changes no state: the
        // refresh lets the popover see that the wait which began at yearWaitStart_ has lasted long
        // enough.
        yearPlaceholderTimer_ =
            MainQueue::after(yearPlaceholderDelay, [&host = host_, weak = weak_from_this()] {
                if (weak.lock()) host.refreshPopoverIfShown();
            });
    }
}

// currentNativeHD_ is not cleared here; holdFirstArtwork sets it in both of its branches.
void AlbumSession::resetAlbumDetails() {
    currentAMURL_.reset();
    intro_.introForKey.clear();
    intro_.introText.clear();
    intro_.introFooterReady = false;
    currentCover_.reset();
    currentCoverFromPlayer_ = false;
    currentCoverArtworkSig_ = -1;
    currentCoverSuspect_ = false;
    pendingArtwork_.reset();
}

// The cover of an album that vanished a moment ago comes back with it; else the cache's.
void AlbumSession::restoreCoverFromSnapshotOrCache(const TrackInfo& track, const QString& key,
                                                   const QString& artist) {
    const std::optional<VanishedCoverSnapshot> snapshot = std::move(vanishedCoverSnapshot_);
    // A moved-from optional still holds a value, so it needs this reset. The snapshot is used up
    // by the next album start, whether or not the key matches.
    vanishedCoverSnapshot_.reset();
    if (snapshot && snapshot->key == key && Clock::now() - snapshot->at <= snapshotWindow) {
        currentCover_ = snapshot->image;
        currentCoverFromPlayer_ = snapshot->fromPlayer;
        currentCoverArtworkSig_ = snapshot->sig;
        currentCoverSuspect_ = snapshot->suspect;
        Log::info(QStringLiteral("封面消失快照恢复：") + inBrackets(track.album));
    }
    // A cached cover leaves currentCoverFromPlayer_ false, so a small player picture in a later
    // report does not displace it through adoptPlayerArtwork.
    if (!currentCover_) {
        if (auto cached = services_.covers.cachedImageForAlbum(track.album, track.year, artist)) {
            currentCover_ = *cached;
            Log::info(QStringLiteral("封面按专辑顶缓存：") + inBrackets(track.album));
        }
    }
}

void AlbumSession::holdFirstArtwork(const TrackInfo& track, const QString& key) {
    const std::optional<QImage> image = pictureOf(track.artworkData);
    if (pendingArtworkTimer_) pendingArtworkTimer_->cancel();
    pendingArtworkTimer_.reset();
    // The size counts at once though the picture is still held: a 600 pixel picture already makes
    // lookUpAlbum skip the cover search. Until the hold ends, the restored or cached cover stays
    // on show.
    if (image) {
        currentNativeHD_ = imageSize(*image) >= nativeHDPixels;
        holdPendingArtwork(key, *image, track.artworkData->size(), track.artworkData);
    } else {
        currentNativeHD_ = false;
    }
}

// Large player artwork needs only the album's details; else the catalogue's cover is wanted.
void AlbumSession::lookUpAlbum(const TrackInfo& track, const QString& key, const QString& artist) {
    // The callbacks may outlive both the session and the album, so they carry a weak pointer and
    // the key instead of a plain this.
    const std::weak_ptr<AlbumSession> weak = weak_from_this();
    if (currentNativeHD_) {
        services_.covers.metaOnly(artist, track.album, track.year,
                                  [weak, key](std::optional<AlbumMeta> meta) {
                                      MainQueue::async([weak, key, meta] {
                                          if (auto self = weak.lock())
                                              self->metadataArrived(key, meta);
                                      });
                                  });
    } else {
        services_.covers.cover(
            artist, track.album, track.year,
            [weak, key](std::optional<QImage> found, std::optional<AlbumMeta> meta) {
                MainQueue::async([weak, key, found, meta] {
                    if (auto self = weak.lock()) self->lookupArrived(key, found, meta);
                });
            });
    }
}

void AlbumSession::announceTrackChange(const TrackInfo& track) {
    if (track.playing) services_.rateController.consider(track);
    host_.updateStatusItem();
    host_.refreshPopoverIfShown();
    if (host_.popoverShown()) host_.ensureIntroForDisplayed();
}

// Replaces any held picture and restarts the full 1.2 s, so a picture that keeps changing is not
// shown until it rests or is reported twice.
void AlbumSession::holdPendingArtwork(const QString& key, const QImage& image, qint64 sig,
                                      const std::optional<QByteArray>& data) {
    pendingArtwork_ = PendingArtwork{key, image, sig, data};
    if (pendingArtworkTimer_) pendingArtworkTimer_->cancel();
    pendingArtworkTimer_ =
        MainQueue::after(artworkHold, weakly(&AlbumSession::publishPendingArtwork));
}

// Reached from the hold timer or early from a confirming report. Cancelling the timer first keeps
// the early path from being followed by a second run.
void AlbumSession::publishPendingArtwork() {
    if (pendingArtworkTimer_) pendingArtworkTimer_->cancel();
    pendingArtworkTimer_.reset();
    const std::optional<PendingArtwork> held = std::move(pendingArtwork_);
    pendingArtwork_.reset();
    // The album may have changed during the hold; a picture held for the old key must not land on
    // the new album.
    if (!held || held->key != currentKey_) return;

    currentCover_ = held->image;
    currentCoverFromPlayer_ = true;
    currentCoverArtworkSig_ = held->sig;
    // Must run before storePlayerArtwork, which refuses a suspect picture; the other order would
    // judge it by the previous picture's flag.
    markProvenance(held->sig);

    if (!held->image.isNull()) {
        currentNativeHD_ = imageSize(held->image) >= nativeHDPixels;
        storePlayerArtwork(held->key, held->image, held->data);
    }
    host_.refreshPopoverIfShown();
}

void AlbumSession::storePlayerArtwork(const QString& key, const QImage& image,
                                      const std::optional<QByteArray>& data) {
    // Keeps a picture only if its shorter side has at least 400 pixels, it is not suspected of
    // belonging to the previous album, its encoded bytes are at hand and the cache has no cover
    // for the key. A 350 pixel picture is thus good enough to show but is not stored.
    if (imageSize(image) < storePixels || currentCoverSuspect_ || !data ||
        services_.covers.coverExists(key))
        return;
    AlbumMeta meta;
    meta.artist = currentArtist_;
    meta.album = currentTrack_ ? currentTrack_->album : QString();
    meta.year =
        currentTrack_ && !currentTrack_->year.isEmpty() ? currentTrack_->year : currentYear_;
    // Logged once the file is in: a store passed over in a flood of changes never was.
    CoverService* covers = &services_.covers;
    services_.covers.storeCoverData(*data, key, meta, [covers, key, album = meta.album] {
        if (covers->coverExists(key))
            Log::info(QStringLiteral("自带高清封面已存入缓存：") + inBrackets(album));
    });
}

// Album A showed a player picture of 50000 bytes. If album B's first player picture also has
// 50000, it is marked suspect. The remembered value is then -1, so B's next picture of 80000 bytes
// clears the mark.
void AlbumSession::markProvenance(qint64 sig) {
    const qint64 prev = prevCoverSig_;
    currentCoverSuspect_ = prev >= 0 && sig == prev;
    if (currentCoverSuspect_) {
        Log::info(QStringLiteral("[出身] 落槽图 sig=") + QString::number(sig) +
                  QStringLiteral(" 与上一首封面相同，记残留嫌疑：") +
                  inBrackets(currentTrack_ ? currentTrack_->album : QString()));
    }
    // Only the first player artwork after an album change is compared.
    prevCoverSig_ = -1;
}

void AlbumSession::refillCoverViaWaterfall(const QString& key, const QString& artist,
                                           const QString& album, const QString& year) {
    const std::weak_ptr<AlbumSession> weak = weak_from_this();
    services_.covers.cover(
        artist, album, year,
        [weak, key, album](std::optional<QImage> image, std::optional<AlbumMeta> meta) {
            MainQueue::async([weak, key, album, image, meta] {
                if (auto self = weak.lock()) self->refillArrived(key, album, image, meta);
            });
        });
}

// Fills the year only when none is known, so a look-up does not overrule the player. Without
// metadata nothing changes.
void AlbumSession::applyMeta(const QString& key, const std::optional<AlbumMeta>& meta) {
    if (!meta) return;
    if (currentYear_.isEmpty()) currentYear_ = meta->year;
    services_.records.setTotalTracks(key, meta->trackCount);
}

void AlbumSession::metadataArrived(const QString& key, const std::optional<AlbumMeta>& meta) {
    if (currentKey_ != key) return;
    if (meta) currentAMURL_ = meta->amURL;
    applyMeta(key, meta);
    // Settled even when no metadata came back: the look-up is over, so there is nothing left to
    // wait for.
    yearSettled_ = true;
    host_.refreshPopoverIfShown();
}

void AlbumSession::lookupArrived(const QString& key, const std::optional<QImage>& image,
                                 const std::optional<AlbumMeta>& meta) {
    if (currentKey_ != key) return;
    // The size flag is read again on arrival, because large player artwork may have been adopted
    // while the search ran; then only the details are taken.
    if (image && !currentNativeHD_) {
        // The catalogue's cover is better than small player artwork, held or shown.
        pendingArtwork_.reset();
        if (pendingArtworkTimer_) pendingArtworkTimer_->cancel();
        pendingArtworkTimer_.reset();
        currentCover_ = *image;
        currentCoverSuspect_ = false;
    }
    if (meta) currentAMURL_ = meta->amURL;
    applyMeta(key, meta);
    yearSettled_ = true;
    host_.refreshPopoverIfShown();
}

void AlbumSession::musicArtworkArrived(const QString& key, const QString& artist,
                                       const QString& album, const QString& year,
                                       const std::optional<QByteArray>& bytes,
                                       const std::optional<QImage>& image) {
    if (currentKey_ != key) return;
    // Another source may have supplied a cover during the fetch, so this picture only fills an
    // empty slot. In the other cases the call goes on to the general search, whose result is held
    // to the same rule.
    if (bytes && image && !currentCover_) {
        currentCover_ = *image;
        currentCoverFromPlayer_ = true;
        currentCoverArtworkSig_ = bytes->size();
        currentNativeHD_ = imageSize(*image) >= nativeHDPixels;
        markProvenance(currentCoverArtworkSig_);
        Log::info(QStringLiteral("封面专辑内补找 Music 本人图已回：") + inBrackets(album));
        host_.refreshPopoverIfShown();
        return;
    }
    refillCoverViaWaterfall(key, artist, album, year);
}

void AlbumSession::refillArrived(const QString& key, const QString& album,
                                 const std::optional<QImage>& image,
                                 const std::optional<AlbumMeta>& meta) {
    if (currentKey_ != key) return;
    if (image && !currentCover_) {
        currentCover_ = *image;
        currentCoverSuspect_ = false;
        Log::info(QStringLiteral("封面专辑内补找已回补：") + inBrackets(album));
    }
    // Unlike the first look-up, a refill without an album link keeps the link already found.
    if (meta && meta->amURL) currentAMURL_ = meta->amURL;
    applyMeta(key, meta);
    host_.refreshPopoverIfShown();
}

// Searches again only for a playing track whose cover is suspected to be the previous album's
// picture; otherwise it returns without asking.
void AlbumSession::refetchCoverForScreenSettle() {
    if (!currentTrack_ || !currentTrack_->playing || !currentCoverSuspect_) return;
    const TrackInfo track = *currentTrack_;
    Log::info(QStringLiteral("[出身] 因残留嫌疑放行坐实重搜：《") + track.album +
              QStringLiteral("》"));
    const QString key = currentKey_;
    const QString album = track.album;
    const std::weak_ptr<AlbumSession> weak = weak_from_this();
    services_.covers.cover(
        currentArtist_, album, currentYear_,
        [weak, key, album](std::optional<QImage> image, std::optional<AlbumMeta> meta) {
            MainQueue::async([weak, key, album, image, meta] {
                if (auto self = weak.lock())
                    self->screenSettleCoverArrived(key, album, image, meta);
            });
        });
}

void AlbumSession::screenSettleCoverArrived(const QString& key, const QString& album,
                                            const std::optional<QImage>& image,
                                            const std::optional<AlbumMeta>&) {
    if (currentKey_ != key || !image) return;
    // An equal cacheKey means both images share the same contents, so replacing one with the other
    // would only cost a refresh.
    if (currentCover_ && currentCover_->cacheKey() == image->cacheKey()) return;
    // The suspicion can have been cleared while the search ran, for instance by a new player
    // picture. A large player picture that is no longer suspect then outranks the search result.
    if (currentCoverFromPlayer_ && currentNativeHD_ && !currentCoverSuspect_) {
        Log::info(QStringLiteral("坐实重取：搜回图与播放器高清自带图不同，按来源门第不换图：") +
                  inBrackets(album));
        return;
    }
    if (currentCoverSuspect_) {
        Log::info(QStringLiteral("[出身] 因残留嫌疑放行搜回图替换：") + inBrackets(album));
    }
    currentCover_ = *image;
    // The cover no longer comes from the player, so a later small player picture cannot replace
    // it, while one of at least 300 pixels still can.
    currentCoverFromPlayer_ = false;
    currentCoverSuspect_ = false;
    Log::info(QStringLiteral("坐实重取封面已回补：") + inBrackets(album));
    host_.refreshPopoverIfShown();
}
