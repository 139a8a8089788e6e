/*
 * Brings the library into a usable state when the service starts. A library not yet imported is
 * seeded from the cloud, or from the built-in list if that gives nothing; an imported one is
 * cleaned, completed with search names, given a queue and moved on by one draw. Both sources end
 * in the importPool that takes a list. seedPoolMaps indexes the built-in list for the reverify
 * pass and the style swap.
 */
#include "recommend/RecommendService.h"

#include "cloud/CloudService.h"
#include "cloud/PoolWire.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/Text.h"

namespace {

QString albumLine(const LibraryEntry& e) {
    return e.artist + QStringLiteral("《") + e.album + QStringLiteral("》");
}

} // namespace

void RecommendService::start() {
    if (!deps.settings->recommendEnabled()) return;
    if (!readLibrary([](const LibraryState& lib) { return lib.imported; })) {
        seedPool();
        return;
    }
    dropSinglesAndEPs();
    sweepExpiredCold();
    fillSearchNamesFromSeeds();

    // Counted after the clean-up, which may have removed the last active album. In that case the
    // built-in list is imported again, and the import provides the queue.
    const Counts counted = counts();
    if (counted.active == 0) {
        importPool();
        return;
    }
    if (rebuildEmptyQueue()) save();

    // start() can run again in the same process; the flag limits this extra draw to the first run
    // that gets here.
    if (!didLaunchDraw) {
        didLaunchDraw = true;
        if (!readLibrary([](const LibraryState& lib) { return lib.queue.isEmpty(); }))
            drawNextCore();
    }
    if (counted.suspended > 0) reverifySuspended();
    warmUpMissingCovers();
}

// Applies to stored entries the title test importOne uses to refuse new ones. Keys leave the queue
// in the same change as the entries, otherwise a later head could point at nothing. Unlike the
// cold sweep, it records nothing in releasedCold.
void RecommendService::dropSinglesAndEPs() {
    const QList<LibraryEntry> singles = readLibrary([](const LibraryState& lib) {
        QList<LibraryEntry> out;
        for (const LibraryEntry& e : lib.entries) {
            if (isSingleOrEPForm(e.album)) out.append(e);
        }
        return out;
    });
    if (singles.isEmpty()) return;
    QSet<QString> keys;
    QStringList items;
    for (const LibraryEntry& e : singles) {
        keys.insert(e.key);
        items.append(albumLine(e));
    }
    changeLibrary([&](LibraryState& lib) {
        lib.entries.removeIf([&](const LibraryEntry& e) { return keys.contains(e.key); });
        lib.queue.removeIf([&](const QString& key) { return keys.contains(key); });
    });
    save();
    Log::info(QStringLiteral("存量清扫：剔除单曲/EP 条目 ") + QString::number(singles.size()) +
              QStringLiteral(" 张（") + items.join(QStringLiteral("、")) + QStringLiteral("）"));
}

void RecommendService::fillSearchNamesFromSeeds() {
    const auto seeds = readSeedList();
    if (!seeds) return;
    // The first seed item, in file order, of each exact artist and normalised title: one
    // normalisation per item and per entry instead of one per pair.
    QHash<std::pair<QString, QString>, QList<qsizetype>> byArtistAndTitle;
    for (qsizetype i = 0; i < seeds->size(); ++i) {
        const PoolItem& item = seeds->at(i);
        // Stores positions, not copies, in ascending order, so seeds must stay unchanged until the
        // entries below have been matched.
        byArtistAndTitle[{item.artist, ITunesService::normalize(item.album)}].append(i);
    }
    const int filled = changeLibrary([&](LibraryState& lib) {
        int count = 0;
        for (LibraryEntry& e : lib.entries) {
            // An entry with a search name of its own, different from the shown artist, is left
            // alone; a missing, empty or identical one may be replaced.
            if (e.artistSearch && !e.artistSearch->isEmpty() && *e.artistSearch != e.artist)
                continue;
            const auto found =
                byArtistAndTitle.constFind({e.artist, ITunesService::normalize(e.album)});
            if (found == byArtistAndTitle.cend()) continue;
            for (const qsizetype i : *found) {
                const PoolItem& item = seeds->at(i);
                // If positions 4 and 9 share a title with years 1998 and 2005, an entry from 2005
                // passes over 4 and takes 9. An entry without a year takes the first position.
                if (!e.year.isEmpty() && item.year != e.year) continue;
                e.artistSearch = item.artistSearch;
                // An alternative title the entry already has is kept; the seed just fills a gap.
                if (!e.albumAlt || e.albumAlt->isEmpty()) e.albumAlt = item.albumAlt;
                ++count;
                break;
            }
        }
        return count;
    });
    if (filled > 0) {
        save();
        Log::info(QStringLiteral("老账补名：为 ") + QString::number(filled) +
                  QStringLiteral(" 张条目补回搜索名"));
    }
}

