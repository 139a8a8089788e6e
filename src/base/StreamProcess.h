#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QProcess;
class QSocketNotifier;

// A long-lived child process whose standard output is handed over chunk by chunk as it arrives.
// Standard input and standard error go to the null device. Create, use and destroy it on the main
// thread; its callbacks run there.
class StreamProcess {
public:
    StreamProcess(const QString& program, const QStringList& arguments);
    // A process still running is asked to terminate and reaped in the background (killed when it
    // has not ended 2 s later), so no zombie is left behind.
    ~StreamProcess();
    StreamProcess(const StreamProcess&) = delete;
    StreamProcess& operator=(const StreamProcess&) = delete;

    // Each chunk of standard output, raw bytes, in order.
    std::function<void(const QByteArray&)> onOutput;
    // The termination status once the process has ended and its output has been handed over: its
    // exit code, or the signal number when a signal ended it. Not called when the start fails.
    std::function<void(int status)> onFinished;

    // Starts the process; on failure `error` receives the system's description.
    bool start(QString* error = nullptr);
    bool isRunning() const;
    qint64 processId() const;
    // SIGTERM.
    void terminate();
    // SIGKILL.
    void kill();

    // While paused no output is taken: once the pipe is full the child waits in its writes. This
    // is how a reader that falls behind slows the writer down instead of buffering without end.
    void pauseOutput();
    void resumeOutput();
    bool outputPaused() const { return paused_; }

    // Waits up to `msecs` for processes left behind by destroyed objects to end, then kills the
    // rest: at exit, so that no child outlives the program.
    static void finishOrphans(int msecs);

private:
    enum class Read { Chunk, Empty, Ended };
    // Takes what the pipe holds now, at most one bounded chunk.
    Read readChunk();
    void finishWhenDrained();
    void closePipe();

    QProcess* process_;
    int readFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool paused_ = false;
    // The process has ended; its status waits for the output still in the pipe.
    std::optional<int> endStatus_;
};
