/*
 * Checks DisplayState against real D-Bus traffic on private buses, with the test playing both the
 * desktop and the listener. Each test starts its bus, gives the speaking and the listening side a
 * connection of their own, and hands the listener's to DisplayState. Signals then cross the
 * daemon, so the event loop has to run through waitForOutside before isAsleep() or the recorded
 * transitions are read. Transitions collects the callbacks in order, which shows repeated or
 * missing events that the final state alone would hide.
 */
#include "IsolatedBus.h"

#include "desktop/DisplayState.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>

#include <gtest/gtest.h>

namespace {

// The session's screen saver as desktops publish it.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    bool active = false;
public slots:
    bool GetActive() { return active; }
};

// A connection of its own to `address`, closed when the object goes.
class Peer {
public:
    // Qt keeps bus connections by name for the whole process, so Peers alive at the same time need
    // different names; a reused name would return the existing connection, even for another
    // address.
    Peer(const QString& address, const QString& name)
        : name_(name), bus_(QDBusConnection::connectToBus(address, name)) {}
    ~Peer() { QDBusConnection::disconnectFromBus(name_); }
    QDBusConnection& bus() { return bus_; }
    void emitSignal(const QString& path, const QString& interface, const QString& member,
                    bool value) {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
        signal << value;
        bus_.send(signal);
    }

private:
    QString name_;
    QDBusConnection bus_;
};

struct Transitions {
    QStringList seen;
    void watch(DisplayState& state) {
        state.onSleep = [this] { seen.append(QStringLiteral("sleep")); };
        state.onWake = [this] { seen.append(QStringLiteral("wake")); };
    }
};

const QString saverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString saverName = QStringLiteral("org.freedesktop.ScreenSaver");

} // namespace

TEST(DisplayState, FollowsTheSessionScreenSaver) {
    IsolatedBus session;
    ASSERT_FALSE(session.address().isEmpty()) << session.error().toStdString();
    Peer saverSide(session.address(), QStringLiteral("saver"));
    FakeScreenSaver saver;
    saver.active = true;
    ASSERT_TRUE(saverSide.bus().registerObject(saverPath, &saver, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(saverSide.bus().registerService(saverName));

    Peer watcherSide(session.address(), QStringLiteral("watcher"));
    // A QDBusConnection built from a name nobody connected is a disconnected one, so this test has
    // no system side and its transitions come from the screen saver.
    DisplayState state(watcherSide.bus(), QDBusConnection(QStringLiteral("no system bus")));
    Transitions transitions;
    // The callbacks are attached before the event loop runs again, so the first answer still lands
    // in the list.
    transitions.watch(state);
    // Already active when we start: asleep from the first answer.
    ASSERT_TRUE(waitForOutside([&] { return state.isAsleep(); }));
    EXPECT_EQ(transitions.seen, QStringList{"sleep"});

    saverSide.emitSignal(saverPath, saverName, QStringLiteral("ActiveChanged"), false);
    ASSERT_TRUE(waitForOutside([&] { return !state.isAsleep(); }));
    saverSide.emitSignal(saverPath, saverName, QStringLiteral("ActiveChanged"), true);
    ASSERT_TRUE(waitForOutside([&] { return state.isAsleep(); }));
    // The same state again is no transition.
    saverSide.emitSignal(saverPath, saverName, QStringLiteral("ActiveChanged"), true);
    // Messages from one connection arrive in the order sent. Once this false has been seen, the
    // repeated true before it was handled too, so four entries rather than five prove that it was
    // ignored.
    saverSide.emitSignal(saverPath, saverName, QStringLiteral("ActiveChanged"), false);
    ASSERT_TRUE(waitForOutside([&] { return !state.isAsleep(); }));
    EXPECT_EQ(transitions.seen, (QStringList{"sleep", "wake", "sleep", "wake"}));

    // A signal of the same name from anyone but the screen saver is not heard.
    Peer stranger(session.address(), QStringLiteral("stranger"));
    // Path, interface and member match the real signal; only the sender differs, since saverName
    // belongs to the other connection.
    stranger.emitSignal(saverPath, saverName, QStringLiteral("ActiveChanged"), true);
    saverSide.emitSignal(saverPath, saverName, QStringLiteral("ActiveChanged"), false);
    // The predicate is never true, so this just runs the event loop for 0.3 seconds, giving an
    // unwanted transition time to show.
    waitForOutside([] { return false; }, 0.3);
    EXPECT_FALSE(state.isAsleep());
    EXPECT_EQ(transitions.seen.size(), 4);
}

TEST(DisplayState, SuspendAsLogindAnnouncesIt) {
    IsolatedBus session;
    IsolatedBus system(QStringLiteral("system"));
    ASSERT_FALSE(session.address().isEmpty()) << session.error().toStdString();
    ASSERT_FALSE(system.address().isEmpty()) << system.error().toStdString();
    Peer logind(system.address(), QStringLiteral("logind"));
    ASSERT_TRUE(logind.bus().registerService(QStringLiteral("org.freedesktop.login1")));

    Peer watcherSession(session.address(), QStringLiteral("watcher-session"));
    Peer watcherSystem(system.address(), QStringLiteral("watcher-system"));
    DisplayState state(watcherSession.bus(), watcherSystem.bus());
    Transitions transitions;
    transitions.watch(state);
    // No screen saver on the session: awake, and nothing said.
    waitForOutside([] { return false; }, 0.3);
    EXPECT_FALSE(state.isAsleep());
    EXPECT_TRUE(transitions.seen.isEmpty());

    const QString path = QStringLiteral("/org/freedesktop/login1");
    const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
    logind.emitSignal(path, manager, QStringLiteral("PrepareForSleep"), true);
    ASSERT_TRUE(waitForOutside([&] { return state.isAsleep(); }));
    logind.emitSignal(path, manager, QStringLiteral("PrepareForSleep"), false);
    ASSERT_TRUE(waitForOutside([&] { return !state.isAsleep(); }));
    EXPECT_EQ(transitions.seen, (QStringList{"sleep", "wake"}));
}

#include "DisplayStateTest.moc"
