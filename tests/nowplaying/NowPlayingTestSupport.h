#pragma once

#include "support/QtPrinters.h"
#include "nowplaying/NowPlayingMonitor.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

// Readable failure messages.

// Sets environment variables for the life of the object (children started meanwhile see them).
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const char* name, const QByteArray& value);
    void unset(const char* name);

private:
    QMap<QByteArray, std::optional<QByteArray>> saved_;
    void remember(const char* name);
};

QString fixtureTool(const QString& name);

// A session bus of the test's own (dbus-daemon), so that no player of the desktop takes part; its
// address is empty when it could not be started.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    QString address() const { return address_; }
    // Ends the daemon at once (SIGKILL to its process id), as a crash would.
    void kill();

private:
    QProcess daemon_;
    QString address_;
};

// Pumps the main queue (and the virtual clock's queues) until `done` holds or `seconds` of real
// time have passed; outside input such as a child's output arrives meanwhile.
bool waitUntil(const std::function<bool()>& done, double seconds = 10,
               VirtualClock* clock = nullptr);

// Runs the main event loop itself until `done` holds or `seconds` of real time have passed: outside
// input is then read as fast as it comes, unlike between the steps of waitUntil.
bool runEventLoopUntil(const std::function<bool()>& done, double seconds);

// A temp home, a virtual clock, the fake adapter installed in a resource folder of its own and the
// fake osascript in place; the monitor's reports are collected.
class MonitorTest : public TempHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the fake adapter's steps for its next start.
    void setSteps(const QStringList& steps);
    // A step that waits until the monitor has delivered `count` reports. Reports that come while
    // the main queue is behind fold into the latest; a test that follows every change paces the
    // adapter with these.
    QString awaitReport(int count) const;
    // The file that appears when the monitor has delivered `count` reports.
    QString reportFile(int count) const;
    // An "out" step carrying these bytes.
    static QString outStep(const QByteArray& bytes);
    // Removes the installed adapter so that the monitor finds none.
    void removeAdapter();
    QStringList adapterStarts() const;
    int logCount(const QString& line) const;
    bool waitForLog(const QString& line, int count = 1);
    bool waitForReports(int count);

    std::shared_ptr<VirtualClock> clock;
    ScopedEnv env;
    QString adapterDir;
    QString stepsFile;
    std::unique_ptr<NowPlayingMonitor> monitor;
    QList<std::optional<TrackInfo>> reports;
};
