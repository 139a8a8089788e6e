/*
 * Runs the system log reader as a child process, cuts its output into lines and turns those that
 * match into time-stamped evidence. start() launches a reader under a new pipe number; consume()
 * drops chunks that carry an older number and gives whole lines to handleLine(), which fills the
 * capped lists. identityMarks() and startTruth() then search these lists for one track window.
 * start, stop, consume and the two queries take the mutex themselves, while handleLine() expects
 * it to be held.
 */
#include "audio/LogRateWatcher.h"

#include "audio/RateSnap.h"
#include "base/Clock.h"
#include "base/ProcessRunner.h"
#include "base/ReaderProcess.h"
#include "base/ToolPaths.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/Utf8.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <unistd.h>

namespace {

// In seconds. A start line can be logged just before the controller opens the generation of its
// track, and this keeps such a line in reach.
constexpr double previousGenerationGrace = 1.0;
constexpr int rawLineCharacters = 600;

class ProcessStream final : public LogRateWatcher::Stream {
public:
    explicit ProcessStream(std::unique_ptr<ReaderProcess> process) : process_(std::move(process)) {}
    bool isRunning() const override { return process_->isRunning(); }
    void terminate() override { process_->stop(); }

private:
    std::unique_ptr<ReaderProcess> process_;
};

// New entries go to the back and the oldest leave at the front, so a list stays in order of
// arrival. The searches that walk backwards for the newest entry depend on that.
template <class List> void appendCapped(List& list, typename List::value_type entry, int limit) {
    list.push_back(std::move(entry));
    while (int(list.size()) > limit)
        list.pop_front();
}

// Digits too long for 64 bits give nothing, so a start mark can still be kept without its number.
std::optional<qint64> integerOf(const QString& digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (digits.isEmpty() || !ok) return {};
    return value;
}

// The first match of the pattern in the text, when the pattern compiled.
QRegularExpressionMatch search(const QRegularExpression& pattern, const QString& text) {
    if (!pattern.isValid()) return {};
    return pattern.match(text);
}

} // namespace

// The text is both the reader's filter and the pattern by which the sweep finds old readers on
// their command line. Readers started with a different text would not be found.
const QString& LogRateWatcher::predicate() {
    static const QString text = QStringLiteral("process == \"Music\" OR process == \"coreaudiod\"");
    return text;
}

const QStringList& LogRateWatcher::streamArguments() {
    static const QStringList arguments = {
        QStringLiteral("stream"),
        QStringLiteral("--style"),
        QStringLiteral("syslog"),
        QStringLiteral("--level"),
        QStringLiteral("debug"),
        QStringLiteral("--predicate"),
        predicate(),
    };
    return arguments;
}

LogRateWatcher::Tools LogRateWatcher::systemTools() {
    Tools tools;
    if (ToolPaths::path(QStringLiteral("log")).isEmpty()) return tools;
    tools.sweep = [] {
        // Only this user's readers: the predicate alone could name another user's process.
        ProcessRunner::run(
            ToolPaths::path(QStringLiteral("pkill")),
            {QStringLiteral("-u"), QString::number(::getuid()), QStringLiteral("-f"), predicate()});
    };
    tools.launch = [](std::function<void(const QByteArray&)> onChunk) -> std::unique_ptr<Stream> {
        auto process = std::make_unique<ReaderProcess>(ToolPaths::path(QStringLiteral("log")),
                                                       streamArguments());
        if (!process->start(std::move(onChunk))) return nullptr;
        return std::make_unique<ProcessStream>(std::move(process));
    };
    return tools;
}

// The watcher has to be owned by a shared_ptr: start() hands the reader a weak pointer to it,
// which would otherwise be empty, and every chunk would be dropped.
std::shared_ptr<LogRateWatcher> LogRateWatcher::create(Tools tools) {
    return std::make_shared<LogRateWatcher>(std::move(tools));
}

