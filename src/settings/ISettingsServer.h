#pragma once

#include "base/Callback.h"

// What the application delegate needs of the settings page and launch at login.
class ISettingsServer {
public:
    virtual ~ISettingsServer() = default;

    // On the main queue, after the page changed the recommendation switch.
    Callback<void()> onRecommendChanged;
    // On the main queue, after the page changed the hot-key switch.
    Callback<void()> onHotKeyChanged;

    virtual void migrateLegacyLaunchAtLogin() = 0;
    virtual void reconcileLaunchAtLoginIntent() = 0;
    // Starts the loopback server unless it runs.
    virtual void startListening() = 0;
    // Starts the server when needed and opens the page in the browser.
    virtual void open() = 0;
};
