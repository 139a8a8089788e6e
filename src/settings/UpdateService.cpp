#include "settings/UpdateService.h"

UpdateService& UpdateService::shared() {
    static UpdateService* instance = new UpdateService();
    return *instance;
}

// No update channel yet: nothing to tidy or check.
void UpdateService::bootHousekeeping() {}

void UpdateService::checkIfStale() {}

void UpdateService::checkOnPopoverOpen() {}
