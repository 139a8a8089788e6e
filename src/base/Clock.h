#pragma once

#include <functional>
#include <memory>

// Every notion of time in the program goes through here, so that tests can run long chains of
// delays in virtual time (see VirtualClock).
namespace Clock {

// Wall-clock time, seconds since 1970.
double now();
// Steady time in seconds, for measuring intervals.
double monotonic();
// Blocks the calling thread. Never call it on the main thread.
void sleep(double seconds);
// Steady time for real-time audio threads: the same scale as monotonic(), read without a lock
// or an allocation.
double audioMonotonic();

} // namespace Clock

// The source of time and delayed firing behind Clock and Dispatch.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual double now() = 0;
    virtual double monotonic() = 0;
    virtual void sleep(double seconds) = 0;
    // Calls `fire` once, `delay` seconds from now, on an internal thread. `fire` must be quick:
    // it only hands work to a queue.
    virtual void schedule(double delay, std::function<void()> fire) = 0;
    // True when delays on the main queue may run on the main event loop's own timers, without a
    // hop through schedule()'s thread. Real time does; a source that moves time itself keeps
    // every timer in schedule().
    virtual bool firesOnMainLoop() const { return false; }

    // Valid only while this source stays installed; work that may race with a test swapping the
    // source holds it through currentShared().
    static TimeSource& current();
    static std::shared_ptr<TimeSource> currentShared();
    // Replaces the process-wide time source (tests); nullptr restores real time.
    static void install(std::shared_ptr<TimeSource> source);

protected:
    // A source whose steady time is not the system's publishes it here on every change, for
    // Clock::audioMonotonic(); NaN hands that back to the system's steady clock.
    static void publishAudioMonotonic(double seconds);
};

struct TimedWaitState;

// A time limit on the current time source that another thread can cut short: the blocking
// waits (a child process, an HTTP reply) use it so that their limits pass in virtual time too.
// A thread running counted dispatch work counts as idle while it waits, since what it waits
// for comes from outside; it counts as busy again from the moment the wait ends. Under a limit,
// the work queued behind it on its serial queue is left out of the count as well: it cannot run
// before the wait ends, which moving the clock does at the latest.
class TimedWait {
public:
    // The limit starts now. Zero, negative or NaN seconds have passed already; infinity never
    // passes.
    explicit TimedWait(double seconds);

    // Ends the wait from any thread; false when the limit had passed first.
    bool signal();
    bool limitPassed() const;
    // Blocks until signal() or the limit; true when signalled.
    bool wait();

    // For a caller that watches the outside itself (polling a child process): idle from
    // construction until the limit passes or the scope ends.
    class Idle {
    public:
        explicit Idle(const TimedWait& wait);
        ~Idle();
        Idle(const Idle&) = delete;
        Idle& operator=(const Idle&) = delete;

    private:
        std::shared_ptr<TimedWaitState> state_;
    };

private:
    std::shared_ptr<TimedWaitState> state_;
};
