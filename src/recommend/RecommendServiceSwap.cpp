/*
 * Runs a style swap, which replaces part of the library to suit a taste. performStyleSwap claims
 * the generating flag and moves to the service's queue; styleSwap does the choosing through the
 * callbacks from swapLibrary, and its result returns to the main queue in publishSwap. Until that
 * last step clears the flag, imports and further swaps are turned away.
 */
#include "recommend/RecommendService.h"

#include "base/Clock.h"
#include "core/Log.h"

#include <algorithm>

namespace {

// Merges the keys of all six maps, so an album counts as seeded under whichever spelling it is
// looked up.
QSet<QString> allKeys(const RecommendService::PoolMaps& maps) {
    QSet<QString> keys;
    for (const QHash<QString, PoolItem>* map :
         {&maps.byKey, &maps.byFolded, &maps.bySearch, &maps.bySearchFolded, &maps.byAlt,
          &maps.byAltFolded}) {
        for (auto it = map->keyBegin(); it != map->keyEnd(); ++it)
            keys.insert(*it);
    }
    return keys;
}

} // namespace

void RecommendService::performStyleSwap(const QString& taste) {
    if (!deps.settings->recommendEnabled()) return;
    {
        std::lock_guard lock(stateLock);
        // Refuses before claiming the flag: once it is set, the way to clear it leads through the
        // queued swap and publishSwap.
        if (!_lib.imported || _generating) return;
        const bool anyActive =
            std::any_of(_lib.entries.cbegin(), _lib.entries.cend(),
                        [](const LibraryEntry& e) { return e.status == LibraryEntry::active; });
        if (!anyActive) return;
        _generating = true;
    }
    notify();
    onQueue([taste](RecommendService& self) { self.runStyleSwap(taste); });
}

void RecommendService::runStyleSwap(const QString& taste) {
    styleSwap.run(taste);
}

// The swap runs on the recommend queue inside work that holds the service, so these calls never
// outlive it.
StyleSwap::Library RecommendService::swapLibrary() {
    StyleSwap::Library view;
    view.sweepExpiredCold = [this] { sweepExpiredCold(); };
    view.read = [this] { return library(); };
    view.recentAlbums = deps.recentAlbums;
    view.cloud = deps.cloud;
    view.seededKeys = [this] { return allKeys(seedPoolMaps()); };
    view.importOne = [this](const QString& artist, const QString& artistFallback,
                            const QString& album, const QString& albumAlt, const QString& year,
                            bool skipWritabilityGate) {
        return importOne(artist, artistFallback, album, albumAlt, year, skipWritabilityGate);
    };
    view.shuffle = [this](QList<LibraryEntry>& entries) {
        // The generator is shared with publishSwap, which uses it inside changeLibrary on the main
        // queue, while this runs on the recommend queue. The lock keeps two threads from advancing
        // it at once.
        std::lock_guard lock(stateLock);
        std::shuffle(entries.begin(), entries.end(), random);
    };
    view.publish = [this](const QList<LibraryEntry>& replaced, const QList<LibraryEntry>& adds) {
        onMain([replaced, adds](RecommendService& self) { self.publishSwap(replaced, adds); });
    };
    return view;
}

void RecommendService::publishSwap(const QList<LibraryEntry>& replaced,
                                   const QList<LibraryEntry>& adds) {
    // A swap that replaced nothing leaves the library as it was, but the steps after this block
    // still run, since the generating flag must be cleared either way.
    if (!replaced.isEmpty()) {
        // Read once, so the whole swap is applied with a single time.
        const double now = Clock::now();
        changeLibrary(
            [&](LibraryState& lib) { StyleSwap::apply(lib, replaced, adds, now, random); });
    }
    setGenerating(false);
    save();
    Log::info(QStringLiteral("风格换血完成：实际换血 ") + QString::number(replaced.size()) +
              QStringLiteral(" 张（可用 ") + QString::number(counts().active) +
              QStringLiteral(" 张）"));
    notify();
    deps.covers().reconcileCoverPools();
}
