#pragma once

#include "recommend/LibraryEntry.h"
#include "recommend/LibraryState.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <random>

class CloudService;

// The style swap: asks the web service which albums fit a new taste text, verifies the nominees
// against the store and trades them for as many unprotected active albums. The library stays
// its owner's; the swap reaches it only through `Library`. `run` blocks: the recommend queue only.
class StyleSwap {
public:
    // One album of the listening history, as the swap sends it.
    struct HeardAlbum {
        QString artist;
        QString album;
    };

    struct Nominee {
        QString artist;
        QString album;
        QString year;
        bool operator==(const Nominee&) const = default;
    };

    // What the swap needs of the library it reshapes.
    struct Library {
        std::function<void()> sweepExpiredCold;
        // A copy, taken under the library's lock.
        std::function<LibraryState()> read;
        // The history, most recently heard first, at most `limit` albums; may be empty.
        std::function<QList<HeardAlbum>(qint64 limit)> recentAlbums;
        std::function<const CloudService&()> cloud;
        // Every key under which the seed list knows an album.
        std::function<QSet<QString>()> seededKeys;
        std::function<std::optional<LibraryEntry>(
            const QString& artist, const QString& artistFallback, const QString& album,
            const QString& albumAlt, const QString& year, bool skipWritabilityGate)>
            importOne;
        // With the library's own generator, under its lock.
        std::function<void(QList<LibraryEntry>& entries)> shuffle;
        // Hands what goes out and what comes in, pair by pair, to the main thread.
        std::function<void(const QList<LibraryEntry>& replaced, const QList<LibraryEntry>& adds)>
            publish;
    };

    static constexpr qint64 heardLimit = 100000;
    static constexpr double waitSeconds = 100;
    static constexpr int maxAdds = 10;

    explicit StyleSwap(Library library);

    void run(const QString& taste);

    // The nominees of a /swap reply text; nothing when the text holds no usable JSON object.
    static std::optional<QList<Nominee>> parseAdds(const QString& text);
    // The replaced albums go cold, the adds come in protected at random places in the queue.
    static void apply(LibraryState& lib, const QList<LibraryEntry>& replaced,
                      const QList<LibraryEntry>& adds, double now, std::mt19937& random);

private:
    struct Sides;
    Sides readSides(double now);
    // The reply text, when it came within the wait.
    std::optional<QString> ask(const QString& taste, const Sides& sides);
    QList<LibraryEntry> verifyAdds(const std::optional<QString>& text, const Sides& sides);
    QList<LibraryEntry> importNominees(const QList<Nominee>& nominees, const Sides& sides);
    // The active albums a swap may take out: never a protected one, and the head of the queue
    // only when there are too few others.
    QList<LibraryEntry> outPool(const QList<LibraryEntry>& active, qsizetype addCount, double now);

    const Library library_;
};
