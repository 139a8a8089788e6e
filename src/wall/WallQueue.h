#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A serial queue with one worker thread of its own. Jobs run one at a time, in order.
class WallQueue {
public:
    explicit WallQueue(const QString& label);
    // Drops the jobs that have not started and waits for the running one.
    ~WallQueue();

    WallQueue(const WallQueue&) = delete;
    WallQueue& operator=(const WallQueue&) = delete;

    const QString& label() const { return label_; }

    void async(std::function<void()> job);

    // Jobs queued and not yet started.
    int pending() const;
    // Blocks until nothing is queued or running.
    void waitIdle();
    // Ends the worker as the destructor does; later jobs are dropped.
    void shutdown();

private:
    void work();

    QString label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};
