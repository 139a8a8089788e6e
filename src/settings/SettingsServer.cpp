#include "settings/SettingsServer.h"

SettingsServer& SettingsServer::shared() {
    static SettingsServer* instance = new SettingsServer();
    return *instance;
}

// No page is served yet, and launch at login has nothing to move or register.
void SettingsServer::migrateLegacyLaunchAtLogin() {}

void SettingsServer::reconcileLaunchAtLoginIntent() {}

void SettingsServer::startListening() {}

void SettingsServer::open() {}