// The group pattern captures the four to six digits before the last dash: "audio-ab-cd-96000-24"
// gives 96000. The item pattern takes the address and the number in parentheses: "<0x1f|AB>: (3):"
// gives 0x1f and 3. The AAC pattern captures no rate.
LogRateWatcher::LogRateWatcher(Tools tools)
    : generationStart(Clock::now()), tools_(std::move(tools)),
      groupRegex_(QStringLiteral("audio-[A-Za-z0-9]+-[A-Za-z0-9]+-(\\d{4,6})-\\d+")),
      aacRegex_(QStringLiteral("AudioGroup audio-(HE-)?stereo-\\d+")),
      itemRegex_(QStringLiteral("<(0x[0-9a-f]+)(\\|[^>]*)?>: \\((\\d+)\\):")),
      becameCurrentRegex_(QStringLiteral("posting ItemBecameCurrent on (0x[0-9a-f]+)")) {}

void LogRateWatcher::start() {
    std::lock_guard guard(lock);
    if (quitStopped || !tools_.launch) return;
    if (process_ && process_->isRunning()) return;
    // The sweep comes before this watcher's first reader and is not repeated, because its pattern
    // would match the watcher's own reader as well.
    if (!process_ && !orphanSwept_) {
        orphanSwept_ = true;
        if (tools_.sweep) tools_.sweep();
    }
    // A reader that ended by itself is replaced; what its pipe still hands over is ignored.
    if (process_) process_->terminate();
    // The number goes up before the launch, so the new callback carries the current one and
    // callbacks of earlier readers no longer match.
    const qint64 gen = ++pipeGen_;
    std::weak_ptr<LogRateWatcher> weak = weak_from_this();
    // The callback holds a weak pointer, as the watcher owns the reader and a strong one would
    // keep both alive. The lock is held here and is not recursive, so `launch` must not call back
    // on this thread before it returns. When it gives nothing, the next start() tries again.
    process_ = tools_.launch([weak, gen](const QByteArray& chunk) {
        if (chunk.isEmpty()) return;
        if (auto self = weak.lock()) self->consume(chunk, gen);
    });
}

void LogRateWatcher::stop() {
    std::lock_guard guard(lock);
    // Chunks still in flight now carry an old number and are ignored. The evidence gathered so far
    // stays.
    ++pipeGen_;
    if (process_) {
        process_->terminate();
        process_.reset();
    }
    buffer_.clear();
}

void LogRateWatcher::consume(const QByteArray& chunk, qint64 gen) {
    std::lock_guard guard(lock);
    if (gen != pipeGen_) return;
    buffer_ += chunk;
    // Lines are cut at the byte 0x0A and decoded one by one: a character split between two
    // chunks is whole again by then, and one bad line costs only itself.
    qsizetype begin = 0;
    for (qsizetype end; (end = buffer_.indexOf('\n', begin)) >= 0; begin = end + 1) {
        const auto line = Utf8::decodeStrict(buffer_.mid(begin, end - begin));
        if (line) handleLine(*line);
    }
    // An unfinished line waits for the next chunk: from "ab\ncd" the line "ab" is handled and "cd"
    // stays.
    buffer_.remove(0, begin);
}

