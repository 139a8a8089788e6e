#pragma once

#include "base/Dispatch.h"
#include "base/FailedWrites.h"
#include "base/Result.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TimedWait;

// Puts one store's file on the disk from a queue of its own, so that the thread that changes the
// store never waits on the disk. The latest content handed over wins: what is put while a write
// runs is folded into the next one. A failed write keeps its content and is tried again, at once
// when new content comes, otherwise after a growing delay; its failure is told once (see
// FailedWrites).
class StoreWriter {
public:
    // Writes the bytes over the store's file, atomically.
    using Write = std::function<Result<void>(const QString& path, const QByteArray& bytes)>;

    StoreWriter(const QString& store, const QString& queueLabel, Write write,
                FailedWrites::Tell tell = {});
    // Ends the write under way; a held failed write is not tried again.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Any thread; returns at once. The file goes with the content: a store whose folder moved
    // (a new home, in tests) writes to the new one from then on.
    void put(const QString& path, QByteArray bytes);
    // Waits at most `seconds` until the latest content is on the disk, trying a held failed write
    // once more at once. False when that attempt failed too, or at the limit.
    bool flush(double seconds);
    // Whether everything put so far is on the disk or on its way there: false while a write
    // failed and its content is held.
    bool saved() const;

private:
    void startLocked();
    void writeLoop();

    const Write write_;
    FailedWrites failures_;
    mutable std::mutex mutex_;
    QString path_;
    std::optional<QByteArray> pending_;
    bool writing_ = false;
    bool held_ = false;
    WorkItemPtr retry_;
    // Each waiter with whether an attempt has started since it came.
    std::vector<std::pair<std::shared_ptr<TimedWait>, bool>> waiters_;
    // Last member: destroyed first, so a write under way ends before the rest goes.
    SerialQueue queue_;
};
