/*
 * Keeps a mutex-guarded list of call strings that can be appended from several threads and is read
 * back as copies. Recording on the main thread first checks the pending watches, so a step whose
 * condition already holds is listed before the call that follows it. System log lines take the
 * same path through record while a capture exists.
 */
#include "CallLog.h"

#include "base/Dispatch.h"
#include "base/SystemLog.h"

void CallLog::record(const QString& call) {
    if (MainQueue::isCurrent()) checkWatches();
    std::lock_guard lock(mutex_);
    calls_.append(call);
}

QStringList CallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

QStringList CallLog::calls(const QString& prefix) const {
    std::lock_guard lock(mutex_);
    QStringList matching;
    for (const QString& call : calls_) {
        if (call.startsWith(prefix)) matching.append(call);
    }
    return matching;
}

int CallLog::count(const QString& call) const {
    std::lock_guard lock(mutex_);
    return int(calls_.count(call));
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void CallLog::watch(const QString& name, std::function<bool()> holds) {
    std::lock_guard lock(mutex_);
    watches_.push_back({name, std::move(holds)});
}

void CallLog::checkWatches() {
    // The conditions read state of the main thread, and outside the lock.
    std::vector<std::pair<size_t, std::function<bool()>>> pending;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < watches_.size(); ++i) {
            if (!watches_[i].seen) pending.emplace_back(i, watches_[i].holds);
        }
    }
    // The lock is free while a condition runs, so a condition may itself read this log without
    // deadlocking.
    for (const auto& [index, holds] : pending) {
        if (!holds()) continue;
        std::lock_guard lock(mutex_);
        watches_[index].seen = true;
        calls_.append(watches_[index].name);
    }
}

void CallLog::recordSystemLog() {
    // Ends the old capture before the new one is constructed; assignment alone would build the
    // second while the first still exists.
    systemLog_.reset();
    systemLog_ = std::make_unique<SystemLog::Capture>(
        [this](const QString& line) { record(QStringLiteral("log: ") + line); });
}

void CallLog::stopRecordingSystemLog() {
    systemLog_.reset();
}
