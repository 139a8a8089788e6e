/*
 * Logs registration changes and moves the current status accordingly, unless the test has asked
 * for a failure. The status is atomic, so it can be read while another thread changes it; the
 * other fields are plain.
 */
#pragma once

#include "desktop/ILoginItem.h"
#include "support/CallLog.h"

#include <atomic>

// A login item whose status the test sets; registering makes it `statusAfterRegister`.
class FakeLoginItem final : public ILoginItem {
public:
    explicit FakeLoginItem(CallLog& log) : log_(log) {}

    Status status() override { return current.load(); }
    Result<void> registerItem() override {
        log_.record(QStringLiteral("LoginItem.register"));
        // Returns before the status changes, so a failed attempt is logged but leaves current as
        // it was.
        if (failRegister) return Error{QStringLiteral("LoginItem"), 1, QStringLiteral("写不进去")};
        current = statusAfterRegister;
        return {};
    }
    Result<void> unregisterItem() override {
        log_.record(QStringLiteral("LoginItem.unregister"));
        if (failUnregister) return Error{QStringLiteral("LoginItem"), 2, QStringLiteral("删不掉")};
        current = Status::notRegistered;
        return {};
    }

    std::atomic<Status> current{Status::notRegistered};
    Status statusAfterRegister = Status::enabled;
    bool failRegister = false;
    bool failUnregister = false;

private:
    CallLog& log_;
};
