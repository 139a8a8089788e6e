/*
 * Turns a list of pool albums into library entries and publishes them while the work is still
 * going on. importPool claims the generating flag and then looks the albums up one after another
 * on the service's queue; importOne settles the names and finds a cover, through storeLookup or
 * from a fallback source. An album that yields no entry is listed as suspended, unless its key is
 * already built. Batches travel to the main queue, where publishImport merges them into the
 * entries and the draw queue. The final batch clears the flag, so a run has to end with one.
 */
#include "recommend/RecommendService.h"

#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Log.h"

#include <algorithm>

namespace {

QString albumLine(const QString& artist, const QString& album) {
    return artist + QStringLiteral("《") + album + QStringLiteral("》");
}

// importOne dereferences artwork600 without a test of its own; it relies on storeLookup letting
// through just those results that pass here.
bool hasArtwork(const AlbumMeta& meta) {
    return meta.artwork600 && !meta.artwork600->isEmpty();
}

} // namespace

// What one import's publications share, on the main queue only. Each publication brings the
// entries built since the one before; the run keeps the whole list.
struct RecommendService::ImportRun {
    QList<LibraryEntry> built;
    // Keys already put into the queue by this import.
    QSet<QString> published;
    // The library's change count right after the last publication: unchanged since, its entries
    // are still the list built so far.
    std::optional<quint64> generation;
};

void RecommendService::importPool(const QList<PoolItem>& items) {
    {
        // Test and set share one lock, so two callers cannot both start a run. A style swap claims
        // the same flag, which keeps imports and swaps from overlapping.
        std::lock_guard lock(stateLock);
        if (_generating) return;
        _generating = true;
    }
    notify();

    onQueue([items](RecommendService& self) {
        const auto run = std::make_shared<ImportRun>();
        QList<LibraryEntry> built;
        QSet<QString> builtKeys;
        bool first = true;
        qsizetype processed = 0;
        qsizetype sent = 0;
        // Only what is new goes out: resending the whole list every ten albums would make a
        // long import cost more per album than a short one.
        const auto publish = [&](bool final) {
            // With 3 entries sent and 10 built, mid(3) copies the last 7. The inner lambda holds
            // its values by copy because it runs later on the main queue, when the locals captured
            // by the outer one may be gone.
            self.onMain([run, added = built.mid(sent), final](RecommendService& main) {
                main.publishImport(run, added, final);
            });
            sent = built.size();
        };

        for (const PoolItem& item : items) {
            const auto entry = self.importOne(item.artistSearch, item.artist, item.album,
                                              item.albumAlt, item.year, true);
            // Two pool items can lead to one key, because a match from outside the shelf keeps the
            // store's own names. The first entry built for a key wins.
            if (entry && !builtKeys.contains(entry->key)) {
                built.append(*entry);
                builtKeys.insert(entry->key);
                ++processed;
                if (entry->status == LibraryEntry::active && first) {
                    first = false;
                    Log::info(QStringLiteral("专辑库首张可用专辑已到手，先行发布（入库继续）"));
                    publish(false);
                    // Skips the progress step below: if the first active album is also the tenth
                    // processed, its batch has just gone out and a second one would be empty.
                    continue;
                }
            } else {
                // The suspended entry is keyed by the item's own names, as no store names were
                // accepted. reverifySuspended can take it up later.
                const QString key = albumKey(item.artist, item.album);
                if (!builtKeys.contains(key)) {
                    LibraryEntry suspended;
                    suspended.key = key;
                    suspended.artist = item.artist;
                    suspended.album = item.album;
                    suspended.year = item.year;
                    suspended.status = LibraryEntry::suspended;
                    built.append(suspended);
                    builtKeys.insert(key);
                }
                ++processed;
            }
            if (processed % 10 == 0) {
                Log::info(QStringLiteral("专辑库入库进度：") + QString::number(processed) + u'/' +
                          QString::number(items.size()));
                publish(false);
            }
        }
        // Sent even when nothing was built since the last batch, because final is what makes
        // publishImport mark the library imported, save it and clear the generating flag.
        publish(true);
    });
}

