#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>

namespace {

// An adapter gone wrong: a new track report on every line, as fast as the pipe takes them.
const char* floodingAdapter = R"PERL(#!/usr/bin/perl
use strict;
use warnings;
$| = 1;
exit 0 unless ($ARGV[1] // '') eq 'stream';
for (my $n = 0;; ++$n) {
    print qq({"type":"data","diff":true,"payload":{"title":"Track $n","artist":"Artist $n","album":"Album $n","playing":true}}\n);
}
)PERL";

qint64 residentMegabytes(qint64 pid) {
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    const auto match = rss.match(QString::fromLatin1(status));
    return match.hasMatch() ? match.captured(1).toLongLong() / 1024 : 0;
}

// The real program in this test's home, driven from outside as a user's machine would: its
// settings page is asked over loopback and it is ended by SIGTERM. Everything runs in real time;
// the figures each test asserts are printed as they were measured.
class BusyProcess : public TempHomeTest {
protected:
    void SetUp() override {
        env = offlineEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
        env.remove(QStringLiteral("MURVALE_ADAPTER_DIR"));
    }

    void TearDown() override {
        for (QProcess* process : {&program, &players, &bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    void start() {
        program.setProgram(QStringLiteral(MURVALE_PROGRAM));
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sinceStart.start();
        program.start();
        ASSERT_TRUE(program.waitForStarted());
    }

    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    // The settings page's port, from the program's log; 0 until it listens.
    quint16 settingsPort() const {
        static const QRegularExpression started(QStringLiteral("设置页服务已启动：端口 (\\d+)"));
        const auto match = started.match(appLog());
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

    // One GET as the page makes it; the reply's body, empty when none came within `limitMs`.
    QByteArray get(const QByteArray& path, int limitMs = 10000) {
        const QByteArray token =
            readFile(AppPaths::supportDir() + QStringLiteral("/settings_token.txt")).trimmed();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(limitMs)) return {};
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nX-Token: " + token + "\r\n\r\n");
        QElapsedTimer elapsed;
        elapsed.start();
        QByteArray reply;
        while (socket.state() == QAbstractSocket::ConnectedState && elapsed.elapsed() < limitMs) {
            socket.waitForReadyRead(int(std::max<qint64>(1, limitMs - elapsed.elapsed())));
            reply += socket.readAll();
        }
        reply += socket.readAll();
        const qsizetype body = reply.indexOf("\r\n\r\n");
        return body < 0 ? QByteArray() : reply.mid(body + 4);
    }

    void waitForSettingsPage() {
        ASSERT_TRUE(waitForRealTime([&] { return settingsPort() != 0; }, 30000))
            << appLog().toStdString();
        port = settingsPort();
    }

    // SIGTERM, then how long the program took to end (ms); -1 when it did not within 10 s.
    qint64 terminate() {
        QElapsedTimer elapsed;
        elapsed.start();
        ::kill(pid_t(program.processId()), SIGTERM);
        if (!program.waitForFinished(10000)) return -1;
        return elapsed.elapsed();
    }

    QProcessEnvironment env;
    QProcess program;
    QProcess players;
    QProcess bus;
    QElapsedTimer sinceStart;
    quint16 port = 0;
};

} // namespace

// The issue this guards against grew with the flood's length: a queue of every report on the
// main thread. 8 s of flooding builds a backlog of hundreds of thousands of reports at the rates
// seen, which is what showed the fault; it need not run the 25 s a user's session would.
TEST_F(BusyProcess, FloodOfDistinctReportsNeitherSwellsTheProgramNorDelaysItsEnd) {
    const QString adapter = home.path() + QStringLiteral("/adapter");
    QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
    ASSERT_TRUE(writeFile(adapter + QStringLiteral("/mediaremote-adapter.pl"), floodingAdapter));
    env.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    UserDefaults::standard().synchronize();
    start();
    ASSERT_TRUE(waitForRealTime(
        [&] { return appLog().contains(QStringLiteral("适配器 stream 已启动")); }, 30000));

    qint64 peak = 0;
    QElapsedTimer flood;
    flood.start();
    while (flood.elapsed() < 8000) {
        QThread::msleep(250);
        ASSERT_EQ(program.state(), QProcess::Running);
        peak = std::max(peak, residentMegabytes(program.processId()));
    }
    const qint64 quitMs = terminate();
    std::printf("flood of 8 s: peak %lld MB resident, ended %lld ms after SIGTERM\n",
                (long long)peak, (long long)quitMs);
    EXPECT_LT(peak, 300);
    EXPECT_GE(quitMs, 0);
    EXPECT_LT(quitMs, 2000);
}

TEST_F(BusyProcess, ThreePlayersChangingTracksFlatOutLeaveTheSettingsPageQuick) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    ASSERT_FALSE(daemon.isEmpty());
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(waitForRealTime([&] { return bus.canReadLine() || bus.waitForReadyRead(50); }));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);

