#pragma once

#include <cstddef>

// Counts the bytes the program holds through operator new, and the most it held since the last
// reset. FFmpeg's own buffers come from malloc and are not counted.
namespace AllocationCounter {

void resetPeak();
std::size_t peakBytes();
std::size_t liveBytes();

} // namespace AllocationCounter
