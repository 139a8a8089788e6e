/*
 * Folds three D-Bus sources into one asleep flag: two screen saver services on the session bus and
 * logind on the system bus. The constructor subscribes to their signals and asks both savers for
 * their present state, since a signal tells only of later changes. Each answer or signal sets its
 * own flag and then calls update(), which combines the three and runs a callback only when the
 * result changes.
 */
#include "desktop/DisplayState.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString freedesktopService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString freedesktopPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString gnomeService = QStringLiteral("org.gnome.ScreenSaver");
const QString gnomePath = QStringLiteral("/org/gnome/ScreenSaver");
const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindInterface = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

DisplayState::DisplayState(const QDBusConnection& session, const QDBusConnection& system) {
    if (session.isConnected()) {
        // connect() is not const, so it needs a copy; copies of a QDBusConnection refer to the
        // same connection.
        QDBusConnection bus = session;
        bus.connect(freedesktopService, freedesktopPath, freedesktopService,
                    QStringLiteral("ActiveChanged"), this, SLOT(freedesktopActiveChanged(bool)));
        bus.connect(gnomeService, gnomePath, gnomeService, QStringLiteral("ActiveChanged"), this,
                    SLOT(gnomeActiveChanged(bool)));
        // Asked without waiting: a screen saver living on this very thread could not answer a
        // blocking call.
        askActive(session, freedesktopService, freedesktopPath, &DisplayState::freedesktopActive_);
        askActive(session, gnomeService, gnomePath, &DisplayState::gnomeActive_);
    }
    if (system.isConnected()) {
        QDBusConnection bus = system;
        // logind sends true just before the suspend and false after the resume, so one slot serves
        // both.
        bus.connect(logindService, logindPath, logindInterface, QStringLiteral("PrepareForSleep"),
                    this, SLOT(prepareForSleep(bool)));
    }
}

void DisplayState::askActive(const QDBusConnection& bus, const QString& service,
                             const QString& path, bool DisplayState::*flag) {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetActive"));
    // The watcher is a child of this object, and the object is also the connection's context, so
    // no answer reaches a destroyed DisplayState.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, flag](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<bool> reply = *done;
                // No such service, or an answer of another type: nothing is known.
                if (reply.isValid()) {
                    this->*flag = reply.value();
                    update();
                }
                done->deleteLater();
            });
}

void DisplayState::freedesktopActiveChanged(bool active) {
    freedesktopActive_ = active;
    update();
}

void DisplayState::gnomeActiveChanged(bool active) {
    gnomeActive_ = active;
    update();
}

void DisplayState::prepareForSleep(bool starting) {
    suspending_ = starting;
    update();
}

// Stores the new value before the callback runs, so isAsleep() already agrees inside it. If a
// saver is active and a suspend begins, exchange() returns true again and nothing is reported;
// onWake waits until all three flags are false.
void DisplayState::update() {
    const bool now = freedesktopActive_ || gnomeActive_ || suspending_;
    if (asleep_.exchange(now) == now) return;
    if (now) {
        if (onSleep) onSleep();
    } else if (onWake) {
        onWake();
    }
}