    QProcessEnvironment playerEnv = QProcessEnvironment::systemEnvironment();
    playerEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    players.setProcessEnvironment(playerEnv);
    players.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Bursts of 200 changes a turn: a player's replies then wait behind its own signals on the bus,
    // as they do with a player gone wild.
    players.start(QStringLiteral(MURVALE_FAST_PLAYERS),
                  {QStringLiteral("3"), QStringLiteral("200")});
    ASSERT_TRUE(players.waitForReadyRead(20000));
    ASSERT_EQ(players.readLine().trimmed(), "ready");

    // A first start: the popover opens by itself and follows every track change.
    start();
    waitForSettingsPage();
    ASSERT_TRUE(waitForRealTime(
        [&] { return appLog().contains(QStringLiteral("浮层打开：Artist ")); }, 30000))
        << appLog().toStdString();

    qint64 slowest = 0;
    int answered = 0;
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 6000) {
        for (const char* path : {"/api/state", "/api/update"}) {
            QElapsedTimer one;
            one.start();
            const QJsonObject reply = QJsonDocument::fromJson(get(path, 5000)).object();
            slowest = std::max(slowest, one.elapsed());
            if (!reply.isEmpty()) ++answered;
        }
        QThread::msleep(50);
    }
    ASSERT_EQ(program.state(), QProcess::Running);
    const qint64 quitMs = terminate();
    std::printf("three flat-out players, 6 s: %d answers, slowest %lld ms; ended %lld ms after "
                "SIGTERM; players at %lld MB\n",
                answered, (long long)slowest, (long long)quitMs,
                (long long)residentMegabytes(players.processId()));
    EXPECT_GT(answered, 20);
    EXPECT_LT(slowest, 200);
    EXPECT_GE(quitMs, 0);
    EXPECT_LT(quitMs, 2000);
}

TEST_F(BusyProcess, HundredMegabyteSettingsFileIsSetAsideAndThePageAnswersWithinTwoSeconds) {
    const QString store = UserDefaults::standard().filePath();
    const qint64 size = 100 * 1000 * 1000;
    {
        // Valid JSON: one huge key no version ever wrote.
        QFile file(store);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(store).absolutePath()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"didAutoPopFirstLaunchV1":true,"huge":")");
        const QByteArray block(1 << 20, 'x');
        while (file.size() < size - 2)
            file.write(block.left(std::min<qint64>(block.size(), size - 2 - file.size())));
        file.write("\"}");
    }
    ASSERT_EQ(QFileInfo(store).size(), size);

    start();
    qint64 answeredAt = -1;
    ASSERT_TRUE(waitForRealTime(
        [&] {
            if (!port) port = settingsPort();
            if (!port) return false;
            if (get("/api/state", 2000).isEmpty()) return false;
            answeredAt = sinceStart.elapsed();
            return true;
        },
        30000));
    std::printf("100 MB settings file: the settings page answered %lld ms after the start\n",
                (long long)answeredAt);
    EXPECT_LT(answeredAt, 2000);
    EXPECT_EQ(QFileInfo(store + QStringLiteral(".bad")).size(), size);
    EXPECT_LT(QFileInfo(store).size(), 1024 * 1024);
    EXPECT_GE(terminate(), 0);
}
