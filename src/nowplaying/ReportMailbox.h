#pragma once

#include "core/TrackInfo.h"

#include <QString>

#include <mutex>
#include <optional>

// The monitor's reports on their way to the main queue: one slot, not a queue. A report put while
// the previous one waits replaces it, so a player that floods reports cannot bury the main queue
// under work it would only overwrite; the main queue always gets the latest.
class ReportMailbox {
public:
    // Any thread. True when the slot was empty: the caller then has the main queue take() once.
    // `firstOfRun` marks the first report after a start, delivered even when it repeats the last
    // one delivered.
    bool put(const std::optional<TrackInfo>& track, bool firstOfRun);
    // Main queue: the waiting report, unless there is none or it repeats the last one delivered
    // (the reports folded into it may have ended where the last delivery stood).
    std::optional<std::optional<TrackInfo>> take();

private:
    struct Pending {
        std::optional<TrackInfo> track;
        bool firstOfRun = false;
    };
    std::mutex mutex_;
    std::optional<Pending> slot_;
    // Main queue.
    QString lastDelivered_;
};
