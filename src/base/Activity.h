#pragma once

#include <mutex>

// Counts work that is queued or running on the dispatch queues, so that the virtual clock can
// wait until everything that a fired timer started has settled.
namespace Activity {

void begin();
void end();
int pending();
// Waits up to `seconds` (real time) for pending() to change; returns at once when it is zero.
void waitForChange(double seconds);

// True while the calling thread runs counted work.
bool onCountedThread();

// Marks the calling thread idle for the scope: a dispatch item that blocks on outside input
// (a pipe, a socket) wraps the wait in one so that settling does not wait for it.
class IdleScope {
public:
    IdleScope();
    ~IdleScope();
    IdleScope(const IdleScope&) = delete;
    IdleScope& operator=(const IdleScope&) = delete;

private:
    bool counted_;
};

// Runs on the thread that executes an item whose begin() was counted when it was submitted;
// ends the count when the item is done.
class RunScope {
public:
    RunScope();
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
};

// The items waiting on one serial queue, counted as pending from the moment they are queued.
// While the item running on the queue sleeps in virtual time, or waits under a limit on the
// clock, they cannot run before the clock moves, so settling leaves them out until it wakes.
class Backlog {
public:
    // An item joined the queue.
    void queued();
    // The first waiting item leaves the queue to run; its count passes to the run.
    void started();
    // The running item falls asleep or starts a limited wait / wakes. Pairs may nest.
    void park();
    void unpark();

private:
    std::mutex mutex_;
    int waiting_ = 0;
    int parked_ = 0;
};

// The backlog of the queue whose thread calls, if it runs one; set once by the queue's thread.
void setThreadBacklog(Backlog* backlog);
Backlog* threadBacklog();

} // namespace Activity
