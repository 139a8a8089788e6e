/*
 * Gives suspended albums another chance to enter the library. The pass itself lives in the
 * reverify member and reaches the service through the callbacks built in reverifyLibrary; its
 * outcome comes back through mergeRescues, which swaps rescued entries in, extends the draw queue
 * and saves.
 */
#include "recommend/RecommendService.h"

#include "cloud/NetHealth.h"
#include "core/Log.h"

void RecommendService::reverifySuspended() {
    reverify.start();
}

// The pass runs its queued work inside work that holds the service, so these calls never outlive
// it.
SuspendedReverify::Library RecommendService::reverifyLibrary() {
    SuspendedReverify::Library view;
    view.read = [this] { return library(); };
    view.seedMaps = [this] { return seedPoolMaps(); };
    // What counts is that an answer came, not what it contains.
    view.probe = [this] { return deps.catalogue.fetchReleaseGroups(probeQuery).has_value(); };
    view.cloudUp = [this] {
        // Without a health record the cloud counts as down. A success at 120 after a failure at
        // 100 means up; equal times mean down.
        return deps.health && deps.health->lastSuccess() > deps.health->lastFailure();
    };
    view.importOne = [this](const QString& artist, const QString& artistFallback,
                            const QString& album, const QString& albumAlt, const QString& year,
                            bool skipWritabilityGate) {
        return importOne(artist, artistFallback, album, albumAlt, year, skipWritabilityGate);
    };
    view.merge = [this](const QList<Rescue>& rescued, const QStringList& failures) {
        mergeRescues(rescued, failures);
    };
    view.onQueue = [this](std::function<void()> work) {
        onQueue([work = std::move(work)](RecommendService&) { work(); });
    };
    view.onMain = [this](std::function<void()> work) {
        onMain([work = std::move(work)](RecommendService&) { work(); });
    };
    return view;
}

void RecommendService::mergeRescues(const QList<Rescue>& rescued, const QStringList& failures) {
    const qsizetype added = changeLibrary([&](LibraryState& lib) {
        QStringList noted;
        for (const Rescue& r : rescued) {
            // The suspended entry goes first. A rescue often keeps its key, and the test below
            // would otherwise take the old entry for a duplicate and drop the rescue.
            lib.entries.removeIf([&](const LibraryEntry& e) { return e.key == r.suspendedKey; });
            const bool held =
                std::any_of(lib.entries.cbegin(), lib.entries.cend(),
                            [&](const LibraryEntry& e) { return e.key == r.entry.key; });
            // The album is already in the library under the rescued key. The suspended entry stays
            // removed, and the rescue is neither queued nor counted.
            if (held) continue;
            lib.entries.append(r.entry);
            noted.append(r.entry.key);
        }
        if (!noted.isEmpty()) {
            // The rescued entries were appended above, so a queue rebuilt from the library takes
            // them in along with the other active albums.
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
