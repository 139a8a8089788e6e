#include "cloud/DailyActiveService.h"

DailyActiveService& DailyActiveService::shared() {
    static DailyActiveService* instance = new DailyActiveService();
    return *instance;
}

void DailyActiveService::reportIfNeeded() {}
