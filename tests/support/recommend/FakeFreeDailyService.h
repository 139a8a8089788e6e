/*
 * Answers with whatever a test puts in daily and cover, empty until set, while refreshIfNeeded()
 * is logged and changes neither, so a test fires onUpdated itself when it wants an update seen.
 */
#pragma once

#include "recommend/IFreeDailyService.h"
#include "support/CallLog.h"

class FakeFreeDailyService final : public IFreeDailyService {
public:
    explicit FakeFreeDailyService(CallLog& log) : log_(log) {
        log.observe(onUpdated, QStringLiteral("FreeDailyService.onUpdated"));
    }
    void refreshIfNeeded() override {
        log_.record(QStringLiteral("FreeDailyService.refreshIfNeeded"));
    }
    std::optional<Daily> today() const override { return daily; }
    std::optional<QImage> coverImage() const override { return cover; }

    std::optional<Daily> daily;
    std::optional<QImage> cover;

private:
    CallLog& log_;
};
