/*
 * Keeps the recommendation moving and matches outside album names to library entries. The head of
 * the queue is the current recommendation; rotateIfNeeded compares the clock with lastRotate and
 * lets drawNextCore retire that head, refilling the queue when it runs dry. Pausing shifts
 * lastRotate, so the countdown and the rotation stay in step. canonicalKey searches an index of
 * active entries tied to the library's change count, and sweepExpiredCold removes cold entries
 * whose time is up.
 */
#include "recommend/RecommendService.h"

#include "base/Clock.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace {

double rotateInterval(qint64 minutes) {
    // Minutes to seconds with a floor of one minute: 30 gives 1800, while 0 or a negative setting
    // gives 60 and so cannot cause a draw on every check.
    return double(std::max<qint64>(minutes, 1)) * 60;
}

// The first two user-perceived characters, when the text has at least two.
std::optional<QString> firstTwoCharacters(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < 2; ++i) {
        end = finder.toNextBoundary();
        // toNextBoundary returns -1 past the end, so a one-character text fails on the second
        // round and an empty one on the first.
        if (end < 0) return std::nullopt;
    }
    return text.left(end);
}

// Deliberately loose, since canonicalKey applies it just to entries whose normalised titles are
// already equal. An unknown artist agrees with everyone, one name may contain the other, and 周杰伦
// agrees with 周杰倫 through the shared first two characters.
bool artistsAgree(const QString& query, const QString& entry) {
    if (query.isEmpty() || entry.isEmpty()) return true;
    if (query == entry) return true;
    if (query.contains(entry) || entry.contains(query)) return true;
    const auto a = firstTwoCharacters(query);
    const auto b = firstTwoCharacters(entry);
    return a && b && *a == *b;
}

QString albumLine(const LibraryEntry& e) {
    return e.artist + QStringLiteral("《") + e.album + QStringLiteral("》");
}

} // namespace

std::optional<RecItem> RecommendService::current() {
    return readLibrary([](const LibraryState& lib) -> std::optional<RecItem> {
        if (lib.queue.isEmpty()) return std::nullopt;
        const QString& head = lib.queue.first();
        for (const LibraryEntry& e : lib.entries) {
            // A head key without an entry gives no recommendation; it stays in the queue until the
            // next draw takes it off.
            if (e.key != head) continue;
            return e.recItem();
        }
        return std::nullopt;
    });
}

// Retires the current head, so the key behind it becomes current: [a, b] turns into [b] and a's
// drawnCount goes up. When the last key is taken, a new round is shuffled within the same change,
// and readers do not see the gap between rounds.
void RecommendService::drawNextCore() {
    std::optional<qsizetype> reshuffled;
    const bool drew = changeLibrary([&](LibraryState& lib) {
        if (!lib.imported || lib.queue.isEmpty()) return false;
        const QString head = lib.queue.takeFirst();
        for (LibraryEntry& e : lib.entries) {
            if (e.key == head) {
                ++e.drawnCount;
                break;
            }
        }
        if (lib.queue.isEmpty()) {
            lib.queue = shuffledActiveKeys(lib);
            reshuffled = lib.queue.size();
        }
        return true;
    });
    if (!drew) return;
    if (reshuffled) {
        Log::info(QStringLiteral("推荐轮换：一轮抽完，重新洗牌（可用 %1 张）").arg(*reshuffled));
    }
    save();
    notify();
}

void RecommendService::setRotatePaused(bool paused) {
    const double now = Clock::now();
    if (paused) {
        // A repeated pause keeps the first moment; overwriting it would lose the time already
        // paused.
        if (rotatePausedAt == 0) rotatePausedAt = now;
    } else if (rotatePausedAt > 0) {
        // Moves the last rotation forward by the length of the pause. Rotated at 1000, paused at
        // 1600 and resumed at 1900, it becomes 1300, and 600 seconds still count as elapsed.
        lastRotate += now - rotatePausedAt;
        rotatePausedAt = 0;
    }
}

void RecommendService::rotateIfNeeded() {
    if (!deps.settings->recommendEnabled()) return;
    if (rotatePausedAt != 0) return;
    if (readLibrary([](const LibraryState& lib) { return lib.queue.isEmpty(); })) return;
    const double now = Clock::now();
    if (now - lastRotate < rotateInterval(deps.settings->rotateMinutes())) return;
    // Set to now, not advanced by one interval: after a long sleep there is a single draw instead
    // of one for each interval missed.
    lastRotate = now;
    drawNextCore();
}

