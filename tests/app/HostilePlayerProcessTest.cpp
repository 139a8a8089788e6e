/*
 * Runs the real program as a child process, fed by a Perl adapter that floods it with huge
 * reports, and checks from outside that it keeps up. The test writes the adapter, its pictures and
 * the settings first and passes their paths through the environment, so all of this has to be
 * ready before program.start(). For 20 s it then asks the settings page for its state, and at the
 * end sends SIGTERM and times the exit. The main-loop stalls come from a file the program writes;
 * they are printed but not held to a limit.
 */
#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/app/ProgramUnderTest.h"

#include "base/UserDefaults.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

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

// A single grey shade packs into a small PNG, while a side of 5,700 decodes to 32,490,000 pixels.
// The cost thus lies in decoding, not in transport. toBase64() adds no line breaks, so the result
// fits into the adapter's one-line JSON.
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
    // The longest main-loop stall the probe wrote, in ms, after the first `afterSeconds`.
    double longestStall(double afterSeconds) const {
        double longest = 0;
        for (const QByteArray& line : readFile(probe).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            // A line reads "seconds milliseconds". Pieces with fewer than two fields, such as the
            // empty one after the final line feed, are skipped. With afterSeconds 3, "2 400" is
            // passed over and "4 35" counts; with no line left the result is 0.
            if (fields.size() < 2 || fields[0].toDouble() < afterSeconds) continue;
            longest = std::max(longest, fields[1].toDouble());
        }
        return longest;
    }

    ProgramUnderTest program;
    QString probe;
};

} // namespace

// Bounded only by what a hang would cross: every request has 10 s, the end 30 s after SIGTERM.
TEST_F(HostilePlayerProcess,
       FourMegabyteFieldsAndAHugePictureLeaveThePageAnsweringAndTheEndPrompt) {
    const QString adapter = home.path() + QStringLiteral("/adapter");
    QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
    ASSERT_TRUE(writeFile(adapter + QStringLiteral("/mediaremote-adapter.pl"), hostileAdapter));
    const QString art1 = home.path() + QStringLiteral("/art1.b64");
    const QString art2 = home.path() + QStringLiteral("/art2.b64");
    ASSERT_TRUE(writeFile(art1, hugePictureBase64(5700)));
    // One pixel less on a side is enough to give the second picture different bytes.
    ASSERT_TRUE(writeFile(art2, hugePictureBase64(5699)));
    probe = home.path() + QStringLiteral("/stalls.txt");
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    env.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
    // The adapter splits this value at colons, so neither path may contain one.
    env.insert(QStringLiteral("HOSTILE_ART"), art1 + u':' + art2);
    env.insert(QStringLiteral("MURVALE_STALL_PROBE"), probe);

    ASSERT_TRUE(program.start(env));
    ASSERT_TRUE(program.waitForSettingsPage(30000)) << program.appLog().toStdString();
    // The 20 s below should run under load, so they start once the log reports the adapter's
    // stream as started.
    ASSERT_TRUE(waitForRealTime(
        [&] { return program.appLog().contains(QStringLiteral("适配器 stream 已启动")); }, 30000));

    int asked = 0;
    int answered = 0;
    qint64 slowest = 0;
    QElapsedTimer run;
    run.start();
    // The time is checked between requests; one that takes its full 10 s can carry the loop past
    // 20 s.
    while (run.elapsed() < 20000) {
        QElapsedTimer one;
        one.start();
        const QJsonObject reply =
            QJsonDocument::fromJson(program.get("/api/state", 10000)).object();
        ++asked;
        // A reply without "ok" counts as answered, since toBool(true) supplies the default. An
        // empty object, which is also what unparsable or missing JSON becomes, does not.
        if (reply.value(QStringLiteral("ok")).toBool(true) && !reply.isEmpty()) ++answered;
        slowest = std::max(slowest, one.elapsed());
        // Ends the test at once if the program has died, rather than collecting failed requests
        // for the remaining time.
        ASSERT_TRUE(program.running());
        QThread::msleep(200);
    }
    EXPECT_TRUE(program.appLog().contains(
        QStringLiteral("播放器 org.example.hostile 报来的文字过长（album、artist、title），已截到 "
                       "1024 字符以内")));

    const qint64 quitMs = program.terminate(30000);
    // The probe file is read after the program has been told to end. The first 3 s are left out,
    // so stalls while starting do not show in the figure.
    std::printf("hostile player, 20 s: %d of %d page requests answered, slowest %lld ms; longest "
                "main-loop stall %.0f ms; ended %lld ms after SIGTERM\n",
                answered, asked, (long long)slowest, longestStall(3), (long long)quitMs);
    EXPECT_EQ(answered, asked);
    EXPECT_GE(quitMs, 0) << "still running 30 s after SIGTERM";
}
