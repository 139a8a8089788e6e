/*
 * Logs each report request in the shared CallLog and does nothing else, so repeated calls give
 * repeated entries.
 */
#pragma once

#include "cloud/IDailyActiveService.h"
#include "support/CallLog.h"

class FakeDailyActiveService final : public IDailyActiveService {
public:
    explicit FakeDailyActiveService(CallLog& log) : log_(log) {}
    void reportIfNeeded() override {
        log_.record(QStringLiteral("DailyActiveService.reportIfNeeded"));
    }

private:
    CallLog& log_;
};
