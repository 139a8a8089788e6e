/*
 * Finds the sample rate of the playing track by gathering evidence in short rounds for about four
 * seconds. A round may ask the player, whose answer for a local file settles it, and then reads
 * the log watcher's votes and marks, where a lossless start rate that holds steady also settles
 * it. At the deadline decideAtDeadline() weighs what is left: a start rate, a clear vote, then a
 * bet if the caller allows one. The state of one run lives in a Detection, while the watcher's
 * events and generation are read under its lock. detect() sleeps between rounds and so blocks its
 * queue.
 */
#include "audio/RateController.h"

#include "audio/RateSnap.h"
#include "base/Clock.h"
#include "core/Log.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <tuple>

namespace {

// With a 0.15 second pause the budget allows at most 27 rounds; a slow answer from the player
// makes them fewer.
constexpr double detectionBudget = 4.0;
constexpr double roundPause = 0.15;
constexpr double askSpacing = 1.5;
constexpr int maxAsks = 2;
constexpr double losslessStable = 0.7;

QString truthLine(int rate) {
    return QStringLiteral("[码率] 开播行真值定案：%1 Hz（本曲起播亲报，不再数票，第 429 条）")
        .arg(rate);
}

// The tally ordered by votes, most first; equal counts by rate, so the order is stable.
std::vector<std::pair<int, int>> ranked(const std::map<int, int>& tally) {
    std::vector<std::pair<int, int>> entries(tally.begin(), tally.end());
    // The map hands out rates in ascending order and the sort is stable, so ties keep the lower
    // rate first: 44100 with 2 votes, 48000 with 3 and 96000 with 2 become 48000, 44100, 96000.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return entries;
}

// No clear count at the deadline: a known track bets on its top count when it leads alone; an
// unknown one hands the first pass back, or at last falls back to 44100 Hz.
std::optional<int> betWithoutWinner(const std::vector<std::pair<int, int>>& order, int second,
                                    bool selfKnown, bool allowRedo) {
    if (selfKnown) {
        // A sole leader with two or more votes was already taken by decideAtDeadline(), so what
        // wins here is a single vote for a single rate; 1 to 1 decides nothing.
        if (order.empty() || second >= order[0].second) return std::nullopt;
        Log::info(QStringLiteral("[码率] 到点未定案：认得本首、无真值且计数未达门槛，押最高票定案 "
                                 "%1 Hz（%2 票，第 430 条）")
                      .arg(order[0].first)
                      .arg(order[0].second));
        return order[0].first;
    }
    // An empty result makes a muted dance() replay the track, and its second pass comes back with
    // allowRedo false, so the fallback below ends the search.
    if (allowRedo) {
        Log::info(QStringLiteral(
            "[码率] 到点未定案：未认出本首、无名票无赢家，第一遍交回重来（第 436 条）"));
        return std::nullopt;
    }
    Log::info(QStringLiteral(
        "[码率] 到点未定案：未认出本首、无名票无赢家，兜底定案 44100 Hz（第 428 条修订）"));
    return 44100;
}

} // namespace

std::optional<QString> RateController::selfItem(const LogRateWatcher::IdentityMarks& marks) {
    // The later mark wins, and on equal times the posting does.
    if (marks.start && marks.posting)
        return marks.posting->at >= marks.start->at ? marks.posting->item : marks.start->item;
    if (marks.start) return marks.start->item;
    if (marks.posting) return marks.posting->item;
    return {};
}

RateController::Counts RateController::counts(const std::deque<LogRateWatcher::GroupEvent>& events,
                                              double since, qint64 generation,
                                              const std::optional<QString>& selfItem) {
    Counts out;
    for (const auto& event : events) {
        if (event.gen != generation || event.at < since) continue;
        // A vote without a claim always counts, a claimed one just for this track. With votes
        // 44100 unclaimed, 96000 claimed by A and 48000 claimed by B, item A gives one vote each
        // for 44100 and 96000 and one shielded; with no known item just 44100 counts and two are
        // shielded.
        if (!event.claim || (selfItem && *selfItem == *event.claim))
            out.tally[event.rate] += 1;
        else
            out.shielded += 1;
    }
    return out;
}

