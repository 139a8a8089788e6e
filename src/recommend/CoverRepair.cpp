/*
 * Finds albums whose cover file is absent and fetches them on the library's queue, either singly
 * through heal() or as a chain through warmUp() and step(). Both paths note the cover keys in one
 * shared set before any work is queued, which keeps heal() from asking again for a cover that is
 * already being tried. The library is reached solely through the callbacks passed to the
 * constructor.
 */
#include "recommend/CoverRepair.h"

#include "core/Log.h"
#include "covers/CoverService.h"
#include "recommend/RecommendService.h"

namespace {

QString albumLine(const QString& artist, const QString& album) {
    return artist + QStringLiteral("《") + album + QStringLiteral("》");
}

} // namespace

// One warm-up: the covers still to fetch, in order, and how many arrived. Recommend queue only
// after it started.
struct CoverRepair::Run {
    QList<LibraryEntry> missing;
    qsizetype total = 0;
    qsizetype done = 0;
};

CoverRepair::CoverRepair(Library library) : library_(std::move(library)) {}

void CoverRepair::heal(const RecItem& item, std::function<void()> completion) {
    if (item.coverKey.isEmpty() || coverHealAttempted.contains(item.coverKey)) return;
    if (library_.covers().coverExists(item.coverKey)) return;
    // Marked before queueing, so repeated calls while the fetch waits return early. The key stays
    // marked after a failure too; a cover found on disk returns above without being marked.
    coverHealAttempted.insert(item.coverKey);
    library_.onQueue([this, item, completion = std::move(completion)] {
        const auto source = library_.fetch(item, completion);
        const QString line = albumLine(item.artist, item.album);
        if (!source) {
            Log::info(QStringLiteral("封面回补未成：") + line);
        } else if (*source == RecommendService::storeSource) {
            Log::info(QStringLiteral("封面回补：") + line);
        } else {
            Log::info(QStringLiteral("封面回补（备选源 ") + *source + QStringLiteral("）：") +
                      line);
        }
    });
}

// Returns without starting when a chain is already running or no active entry lacks its cover.
void CoverRepair::warmUp() {
    if (coverWarming) return;
    const LibraryState lib = library_.read();
    const QString head = lib.queue.isEmpty() ? QString() : lib.queue.first();
    auto run = std::make_shared<Run>();
    CoverService& covers = library_.covers();
    for (const LibraryEntry& e : lib.entries) {
        if (e.status != LibraryEntry::active || e.coverKey.isEmpty() ||
            covers.coverExists(e.coverKey))
            continue;
        // The album on display comes first.
        if (!head.isEmpty() && e.key == head)
            run->missing.prepend(e);
        else
            run->missing.append(e);
    }
    if (run->missing.isEmpty()) return;
    // Claims the whole batch up front, so heal() does not queue a second fetch for a cover still
    // waiting its turn.
    for (const LibraryEntry& e : run->missing)
        coverHealAttempted.insert(e.coverKey);
    coverWarming = true;
    run->total = run->missing.size();
    Log::info(QStringLiteral("封面预热：") + QString::number(run->total) +
              QStringLiteral(" 张缺封面，后台逐张取"));
    step(run);
}

// Handles one cover, then calls itself from the queued work, so other jobs on that queue can run
// between two covers. The shared Run lives as long as a queued step holds it, and the empty list
// ends the chain.
void CoverRepair::step(const std::shared_ptr<Run>& run) {
    if (run->missing.isEmpty()) {
        coverWarming = false;
        Log::info(QStringLiteral("封面预热完成：补齐 ") + QString::number(run->done) + u'/' +
                  QString::number(run->total) + QStringLiteral(" 张"));
        return;
    }
    const LibraryEntry entry = run->missing.takeFirst();
    library_.onQueue([this, run, entry] {
        if (library_.fetch(entry.recItem(), {})) {
            // Counts successes alone: with five missing and one failure the closing line reads
            // 4/5.
            ++run->done;
            // Read afresh, since the queue's head may have changed during the blocking fetch;
            // listeners are told just when the album now at the head got its cover.
            const LibraryState lib = library_.read();
            const bool shown = !lib.queue.isEmpty() && lib.queue.first() == entry.key;
            if (shown) library_.notify();
        }
        step(run);
    });
}
