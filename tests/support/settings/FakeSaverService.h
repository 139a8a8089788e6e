/*
 * Logs the two requests made of the screen saver service and does nothing else, so nothing gets
 * installed or opened.
 */
#pragma once

#include "settings/ISaverService.h"
#include "support/CallLog.h"

class FakeSaverService final : public ISaverService {
public:
    explicit FakeSaverService(CallLog& log) : log_(log) {}
    void installIfNeeded() override { log_.record(QStringLiteral("SaverService.installIfNeeded")); }
    void openSettings() override { log_.record(QStringLiteral("SaverService.openSettings")); }

private:
    CallLog& log_;
};
