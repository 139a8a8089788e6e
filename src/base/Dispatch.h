#pragma once

#include <QString>

class QObject;

#include <atomic>
#include <functional>
#include <memory>

// A unit of delayed work that can be cancelled before it runs.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> work) : work_(std::move(work)) {}
    void cancel() { cancelled_ = true; }
    // Runs the work unless it was cancelled.
    void perform() {
        if (!cancelled_ && work_) work_();
    }

private:
    std::function<void()> work_;
    std::atomic<bool> cancelled_{false};
};
using WorkItemPtr = std::shared_ptr<WorkItem>;

// The main thread's queue: the Qt event loop of the application object.
namespace MainQueue {

bool isCurrent();
void async(std::function<void()> work);
// Runs inline when called on the main thread, otherwise waits for the main thread to run it.
void sync(const std::function<void()>& work);
WorkItemPtr after(double seconds, std::function<void()> work);

} // namespace MainQueue

// A named queue that runs its items one after another on its own thread.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    // Runs what is already queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const;
    bool isCurrent() const;
    void async(std::function<void()> work);
    // Runs inline when called on this queue, otherwise waits until the queue has run it.
    void sync(const std::function<void()>& work);
    WorkItemPtr after(double seconds, std::function<void()> work);
    // Waits until everything submitted before the call has run.
    void drain();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A serial queue whose thread runs a Qt event loop, for work that owns sockets, Qt timers or
// other objects that need one. Items and delays behave as on SerialQueue; what the event loop
// delivers to objects on it (socket data, signals) is not counted as queued work.
class EventLoopQueue {
public:
    explicit EventLoopQueue(const QString& label);
    // Runs what is already queued, then ends the thread; objects parented to context() go with
    // it.
    ~EventLoopQueue();
    EventLoopQueue(const EventLoopQueue&) = delete;
    EventLoopQueue& operator=(const EventLoopQueue&) = delete;

    const QString& label() const;
    bool isCurrent() const;
    void async(std::function<void()> work);
    void sync(const std::function<void()>& work);
    WorkItemPtr after(double seconds, std::function<void()> work);
    void drain();
    // An object living on the queue's thread: the parent, or the context of connections, of the
    // Qt objects that the work creates.
    QObject* context() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

enum class QoS { UserInitiated, Default, Utility, Background };

// Concurrent queues for independent work; blocking work is allowed on them.
namespace GlobalQueue {

void async(QoS qos, std::function<void()> work);
WorkItemPtr after(QoS qos, double seconds, std::function<void()> work);

} // namespace GlobalQueue

// A repeating timer whose ticks run on the main queue. Stops when destroyed.
class RepeatingTimer {
public:
    RepeatingTimer(double interval, std::function<void()> tick);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start();
    void stop();
    bool isRunning() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
