/*
 * Gives tests control over what surrounds the code they exercise: environment variables, fake
 * tools, a private D-Bus daemon and a virtual clock. SetUp puts files and variables in place
 * before it creates the monitor, whose reports then go into a list and leave one numbered file
 * each. The fake adapter's steps can wait for those files, so delivery paces the adapter. The wait
 * helpers pump events under a real-time limit.
 */
#include "NowPlayingTestSupport.h"

#include "base/StreamProcess.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <chrono>

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.begin(); it != saved_.end(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

void ScopedEnv::remember(const char* name) {
    // Keeps only the value from before the first change. With FOO unset, then set to 1 and to 2,
    // the entry stays nullopt and the destructor removes FOO instead of leaving 1. A variable that
    // was set but empty is put back as empty.
    if (saved_.contains(name)) return;
    saved_.insert(name,
                  qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
}

void ScopedEnv::set(const char* name, const QByteArray& value) {
    remember(name);
    qputenv(name, value);
}

void ScopedEnv::unset(const char* name) {
    remember(name);
    qunsetenv(name);
}

QString fixtureTool(const QString& name) {
    return QStringLiteral(MURVALE_TEST_FIXTURES) + QStringLiteral("/tools/") + name;
}

PrivateBus::PrivateBus() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) return;
    daemon_.setProgram(program);
    daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1")});
    daemon_.setStandardErrorFile(QProcess::nullDevice());
    daemon_.start();
    if (!daemon_.waitForStarted(5000)) return;
    // Output may come in pieces, so this waits for a whole line. The loop also ends when 5 seconds
    // pass without output or the daemon exits; address_ may then stay empty.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    daemon_.terminate();
    // SIGTERM gets three seconds before SIGKILL; the last wait lets the process end before
    // QProcess is destroyed.
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
    daemon_.waitForFinished(1000);
}

void PrivateBus::kill() {
    daemon_.kill();
    daemon_.waitForFinished(3000);
}

bool waitUntil(const std::function<bool()>& done, double seconds, VirtualClock* clock) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (clock)
            clock->settle();
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return true;
        // Checked after the condition, so even a limit of 0 seconds gives one pump and one test of
        // it.
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QThread::msleep(3);
    }
}

bool runEventLoopUntil(const std::function<bool()>& done, double seconds) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start(5);
    giveUp.start(int(seconds * 1000));
    if (!done()) loop.exec();
    // Asked again because the loop quits the same way on success and on timeout.
    return done();
}

void MonitorTest::SetUp() {
    clock = VirtualClock::install();
    adapterDir = home.path() + QStringLiteral("/resources");
    QDir().mkpath(adapterDir + QStringLiteral("/MediaRemoteAdapter.framework"));
    QFile::copy(fixtureTool(QStringLiteral("fake-adapter.pl")),
                adapterDir + QStringLiteral("/mediaremote-adapter.pl"));
    stepsFile = home.path() + QStringLiteral("/steps.txt");
    setSteps({});
    env.set("MURVALE_ADAPTER_DIR", adapterDir.toUtf8());
    env.set("FAKE_ADAPTER_STEPS", stepsFile.toUtf8());
    env.set("FAKE_ADAPTER_LOG", (home.path() + QStringLiteral("/adapter-starts.txt")).toUtf8());
    env.set("MURVALE_TOOL_OSASCRIPT", fixtureTool(QStringLiteral("fake-osascript")).toUtf8());
    env.set("FAKE_OSASCRIPT_REPLY", "");
    monitor = std::make_unique<NowPlayingMonitor>();
    monitor->onTrack = [this](const std::optional<TrackInfo>& track) {
        // The report is stored before its file appears, so once report-2 exists the list holds two
        // entries.
        reports.append(track);
        writeFile(reportFile(int(reports.size())), {});
    };
}

void MonitorTest::TearDown() {
    // The monitor goes first, while the clock it ran under is still installed.
    monitor.reset();
    StreamProcess::finishOrphans(2000);
    clock->settle();
    VirtualClock::uninstall();
}

void MonitorTest::setSteps(const QStringList& steps) {
    writeFile(stepsFile, steps.isEmpty() ? QByteArray() : (steps.join(u'\n') + u'\n').toUtf8());
}

QString MonitorTest::awaitReport(int count) const {
    return QStringLiteral("waitfile ") + reportFile(count);
}

QString MonitorTest::reportFile(int count) const {
    return home.path() + QStringLiteral("/report-%1").arg(count);
}

QString MonitorTest::outStep(const QByteArray& bytes) {
    // Steps are separated by newlines, so the bytes travel as hex: an A and a newline become "out
    // 410a".
    return QStringLiteral("out ") + QString::fromLatin1(bytes.toHex());
}

void MonitorTest::removeAdapter() {
    QDir(adapterDir).removeRecursively();
}

QStringList MonitorTest::adapterStarts() const {
    return QString::fromUtf8(readFile(home.path() + QStringLiteral("/adapter-starts.txt")))
        .split(u'\n', Qt::SkipEmptyParts);
}

int MonitorTest::logCount(const QString& line) const {
    return int(home.systemLog().count(line));
}

bool MonitorTest::waitForLog(const QString& line, int count) {
    return waitUntil([&] { return logCount(line) >= count; }, 10, clock.get());
}

bool MonitorTest::waitForReports(int count) {
    return waitUntil([&] { return reports.size() >= count; }, 10, clock.get());
}
