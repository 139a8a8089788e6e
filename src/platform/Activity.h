#pragma once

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

} // namespace Activity
