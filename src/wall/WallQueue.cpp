/*
 * Runs jobs on one worker thread, in the order async() received them. The mutex guards the job
 * list and both flags; `wake_` tells the worker about a job or the end, and `idle_` tells
 * waitIdle() that the work is done or has been given up.
 */
#include "wall/WallQueue.h"

#include <pthread.h>

WallQueue::WallQueue(const QString& label) : label_(label) {
    worker_ = std::thread([this] { work(); });
    // Thread names are limited to 15 bytes: keep the distinctive end of the label.
    QByteArray name = label_.toUtf8();
    if (name.startsWith("murvale.")) name = name.mid(8);
    pthread_setname_np(worker_.native_handle(), name.left(15).constData());
}

WallQueue::~WallQueue() {
    shutdown();
}

void WallQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    // A job may call shutdown() on its own queue; a thread cannot join itself, so the join is
    // skipped there.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    idle_.notify_all();
}

void WallQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

int WallQueue::pending() const {
    std::lock_guard lock(mutex_);
    return int(jobs_.size());
}

void WallQueue::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return stopping_ || (jobs_.empty() && !busy_); });
}

void WallQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        // Runs unlocked, so the job can call async() or pending() without deadlock.
        job();
        // Destroys the captures while `busy_` is still set, so waitIdle() does not return before
        // they are gone.
        job = nullptr;
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}
