#pragma once

#include "base/Dispatch.h"

#include <functional>
#include <map>
#include <memory>

// The beat the animated views of a window advance on. Every view that moves is called in the same
// tick, so their updates meet in one repaint pass and one flush to the display, however many of
// them move. It ticks only while some view is subscribed. Main thread only.
class FrameClock {
public:
    // The waveform's step; the disc's slow turn reads smoothly at this rate as well.
    static constexpr double interval = 0.09;

    // The program's one frame clock.
    static FrameClock& shared();

    // Calls `frame` on every tick until the subscription is dropped.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class FrameClock;
        Subscription(FrameClock& clock, unsigned long long id) : clock_(clock), id_(id) {}
        FrameClock& clock_;
        unsigned long long id_;
    };
    std::unique_ptr<Subscription> subscribe(std::function<void()> frame);

    bool ticking() const { return timer_ != nullptr; }
    int subscribers() const { return int(frames_.size()); }

private:
    void unsubscribe(unsigned long long id);
    void tick();

    std::map<unsigned long long, std::function<void()>> frames_;
    unsigned long long nextId_ = 0;
    std::unique_ptr<RepeatingTimer> timer_;
};