std::optional<qint64> RecommendService::remainingRotateSeconds() {
    if (readLibrary([](const LibraryState& lib) { return lib.queue.isEmpty(); }))
        return std::nullopt;
    const double interval = rotateInterval(deps.settings->rotateMinutes());
    const double reference = rotatePausedAt > 0 ? rotatePausedAt : Clock::now();
    // While paused, the reference is the pause time and the figure stands still. The clamp gives 0
    // when a rotation is overdue and at most one interval if the clock was set back.
    const double remaining = std::clamp(lastRotate + interval - reference, 0.0, interval);
    // The clock's large figures leave a rounding crumb on whole seconds.
    return qint64(std::ceil(remaining - 1e-6));
}

// Finds the library key for an album named elsewhere, perhaps with other spelling. The title must
// match after normalising, the artist loosely; a year and then the exact key settle ties. If
// several candidates remain, the answer is nothing rather than a guess.
std::optional<QString> RecommendService::canonicalKey(const QString& artist, const QString& album,
                                                      const QString& year) {
    const QString a = ITunesService::normalize(album);
    if (a.isEmpty()) return std::nullopt;
    const QString r = ITunesService::normalize(artist);

    QList<CanonicalCandidate> candidates;
    {
        std::lock_guard lock(stateLock);
        // Normalising every entry on each call would cost more than the whole lookup: the
        // index is rebuilt only after the library changed.
        if (canonicalGeneration != libraryGeneration) {
            canonicalIndex.clear();
            for (const LibraryEntry& e : _lib.entries) {
                if (e.status != LibraryEntry::active) continue;
                canonicalIndex[ITunesService::normalize(e.album)].append(
                    {e.key, ITunesService::normalize(e.artist), e.year});
            }
            canonicalGeneration = libraryGeneration;
        }
        for (const CanonicalCandidate& c : canonicalIndex.value(a)) {
            if (artistsAgree(r, c.artist)) candidates.append(c);
        }
    }

    if (!year.isEmpty()) {
        QList<CanonicalCandidate> ofYear;
        for (const CanonicalCandidate& c : candidates) {
            if (c.year == year) ofYear.append(c);
        }
        // The year narrows the list but does not veto it. With candidates from 1999 and 2009,
        // asking for 2009 leaves one, while asking for 2010 leaves both for the exact key to
        // decide.
        if (!ofYear.isEmpty()) candidates = ofYear;
    }
    if (candidates.isEmpty()) return std::nullopt;
    if (candidates.size() == 1) return candidates.first().key;
    const QString k = albumKey(artist, album);
    for (const CanonicalCandidate& c : candidates) {
        if (c.key == k) return k;
    }
    return std::nullopt;
}

// Expired cold entries are removed outright, not made active again. Their tokens are added to
// releasedCold, without duplicates, as the trace that they were released.
void RecommendService::sweepExpiredCold() {
    const double now = Clock::now();
    const QList<LibraryEntry> expired = readLibrary([now](const LibraryState& lib) {
        QList<LibraryEntry> out;
        for (const LibraryEntry& e : lib.entries) {
            if (e.status == LibraryEntry::cold && now >= e.coldUntil) out.append(e);
        }
        return out;
    });
    if (expired.isEmpty()) return;

    QSet<QString> keys;
    for (const LibraryEntry& e : expired)
        keys.insert(e.key);
    changeLibrary([&](LibraryState& lib) {
        lib.entries.removeIf([&](const LibraryEntry& e) { return keys.contains(e.key); });
        lib.queue.removeIf([&](const QString& key) { return keys.contains(key); });
        QStringList released = lib.releasedCold.value_or(QStringList());
        for (const LibraryEntry& e : expired) {
            const QString t = token(e.artist, e.album);
            if (!released.contains(t)) released.append(t);
        }
        lib.releasedCold = released;
    });
    save();

    QStringList items;
    for (const LibraryEntry& e : expired)
        items.append(albumLine(e));
    Log::info(QStringLiteral("冷藏到期清扫：摘除 ") + QString::number(expired.size()) +
              QStringLiteral(" 张（") + items.join(QStringLiteral("、")) +
              QStringLiteral("），即日起可再被提名"));
}