QString RateController::tallyText(const std::map<int, int>& tally) {
    if (tally.empty()) return QStringLiteral("[:]");
    QStringList entries;
    for (const auto& [rate, count] : tally)
        entries.append(QStringLiteral("%1: %2").arg(rate).arg(count));
    return u'[' + entries.join(QStringLiteral(", ")) + u']';
}

void RateController::logIdentityDiag(const LogRateWatcher::IdentityMarks& marks,
                                     const std::optional<QString>& selfId, qint64 generation) {
    // In generation 7 a mark from 7 is labelled current, one from 6 previous, and one from 4 by
    // its number.
    auto describe = [generation](const std::optional<LogRateWatcher::Mark>& mark) {
        if (!mark) return QStringLiteral("无");
        QString label;
        if (mark->gen == generation)
            label = QStringLiteral("当代");
        else if (mark->gen == generation - 1)
            label = QStringLiteral("上一代");
        else
            label = QStringLiteral("第 %1 代").arg(mark->gen);
        const QString time = QDateTime::fromMSecsSinceEpoch(qint64(mark->at * 1000))
                                 .toString(QStringLiteral("HH:mm:ss.zzz"));
        return mark->item + u'@' + time + u'（' + label + u'）';
    };
    Log::info(QStringLiteral("[码率] 身份诊断（第 433 条）：认作 ") +
              selfId.value_or(QStringLiteral("未认出本首")) + QStringLiteral("；开播标记 ") +
              describe(marks.start) + QStringLiteral("；点名标记 ") + describe(marks.posting));
}

void RateController::logShield(int shielded, bool selfKnown) {
    Log::info(QStringLiteral("[码率] 屏蔽：%1").arg(shielded) +
              (selfKnown ? QStringLiteral(" 票实名属其他条目、未计（第 428 条）")
                         : QStringLiteral(" 票实名未核对（未认出本首）、未计（第 428 条修订）")));
}

// One detection: its window of the log and what its rounds have seen so far.
struct RateController::Detection {
    explicit Detection(LogRateWatcher& watcher) : watcher(watcher) {}

    LogRateWatcher& watcher;
    qint64 generation = 0;
    // A Clock::now() time, comparable with event times; start, nextAskAt and candidateSince are
    // Clock::monotonic() values and must not be mixed with it.
    double since = 0;
    double start = 0;
    std::map<int, int> lastTally;
    int askCount = 0;
    double nextAskAt = 0;
    std::optional<int> streamRate;
    // The lossless rate seen since candidateSince (a plain pair: GCC takes an optional here for
    // possibly uninitialised).
    bool hasCandidate = false;
    int candidate = 0;
    double candidateSince = 0;

    // The identity marks, the item taken for this track and its counted votes.
    auto evidence() const {
        std::deque<LogRateWatcher::GroupEvent> events;
        {
            // The events are copied so that counting them does not hold up other users of the
            // lock.
            std::lock_guard lock(watcher.lock);
            events = watcher.groupEvents;
        }
        const auto marks = watcher.identityMarks(generation, since);
        const auto self = selfItem(marks);
        return std::make_tuple(marks, self, counts(events, since, generation, self));
    }
};

std::optional<int> RateController::detect(const QString& title, bool allowBet, bool allowRedo,
                                          std::optional<double> redoWindowStart) {
    Detection detection = beginDetection(redoWindowStart);
    const double deadline = detection.start + detectionBudget;
    while (Clock::monotonic() < deadline) {
        if (const auto rate = askPlayerIfDue(detection, title)) return rate;
        if (const auto rate = watchEvidence(detection)) return rate;
        Clock::sleep(roundPause);
    }
    return decideAtDeadline(detection, allowBet, allowRedo);
}

RateController::Detection RateController::beginDetection(std::optional<double> redoWindowStart) {
    LogRateWatcher& watcher = *watcher_;
    watcher.start();
    Detection detection(watcher);
    {
        std::lock_guard lock(watcher.lock);
        detection.generation = watcher.generation;
        // A replay passes its restart time, since the generation stays the same and votes from the
        // first pass would otherwise count again.
        detection.since = redoWindowStart.value_or(watcher.generationStart);
    }
    detection.start = Clock::monotonic();
    detection.nextAskAt = detection.start;
    detection.candidateSince = detection.start;
    return detection;
}

