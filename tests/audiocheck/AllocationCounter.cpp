/*
 * Replaces the global allocation operators so that a test can measure memory. Every form of new
 * goes through counted() and every form of delete through release(), which keep two atomic totals.
 * The functions at the end read those totals or restart the peak from what is held now.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

// aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 128. malloc(0) may
// return null, which would look like a failure, so it asks for 1 byte.
void* counted(std::size_t size, std::size_t alignment) {
    void* memory =
        alignment > alignof(std::max_align_t)
            ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
            : std::malloc(size ? size : 1);
    if (!memory) throw std::bad_alloc();
    // Adds the block's usable size, not the requested one, since release() can ask for the same
    // figure again without a stored header.
    const std::size_t now = live += malloc_usable_size(memory);
    std::size_t high = peak.load();
    // A failed exchange reloads high, so the loop ends once another thread has stored a peak at
    // least as large.
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
    return memory;
}

void release(void* memory) {
    if (!memory) return;
    live -= malloc_usable_size(memory);
    std::free(memory);
}

} // namespace

void* operator new(std::size_t size) {
    return counted(size, 0);
}
void* operator new[](std::size_t size) {
    return counted(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return counted(size, std::size_t(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted(size, std::size_t(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}

namespace AllocationCounter {

void resetPeak() {
    peak = live.load();
}

std::size_t peakBytes() {
    return peak;
}

std::size_t liveBytes() {
    return live;
}

} // namespace AllocationCounter
