#include "ui/FrameClock.h"

#include <vector>

FrameClock& FrameClock::shared() {
    // Never destroyed: views that outlive static destruction still drop their subscriptions.
    static auto* clock = new FrameClock;
    return *clock;
}

FrameClock::Subscription::~Subscription() {
    clock_.unsubscribe(id_);
}

std::unique_ptr<FrameClock::Subscription> FrameClock::subscribe(std::function<void()> frame) {
    const unsigned long long id = nextId_++;
    frames_.emplace(id, std::move(frame));
    if (!timer_) {
        timer_ = std::make_unique<RepeatingTimer>(interval, [this] { tick(); });
        timer_->start();
    }
    return std::unique_ptr<Subscription>(new Subscription(*this, id));
}

void FrameClock::unsubscribe(unsigned long long id) {
    frames_.erase(id);
    if (frames_.empty()) timer_.reset();
}

void FrameClock::tick() {
    // A frame may end its own subscription or another's.
    std::vector<unsigned long long> ids;
    ids.reserve(frames_.size());
    for (const auto& entry : frames_)
        ids.push_back(entry.first);
    for (const unsigned long long id : ids) {
        const auto found = frames_.find(id);
        if (found == frames_.end()) continue;
        // A copy: the subscription may go while its frame runs.
        const std::function<void()> frame = found->second;
        frame();
    }
}
