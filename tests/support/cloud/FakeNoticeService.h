/*
 * Serves the notice and update flag that a test sets, and logs the commands without acting on
 * them. A refresh or dismissal therefore leaves current() as it was until the test changes the
 * field.
 */
#pragma once

#include "cloud/AppUpdateWire.h"
#include "cloud/INoticeService.h"
#include "cloud/NoticeWire.h"
#include "support/CallLog.h"

class FakeNoticeService final : public INoticeService {
public:
    explicit FakeNoticeService(CallLog& log) : log_(log) {
        log.observe(onChanged, QStringLiteral("NoticeService.onChanged"));
    }
    std::optional<Notice> current() const override { return notice; }
    bool showingUpdate() const override { return update; }
    void refresh() override { log_.record(QStringLiteral("NoticeService.refresh")); }
    void refreshIfStale() override { log_.record(QStringLiteral("NoticeService.refreshIfStale")); }
    void dismissCurrent() override { log_.record(QStringLiteral("NoticeService.dismissCurrent")); }
    void syncUpdateNotice(const std::optional<AppUpdate>& manifest) override {
        /* Logs the manifest's version, or "none" without one; showingUpdate() still follows the
           update field alone. */
        log_.record(QStringLiteral("NoticeService.syncUpdateNotice(%1)")
                        .arg(manifest ? manifest->version : QStringLiteral("none")));
    }

    std::optional<Notice> notice;
    bool update = false;

private:
    CallLog& log_;
};
