#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>

namespace {

// A player gone hostile: every half second a new track whose title, artist and album are 4 MB
// each, with a picture of 5,700 x 5,700 pixels (two of them in turn, so that each report brings
// a picture not seen just before).
const char* hostileAdapter = R"PERL(#!/usr/bin/perl
use strict;
use warnings;
$| = 1;
exit 0 unless ($ARGV[1] // '') eq 'stream';
my @art;
for my $file (split /:/, $ENV{HOSTILE_ART}) {
    open(my $in, '<', $file) or die "$file: $!";
    local $/;
    push @art, scalar <$in>;
    close $in;
}
my $big = 'x' x (4 * 1024 * 1024);
for (my $n = 0;; ++$n) {
    my $art = $art[$n % @art];
    print qq({"type":"data","payload":{"title":"$big $n","artist":"$big","album":"$big $n","bundleIdentifier":"org.example.hostile","playing":true,"artworkData":"$art"}}\n);
    select(undef, undef, undef, 0.5);
}
)PERL";

QByteArray hugePictureBase64(int side) {
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(90);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data().toBase64();
}

class HostilePlayerProcess : public TempHomeTest {
protected:
    void SetUp() override {
        env = offlineEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    }

    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    quint16 settingsPort() const {
        static const QRegularExpression started(QStringLiteral("设置页服务已启动：端口 (\\d+)"));
        const auto match = started.match(appLog());
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

    // One GET as the page makes it; the reply's body, empty when none came within `limitMs`.
    QByteArray get(const QByteArray& path, int limitMs) {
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

    // The longest main-loop stall the probe wrote, in ms, after the first `afterSeconds`.
    double longestStall(double afterSeconds) const {
        double longest = 0;
        for (const QByteArray& line : readFile(probe).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 2 || fields[0].toDouble() < afterSeconds) continue;
            longest = std::max(longest, fields[1].toDouble());
        }
        return longest;
    }

    QProcessEnvironment env;
    QProcess program;
    QString probe;
    quint16 port = 0;
};

} // namespace

// Bounded only by what a hang would cross: every request has 10 s, the end 10 s after SIGTERM.
TEST_F(HostilePlayerProcess,
       FourMegabyteFieldsAndAHugePictureLeaveThePageAnsweringAndTheEndPrompt) {
    const QString adapter = home.path() + QStringLiteral("/adapter");
    QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
    ASSERT_TRUE(writeFile(adapter + QStringLiteral("/mediaremote-adapter.pl"), hostileAdapter));
    const QString art1 = home.path() + QStringLiteral("/art1.b64");
    const QString art2 = home.path() + QStringLiteral("/art2.b64");
    ASSERT_TRUE(writeFile(art1, hugePictureBase64(5700)));
    ASSERT_TRUE(writeFile(art2, hugePictureBase64(5699)));
    probe = home.path() + QStringLiteral("/stalls.txt");
    env.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
    env.insert(QStringLiteral("HOSTILE_ART"), art1 + u':' + art2);
    env.insert(QStringLiteral("MURVALE_STALL_PROBE"), probe);
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    UserDefaults::standard().synchronize();

    program.setProgram(QStringLiteral(MURVALE_PROGRAM));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start();
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(waitForRealTime([&] { return settingsPort() != 0; }, 30000))
        << appLog().toStdString();
    port = settingsPort();
    ASSERT_TRUE(waitForRealTime(
        [&] { return appLog().contains(QStringLiteral("适配器 stream 已启动")); }, 30000));

    int asked = 0;
    int answered = 0;
    qint64 slowest = 0;
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 20000) {
        QElapsedTimer one;
        one.start();
        const QJsonObject reply = QJsonDocument::fromJson(get("/api/state", 10000)).object();
        ++asked;
        if (reply.value(QStringLiteral("ok")).toBool(true) && !reply.isEmpty()) ++answered;
        slowest = std::max(slowest, one.elapsed());
        ASSERT_EQ(program.state(), QProcess::Running);
        QThread::msleep(200);
    }
    EXPECT_TRUE(appLog().contains(
        QStringLiteral("播放器 org.example.hostile 报来的文字过长（album、artist、title），已截到 "
                       "1024 字符以内")));

    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(program.processId()), SIGTERM);
    const bool ended = program.waitForFinished(10000);
    std::printf("hostile player, 20 s: %d of %d page requests answered, slowest %lld ms; longest "
                "main-loop stall %.0f ms; ended %lld ms after SIGTERM\n",
                answered, asked, (long long)slowest, longestStall(3), (long long)ending.elapsed());
    EXPECT_EQ(answered, asked);
    EXPECT_TRUE(ended);
}