void RecommendService::publishImport(const std::shared_ptr<ImportRun>& run,
                                     const QList<LibraryEntry>& added, bool final) {
    // Has to come before the change below: both the first shuffle and the full replacement read
    // run->built and expect this batch to be in it.
    run->built.append(added);
    changeLibrary([&](LibraryState& lib) {
        // A library that already holds something keeps its queue order, and new active keys join
        // at the end. Only a wholly empty library gets a shuffled queue, so in a first import the
        // opening batch is shuffled and later ones follow in build order.
        if (!lib.entries.isEmpty() || !lib.queue.isEmpty()) {
            // Keys built before were published already.
            for (const LibraryEntry& e : added) {
                if (e.status != LibraryEntry::active || run->published.contains(e.key)) continue;
                run->published.insert(e.key);
                lib.queue.append(e.key);
            }
        } else {
            QStringList keys;
            for (const LibraryEntry& e : run->built) {
                if (e.status == LibraryEntry::active) keys.append(e.key);
            }
            shuffle(keys);
            lib.queue = keys;
            for (const QString& key : std::as_const(keys))
                run->published.insert(key);
        }
        // One changeLibrary call accounts for one step of the count. If 7 was recorded and 8 is
        // seen now, nobody else changed the library and appending is enough; at 9 something came
        // between, and the entries are replaced by the run's whole list. The first batch has no
        // recorded count, so it replaces what an earlier import left.
        if (run->generation && *run->generation + 1 == libraryGeneration)
            lib.entries.append(added);
        else
            lib.entries = run->built;
        run->generation = libraryGeneration;
        if (final) lib.imported = true;
    });
    // This method saves once per import, not per batch. Should the process end during a first
    // import, imported was never set and the next start() seeds again.
    if (final) {
        const qsizetype active =
            std::count_if(run->built.cbegin(), run->built.cend(),
                          [](const LibraryEntry& e) { return e.status == LibraryEntry::active; });
        setGenerating(false);
        save();
        writeSuspendedList();
        Log::info(QStringLiteral("专辑库入库完成：可用 ") + QString::number(active) +
                  QStringLiteral(" 张，挂起 ") + QString::number(run->built.size() - active) +
                  QStringLiteral(" 张（无封面）"));
        deps.covers().reconcileCoverPools();
    }
    notify();
}

// Asks the shelf first and then four storefronts in fixed order, stopping at the first result with
// artwork. The flag in the result tells importOne whose names to keep: a shelf match takes the
// caller's names, a storefront match keeps the store's.
std::optional<RecommendService::StoreMatch> RecommendService::storeLookup(const QString& artist,
                                                                          const QString& album,
                                                                          const QString& albumAlt,
                                                                          const QString& year) {
    const Catalogue& c = deps.catalogue;
    // A result without artwork is no match: the next storefront may have one.
    if (const auto meta = c.cnShelfMeta(artist, album, albumAlt, year, 3.0, true);
        meta && hasArtwork(*meta))
        return StoreMatch{*meta, true};
    for (const char* country : {"HK", "TW", "US", "JP"}) {
        if (const auto meta = c.searchAlbum(artist, album, QString::fromLatin1(country), 3.0, year,
                                            albumAlt, true);
            meta && hasArtwork(*meta))
            return StoreMatch{*meta, false};
    }
    return std::nullopt;
}

