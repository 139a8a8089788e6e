#pragma once

#include "cloud/CloudService.h"
#include "cloud/INoticeService.h"

#include <memory>

class UserDefaults;

// The web service's notices and the update notice: which one is shown (the cloud one wins) and
// what the user has closed, in the user defaults. Main thread.
class NoticeService final : public INoticeService,
                            public std::enable_shared_from_this<NoticeService> {
public:
    static constexpr const char* readTsKey = "noticeReadTs";
    static constexpr const char* lastCheckTsKey = "noticeLastCheckTs";
    static constexpr const char* dismissedVersionKey = "updateNoticeDismissedVersion";
    static constexpr double staleSeconds = 86400;
    // A failed fetch is stamped this far back, so the stale check comes again an hour later.
    static constexpr double failureBackdate = 82800;

    // Over the standard user defaults, fetching through `cloud`.
    static std::shared_ptr<NoticeService> create(CloudService cloud);

    std::optional<Notice> current() const override;
    bool showingUpdate() const override;
    void refresh() override;
    void refreshIfStale() override;
    void dismissCurrent() override;
    void syncUpdateNotice(const std::optional<AppUpdate>& manifest) override;

private:
    explicit NoticeService(CloudService cloud);
    void fetched(const CloudResult<Notice>& result);

    std::optional<Notice> cloudNotice;
    std::optional<Notice> updateNotice;
    QString updateNoticeVersion;
    UserDefaults& d;
    bool fetching = false;
    CloudService cloud_;
};
