#include "audio/DeviceAudio.h"

#include <cmath>

DeviceAudio& DeviceAudio::shared() {
    static DeviceAudio* instance = new DeviceAudio();
    return *instance;
}

// No device layer yet: nothing to restore, no rate known.
void DeviceAudio::restorePendingMuteIfNeeded() {}

double DeviceAudio::currentRate() {
    return 0;
}

QString DeviceAudio::formatRate(double hz) {
    if (!std::isfinite(hz) || hz <= 0) return QString();
    const double khz = std::round(hz) / 1000.0;
    if (khz == std::floor(khz)) return QString::asprintf("%.0f", khz);
    return QString::asprintf("%.1f", khz);
}
