#include "core/Log.h"

#include "base/Clock.h"
#include "base/SystemLog.h"
#include "core/AppPaths.h"

#include <QDateTime>
#include <QFile>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// What a waiting line costs beyond its bytes (queue node, array header), so that a flood of
// empty lines is bounded too.
constexpr qint64 lineOverhead = 64;

// The log's thread and everything it touches. Never destroyed: at exit the thread is stopped and
// joined, but one stuck in a write is left behind, and it must still find its state.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<QByteArray> items;
    qint64 backlogBytes = 0;
    qint64 dropped = 0;
    quint64 submitted = 0;
    quint64 done = 0;
    bool stopping = false;
    bool abandon = false;
    bool finished = false;
    std::vector<std::pair<quint64, TimedWait>> waiters;
    std::thread thread;

    // Touched only on the log's thread.
    std::unique_ptr<QFile> residentHandle;
    bool foldersChecked = false;
    // The file the handle and the folder check are for.
    QString checkedTarget;

    void run();
    void write(const QByteArray& bytes);
    bool appendLocked(const QByteArray& bytes, const QString& target, bool targetExists);
    void ensureFolders();

    // Called with `mutex` held.
    void push(QByteArray line);
    void noteDropped();
};

QByteArray stamped(const QString& message) {
    const auto stamp = QDateTime::fromMSecsSinceEpoch(qint64(Clock::now() * 1000))
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return (u'[' + stamp + QStringLiteral("] ") + message + u'\n').toUtf8();
}

Writer& writer() {
    static Writer* shared = [] {
        auto* w = new Writer;
        w->thread = std::thread([w] { w->run(); });
        return w;
    }();
    return *shared;
}

void Writer::push(QByteArray line) {
    backlogBytes += line.size() + lineOverhead;
    items.push_back(std::move(line));
    ++submitted;
    wake.notify_one();
}

void Writer::noteDropped() {
    if (dropped == 0) return;
    push(stamped(QStringLiteral("[日志] 积压过多，丢弃 %1 行").arg(dropped)));
    dropped = 0;
}

void Writer::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return !items.empty() || stopping; });
        if (abandon || (items.empty() && stopping)) break;
        QByteArray line = std::move(items.front());
        items.pop_front();
        backlogBytes -= line.size() + lineOverhead;
        lock.unlock();
        write(line);
        lock.lock();
        ++done;
        // Lines dropped in a flood are accounted for once the backlog has room again.
        if (items.empty()) noteDropped();
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (it->first <= done) {
                it->second.signal();
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    finished = true;
    idle.notify_all();
}

// One stat call; the size when `path` is a file, -1 when it is missing, -2 for anything else.
qint64 statSize(const QString& path, bool* isDir = nullptr) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return S_ISDIR(st.st_mode) ? -2 : qint64(st.st_size);
}

void Writer::ensureFolders() {
    // The first line of a run creates the folders (and runs the migration). Later lines only look,
    // one stat per folder: a data folder deleted while the program runs comes back with the next
    // line.
    if (foldersChecked) {
        bool present = true;
        for (const QString& folder :
             {AppPaths::coversPoolDir(), AppPaths::coversPlayedDir(), AppPaths::promptsDir()}) {
            bool isDir = false;
            if (statSize(folder, &isDir) == -1 || !isDir) present = false;
        }
        if (present) return;
    }
    AppPaths::ensureDirs();
    foldersChecked = true;
}

bool Writer::appendLocked(const QByteArray& bytes, const QString& target, bool targetExists) {
    if (residentHandle && !targetExists) residentHandle.reset();
    if (!residentHandle) {
        auto handle = std::make_unique<QFile>(target);
        // Unbuffered: a line whose write failed must not linger in a buffer that closing the
        // handle would flush, or the retry would write it twice.
        if (!handle->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        residentHandle = std::move(handle);
    }
    return residentHandle->write(bytes) == bytes.size();
}

void Writer::write(const QByteArray& bytes) {
    const QString target = AppPaths::logFile();
    // A data folder at another place (a new home) starts afresh, as a new process would.
    if (target != checkedTarget) {
        residentHandle.reset();
        foldersChecked = false;
        checkedTarget = target;
    }
    ensureFolders();
    const qint64 size = statSize(target);
    bool exists = size != -1;
    if (size > Log::rotateAbove) {
        residentHandle.reset();
        const QString older = AppPaths::supportDir() + QStringLiteral("/app.1.log");
        QFile::remove(older);
        exists = !QFile::rename(target, older);
    }
    if (!appendLocked(bytes, target, exists)) {
        residentHandle.reset();
        appendLocked(bytes, target, false);
    }
}

} // namespace

void Log::info(const QString& message) {
    QByteArray line = stamped(message);
    {
        Writer& w = writer();
        std::lock_guard lock(w.mutex);
        // Once closed, only the system log hears of it. One line always fits, however long:
        // only a backlog is refused.
        const bool full =
            !w.items.empty() && w.backlogBytes + line.size() + lineOverhead > backlogLimit;
        if (w.stopping) {
            // The file is closed.
        } else if (full) {
            ++w.dropped;
        } else {
            w.noteDropped();
            w.push(std::move(line));
        }
    }
    SystemLog::info(message);
}

bool Log::flush(double maxSeconds) {
    Writer& w = writer();
    TimedWait wait(maxSeconds < 0 ? std::numeric_limits<double>::infinity() : maxSeconds);
    quint64 target;
    {
        std::lock_guard lock(w.mutex);
        w.noteDropped();
        target = w.submitted;
        if (w.done >= target) return true;
        if (w.finished) return false; // stopped at exit: nothing will be written any more
        w.waiters.emplace_back(target, wait);
    }
    if (wait.wait()) return true;
    std::lock_guard lock(w.mutex);
    return w.done >= target;
}

void Log::close(double maxSeconds) {
    flush(maxSeconds);
    // Static destruction must not pull Qt's or the program's state from under a writer that is
    // still busy: the thread is stopped and joined, or left behind when its write hangs. Lines
    // that did not make it within the bound are given up.
    Writer& w = writer();
    std::unique_lock lock(w.mutex);
    if (w.stopping) return;
    w.stopping = true;
    w.abandon = true;
    w.wake.notify_all();
    if (!w.idle.wait_for(lock, std::chrono::milliseconds(200), [&] { return w.finished; })) {
        lock.unlock();
        w.thread.detach();
        return;
    }
    lock.unlock();
    w.thread.join();
}
