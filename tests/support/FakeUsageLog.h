/*
 * Turns each usage-log call into a named entry in a CallLog the caller owns and keeps alive.
 */
#pragma once

#include "CallLog.h"
#include "core/IUsageLog.h"

class FakeUsageLog final : public IUsageLog {
public:
    explicit FakeUsageLog(CallLog& log) : log_(log) {}
    void start() override { log_.record(QStringLiteral("UsageLog.start")); }
    void samplePerf() override { log_.record(QStringLiteral("UsageLog.samplePerf")); }

private:
    CallLog& log_;
};
