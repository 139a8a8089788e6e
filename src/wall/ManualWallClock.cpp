/*
 * Keeps simulated time and a table of pending timers in one shared state. schedule() adds an entry
 * and returns a handle whose destruction removes it, while advance() runs due entries one by one,
 * setting the time before each call. Handles hold the state weakly, so one may outlive the clock.
 */
#include "wall/ManualWallClock.h"

class ManualWallClock::Handle : public WallTimer {
public:
    Handle(std::weak_ptr<State> state, long id) : state_(std::move(state)), id_(id) {}
    ~Handle() override {
        // For a one-shot that has already fired the entry is gone, and erasing its id does
        // nothing.
        if (auto state = state_.lock()) state->entries.erase(id_);
    }

private:
    std::weak_ptr<State> state_;
    long id_;
};

ManualWallClock::ManualWallClock(double start) : state_(std::make_shared<State>()) {
    state_->now = start;
}

ManualWallClock::~ManualWallClock() = default;

double ManualWallClock::now() const {
    return state_->now;
}

std::unique_ptr<WallTimer> ManualWallClock::schedule(double delay, double interval,
                                                     std::function<void()> fire) {
    const long id = state_->nextId++;
    state_->entries.emplace(id, Entry{state_->now + std::max(0.0, delay), interval,
                                      std::make_shared<std::function<void()>>(std::move(fire))});
    return std::make_unique<Handle>(state_, id);
}

void ManualWallClock::advance(double seconds) {
    const double target = state_->now + seconds;
    // The search restarts after every firing because a callback may add or remove timers. Equal
    // due times go to the lower id, the timer scheduled first.
    for (;;) {
        auto next = state_->entries.end();
        for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
            if (it->second.due <= target &&
                (next == state_->entries.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == state_->entries.end()) break;
        // After a jump() a due time can lie in the past; the clock must not run backwards to it.
        state_->now = std::max(state_->now, next->second.due);
        // Held here: the timer may destroy itself while it fires.
        const auto fire = next->second.fire;
        // Counted from the old due time, so beats missed in a jump are all made up: an interval of
        // 1 jumped by 3 fires three times in the next advance(0).
        if (next->second.interval > 0)
            next->second.due += next->second.interval;
        else
            state_->entries.erase(next);
        ++state_->firings;
        (*fire)();
    }
    // A callback may itself have moved the time beyond the target.
    state_->now = std::max(state_->now, target);
}

void ManualWallClock::jump(double seconds) {
    state_->now += seconds;
}

int ManualWallClock::activeTimers() const {
    return int(state_->entries.size());
}

long ManualWallClock::firings() const {
    return state_->firings;
}
