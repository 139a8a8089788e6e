#pragma once

#include "base/Callback.h"

#include <QDBusConnection>
#include <QObject>

#include <atomic>

// Whether the user's displays sleep.
class IDisplayState {
public:
    virtual ~IDisplayState() = default;

    // Safe from any thread.
    virtual bool isAsleep() const = 0;

    // On the main thread, when the displays went to sleep and when they woke.
    Callback<void()> onSleep;
    Callback<void()> onWake;
};

// Asleep while the session's screen saver is active (org.freedesktop.ScreenSaver, or GNOME's
// org.gnome.ScreenSaver) or while logind prepares the machine for suspend. Where neither is
// present the displays count as awake and nothing is ever reported.
class DisplayState final : public QObject, public IDisplayState {
    Q_OBJECT
public:
    // Watches the given buses; create it on the main thread.
    DisplayState(const QDBusConnection& session, const QDBusConnection& system);

    bool isAsleep() const override { return asleep_; }

private slots:
    void freedesktopActiveChanged(bool active);
    void gnomeActiveChanged(bool active);
    void prepareForSleep(bool starting);

private:
    void askActive(const QDBusConnection& bus, const QString& service, const QString& path,
                   bool DisplayState::*flag);
    void update();

    bool freedesktopActive_ = false;
    bool gnomeActive_ = false;
    bool suspending_ = false;
    std::atomic<bool> asleep_{false};
};
