/*
 * Imports the suspended albums afresh in a pass that crosses two threads. start copies the library
 * and the seed maps on the main thread and queues check, which does the blocking lookups and posts
 * its outcome back. The two flags are changed only in start and in that posted work, so they need
 * no lock.
 */
#include "recommend/SuspendedReverify.h"

#include "core/AlbumKey.h"
#include "core/Log.h"

namespace {

// Tries the entry's own key and its folded key against the maps in the order listed; the first hit
// wins. The pointer leads into maps, so it is valid only while they live unchanged.
const PoolItem* seedRecord(const PoolMaps& maps, const LibraryEntry& entry) {
    const QString folded = foldedAlbumKey(entry.artist, entry.album);
    const std::pair<const QHash<QString, PoolItem>*, QString> lookups[] = {
        {&maps.byKey, entry.key},       {&maps.byFolded, folded}, {&maps.bySearch, entry.key},
        {&maps.bySearchFolded, folded}, {&maps.byAlt, entry.key}, {&maps.byAltFolded, folded},
    };
    for (const auto& [map, key] : lookups) {
        const auto found = map->constFind(key);
        if (found != map->cend()) return &found.value();
    }
    return nullptr;
}

} // namespace

SuspendedReverify::SuspendedReverify(Library library) : library_(std::move(library)) {}

void SuspendedReverify::start() {
    const LibraryState lib = library_.read();
    QList<LibraryEntry> suspended;
    for (const LibraryEntry& e : lib.entries) {
        if (e.status == LibraryEntry::suspended) suspended.append(e);
    }
    // A call during a running pass is dropped, not queued.
    if (suspended.isEmpty() || reverifying) return;
    reverifying = true;
    reverifyOwedByNetwork = false;
    const PoolMaps maps = library_.seedMaps();

    library_.onQueue([this, suspended, maps] { check(suspended, maps); });
}

// Recommend queue.
void SuspendedReverify::check(const QList<LibraryEntry>& suspended, const PoolMaps& maps) {
    const bool musicBrainzUp = library_.probe();
    const bool cloudUp = library_.cloudUp();
    if (!musicBrainzUp && !cloudUp) {
        // Both ways out of check clear reverifying; left set, it would make every later start
        // return at once.
        library_.onMain([this] {
            reverifying = false;
            reverifyOwedByNetwork = true;
            Log::info(QStringLiteral("挂起重验：云端不通且探针不通，本轮跳过，恢复后自动补跑"));
        });
        return;
    }

    QList<Rescue> rescued;
    QStringList failures;
    for (const LibraryEntry& entry : suspended) {
        const PoolItem* record = seedRecord(maps, entry);
        // A seed record supplies its search name, with its artist as fallback, and skips the
        // writability gate. Without a record the entry's own names are used and the gate applies.
        const auto fresh =
            record ? library_.importOne(record->artistSearch, record->artist, record->album,
                                        record->albumAlt, record->year, true)
                   : library_.importOne(entry.artist, QString(), entry.album, QString(), entry.year,
                                        false);
        if (fresh) {
            rescued.append({entry.key, *fresh});
        } else {
            failures.append(
                entry.artist + QStringLiteral("《") + entry.album + QStringLiteral("》") +
                (record ? QStringLiteral("（有池无图）") : QStringLiteral("（认不出）")));
        }
    }
    library_.onMain([this, rescued, failures] {
        reverifying = false;
        library_.merge(rescued, failures);
    });
}
