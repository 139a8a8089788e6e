#include "recommend/FreeDailyService.h"

FreeDailyService& FreeDailyService::shared() {
    static FreeDailyService* instance = new FreeDailyService();
    return *instance;
}

// Nothing is fetched yet, so no album of the day is held.
void FreeDailyService::refreshIfNeeded() {}

std::optional<IFreeDailyService::Daily> FreeDailyService::today() const {
    return std::nullopt;
}

std::optional<QImage> FreeDailyService::coverImage() const {
    return std::nullopt;
}
