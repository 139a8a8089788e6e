/*
 * Records registering and unregistering without touching a real key, and lets the log observe
 * onPress from construction on.
 */
#pragma once

#include "app/IGlobalHotKey.h"
#include "support/CallLog.h"

class FakeGlobalHotKey final : public IGlobalHotKey {
public:
    explicit FakeGlobalHotKey(CallLog& log) : log_(log) {
        log.observe(onPress, QStringLiteral("GlobalHotKey.onPress"));
    }
    void registerHotKey() override { log_.record(QStringLiteral("GlobalHotKey.register")); }
    void unregisterHotKey() override { log_.record(QStringLiteral("GlobalHotKey.unregister")); }

private:
    CallLog& log_;
};
