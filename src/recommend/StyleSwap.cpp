/*
 * Trades some of the library's active albums for new ones that fit a taste text. run has expired
 * cooling entries swept, snapshots the library into Sides, sends that to the web service and
 * blocks for the reply, then parses and verifies the nominees, draws outgoing albums at random and
 * publishes both lists. When the reply is missing or unusable it still publishes, with two empty
 * lists. run never changes a LibraryState itself: that is the work of apply, which edits the state
 * handed to it.
 */
#include "recommend/StyleSwap.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/JsonFields.h"
#include "cloud/CloudService.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "recommend/RecommendService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

QString pair(const QString& artist, const QString& album) {
    return artist + u'|' + album;
}

QString token(const QString& artist, const QString& album) {
    return RecommendService::token(artist, album);
}

// The reply text of /swap with its wait: a reply after the wait is dropped unread.
struct SwapReply {
    std::mutex mutex;
    std::optional<QString> text;
};

} // namespace

// What a style swap starts from: the active and the cooling albums, and the albums heard lately
// that the reply must not bring back.
struct StyleSwap::Sides {
    QList<LibraryEntry> active, cold;
    QList<HeardAlbum> heard;
};

StyleSwap::StyleSwap(Library library) : library_(std::move(library)) {}

std::optional<QList<StyleSwap::Nominee>> StyleSwap::parseAdds(const QString& text) {
    // Keeps what lies between the first opening and the last closing brace, so prose around the
    // object does no harm: Sure: {"add":[]} done is read as {"add":[]}.
    const qsizetype open = text.indexOf(u'{');
    const qsizetype close = text.lastIndexOf(u'}');
    if (open < 0 || close < 0 || close <= open) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(text.mid(open, close - open + 1).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;

    QList<Nominee> nominees;
    const QJsonValue add = document.object().value(QStringLiteral("add"));
    // An object without an add array is a valid answer with no nominees, unlike unparsable text,
    // which gives nothing at all.
    if (!add.isArray()) return nominees;
    const QJsonArray list = add.toArray();
    // One element that is not an object empties the whole list; an object whose artist or album
    // reads as empty is only skipped further down.
    for (const QJsonValue& element : list) {
        if (!element.isObject()) return QList<Nominee>();
    }
    for (const QJsonValue& element : list) {
        const QJsonObject object = element.toObject();
        const QString artist = JsonFields::text(object, QStringLiteral("artist"));
        const QString album = JsonFields::text(object, QStringLiteral("album"));
        if (artist.isEmpty() || album.isEmpty()) continue;
        const QJsonValue year = object.value(QStringLiteral("year"));
        QString yearText;
        if (year.isDouble()) {
            const double number = year.toDouble();
            // Converting a double outside the qint64 range is undefined in C++, so the limit sits
            // just under 2^63, about 9.22e18. The cast cuts a fraction: 1997.9 becomes 1997. A
            // year of another type leaves the text empty, and the nominee still counts.
            if (std::isfinite(number) && std::abs(number) < 9.2e18)
                yearText = QString::number(qint64(number));
        } else if (year.isString()) {
            yearText = year.toString();
        }
        nominees.append({artist, album, yearText});
    }
    return nominees;
}

void StyleSwap::run(const QString& taste) {
    library_.sweepExpiredCold();
    // Taken once, before the wait for the reply, and used both for what is still cooling and for
    // what is still protected.
    const double now = Clock::now();
    const Sides sides = readSides(now);
    const std::optional<QString> text = ask(taste, sides);
    const QList<LibraryEntry> verified = verifyAdds(text, sides);
    QList<LibraryEntry> pool = outPool(sides.active, verified.size(), now);
    library_.shuffle(pool);
    // Both lists are cut to the length of the shorter, so the exchange is even: 6 verified albums
    // against a pool of 4 give 4 pairs. The shuffle before it makes the cut a random pick of the
    // outgoing albums.
    const qsizetype n = std::min(pool.size(), verified.size());
    library_.publish(pool.mid(0, n), verified.mid(0, n));
}

StyleSwap::Sides StyleSwap::readSides(double now) {
    Sides sides;
    const LibraryState lib = library_.read();
    for (const LibraryEntry& e : lib.entries) {
        if (e.status == LibraryEntry::active) sides.active.append(e);
        if (e.status == LibraryEntry::cold && e.coldUntil > now) sides.cold.append(e);
    }
    const QStringList released = lib.releasedCold.value_or(QStringList());

    const QList<HeardAlbum> recent =
        library_.recentAlbums ? library_.recentAlbums(heardLimit) : QList<HeardAlbum>();
    // Released albums are taken off the heard list, so they are neither sent as heard nor excluded
    // as heard in importNominees. With 200 heard albums of which 3 are released, 197 remain and
    // the log reports 3.
    const QSet<QString> releasedSet(released.cbegin(), released.cend());
    if (releasedSet.isEmpty()) {
        sides.heard = recent;
    } else {
        for (const HeardAlbum& h : recent) {
            if (!releasedSet.contains(token(h.artist, h.album))) sides.heard.append(h);
        }
    }
    Log::info(QStringLiteral("风格换血听过名单：共 ") + QString::number(recent.size()) +
              QStringLiteral(" 张，放行名单 ") + QString::number(releasedSet.size()) +
              QStringLiteral(" 张，命中减免 ") +
              QString::number(recent.size() - sides.heard.size()) + QStringLiteral(" 张"));
    return sides;
}

std::optional<QString> StyleSwap::ask(const QString& taste, const Sides& sides) {
    QStringList activePairs, coldPairs, heardPairs;
    for (const LibraryEntry& e : sides.active)
        activePairs.append(pair(e.artist, e.album));
    for (const LibraryEntry& e : sides.cold)
        coldPairs.append(pair(e.artist, e.album));
    for (const HeardAlbum& h : sides.heard)
        heardPairs.append(pair(h.artist, h.album));

    // Shared with the callback, which can still run after the wait has ended and this method has
    // returned; a plain local would be gone by then.
    const auto reply = std::make_shared<SwapReply>();
    TimedWait wait(waitSeconds);
    library_.cloud().fetchSwap(taste, activePairs, coldPairs, heardPairs,
                               [reply, wait](const CloudResult<QString>& result) mutable {
                                   if (result) {
                                       std::lock_guard lock(reply->mutex);
                                       reply->text = result.value();
                                   }
                                   // Signalled on failure too, so a failed call ends the wait
                                   // early with no text. The text is stored before the signal, so
                                   // a woken waiter finds it.
                                   wait.signal();
                               });
    std::optional<QString> text;
    if (wait.wait()) {
        std::lock_guard lock(reply->mutex);
        text = reply->text;
    }
    return text;
}

QList<LibraryEntry> StyleSwap::verifyAdds(const std::optional<QString>& text, const Sides& sides) {
    const auto nominees = text ? parseAdds(*text) : std::nullopt;
    if (!nominees) {
        Log::info(QStringLiteral("风格换血：AI 无回话或返回解析失败，这次不换"));
        return {};
    }
    Log::info(QStringLiteral("风格换血：AI 提名换入 ") + QString::number(nominees->size()) +
              QStringLiteral(" 张"));
    const QList<LibraryEntry> verified = importNominees(*nominees, sides);
    Log::info(QStringLiteral("风格换血：换入验中 ") + QString::number(verified.size()) +
              QStringLiteral(" 张"));
    return verified;
}

// Takes the nominees in the order of the reply and imports those that pass. An artist already on
// the active or cooling side is refused whatever the album, an excluded album is refused by its
// token, and heldKeys catches duplicates that show only after the import.
QList<LibraryEntry> StyleSwap::importNominees(const QList<Nominee>& nominees, const Sides& sides) {
    QSet<QString> activeArtists, coldArtists, excluded, heldKeys;
    for (const LibraryEntry& e : sides.active) {
        activeArtists.insert(ITunesService::normalize(e.artist));
        excluded.insert(token(e.artist, e.album));
        heldKeys.insert(e.key);
    }
    for (const LibraryEntry& e : sides.cold) {
        coldArtists.insert(ITunesService::normalize(e.artist));
        excluded.insert(token(e.artist, e.album));
        heldKeys.insert(e.key);
    }
    for (const HeardAlbum& h : sides.heard)
        excluded.insert(token(h.artist, h.album));
    const QSet<QString> seeded = library_.seededKeys();

    QList<LibraryEntry> verified;
    for (const Nominee& n : nominees) {
        // Counts verified albums, not nominees: if 4 of the first 14 fail, the other 10 still fill
        // the list.
        if (verified.size() >= maxAdds) break;
        const QString artist = ITunesService::normalize(n.artist);
        if (artist.isEmpty() || activeArtists.contains(artist) || coldArtists.contains(artist) ||
            excluded.contains(token(n.artist, n.album)))
            continue;
        // An album of the seed list, found by its plain or its folded key, is imported with the
        // writability gate skipped.
        const bool gateFree = seeded.contains(albumKey(n.artist, n.album)) ||
                              seeded.contains(foldedAlbumKey(n.artist, n.album));
        const auto entry =
            library_.importOne(n.artist, QString(), n.album, QString(), n.year, gateFree);
        // The store may answer with an album the library already holds under its own
        // spelling: it is no newcomer, and its key must not enter the queue twice.
        if (!entry || heldKeys.contains(entry->key)) continue;
        verified.append(*entry);
        // Later nominees are checked against this loop's own additions as well: a second one that
        // resolves to the same key, or whose artist normalizes to the same name, is passed over.
        heldKeys.insert(entry->key);
        activeArtists.insert(ITunesService::normalize(entry->artist));
    }
    return verified;
}

// Narrows the active albums to those with no running protection, then sets the head of the queue
// apart. With 4 unprotected albums including the head, 3 adds get the other 3, while 4 adds get
// all 4.
QList<LibraryEntry> StyleSwap::outPool(const QList<LibraryEntry>& active, qsizetype addCount,
                                       double now) {
    QList<LibraryEntry> unprotected, notHead;
    // Read again, since the queue may have moved while the reply was awaited.
    const LibraryState lib = library_.read();
    const std::optional<QString> head =
        lib.queue.isEmpty() ? std::nullopt : std::optional<QString>(lib.queue.first());
    for (const LibraryEntry& e : active) {
        if (e.protectedUntil && *e.protectedUntil > now) continue;
        unprotected.append(e);
        if (!head || e.key != *head) notHead.append(e);
    }
    return notHead.size() >= addCount ? notHead : unprotected;
}

void StyleSwap::apply(LibraryState& lib, const QList<LibraryEntry>& replaced,
                      const QList<LibraryEntry>& adds, double now, std::mt19937& random) {
    QMap<QString, qint64> coldCounts = lib.coldCounts.value_or(QMap<QString, qint64>());
    for (const LibraryEntry& r : replaced) {
        // An album that has left the entries since it was picked gets no count and no cooling, but
        // its key is still cleared from the queue below.
        const auto found = std::find_if(lib.entries.begin(), lib.entries.end(),
                                        [&](const LibraryEntry& e) { return e.key == r.key; });
        if (found != lib.entries.end()) {
            const QString t = token(r.artist, r.album);
            // With no earlier count the result is 1 and the first cooling span applies; from 2 on
            // it is the repeat span.
            const qint64 count = coldCounts.value(t, 0) + 1;
            coldCounts.insert(t, count);
            found->status = LibraryEntry::cold;
            found->coldUntil = now + (count == 1 ? RecommendService::firstColdSeconds
                                                 : RecommendService::repeatColdSeconds);
        }
        lib.queue.removeAll(r.key);
    }
    lib.coldCounts = coldCounts;
    for (LibraryEntry add : adds) {
        // An entry already held under this key, a cooling one for instance, is replaced rather
        // than doubled. The queue gets the same treatment below.
        lib.entries.removeIf([&](const LibraryEntry& e) { return e.key == add.key; });
        add.protectedUntil = now + RecommendService::protectSeconds;
        lib.entries.append(add);
        lib.queue.removeAll(add.key);
        // Both bounds are inclusive, so the place after the last is possible: with 3 keys queued,
        // at is 0 to 3. The old key has to be removed before the size is read here, or the
        // position could lie past the end.
        const qsizetype at = std::uniform_int_distribution<qsizetype>(0, lib.queue.size())(random);
        lib.queue.insert(at, add.key);
    }
}
