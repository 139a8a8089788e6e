#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// A D-Bus bus of the test's own that starts nothing on demand: a service is there only when the
// test runs it. The daemon is ended by its process id.
class IsolatedBus {
public:
    // "session" or "system": the kind of bus the daemon says it is.
    explicit IsolatedBus(const QString& kind = QStringLiteral("session"));
    ~IsolatedBus();
    IsolatedBus(const IsolatedBus&) = delete;
    IsolatedBus& operator=(const IsolatedBus&) = delete;

    // Empty when the daemon could not be started; error() says why.
    QString address() const { return address_; }
    QString error() const { return error_; }
    // Whether a client holds `name` on this bus.
    bool hasOwner(const QString& name) const;

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QString error_;
};

// gnome-keyring-daemon serving the secrets interface on a bus, its login keyring unlocked, its
// files in a folder of its own.
class KeyringDaemon {
public:
    explicit KeyringDaemon(const IsolatedBus& bus);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    bool ready() const { return ready_; }
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    bool ready_ = false;
    QString error_;
};

// Waits in real time, at most `seconds`, for something outside the process (a daemon taking its
// bus name), running the main event loop meanwhile.
bool waitForOutside(const std::function<bool()>& done, double seconds = 20);

// Stops the process at once and reaps it.
void endProcess(QProcess& process);
