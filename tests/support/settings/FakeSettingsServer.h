/*
 * Replaces the settings server with one that opens no connection and touches no launch setting:
 * its commands only leave entries in the shared CallLog. Registering both callbacks in the
 * constructor puts their entries in that log too, among the commands.
 */
#pragma once

#include "settings/ISettingsServer.h"
#include "support/CallLog.h"

class FakeSettingsServer final : public ISettingsServer {
public:
    explicit FakeSettingsServer(CallLog& log) : log_(log) {
        log.observe(onRecommendChanged, QStringLiteral("SettingsServer.onRecommendChanged"));
        log.observe(onHotKeyChanged, QStringLiteral("SettingsServer.onHotKeyChanged"));
    }
    void migrateLegacyLaunchAtLogin() override {
        log_.record(QStringLiteral("SettingsServer.migrateLegacyLaunchAtLogin"));
    }
    void reconcileLaunchAtLoginIntent() override {
        log_.record(QStringLiteral("SettingsServer.reconcileLaunchAtLoginIntent"));
    }
    void startListening() override { log_.record(QStringLiteral("SettingsServer.startListening")); }
    void open() override { log_.record(QStringLiteral("SettingsServer.open")); }

private:
    CallLog& log_;
};