void LogRateWatcher::handleLine(const QString& line) {
    // One reading, taken when the line arrives, stamps everything the line yields; the time
    // written in the line is not used.
    const double now = Clock::now();

    std::optional<QString> item;
    std::optional<qint64> idx;
    if (const auto match = search(itemRegex_, line); match.hasMatch()) {
        item = match.captured(1);
        idx = integerOf(match.captured(3));
    }

    std::optional<QString> postItem;
    if (const auto match = search(becameCurrentRegex_, line); match.hasMatch()) {
        postItem = match.captured(1);
        appendCapped(postingMarks_, PostingMark{*postItem, now, generation}, evidenceLimit);
    }

    const auto group = search(groupRegex_, line);
    const auto aac = search(aacRegex_, line);
    std::optional<int> groupRate;
    if (group.hasMatch()) {
        if (const auto rate = integerOf(group.captured(1))) groupRate = RateSnap::snap(*rate);
    }

    if (line.contains(QLatin1String("fpfs_StartTrackPlaying")) && item &&
        (group.hasMatch() || aac.hasMatch())) {
        appendCapped(startMarks_, StartMark{*item, idx, now, generation}, evidenceLimit);
        // A rate from the group name counts as lossless and goes before the AAC match, which gives
        // 44100 and not lossless. The start mark above is kept even when neither gives a truth.
        std::optional<StartTruth> truth;
        if (groupRate)
            truth = StartTruth{*item, idx, *groupRate, true, now, generation};
        else if (aac.hasMatch())
            truth = StartTruth{*item, idx, 44100, false, now, generation};
        if (truth) appendCapped(startTruths_, *truth, evidenceLimit);
    }

    std::optional<int> eventRate = groupRate;
    if (!eventRate && line.contains(QLatin1String("ReportVariantSwitchStart"))) {
        // Only the text from " to [<" on is searched, so a switch away from AAC does not vote for
        // 44100.
        const qsizetype target = line.indexOf(QLatin1String(" to [<"));
        if (target >= 0 && search(aacRegex_, line.mid(target)).hasMatch()) eventRate = 44100;
    }

    // The trailing run of unclaimed votes of this generation belongs to the next item named.
    if (const auto claim = item ? item : postItem) {
        // With votes 48000 (claimed by A), 96000 and 96000, a line naming B gives both 96000 votes
        // to B and stops at A's. This runs before the line's own vote is added, so a posting line
        // claims only earlier votes.
        for (auto it = groupEvents.rbegin(); it != groupEvents.rend(); ++it) {
            if (it->gen != generation || it->claim) break;
            it->claim = *claim;
        }
    }

    if (eventRate) {
        appendCapped(groupEvents, GroupEvent{*eventRate, now, generation, item}, evidenceLimit);
        const QString raw = Text::leftCharacters(line, rawLineCharacters);
        // Lines are compared after the cut to 600 characters, and a line is logged only while it
        // is not among the last 60 kept.
        if (std::find(rawSamples_.begin(), rawSamples_.end(), raw) == rawSamples_.end()) {
            appendCapped(rawSamples_, raw, rawSampleLimit);
            Log::info(QStringLiteral("[码率] 原始行：") + raw);
        }
    }
}

// For generation 7 starting at 100.0, a mark of generation 7 at 100.0 is in, and so is one of
// generation 6 at 99.2. Generation 6 at 98.9 or at 100.3 is out.
bool LogRateWatcher::inWindow(qint64 gen, double at, qint64 generation, double since) {
    return (gen == generation && at >= since) ||
           (gen == generation - 1 && since - previousGenerationGrace <= at && at < since);
}

LogRateWatcher::IdentityMarks LogRateWatcher::identityMarks(qint64 generation, double since) {
    std::lock_guard guard(lock);
    IdentityMarks marks;
    // The newest mark of each item in the window.
    std::vector<const StartMark*> latest;
    for (const StartMark& mark : startMarks_) {
        if (!inWindow(mark.gen, mark.at, generation, since)) continue;
        // Arrival order makes the last mark seen the newest. If A starts with number 1 and later
        // with 5, and C with 2, then C wins below, because A counts with 5.
        auto same = std::find_if(latest.begin(), latest.end(),
                                 [&](const StartMark* m) { return m->item == mark.item; });
        if (same != latest.end())
            *same = &mark;
        else
            latest.push_back(&mark);
    }
    // The smallest number wins, a missing one never does; on equal numbers the later mark.
    const StartMark* best = nullptr;
    for (const StartMark* mark : latest) {
        const qint64 idx = mark->idx.value_or(std::numeric_limits<qint64>::max());
        if (!best) {
            best = mark;
            continue;
        }
        const qint64 bestIdx = best->idx.value_or(std::numeric_limits<qint64>::max());
        if (idx < bestIdx || (idx == bestIdx && mark->at > best->at)) best = mark;
    }
    if (best) marks.start = Mark{best->item, best->at, best->gen};
    for (auto it = postingMarks_.rbegin(); it != postingMarks_.rend(); ++it) {
        // No grace here: a posting mark of the generation before is never taken.
        if (it->gen == generation && it->at >= since) {
            marks.posting = Mark{it->item, it->at, it->gen};
            break;
        }
    }
    return marks;
}

std::optional<LogRateWatcher::Truth> LogRateWatcher::startTruth(const QString& item,
                                                                qint64 generation, double since) {
    std::lock_guard guard(lock);
    // Walking from the back makes the first hit the newest; the item must match exactly.
    for (auto it = startTruths_.rbegin(); it != startTruths_.rend(); ++it) {
        if (it->item == item && inWindow(it->gen, it->at, generation, since))
            return Truth{it->rate, it->lossless};
    }
    return {};
}
