#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A long-lived child process whose standard output is read on a thread of its own. Unlike
// StreamProcess it may be started and stopped from any thread, also while the caller holds a lock
// that the output handler takes: stopping never waits for the reader. Standard input and error
// go to the null device. The reader ends at the end of the stream, and the child is reaped when
// it ends, so nothing is left behind.
class ReaderProcess {
public:
    ReaderProcess(const QString& program, const QStringList& arguments);
    // Stops.
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    // Starts the child. `onOutput` gets each chunk of its output, in order, on the reader thread,
    // until the stream ends or stop(). False, with the reason in `error`, when it cannot start.
    bool start(std::function<void(const QByteArray&)> onOutput, QString* error = nullptr);
    // Until the child has ended.
    bool isRunning() const;
    qint64 processId() const;
    // Returns at once: reading ends, the child is asked to terminate and is killed when it has
    // not ended 2 s later (on the clock). A chunk that the reader is handing over just then may
    // still arrive.
    void stop();

    struct State;

private:
    QString program_;
    QStringList arguments_;
    std::shared_ptr<State> state_;
};
