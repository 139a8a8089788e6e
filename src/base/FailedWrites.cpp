/*
 * Turns the outcome of each write into at most one log line and a retry delay, with failing_ and
 * delay_ carried from call to call under mutex_.
 */
#include "base/FailedWrites.h"

#include "base/SystemLog.h"

#include <algorithm>

FailedWrites::FailedWrites(QString store, Tell tell)
    : store_(std::move(store)), tell_(tell ? std::move(tell) : Tell(&SystemLog::info)) {}

std::optional<double> FailedWrites::attempted(const Result<void>& result) {
    QString line;
    std::optional<double> retry;
    {
        std::lock_guard lock(mutex_);
        if (result) {
            if (failing_) line = QStringLiteral("%1又能写入磁盘了，保留的改动已写入").arg(store_);
            failing_ = false;
            delay_ = 0;
        } else {
            if (!failing_)
                line = QStringLiteral("%1写入失败：%2（改动仍在内存中，会再试）")
                           .arg(store_, result.error().message);
            failing_ = true;
            // Repeated failures give 1, 2, 4, 8, 16, 32 and then 60 seconds, since 64 is capped; a
            // success sets delay_ back to 0, so the next run starts at 1.
            delay_ = delay_ == 0 ? firstDelay : std::min(delay_ * 2, longestDelay);
            retry = delay_;
        }
    }
    // Told outside the lock: the program's log may take a while.
    if (!line.isEmpty()) tell_(line);
    return retry;
}

bool FailedWrites::failing() const {
    std::lock_guard lock(mutex_);
    return failing_;
}
