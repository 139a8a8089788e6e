#include "screen/ScreenService.h"

ScreenService& ScreenService::shared() {
    static ScreenService* instance = new ScreenService();
    return *instance;
}

// No display can be paired yet: nothing to discover or push.
void ScreenService::start() {}

void ScreenService::sync(const QString&, bool, const std::optional<QImage>&, const QString&) {}
