/*
 * Keeps one chain pointer for the whole process behind a mutex; a lookup copies the shared pointer
 * out, so its caller keeps that chain alive through a later registration.
 */
#include "audio/DigitalMuteChain.h"

#include <mutex>

namespace {

std::mutex& chainMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<DigitalMuteChain>& chain() {
    static auto* registered = new std::shared_ptr<DigitalMuteChain>;
    return *registered;
}

} // namespace

std::shared_ptr<DigitalMuteChain> DigitalMuteChain::registered() {
    std::lock_guard lock(chainMutex());
    return chain();
}

void DigitalMuteChain::registerChain(std::shared_ptr<DigitalMuteChain> registered) {
    std::lock_guard lock(chainMutex());
    chain() = std::move(registered);
}
