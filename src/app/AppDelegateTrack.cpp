/*
 * Takes in the reports of the player and keeps the delegate's album, cover, year and pause state
 * in step with them. handleTrack first sorts out rejected reports, then updates the pause clock,
 * then goes one of two ways: filling gaps for the same album, or resetting the album's state for a
 * new one. Lookups come back on the main queue through the methods ending in Arrived, which drop a
 * result when currentKey is no longer the key it was asked for. Player artwork for a new album is
 * held briefly before it is shown, and its byte size serves as its signature.
 */
#include "app/AppDelegate.h"

#include "app/IntroOrchestrator.h"
#include "app/Popover.h"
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
constexpr double vanishWait = 3.0;
// Slightly above pauseBeforeLatch, so that the check finds the pause long enough: 3.1 against 3.0.
constexpr double pauseCheckDelay = 3.1;
constexpr double snapshotWindow = 10.0;
constexpr double yearPlaceholderDelay = 3.0;

int imageSize(const QImage& image) {
    // The shorter side decides: a picture of 600 by 280 counts as 280 and misses nativeHDPixels.
    return std::min(image.width(), image.height());
}

// Empty both without data and for bytes that cannot be read as an image, so callers have one case
// to test.
std::optional<QImage> decoded(const std::optional<QByteArray>& data) {
    if (!data) return std::nullopt;
    QImage image = QImage::fromData(*data);
    if (image.isNull()) return std::nullopt;
    return image;
}

