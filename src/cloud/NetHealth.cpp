/*
 * Keeps a mutex-guarded record of how requests went and calls the registered observers after each
 * success. Every getter takes the lock by itself, so two reads in a row may see different states.
 */
#include "cloud/NetHealth.h"

#include "base/Clock.h"

void NetHealth::noteSuccess() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard guard(lock_);
        failCount_ = 0;
        lastSuccessAt_ = Clock::now();
        // Copied, so an observer added during the calls below waits for the next success and
        // cannot upset the loop.
        observers = recoveryObservers_;
    }
    // Outside the lock, so an observer may read the health or start another request.
    for (const auto& observer : observers) {
        if (observer) observer();
    }
}

void NetHealth::noteFailure() {
    std::lock_guard guard(lock_);
    ++failCount_;
    lastFailureAt_ = Clock::now();
}

void NetHealth::addRecoveryObserver(std::function<void()> observer) {
    std::lock_guard guard(lock_);
    recoveryObservers_.push_back(std::move(observer));
}

int NetHealth::recoveryObserverCount() const {
    std::lock_guard guard(lock_);
    return int(recoveryObservers_.size());
}

double NetHealth::lastSuccess() const {
    std::lock_guard guard(lock_);
    return lastSuccessAt_;
}

double NetHealth::lastFailure() const {
    std::lock_guard guard(lock_);
    return lastFailureAt_;
}

int NetHealth::consecutiveFailures() const {
    std::lock_guard guard(lock_);
    return failCount_;
}
