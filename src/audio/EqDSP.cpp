#include "audio/EqDSP.h"

#include "base/Clock.h"

EqDSP::EqDSP()
    : lastAudibleTime(Clock::audioMonotonic()), box_(new EqCoeffBox()),
      scratch_(std::make_unique<Scratch>()) {}

EqDSP::~EqDSP() {
    delete box_.load();
}

void EqDSP::setBox(std::unique_ptr<EqCoeffBox> box) {
    if (!box) box = std::make_unique<EqCoeffBox>();
    std::lock_guard lock(writers_);
    retired_.emplace_back(box_.exchange(box.release(), std::memory_order_seq_cst));
    freeUnusedLocked();
}

EqCoeffBox EqDSP::box() const {
    std::lock_guard lock(writers_);
    return *box_.load();
}

std::size_t EqDSP::retiredBoxes() const {
    std::lock_guard lock(writers_);
    return retired_.size();
}

void EqDSP::freeUnusedLocked() {
    // A callback that marked a box before this read keeps it; one that marks a box after it
    // finds the new one on its check and lets the old one go.
    const EqCoeffBox* held = inUse_.load(std::memory_order_seq_cst);
    std::erase_if(retired_,
                  [held](const std::unique_ptr<EqCoeffBox>& b) { return b.get() != held; });
}

const EqCoeffBox* EqDSP::acquireBox() {
    const EqCoeffBox* box = box_.load(std::memory_order_seq_cst);
    for (;;) {
        inUse_.store(box, std::memory_order_seq_cst);
        const EqCoeffBox* again = box_.load(std::memory_order_seq_cst);
        if (again == box) return box;
        box = again;
    }
}

void EqDSP::releaseBox() {
    inUse_.store(nullptr, std::memory_order_release);
}
