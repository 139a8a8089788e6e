/*
 * Runs real daemons for tests, apart from the user's own session. IsolatedBus writes a
 * configuration into its temporary folder, starts dbus-daemon with it and reads the address the
 * daemon prints. KeyringDaemon is started against that address and counts as ready once its name
 * has an owner there. A constructor that fails stops early and leaves a text in error_, so callers
 * check address() or ready() before they go on.
 */
#include "IsolatedBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <chrono>

// The condition is tested before the clock, so one that already holds returns true without running
// any events. The time limit is checked between rounds, so a slow event handler can stretch the
// wait beyond it.
bool waitForOutside(const std::function<bool()>& done, double seconds) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(5);
    }
    return true;
}

void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    // kill() only sends the signal; the wait, at most five seconds, collects the exit so that no
    // zombie stays behind.
    process.waitForFinished(5000);
}

IsolatedBus::IsolatedBus(const QString& kind) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty() || !dir_.isValid()) {
        error_ = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    // No <servicedir>: nothing is started on demand, so a missing service stays missing.
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write the bus configuration");
        return;
    }
    file.write(
        QStringLiteral(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>%1</type>
  <listen>unix:path=%2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)")
            .arg(kind, dir_.filePath(QStringLiteral("socket")))
            .toUtf8());
    file.close();
    daemon_.setProgram(program);
    // Without forking, the daemon stays the child that QProcess tracks, so endProcess can stop it.
    // The 1 is standard output, from which the address is read below.
    daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1")});
    daemon_.setStandardErrorFile(QProcess::nullDevice());
    daemon_.start();
    if (!daemon_.waitForStarted(10000)) {
        error_ = QStringLiteral("dbus-daemon did not start");
        return;
    }
    // Output may come in pieces, so this goes on until a whole line is there, or until ten seconds
    // pass without data or the daemon exits. readLine() then returns what there is, possibly
    // nothing.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty()) error_ = QStringLiteral("dbus-daemon gave no address");
}

IsolatedBus::~IsolatedBus() {
    endProcess(daemon_);
}

bool IsolatedBus::hasOwner(const QString& name) const {
    const QString connection = QStringLiteral("probe-") + QUuid::createUuid().toString();
    bool owned = false;
    {
        // The handle lives in a block of its own because it has to be gone before
        // disconnectFromBus, or the connection would stay open.
        QDBusConnection bus = QDBusConnection::connectToBus(address_, connection);
        owned = bus.isConnected() && bus.interface()->isServiceRegistered(name).value();
    }
    QDBusConnection::disconnectFromBus(connection);
    return owned;
}

KeyringDaemon::KeyringDaemon(const IsolatedBus& bus) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("gnome-keyring-daemon is not installed");
        return;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The daemon gets the test's bus and folders in place of the user's, so that it works on a new
    // keyring and not on the real one.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    env.remove(QStringLiteral("DISPLAY"));
    daemon_.setProcessEnvironment(env);
    daemon_.setProgram(program);
    daemon_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                          QStringLiteral("--components=secrets")});
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    daemon_.setStandardErrorFile(QProcess::nullDevice());
    daemon_.start();
    if (!daemon_.waitForStarted(10000)) {
        error_ = QStringLiteral("gnome-keyring-daemon did not start");
        return;
    }
    // The login keyring's password, created and unlocked with it.
    daemon_.write("test-password");
    daemon_.closeWriteChannel();
    // Stops early when the daemon exits, instead of waiting the full 20 seconds. As the wait then
    // returns true as well, the state is checked once more.
    ready_ = waitForOutside([&] {
                 return daemon_.state() != QProcess::Running ||
                        bus.hasOwner(QStringLiteral("org.freedesktop.secrets"));
             }) &&
             daemon_.state() == QProcess::Running;
    if (!ready_) error_ = QStringLiteral("gnome-keyring-daemon did not take its bus name");
}

KeyringDaemon::~KeyringDaemon() {
    endProcess(daemon_);
}
