#pragma once

#include "base/Result.h"

#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// The failed writes of one store. The first failure of a run of them is told once, naming the
// store and the error, and so is the first success after it: a full disk fills neither log. While
// the writes keep failing, the delay before the next attempt grows.
class FailedWrites {
public:
    using Tell = std::function<void(const QString&)>;

    static constexpr double firstDelay = 1;
    static constexpr double longestDelay = 60;

    // `tell` takes the two lines; the system log when none is given.
    explicit FailedWrites(QString store, Tell tell = {});

    // After every attempt: the seconds to wait before the next one when it failed.
    std::optional<double> attempted(const Result<void>& result);
    // Whether the last attempt failed.
    bool failing() const;

private:
    const QString store_;
    const Tell tell_;
    mutable std::mutex mutex_;
    bool failing_ = false;
    double delay_ = 0;
};