QString inBrackets(const QString& album) {
    return QStringLiteral("《") + album + QStringLiteral("》");
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QString AppDelegate::resolvedArtist(const TrackInfo& track) {
    return compilationMemory.resolvedArtist(track);
}

void AppDelegate::handleTrack(const std::optional<TrackInfo>& report) {
    // The order matters: the report is tested before it is read. A source switched off in the
    // settings or a track without an album is handled as if nothing were reported.
    const bool accepted = report &&
                          services_.settings.sourceEnabled(sourceKey(report->bundleId)) &&
                          !report->album.isEmpty();
    if (!accepted) {
        if (currentTrack && currentTrack->playing) {
            // The wait is started once and not extended by further rejected reports. An accepted
            // report within the three seconds cancels it, so a short gap does not clear a playing
            // track.
            if (!trackVanishWork) {
                trackVanishWork =
                    MainQueue::after(vanishWait, weakly(&AppDelegate::trackVanishWaitFired));
            }
            return;
        }
        confirmTrackVanished();
        return;
    }
    const TrackInfo& track = *report;

    for (WorkItemPtr* work : {&trackVanishWork, &vanishVerifyWork, &vanishHealWork}) {
        if (*work) (*work)->cancel();
        work->reset();
    }
    vanishHealWanted = false;
    vanishHealAttempts = 0;
    vanishContradictions = 0;
    vanishAdapterRestarts = 0;
    if (pauseHealWork) pauseHealWork->cancel();
    pauseHealWork.reset();
    pauseHealAttempts = 0;

    if (currentTrack && currentTrack->playing != track.playing &&
        currentTrack->title == track.title && !track.title.isEmpty()) {
        Log::info(QStringLiteral("[状态] ") + inBrackets(track.album) +
                  QStringLiteral("playing 翻转：") + flag(currentTrack->playing) +
                  QStringLiteral(" → ") + flag(track.playing));
    }

    // This must run before currentTrack is replaced, as it compares the report with the previous
    // track. Repeated reports of the same paused track keep the first pause time.
    if (track.playing) {
        pausedSince.reset();
        showingPauseRecommend = false;
    } else if (!pausedSince || !currentTrack || currentTrack->title != track.title ||
               currentTrack->album != track.album) {
        pausedSince = Clock::now();
        // Checks already waiting are not cancelled but test the time again. Paused at 0, playing
        // at 1 and paused at 2: the check at 3.1 finds 1.1 seconds and stops, the one at 5.1 finds
        // 3.1 and goes on.
        MainQueue::after(pauseCheckDelay, weakly(&AppDelegate::checkPauseRecommend));
    }

    const QString artist = resolvedArtist(track);
    currentArtist = artist;
    const QString key = albumKey(artist, track.album);
    if (!track.year.isEmpty()) playerYearKey = key;
    const bool sameAlbum = key == currentKey;
    currentTrack = track;

    if (track.playing) services_.covers.touchCoverForAlbum(artist, track.album, track.year);

    // The record carries the resolved artist, while currentTrack keeps the reported one, from
    // which the coarse keys are built.
    TrackInfo recorded = track;
    recorded.artist = artist;
    const std::weak_ptr<AppDelegate> weak = weak_from_this();

    if (sameAlbum) {
        services_.records.recordTrack(recorded);
        services_.taste.evaluateOnNewRecord();

        const std::optional<QImage> image = decoded(track.artworkData);
        const qint64 sig = track.artworkData ? track.artworkData->size() : -1;
        if (pendingArtwork && pendingArtwork->key == key) {
            if (image) {
                // A second report with the same size confirms the held picture and shows it at
                // once; another size replaces it and starts the 1.2 seconds again.
                if (sig == pendingArtwork->sig) {
                    publishPendingArtwork();
                } else {
                    holdPendingArtwork(key, *image, sig, track.artworkData);
                }
            }
        } else if (image) {
            const bool small = imageSize(*image) < nativeHDPixels;
            // Sets the fields of the cover together. Its markProvenance must come before
            // storePlayerArtwork below, which refuses a suspect picture.
            auto adopt = [&](bool nativeHD) {
                currentCover = *image;
                currentCoverFromPlayer = true;
                currentCoverArtworkSig = sig;
                currentNativeHD = nativeHD;
                markProvenance(sig);
            };
            // Read before adopt changes the flag.
            const bool firstFromPlayer = !currentCoverFromPlayer;
            // An empty slot takes any picture. A player picture gives way only to one with another
            // byte size, and a cover from elsewhere only to one of at least 300 pixels.
            if (!currentCover) {
                adopt(!small);
            } else if (currentCoverFromPlayer) {
                if (sig != currentCoverArtworkSig) adopt(!small);
            } else if (!small) {
                adopt(true);
            }
            // Our helper sends a local file's own picture after the track when reading it is
            // slow: the album's first picture from the player is kept as if it had come along.
            if (firstFromPlayer && currentCoverFromPlayer)
                storePlayerArtwork(key, *image, track.artworkData);
        }

        // coverRefillKey stops repeated reports of one album from starting a new search each time.
        // The cache is tried first, then Music's own picture, then the general cover lookup.
        if (!currentCover && coverRefillKey != key) {
            coverRefillKey = key;
            if (auto cached =
                    services_.covers.cachedImageForAlbum(track.album, track.year, artist)) {
                currentCover = *cached;
                Log::info(QStringLiteral("封面专辑内补找顶缓存：") + inBrackets(track.album));
            } else if (track.bundleId == PlayerIds::appleMusic) {
                GlobalQueue::async(QoS::Utility, [weak, probe = monitor->musicProbe(), key, artist,
                                                  album = track.album, year = track.year] {
                    const auto bytes = probe->fetchMusicArtworkData(album);
                    MainQueue::async([weak, key, artist, album, year, bytes] {
                        if (auto self = weak.lock())
                            self->musicArtworkArrived(key, artist, album, year, bytes);
                    });
                });
            } else {
                refillCoverViaWaterfall(key, artist, track.album, track.year);
            }
        }

        if (!track.year.isEmpty() && track.year != currentYear) {
            currentYear = track.year;
            yearSettled = true;
            IntroOrchestrator& intro = *introOrchestrator;
            // An introduction already in flight for this album is left to finish.
            if (intro.introForKey == key &&
                intro.introInFlightCoarse != (track.artist + u'|' + track.album).toLower()) {
                // Asked again, now with the year.
                intro.introForKey.clear();
                intro.introText.clear();
                if (popover->isShown()) ensureIntroForDisplayed();
            }
        }
    } else {
        // Remembers the size of the outgoing album's player picture for markProvenance, so it must
        // run before the cover fields are reset below. When the same album returns, lastAlbumKey
        // equals the key and no new value is taken.
        if (!lastAlbumKey || lastAlbumKey->isEmpty() || *lastAlbumKey != key) {
            prevCoverSig =
                currentCoverFromPlayer && currentCoverArtworkSig >= 0 ? currentCoverArtworkSig : -1;
        }

        lastAlbumKey = key;
        currentKey = key;
        currentYear = track.year;
        yearSettled = !track.year.isEmpty();
        yearWaitStart = Clock::now();
        if (yearPlaceholderTimer) yearPlaceholderTimer->cancel();
        yearPlaceholderTimer.reset();
        // Refreshes the popover when the wait for the year is over, since no report need arrive at
        // that moment to bring up the placeholder.
        if (track.year.isEmpty()) {
            yearPlaceholderTimer =
                MainQueue::after(yearPlaceholderDelay, weakly(&AppDelegate::refreshPopoverIfShown));
        }

        currentAMURL.reset();
        introOrchestrator->introForKey.clear();
        introOrchestrator->introText.clear();
        introOrchestrator->introFooterReady = false;

        const std::optional<QImage> image = decoded(track.artworkData);
        currentCover.reset();
        currentCoverFromPlayer = false;
        currentCoverArtworkSig = -1;
        currentCoverSuspect = false;
        pendingArtwork.reset();

        // A moved-from optional still holds a value, so the reset is needed to make the snapshot
        // usable only once.
        const std::optional<VanishedCoverSnapshot> snapshot = std::move(vanishedCoverSnapshot);
        vanishedCoverSnapshot.reset();
        // Only the same album within ten seconds gets its old cover back, and the marks for its
        // source and for suspicion come back with it.
        if (snapshot && snapshot->key == key && Clock::now() - snapshot->at <= snapshotWindow) {
            currentCover = snapshot->image;
            currentCoverFromPlayer = snapshot->fromPlayer;
            currentCoverArtworkSig = snapshot->sig;
            currentCoverSuspect = snapshot->suspect;
            Log::info(QStringLiteral("封面消失快照恢复：") + inBrackets(track.album));
        }
        if (!currentCover) {
            if (auto cached =
                    services_.covers.cachedImageForAlbum(track.album, track.year, artist)) {
                currentCover = *cached;
                Log::info(QStringLiteral("封面按专辑顶缓存：") + inBrackets(track.album));
            }
        }

        if (pendingArtworkTimer) pendingArtworkTimer->cancel();
        pendingArtworkTimer.reset();
        if (image) {
            // Set from the held picture before it is shown, since it decides which lookup runs
            // below: with 300 pixels or more only metadata is asked for.
            currentNativeHD = imageSize(*image) >= nativeHDPixels;
            holdPendingArtwork(key, *image, track.artworkData->size(), track.artworkData);
        } else {
            currentNativeHD = false;
        }

        services_.records.recordTrack(recorded);
        services_.taste.evaluateOnNewRecord();
        if (currentNativeHD) {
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

    if (track.playing) services_.rateController.consider(track);
    updateStatusItem();
    refreshPopoverIfShown();
    if (popover->isShown()) ensureIntroForDisplayed();
}

void AppDelegate::holdPendingArtwork(const QString& key, const QImage& image, qint64 sig,
                                     const std::optional<QByteArray>& data) {
    pendingArtwork = PendingArtwork{key, image, sig, data};
    if (pendingArtworkTimer) pendingArtworkTimer->cancel();
    pendingArtworkTimer =
        MainQueue::after(artworkHold, weakly(&AppDelegate::publishPendingArtwork));
}

// Both the timer and a matching second report lead here. A picture held for an album that is no
// longer current is dropped.
void AppDelegate::publishPendingArtwork() {
    if (pendingArtworkTimer) pendingArtworkTimer->cancel();
    pendingArtworkTimer.reset();
    const std::optional<PendingArtwork> held = std::move(pendingArtwork);
    pendingArtwork.reset();
    if (!held || held->key != currentKey) return;

    currentCover = held->image;
    currentCoverFromPlayer = true;
    currentCoverArtworkSig = held->sig;
    markProvenance(held->sig);

    if (!held->image.isNull()) {
        currentNativeHD = imageSize(held->image) >= nativeHDPixels;
        storePlayerArtwork(held->key, held->image, held->data);
    }
    refreshPopoverIfShown();
}

void AppDelegate::storePlayerArtwork(const QString& key, const QImage& image,
                                     const std::optional<QByteArray>& data) {
    // A picture of 350 pixels can be shown but is not stored, since 400 are needed. A cover that
    // already exists is left as it is, and the player's own bytes are stored, not the decoded
    // image.
    if (imageSize(image) < storePixels || currentCoverSuspect || !data ||
        services_.covers.coverExists(key))
        return;
    AlbumMeta meta;
    meta.artist = currentArtist;
    meta.album = currentTrack ? currentTrack->album : QString();
    meta.year = currentTrack && !currentTrack->year.isEmpty() ? currentTrack->year : currentYear;
    services_.covers.storeCoverData(*data, key, meta);
    Log::info(QStringLiteral("自带高清封面已存入缓存：") + inBrackets(meta.album));
}

void AppDelegate::markProvenance(qint64 sig) {
    const qint64 prev = prevCoverSig;
    // If the last album's picture had 48213 bytes and the first one for this album has 48213 too,
    // the player may still be sending the old one. It is shown but marked, which keeps it out of
    // the cache and lets screenSettleCoverArrived replace it. With prev at -1 nothing is suspect.
    currentCoverSuspect = prev >= 0 && sig == prev;
    if (currentCoverSuspect) {
        Log::info(QStringLiteral("[出身] 落槽图 sig=") + QString::number(sig) +
                  QStringLiteral(" 与上一首封面相同，记残留嫌疑：") +
                  inBrackets(currentTrack ? currentTrack->album : QString()));
    }
    // Only the first player artwork after an album change is compared.
    prevCoverSig = -1;
}

void AppDelegate::refillCoverViaWaterfall(const QString& key, const QString& artist,
                                          const QString& album, const QString& year) {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.covers.cover(
        artist, album, year,
        [weak, key, album](std::optional<QImage> image, std::optional<AlbumMeta> meta) {
            MainQueue::async([weak, key, album, image, meta] {
                if (auto self = weak.lock()) self->refillArrived(key, album, image, meta);
            });
        });
}

// Writes to the current album without checking it, so callers compare the key first. A year
// already known stays.
void AppDelegate::applyMeta(const QString& key, const std::optional<AlbumMeta>& meta) {
    if (!meta) return;
    if (currentYear.isEmpty()) currentYear = meta->year;
    services_.records.setTotalTracks(key, meta->trackCount);
}

void AppDelegate::metadataArrived(const QString& key, const std::optional<AlbumMeta>& meta) {
    if (currentKey != key) return;
    if (meta) currentAMURL = meta->amURL;
    applyMeta(key, meta);
    // Set even without metadata: this lookup is over and no year will come from it.
    yearSettled = true;
    refreshPopoverIfShown();
}

void AppDelegate::lookupArrived(const QString& key, const std::optional<QImage>& image,
                                const std::optional<AlbumMeta>& meta) {
    if (currentKey != key) return;
    // currentNativeHD is tested now and not just when the lookup began, because a larger player
    // picture may have come meanwhile.
    if (image && !currentNativeHD) {
        // The catalogue's cover is better than small player artwork, held or shown.
        pendingArtwork.reset();
        if (pendingArtworkTimer) pendingArtworkTimer->cancel();
        pendingArtworkTimer.reset();
        currentCover = *image;
        currentCoverSuspect = false;
    }
    if (meta) currentAMURL = meta->amURL;
    applyMeta(key, meta);
    yearSettled = true;
    refreshPopoverIfShown();
}

void AppDelegate::musicArtworkArrived(const QString& key, const QString& artist,
                                      const QString& album, const QString& year,
                                      const std::optional<QByteArray>& bytes) {
    if (currentKey != key) return;
    if (const auto image = decoded(bytes); image && !currentCover) {
        currentCover = *image;
        currentCoverFromPlayer = true;
        // The same measure as in handleTrack, so the same picture in a later report is recognised
        // and not taken again.
        currentCoverArtworkSig = bytes->size();
        currentNativeHD = imageSize(*image) >= nativeHDPixels;
        markProvenance(currentCoverArtworkSig);
        Log::info(QStringLiteral("封面专辑内补找 Music 本人图已回：") + inBrackets(album));
        refreshPopoverIfShown();
        return;
    }
    // Also reached when a cover has come in meanwhile; refillArrived then keeps that cover and
    // takes only the metadata.
    refillCoverViaWaterfall(key, artist, album, year);
}

void AppDelegate::refillArrived(const QString& key, const QString& album,
                                const std::optional<QImage>& image,
                                const std::optional<AlbumMeta>& meta) {
    if (currentKey != key) return;
    if (image && !currentCover) {
        currentCover = *image;
        currentCoverSuspect = false;
        Log::info(QStringLiteral("封面专辑内补找已回补：") + inBrackets(album));
    }
    if (meta && meta->amURL) currentAMURL = meta->amURL;
    applyMeta(key, meta);
    refreshPopoverIfShown();
}

void AppDelegate::screenSettleCoverArrived(const QString& key, const QString& album,
                                           const std::optional<QImage>& image,
                                           const std::optional<AlbumMeta>&) {
    if (currentKey != key || !image) return;
    // Equal cache keys mean that both images share the same data, so there is nothing to replace.
    if (currentCover && currentCover->cacheKey() == image->cacheKey()) return;
    // A large picture from the player outranks the searched one unless it is suspect. Small or
    // suspect player pictures, and covers from elsewhere, are replaced.
    if (currentCoverFromPlayer && currentNativeHD && !currentCoverSuspect) {
        Log::info(QStringLiteral("坐实重取：搜回图与播放器高清自带图不同，按来源门第不换图：") +
                  inBrackets(album));
        return;
    }
    if (currentCoverSuspect) {
        Log::info(QStringLiteral("[出身] 因残留嫌疑放行搜回图替换：") + inBrackets(album));
    }
    currentCover = *image;
    currentCoverFromPlayer = false;
    currentCoverSuspect = false;
    Log::info(QStringLiteral("坐实重取封面已回补：") + inBrackets(album));
    refreshPopoverIfShown();
}
