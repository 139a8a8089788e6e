#pragma once

#include "settings/IUpdateService.h"
#include "support/CallLog.h"

class FakeUpdateService final : public IUpdateService {
public:
    explicit FakeUpdateService(CallLog& log) : log_(log) {}
    void bootHousekeeping() override {
        log_.record(QStringLiteral("UpdateService.bootHousekeeping"));
    }
    void checkIfStale() override { log_.record(QStringLiteral("UpdateService.checkIfStale")); }
    void checkOnPopoverOpen() override {
        log_.record(QStringLiteral("UpdateService.checkOnPopoverOpen"));
    }

private:
    CallLog& log_;
};