// True means the queue was empty and has been rebuilt, which tells start() to save. With no active
// entries it would be true with the queue still empty, but start() has handled that case before
// calling.
bool RecommendService::rebuildEmptyQueue() {
    return changeLibrary([&](LibraryState& lib) {
        if (!lib.queue.isEmpty()) return false;
        QStringList keys;
        for (const LibraryEntry& e : lib.entries) {
            if (e.status == LibraryEntry::active) keys.append(e.key);
        }
        shuffle(keys);
        lib.queue = keys;
        return true;
    });
}

// The early test spares a fetch while an import runs. Another may still begin before the answer
// arrives, so importPool(items) tests again under the lock. The callback holds a weak pointer, so
// a pending fetch does not keep the service alive.
void RecommendService::seedPool() {
    if (generating()) return;
    std::weak_ptr<RecommendService> weak = weak_from_this();
    deps.cloud().fetchPool([weak](const CloudResult<QList<PoolAlbum>>& result) {
        MainQueue::async([weak, result] {
            const auto self = weak.lock();
            if (!self) return;
            QList<PoolItem> items;
            if (result) {
                // The service may send blank names; an album without both cannot be looked up.
                for (const PoolAlbum& album : result.value()) {
                    if (Text::trimmedWhitespaceAndNewlines(album.artist).isEmpty() ||
                        Text::trimmedWhitespaceAndNewlines(album.album).isEmpty())
                        continue;
                    // The search artist and the shown artist are the same here, so importOne makes
                    // one store lookup instead of two. Names go in as received; the trimming above
                    // serves the blank test alone.
                    items.append({album.artist, album.artist, album.album, QString(), album.year});
                }
            }
            // A failed fetch and an answer with no usable album are treated alike.
            if (items.isEmpty()) {
                Log::info(QStringLiteral("云端池拉取失败，退回内置名单播种"));
                self->importPool();
                return;
            }
            Log::info(QStringLiteral("专辑库从云端播种：") + QString::number(items.size()) +
                      QStringLiteral(" 张"));
            self->importPool(items);
        });
    });
}

void RecommendService::importPool() {
    if (generating()) return;
    const auto items = readSeedList();
    // Returning here leaves no flag to clear, because the generating flag is claimed in
    // importPool(items).
    if (!items) {
        Log::info(QStringLiteral("专辑库入库失败：读不到内置选碟池 pool.json"));
        return;
    }
    importPool(*items);
}

// Files each seed album under its possible spellings. Artist A with search name S and title T with
// alternative U gives A/T, S/T, A/U and S/U, each as a plain and a folded key. insert replaces, so
// the later of two items with one key wins. An unreadable list gives empty maps.
RecommendService::PoolMaps RecommendService::seedPoolMaps() {
    PoolMaps maps;
    const auto items = readSeedList();
    if (!items) return maps;
    for (const PoolItem& item : *items) {
        maps.byKey.insert(albumKey(item.artist, item.album), item);
        maps.byFolded.insert(foldedAlbumKey(item.artist, item.album), item);
        const bool otherSearch = !item.artistSearch.isEmpty() && item.artistSearch != item.artist;
        if (otherSearch) {
            maps.bySearch.insert(albumKey(item.artistSearch, item.album), item);
            maps.bySearchFolded.insert(foldedAlbumKey(item.artistSearch, item.album), item);
        }
        if (!item.albumAlt.isEmpty() && item.albumAlt != item.album) {
            maps.byAlt.insert(albumKey(item.artist, item.albumAlt), item);
            maps.byAltFolded.insert(foldedAlbumKey(item.artist, item.albumAlt), item);
            if (otherSearch) {
                maps.byAlt.insert(albumKey(item.artistSearch, item.albumAlt), item);
                maps.byAltFolded.insert(foldedAlbumKey(item.artistSearch, item.albumAlt), item);
            }
        }
    }
    return maps;
}
