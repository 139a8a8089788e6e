/*
 * Hands the latest content to a single write loop on queue_, with mutex_ guarding the state that
 * put(), flush(), the loop and the delayed retry share. put() only stores content and starts the
 * loop if it is idle. The loop runs until nothing is pending, or until an attempt fails with
 * nothing new to try, and then it leaves a retry behind.
 */
#include "base/StoreWriter.h"

#include "base/Clock.h"

StoreWriter::StoreWriter(const QString& store, const QString& queueLabel, Write write,
                         FailedWrites::Tell tell)
    : write_(std::move(write)), failures_(store, std::move(tell)), queue_(queueLabel) {}

StoreWriter::~StoreWriter() {
    // Released before the members go, so the loop can still take it while queue_ finishes.
    std::lock_guard lock(mutex_);
    if (retry_) retry_->cancel();
}

void StoreWriter::put(const QString& path, QByteArray bytes) {
    std::lock_guard lock(mutex_);
    path_ = path;
    pending_ = std::move(bytes);
    startLocked();
}

// The caller holds mutex_. writing_ is set before the loop is queued, so a second put() adds no
// second loop.
void StoreWriter::startLocked() {
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    if (writing_) return;
    writing_ = true;
    queue_.async([this] { writeLoop(); });
}

void StoreWriter::writeLoop() {
    for (;;) {
        QByteArray bytes;
        QString path;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                writing_ = false;
                for (auto& [waiter, attempted] : waiters_)
                    waiter->signal();
                waiters_.clear();
                return;
            }
            bytes = std::move(*pending_);
            path = path_;
            pending_.reset();
            // This attempt counts for the waiters present now; one added during the write stays
            // false and gets another attempt.
            for (auto& waiter : waiters_)
                waiter.second = true;
        }
        // Called without the lock, so put() can store newer content meanwhile.
        const Result<void> written = write_(path, bytes);
        const std::optional<double> retry = failures_.attempted(written);
        std::lock_guard lock(mutex_);
        if (!retry) {
            held_ = false;
            continue;
        }
        // Newer content replaces what failed; otherwise the failed content is kept for the next
        // attempt.
        held_ = true;
        if (pending_) continue;
        pending_ = std::move(bytes);
        // A quit that waits has had its last attempt.
        std::erase_if(waiters_, [](auto& waiter) {
            if (!waiter.second) return false;
            waiter.first->signal();
            return true;
        });
        // One that came while this attempt ran gets one of its own now, not at the retry's time.
        if (!waiters_.empty()) continue;
        writing_ = false;
        retry_ = queue_.after(*retry, [this] {
            std::lock_guard again(mutex_);
            retry_.reset();
            if (pending_ && !writing_) startLocked();
        });
        return;
    }
}

bool StoreWriter::flush(double seconds) {
    auto done = std::make_shared<TimedWait>(seconds);
    {
        std::lock_guard lock(mutex_);
        if (!pending_ && !writing_) return true;
        waiters_.emplace_back(done, false);
        if (!writing_) startLocked();
    }
    done->wait();
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](auto& waiter) { return waiter.first == done; });
    // Judged by the state, not the signal: a failed attempt signals too but leaves pending_ set.
    return !pending_ && !writing_;
}

bool StoreWriter::saved() const {
    std::lock_guard lock(mutex_);
    return !held_;
}
