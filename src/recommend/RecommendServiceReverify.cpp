#include "recommend/RecommendService.h"

#include "cloud/NetHealth.h"
#include "core/AlbumKey.h"
#include "core/Log.h"

namespace {

const PoolItem* seedRecord(const RecommendService::PoolMaps& maps, const LibraryEntry& entry) {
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

void RecommendService::reverifySuspended() {
    const QList<LibraryEntry> suspended = readLibrary([](const LibraryState& lib) {
        QList<LibraryEntry> out;
        for (const LibraryEntry& e : lib.entries) {
            if (e.status == LibraryEntry::suspended) out.append(e);
        }
        return out;
    });
    if (suspended.isEmpty() || reverifying) return;
    reverifying = true;
    reverifyOwedByNetwork = false;
    const PoolMaps maps = seedPoolMaps();

    onQueue([suspended, maps](RecommendService& self) {
        const bool musicBrainzUp = self.deps.catalogue.fetchReleaseGroups(probeQuery).has_value();
        const bool cloudUp =
            self.deps.health && self.deps.health->lastSuccess() > self.deps.health->lastFailure();
        if (!musicBrainzUp && !cloudUp) {
            self.onMain([](RecommendService& main) {
                main.reverifying = false;
                main.reverifyOwedByNetwork = true;
                Log::info(QStringLiteral("挂起重验：云端不通且探针不通，本轮跳过，恢复后自动补跑"));
            });
            return;
        }

        QList<Rescue> rescued;
        QStringList failures;
        for (const LibraryEntry& entry : suspended) {
            const PoolItem* record = seedRecord(maps, entry);
            const auto fresh =
                record ? self.importOne(record->artistSearch, record->artist, record->album,
                                        record->albumAlt, record->year, true)
                       : self.importOne(entry.artist, QString(), entry.album, QString(), entry.year,
                                        false);
            if (fresh) {
                rescued.append({entry.key, *fresh});
            } else {
                failures.append(
                    entry.artist + QStringLiteral("《") + entry.album + QStringLiteral("》") +
                    (record ? QStringLiteral("（有池无图）") : QStringLiteral("（认不出）")));
            }
        }
        self.onMain(
            [rescued, failures](RecommendService& main) { main.mergeRescues(rescued, failures); });
    });
}

void RecommendService::mergeRescues(const QList<Rescue>& rescued, const QStringList& failures) {
    reverifying = false;
    const qsizetype added = changeLibrary([&](LibraryState& lib) {
        QStringList noted;
        for (const Rescue& r : rescued) {
            lib.entries.removeIf([&](const LibraryEntry& e) { return e.key == r.suspendedKey; });
            const bool held =
                std::any_of(lib.entries.cbegin(), lib.entries.cend(),
                            [&](const LibraryEntry& e) { return e.key == r.entry.key; });
            if (held) continue;
            lib.entries.append(r.entry);
            noted.append(r.entry.key);
        }
        if (!noted.isEmpty()) {
            if (!lib.queue.isEmpty())
                lib.queue.append(noted);
            else
                lib.queue = shuffledActiveKeys(lib);
        }
        return noted.size();
    });
    save();
    writeSuspendedList();
    Log::info(QStringLiteral("挂起重验：救回 ") + QString::number(added) + QStringLiteral(" 张"));
    if (!failures.isEmpty()) {
        Log::info(QStringLiteral("挂起重验：未救回 ") + QString::number(failures.size()) +
                  QStringLiteral(" 张：") + failures.join(QStringLiteral("、")));
    }
    notify();
}
