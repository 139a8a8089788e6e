#include "audio/RateSnap.h"

#include "audio/DeviceAudio.h"

namespace RateSnap {

namespace {
constexpr quint64 toleranceHz = 250;
}

std::optional<int> snap(qint64 rate) {
    std::optional<int> best;
    quint64 bestDistance = 0;
    for (int standard : DeviceAudio::standardRates) {
        // In unsigned arithmetic the difference cannot overflow, however far the rate is.
        const quint64 distance = rate >= standard ? quint64(rate) - quint64(standard)
                                                  : quint64(standard) - quint64(rate);
        if (!best || distance < bestDistance) {
            best = standard;
            bestDistance = distance;
        }
    }
    if (bestDistance > toleranceHz) return {};
    return best;
}

} // namespace RateSnap
