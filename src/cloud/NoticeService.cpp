#include "cloud/NoticeService.h"

NoticeService& NoticeService::shared() {
    static NoticeService* instance = new NoticeService();
    return *instance;
}

// No notice is fetched yet, so none is ever on display.
std::optional<CloudService::Notice> NoticeService::current() const {
    return std::nullopt;
}

bool NoticeService::showingUpdate() const {
    return false;
}

void NoticeService::refresh() {}

void NoticeService::refreshIfStale() {}

void NoticeService::dismissCurrent() {}
