#include "audio/RateController.h"

RateController& RateController::shared() {
    static RateController* instance = new RateController();
    return *instance;
}

// No rate matching yet: no watcher to start or stop, nothing to switch or restore.
void RateController::syncWatcherToSetting() {}

void RateController::restoreOnQuit() {}

void RateController::consider(const TrackInfo&) {}
