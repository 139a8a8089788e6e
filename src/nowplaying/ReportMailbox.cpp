/*
 * Swaps the waiting report out under the lock, then compares signatures after releasing it.
 */
#include "nowplaying/ReportMailbox.h"

#include "nowplaying/NowPlayingMonitor.h"

bool ReportMailbox::put(const std::optional<TrackInfo>& track, bool firstOfRun) {
    std::lock_guard lock(mutex_);
    const bool waiting = slot_.has_value();
    // The mark outlives replacement: after put(A, true) and put(B, false), B waits with firstOfRun
    // set, so take() skips the repeat check.
    slot_ = Pending{track, firstOfRun || (waiting && slot_->firstOfRun)};
    return !waiting;
}

std::optional<std::optional<TrackInfo>> ReportMailbox::take() {
    std::optional<Pending> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(slot_);
    }
    if (!taken) return std::nullopt;
    const QString sig = NowPlayingMonitor::signature(taken->track);
    if (!taken->firstOfRun && sig == lastDelivered_) return std::nullopt;
    lastDelivered_ = sig;
    return std::move(taken->track);
}