std::optional<int> RateController::askPlayerIfDue(Detection& detection, const QString& title) {
    if (detection.askCount >= maxAsks || Clock::monotonic() < detection.nextAskAt)
        return std::nullopt;
    // Raised before the call, so an ask that gets no usable answer is used up too.
    detection.askCount += 1;
    detection.nextAskAt = Clock::monotonic() + askSpacing;
    const auto reply = MusicRemote::askSampleRate(runner_);
    // An answer for another title is dropped, as the player may have moved on or not yet caught
    // up.
    const auto rate = reply && reply->title == title ? RateSnap::snap(reply->rate) : std::nullopt;
    if (rate && reply->local) {
        Log::info(QStringLiteral("[码率] 直问命中：%1 Hz（本地）").arg(*rate));
        return rate;
    }
    // A streamed track's own answer is not trusted: it is only noted.
    if (rate && !detection.streamRate) {
        Log::info(QStringLiteral("[码率] 直问（流媒体）%1 Hz，仅记录、不作判定").arg(*rate));
        detection.streamRate = rate;
    }
    return std::nullopt;
}

std::optional<int> RateController::watchEvidence(Detection& detection) {
    const auto [marks, self, counted] = detection.evidence();
    if (counted.tally != detection.lastTally) {
        detection.lastTally = counted.tally;
        Log::info(QStringLiteral("[码率] AudioGroup 本曲计数 ") + tallyText(counted.tally) +
                  QStringLiteral("（被选中档会被反复点名）"));
        if (counted.shielded > 0) logShield(counted.shielded, bool(self));
    }

    const auto truth =
        self ? detection.watcher.startTruth(*self, detection.generation, detection.since)
             : std::nullopt;
    if (truth && truth->lossless) {
        // A different rate restarts the wait: 44100 seen at 0.3 seconds and 96000 at 0.6 means
        // 96000 is accepted at 1.3 at the earliest.
        if (!detection.hasCandidate || detection.candidate != truth->rate) {
            detection.hasCandidate = true;
            detection.candidate = truth->rate;
            detection.candidateSince = Clock::monotonic();
        } else if (Clock::monotonic() - detection.candidateSince >= losslessStable) {
            logIdentityDiag(marks, self, detection.generation);
            Log::info(truthLine(truth->rate));
            return truth->rate;
        }
    } else {
        // A missing or lossy start rate breaks the run; decideAtDeadline() still accepts a lossy
        // one.
        detection.hasCandidate = false;
    }
    return std::nullopt;
}

std::optional<int> RateController::decideAtDeadline(const Detection& detection, bool allowBet,
                                                    bool allowRedo) {
    const auto [marks, self, counted] = detection.evidence();
    logIdentityDiag(marks, self, detection.generation);
    if (counted.shielded > 0) logShield(counted.shielded, bool(self));
    if (self) {
        // Lossless or not, and however briefly seen, the track's own start rate outranks the
        // votes.
        if (const auto truth =
                detection.watcher.startTruth(*self, detection.generation, detection.since)) {
            Log::info(truthLine(truth->rate));
            return truth->rate;
        }
    }
    const auto order = ranked(counted.tally);
    const int second = order.size() > 1 ? order[1].second : 0;
    // Votes of 3 to 1 decide; 2 to 2 and 1 to 0 do not and go on to the bet.
    if (!order.empty() && order[0].second >= 2 && second < order[0].second) {
        Log::info(QStringLiteral("[码率] 到点定案：清单计数 %1 Hz（%2 票对 %3 票）")
                      .arg(order[0].first)
                      .arg(order[0].second)
                      .arg(second));
        return order[0].first;
    }
    if (detection.streamRate)
        Log::info(QStringLiteral("[码率] 到点未定案：计数未成形，直问 %1 Hz 不可信、不采用")
                      .arg(*detection.streamRate));
    // The live check and the device recheck do not allow a bet, so they leave the device alone
    // when unsure.
    if (!allowBet) return std::nullopt;
    return betWithoutWinner(order, second, bool(self), allowRedo);
}
