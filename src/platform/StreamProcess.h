#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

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
    // The termination status once the process has ended: its exit code, or the signal number when
    // a signal ended it. Not called when the start fails.
    std::function<void(int status)> onFinished;

    // Starts the process; on failure `error` receives the system's description.
    bool start(QString* error = nullptr);
    bool isRunning() const;
    qint64 processId() const;
    // SIGTERM.
    void terminate();
    // SIGKILL.
    void kill();

    // Waits up to `msecs` for processes left behind by destroyed objects to end, then kills the
    // rest: at exit, so that no child outlives the program.
    static void finishOrphans(int msecs);

private:
    QProcess* process_;
};
