#include "cloud/NoticeService.h"

#include "platform/UserDefaults.h"

NoticeService& NoticeService::shared() {
    static auto* instance = new std::shared_ptr<NoticeService>(create(CloudService::shared()));
    return **instance;
}

std::shared_ptr<NoticeService> NoticeService::create(CloudService cloud) {
    return std::shared_ptr<NoticeService>(new NoticeService(std::move(cloud)));
}

NoticeService::NoticeService(CloudService cloud)
    : d(UserDefaults::standard()), cloud_(std::move(cloud)) {}

std::optional<CloudService::Notice> NoticeService::current() const {
    return std::nullopt;
}

bool NoticeService::showingUpdate() const {
    return false;
}

void NoticeService::refresh() {}

void NoticeService::refreshIfStale() {}

void NoticeService::dismissCurrent() {}

void NoticeService::syncUpdateNotice(const std::optional<CloudService::AppUpdate>&) {}

void NoticeService::fetched(const CloudResult<CloudService::Notice>&) {}
