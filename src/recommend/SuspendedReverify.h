#pragma once

#include "recommend/LibraryEntry.h"
#include "recommend/LibraryState.h"
#include "recommend/PoolMaps.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Looks for the suspended albums again, one pass at a time, and hands back those the store now
// knows. A pass that finds both MusicBrainz and the web service down is skipped and owed until
// the network recovers.
class SuspendedReverify {
public:
    // A suspended album found again: the key it was kept under and its fresh entry.
    struct Rescue {
        QString suspendedKey;
        LibraryEntry entry;
    };

    // What a pass needs of the library whose albums it checks.
    struct Library {
        // A copy, taken under the library's lock.
        std::function<LibraryState()> read;
        std::function<PoolMaps()> seedMaps;
        // Whether MusicBrainz answers the probe query. Blocking.
        std::function<bool()> probe;
        // Whether the web service's last call succeeded.
        std::function<bool()> cloudUp;
        std::function<std::optional<LibraryEntry>(
            const QString& artist, const QString& artistFallback, const QString& album,
            const QString& albumAlt, const QString& year, bool skipWritabilityGate)>
            importOne;
        // Takes the rescued albums in and reports the pass. Main thread.
        std::function<void(const QList<Rescue>& rescued, const QStringList& failures)> merge;
        // Run work on the recommend queue or the main thread while the library lives.
        std::function<void(std::function<void()> work)> onQueue;
        std::function<void(std::function<void()> work)> onMain;
    };

    explicit SuspendedReverify(Library library);

    // Main thread.
    void start();
    bool isRunning() const { return reverifying; }
    bool isOwed() const { return reverifyOwedByNetwork; }

private:
    void check(const QList<LibraryEntry>& suspended, const PoolMaps& maps);

    const Library library_;
    // Main thread.
    bool reverifying = false;
    bool reverifyOwedByNetwork = false;
};
