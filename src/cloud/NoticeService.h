#pragma once

#include "cloud/INoticeService.h"

// The notices of the web service and the update notice. Main thread.
class NoticeService final : public INoticeService {
public:
    static NoticeService& shared();

    std::optional<CloudService::Notice> current() const override;
    bool showingUpdate() const override;
    void refresh() override;
    void refreshIfStale() override;
    void dismissCurrent() override;

private:
    NoticeService() = default;
};
