#pragma once

#include "support/CallLog.h"
#include "x11/IHotKeyBackend.h"

// Answers with the statuses a test sets; `press()` plays a press of the key.
class FakeHotKeyBackend final : public IHotKeyBackend {
public:
    explicit FakeHotKeyBackend(CallLog& log) : log_(log) {}

    int installHandler(std::function<void()> onPress) override {
        log_.record(QStringLiteral("HotKeyBackend.installHandler"));
        if (installStatus == 0) handler_ = std::move(onPress);
        return installStatus;
    }
    int registerHotKey() override {
        log_.record(QStringLiteral("HotKeyBackend.registerHotKey"));
        return registerStatus;
    }
    void unregisterHotKey() override {
        log_.record(QStringLiteral("HotKeyBackend.unregisterHotKey"));
    }

    // Whether the press was consumed.
    bool press() {
        if (!handler_) return false;
        handler_();
        return true;
    }

    int installStatus = 0;
    int registerStatus = 0;

private:
    CallLog& log_;
    std::function<void()> handler_;
};
