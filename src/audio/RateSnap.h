#pragma once

#include <QtGlobal>

#include <optional>

// Measured rates to the standard rates.
namespace RateSnap {

// The nearest of 44100, 48000, 88200, 96000, 176400 and 192000 Hz when it is at most 250 Hz away
// (the lower one on a tie); nothing otherwise.
std::optional<int> snap(qint64 rate);

} // namespace RateSnap
