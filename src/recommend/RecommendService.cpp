#include "recommend/RecommendService.h"

RecommendService& RecommendService::shared() {
    static RecommendService* instance = new RecommendService();
    return *instance;
}

// An empty library: nothing to start, rotate, recommend or heal.
void RecommendService::start() {}

void RecommendService::setRotatePaused(bool) {}

void RecommendService::rotateIfNeeded() {}

std::optional<RecItem> RecommendService::current() {
    return std::nullopt;
}

std::optional<QString> RecommendService::canonicalKey(const QString&, const QString&,
                                                      const QString&) {
    return std::nullopt;
}

bool RecommendService::generating() {
    return false;
}

void RecommendService::healCoverIfMissing(const RecItem&, std::function<void()>) {}
