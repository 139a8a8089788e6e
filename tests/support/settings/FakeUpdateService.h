/*
 * Lets a test put the update service in a chosen state without any network or installer. The
 * getters read the public fake fields and leave no log entry; the commands are logged and move no
 * field, so check() or startDownload() does not advance the state. To play a transition, a test
 * sets the fields first and then calls onChanged, so that a listener reading the getters finds the
 * new values.
 */
#pragma once

#include "cloud/AppUpdateWire.h"
#include "settings/IUpdateService.h"
#include "support/CallLog.h"

// Records every call; the state and manifest are the test's to set.
class FakeUpdateService final : public IUpdateService {
public:
    explicit FakeUpdateService(CallLog& log) : log_(log) {
        log.observe(onChanged, QStringLiteral("UpdateService.onChanged"));
    }

    State state() const override { return fakeState; }
    bool failureWasCheck() const override { return fakeFailureWasCheck; }
    std::optional<AppUpdate> manifest() const override { return fakeManifest; }
    QString currentVersion() const override { return fakeCurrentVersion; }
    double nextStaleCheckAt() const override { return fakeNextStaleCheckAt; }

    void bootHousekeeping() override {
        log_.record(QStringLiteral("UpdateService.bootHousekeeping"));
    }
    void checkIfStale() override { log_.record(QStringLiteral("UpdateService.checkIfStale")); }
    void checkOnPopoverOpen() override {
        log_.record(QStringLiteral("UpdateService.checkOnPopoverOpen"));
    }
    void check(bool force) override {
        // The flag is part of the entry, so a forced check and an ordinary one can be told apart.
        log_.record(QStringLiteral("UpdateService.check(%1)").arg(force ? "true" : "false"));
    }
    void startDownload() override { log_.record(QStringLiteral("UpdateService.startDownload")); }
    void install() override { log_.record(QStringLiteral("UpdateService.install")); }

    State fakeState;
    bool fakeFailureWasCheck = false;
    std::optional<AppUpdate> fakeManifest;
    QString fakeCurrentVersion;
    double fakeNextStaleCheckAt = 0;

private:
    CallLog& log_;
};
