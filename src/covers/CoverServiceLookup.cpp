/*
 * Answers requests for an album's cover or metadata. A cover request starts on the cover queue
 * with the stored covers; a miss, a conflicting year or a stored entry without a year sends it on
 * to the lookup queue, where the catalogues are searched under one deadline and a delivered image
 * is also stored. Metadata-only requests skip the stored covers and go to the lookup queue at
 * once. MusicBrainz is the last source for a year or track count. Each path ends in one call of
 * the completion.
 */
#include "covers/CoverService.h"

#include "base/Clock.h"
#include "core/AlbumKey.h"
#include "core/Log.h"
#include "core/TrackInfo.h"
#include "covers/ITunesService.h"
#include "covers/MusicBrainzService.h"

#include <QUrl>

#include <algorithm>
#include <array>

namespace {

// Tried in this order, and the first usable answer wins. CN is absent because cnShelfMeta asks
// that storefront by its own route.
const std::array<QString, 4> storefronts = {QStringLiteral("HK"), QStringLiteral("TW"),
                                            QStringLiteral("US"), QStringLiteral("JP")};

// An artwork address from a catalogue reply; only web addresses are fetched, never a local
// path or another scheme that a reply might name.
std::optional<QUrl> artworkUrl(const AlbumMeta& meta) {
    if (!meta.artwork600) return std::nullopt;
    const QUrl url(*meta.artwork600, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https") return std::nullopt;
    return url;
}

// The catalogue part of one lookup: a deadline of D seconds (D = the cover time-out, or 1 when
// that is set below 2) and per-request limits of 1 to 3 s within it.
class Deadline {
public:
    explicit Deadline(qint64 coverTimeout)
        : end_(Clock::monotonic() + (coverTimeout < 2 ? 1.0 : double(coverTimeout))) {}
    bool passed() const { return Clock::monotonic() >= end_; }
    // With 10 s left a request gets 3 s, with 0.2 s left it still gets 1 s, so the last request
    // may run past the end. That is why passed() is asked before a request is started.
    double limit() const { return std::clamp(end_ - Clock::monotonic(), 1.0, 3.0); }

private:
    double end_;
};

} // namespace

void CoverService::cover(const QString& artist, const QString& album, const QString& year,
                         CoverCompletion completion) {
    // The cache first, on the cover queue in order with the stores and moves queued before it;
    // what then waits for the network goes on to the lookup queue.
    onQueue([artist, album, year, completion = std::move(completion)](CoverService& self) {
        self.lookupCover(artist, album, year, completion);
    });
}

// No deadline applies here: lookupMeta gives each catalogue request its own 3 s limit.
void CoverService::metaOnly(const QString& artist, const QString& album, const QString& year,
                            MetaCompletion completion) {
    onLookupQueue([artist, album, year, completion = std::move(completion)](CoverService& self) {
        completion(self.lookupMeta(artist, album, year));
    });
}

// Answers directly only when the stored entry has both a loadable image and a year. An image
// without a year is carried along in cached, so that the lookup queue only has to complete its
// metadata.
void CoverService::lookupCover(const QString& artist, const QString& album, const QString& year,
                               const CoverCompletion& completion) {
    const QString key = albumKey(artist, album);
    std::optional<CachedCover> cached;
    if (auto found = entryAndPool(key)) {
        const auto& [entry, pool] = *found;
        // Years conflict only when both are known: asking for 1999 skips an entry of 2001, while
        // an empty year on either side accepts the entry.
        const bool otherYear =
            !year.isEmpty() && !entry.meta.year.isEmpty() && year != entry.meta.year;
        if (!otherYear) {
            if (auto image = loadImage(entry, pool)) {
                if (!entry.meta.year.isEmpty()) {
                    completion(image, entry.meta);
                    return;
                }
                cached = CachedCover{entry, *image};
            }
        }
    }
    onLookupQueue([artist, album, year, completion, cached](CoverService& self) {
        self.lookupCatalogues(artist, album, year, completion, cached);
    });
}

// Sources are tried from the title-only search (compilations only) through the CN shelf to the
// storefronts, until one yields a decodable image. Results without one still serve as metadata for
// the final answer.
void CoverService::lookupCatalogues(const QString& artist, const QString& album,
                                    const QString& year, const CoverCompletion& completion,
                                    const std::optional<CachedCover>& cached) {
    const QString key = albumKey(artist, album);
    if (cached) {
        // Asked again on every hit until MusicBrainz knows the year.
        const std::optional<AlbumMeta> merged = withMBYear(cached->entry.meta, artist, album);
        if (merged) {
            // Filed unless the cover moved or went meanwhile.
            onQueue([key, file = cached->entry.file, meta = *merged](CoverService& self) {
                // The MusicBrainz requests take time, so the entry is looked up afresh. The pool
                // also comes from this second lookup, which files the metadata where the cover is
                // now.
                const auto now = self.entryAndPool(key);
                if (!now || now->first.file != file) return;
                self.putEntry(Entry{meta, file}, key, now->second);
                self.saveIndex(now->second);
            });
        }
        completion(cached->image, merged);
        return;
    }

    // With this setting off no catalogue is asked. Stored metadata is still handed back without an
    // image, even if its year conflicts or its image did not load.
    if (!settings->progressiveCover()) {
        const auto found = entryAndPool(key);
        completion(std::nullopt,
                   found ? std::optional<AlbumMeta>(found->first.meta) : std::nullopt);
        return;
    }

    const Deadline deadline(settings->coverTimeout());
    std::optional<AlbumMeta> fallback;

    // NoTime means the download was never begun and ends the storefront loop; Unusable lets the
    // next storefront try.
    enum class Artwork { Delivered, NoTime, Unusable };
    // Downloads the result's artwork; a decodable image is delivered and filed under the
    // result's own names.
    auto tryArtwork = [&](const AlbumMeta& result) {
        const auto url = artworkUrl(result);
        if (!url) return Artwork::Unusable;
        if (deadline.passed()) return Artwork::NoTime;
        const auto bytes = ITunesService::fetchData(*url, deadline.limit());
        if (!bytes) return Artwork::Unusable;
        // Bytes that are not a readable image give a null QImage, so they are neither stored nor
        // delivered.
        const QImage image = QImage::fromData(*bytes);
        if (image.isNull()) return Artwork::Unusable;
        storeCoverData(*bytes, result);
        completion(image, result);
        return Artwork::Delivered;
    };

    if (TrackInfo::isCompilationArtist(artist)) {
        for (const QString& storefront : storefronts) {
            if (deadline.passed()) break;
            const auto result =
                ITunesService::searchAlbumTitleOnly(album, storefront, deadline.limit(), year);
            if (!result) continue;
            if (!fallback) fallback = result;
            const Artwork outcome = tryArtwork(*result);
            if (outcome == Artwork::Delivered) return;
            if (outcome == Artwork::NoTime) break;
        }
    }

    if (!deadline.passed()) {
        if (const auto result = ITunesService::cnShelfMeta(artist, album, QString(), year,
                                                           deadline.limit(), false)) {
            // Replaces a title-only fallback, since this result comes from the albums listed for
            // the artist. The storefront loop below fills the fallback only while it is empty.
            fallback = result;
            if (tryArtwork(*result) == Artwork::Delivered) return;
        }
    }

    for (const QString& storefront : storefronts) {
        if (deadline.passed()) break;
        const auto result = ITunesService::searchAlbum(artist, album, storefront, deadline.limit(),
                                                       year, QString(), false);
        if (!result) continue;
        if (!fallback) fallback = result;
        const Artwork outcome = tryArtwork(*result);
        if (outcome == Artwork::Delivered) return;
        if (outcome == Artwork::NoTime) break;
    }

    // Reached without an image. The MusicBrainz requests made here are not bound by the deadline,
    // and they can build metadata even when fallback is empty.
    completion(std::nullopt, withMBYear(fallback, artist, album));
}

std::optional<AlbumMeta> CoverService::lookupMeta(const QString& artist, const QString& album,
                                                  const QString& year) {
    if (auto result = ITunesService::cnShelfMeta(artist, album, QString(), year, 3.0, false))
        return result;
    for (const QString& storefront : storefronts) {
        if (auto result =
                ITunesService::searchAlbum(artist, album, storefront, 3.0, year, QString(), false))
            return result;
    }
    // When a year was asked for, this still returns metadata with that year, even if MusicBrainz
    // knows no track count.
    return mbFallbackMeta(artist, album, year);
}

// Builds metadata from the names as asked, with 0 standing for an unknown track count. A year
// passed in is kept and not checked against MusicBrainz.
std::optional<AlbumMeta> CoverService::mbFallbackMeta(const QString& artist, const QString& album,
                                                      const QString& year) {
    QString y = year;
    bool yearFromMusicBrainz = false;
    if (y.isEmpty()) {
        y = MusicBrainzService::year(artist, album).value_or(QString());
        yearFromMusicBrainz = !y.isEmpty();
        // MusicBrainz asks clients to keep to about one request a second.
        Clock::sleep(1.1);
    }
    const std::optional<qint64> count = MusicBrainzService::trackCount(artist, album, y);
    // Nothing was learned only if both are missing: a given year of 1999 without a count still
    // returns 1999 with a count of 0.
    if (y.isEmpty() && !count) return std::nullopt;

    AlbumMeta meta;
    meta.artist = artist;
    meta.album = album;
    meta.year = y;
    meta.trackCount = count.value_or(0);
    const QString name = artist + QStringLiteral("《") + album + QStringLiteral("》→ ");
    if (yearFromMusicBrainz) Log::info(QStringLiteral("MusicBrainz 年代补位：") + name + y);
    if (count) {
        Log::info(QStringLiteral("MusicBrainz 曲数补位：") + name + QString::number(*count) +
                  QStringLiteral(" 首"));
    }
    return meta;
}

// Fills gaps and never overwrites: metadata with year 1999 and count 0 keeps 1999 and gains only
// the count. Complete metadata returns at once, without a request.
std::optional<AlbumMeta> CoverService::withMBYear(const std::optional<AlbumMeta>& meta,
                                                  const QString& artist, const QString& album) {
    if (meta && !meta->year.isEmpty() && meta->trackCount > 0) return meta;
    const auto mb = mbFallbackMeta(artist, album, meta ? meta->year : QString());
    if (!mb) return meta;
    // Starting from the given metadata keeps its artwork and album addresses, which mbFallbackMeta
    // does not set.
    AlbumMeta merged = meta.value_or(AlbumMeta());
    if (merged.artist.isEmpty()) merged.artist = artist;
    if (merged.album.isEmpty()) merged.album = album;
    if (merged.year.isEmpty()) merged.year = mb->year;
    if (merged.trackCount == 0) merged.trackCount = mb->trackCount;
    return merged;
}
