#pragma once

#include "settings/ISettingsServer.h"

// The settings page, served on the loopback interface, and launch at login.
class SettingsServer final : public ISettingsServer {
public:
    static SettingsServer& shared();

    void migrateLegacyLaunchAtLogin() override;
    void reconcileLaunchAtLoginIntent() override;
    void startListening() override;
    void open() override;

private:
    SettingsServer() = default;
};