// Returns an active entry whose cover has been handed to the cover store, or nothing if the album
// is a single or EP, fails the release group check, or has no usable cover. skipWritabilityGate
// turns that check off, as importPool does.
std::optional<LibraryEntry>
RecommendService::importOne(const QString& artist, const QString& artistFallback,
                            const QString& album, const QString& albumAlt, const QString& year,
                            bool skipWritabilityGate) {
    if (isSingleOrEPForm(album)) {
        Log::info(QStringLiteral("入库拒绝（单曲/EP 形态）：") + albumLine(artist, album));
        return std::nullopt;
    }
    // With artist "A" and artistFallback "B", the lookup tries A and then B, while the entry shows
    // B and keeps A in artistSearch. If the fallback is empty or equal to the artist, the second
    // lookup is skipped, as it would repeat the first.
    const bool otherFallback = !artistFallback.isEmpty() && artistFallback != artist;
    const QString shownArtist = artistFallback.isEmpty() ? artist : artistFallback;

    std::optional<StoreMatch> match = storeLookup(artist, album, albumAlt, year);
    if (!match && otherFallback) match = storeLookup(artistFallback, album, albumAlt, year);
    if (match) {
        if (isSingleOrEPForm(match->meta.album)) {
            Log::info(QStringLiteral("入库跳过单曲/EP 版本：") +
                      albumLine(match->meta.artist, match->meta.album));
            // Drops the match but not the album: the requested title passed the check above, so it
            // can still be imported with a fallback cover.
            match.reset();
        } else if (match->viaShelf) {
            match->meta.artist = shownArtist;
            match->meta.album = album;
        }
    }

    if (match) {
        const AlbumMeta& meta = match->meta;
        if (!skipWritabilityGate && !deps.catalogue.releaseGroupExists(meta.artist, meta.album)) {
            Log::info(QStringLiteral("入库拒绝（资料库无记载、没得写）：") +
                      albumLine(meta.artist, meta.album));
            return std::nullopt;
        }
        // A bad address, a failed download or bytes that are no image do not end the import;
        // control falls through to the fallback cover below.
        const QUrl url(*meta.artwork600, QUrl::StrictMode);
        if (url.isValid() && !url.isRelative()) {
            const auto bytes = deps.catalogue.fetchData(url, 4.0);
            if (bytes && decodesAsImage(*bytes)) {
                deps.covers().storeCoverData(*bytes, meta);
                LibraryEntry e;
                // The key is built from the same artist and album the cover was stored with, and
                // coverKey repeats it. Changing the names between the two steps would part the
                // entry from its cover.
                e.key = albumKey(meta.artist, meta.album);
                e.artist = meta.artist;
                e.album = meta.album;
                e.year = meta.year;
                e.amURL = meta.amURL.value_or(QString());
                e.coverKey = e.key;
                e.status = LibraryEntry::active;
                e.artistSearch = artist;
                e.albumAlt = albumAlt;
                return e;
            }
        }
    }

    std::optional<CoverData> cover = fallbackCoverData(artist, album);
    if (!cover && otherFallback) cover = fallbackCoverData(artistFallback, album);
    if (!cover) return std::nullopt;
    if (!skipWritabilityGate && !deps.catalogue.releaseGroupExists(artist, album)) {
        Log::info(QStringLiteral("入库拒绝（资料库无记载、没得写）：") + albumLine(artist, album));
        return std::nullopt;
    }
    // No store supplied details here, so the entry carries the caller's own names and year, and
    // amURL is left at its default.
    AlbumMeta meta;
    meta.artist = shownArtist;
    meta.album = album;
    meta.year = year;
    deps.covers().storeCoverData(cover->data, meta);
    Log::info(QStringLiteral("入库备选封面（") + cover->source + QStringLiteral("）：") +
              albumLine(shownArtist, album));
    LibraryEntry e;
    e.key = albumKey(shownArtist, album);
    e.artist = shownArtist;
    e.album = album;
    e.year = year;
    e.coverKey = e.key;
    e.status = LibraryEntry::active;
    e.artistSearch = artist;
    e.albumAlt = albumAlt;
    return e;
}

// Rewrites the whole list from the current library, so it has to run after the change it should
// show. A line reads artist《album》（year）; with nothing suspended a placeholder line replaces the
// old content.
void RecommendService::writeSuspendedList() {
    const QList<LibraryEntry> suspended = readLibrary([](const LibraryState& lib) {
        QList<LibraryEntry> out;
        for (const LibraryEntry& e : lib.entries) {
            if (e.status == LibraryEntry::suspended) out.append(e);
        }
        return out;
    });
    QString text;
    if (suspended.isEmpty()) {
        text = QStringLiteral("（暂无挂起专辑）\n");
    } else {
        QStringList lines;
        for (const LibraryEntry& e : suspended)
            lines.append(albumLine(e.artist, e.album) + QStringLiteral("（") + e.year +
                         QStringLiteral("）"));
        text = lines.join(u'\n') + u'\n';
    }
    // Only people read the list; a failed write changes nothing else, and is kept and retried.
    suspendedWriter.put(AppPaths::supportDir() + QStringLiteral("/suspended_albums.txt"),
                        text.toUtf8());
}
