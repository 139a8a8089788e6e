#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// How the web service has been answering: every request of the cloud client reports here, and
// other services read it to end a back-off early or to resume work owed to the network.
class NetHealth {
public:
    // A time before any real request (seconds since 1970: the year 1).
    static constexpr double distantPast = -62135596800.0;

    NetHealth() = default;
    NetHealth(const NetHealth&) = delete;
    NetHealth& operator=(const NetHealth&) = delete;

    // Called by the cloud client's reply handling only. A success resets the failure count,
    // stamps the time and then calls every recovery observer in registration order on the
    // calling thread, outside the lock.
    void noteSuccess();
    void noteFailure();

    // Kept for the life of the process. Observers run after every success, not only after a
    // failure streak; they decide themselves whether they owe work, and must not block.
    void addRecoveryObserver(std::function<void()> observer);
    int recoveryObserverCount() const;

    double lastSuccess() const;
    double lastFailure() const;
    int consecutiveFailures() const;

private:
    mutable std::mutex lock_;
    int failCount_ = 0;
    double lastFailureAt_ = distantPast;
    double lastSuccessAt_ = distantPast;
    std::vector<std::function<void()>> recoveryObservers_;
};
