/*
 * Puts the real program under one kind of load at a time and measures it: an adapter that reports
 * without end, media players that change tracks without pause, or a settings file of a chosen
 * size. Each run prepares the home and the environment, starts the program, waits for a sign that
 * it is working, takes its figures and ends it with terminate(). A run that returns early explains
 * itself in `failure` and leaves the figures it had not reached at their defaults.
 */
#include "support/app/BusyRuns.h"

#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/app/ProgramUnderTest.h"

#include "base/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>

namespace BusyRuns {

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

// The same adapter well behaved: one report, then quiet until it is ended.
const char* quietAdapter = R"PERL(#!/usr/bin/perl
use strict;
use warnings;
$| = 1;
exit 0 unless ($ARGV[1] // '') eq 'stream';
print qq({"type":"data","diff":true,"payload":{"title":"Track 0","artist":"Artist 0","album":"Album 0","playing":true}}\n);
sleep 1 while getppid() != 1;
)PERL";

// offlineEnvironment() puts this process's stored settings on the disk, so a setting the program
// should find must be stored before this call. An adapter folder named in the tester's own
// environment is dropped here; flood() puts its own in afterwards.
QProcessEnvironment environment(TempHome& home) {
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    env.remove(QStringLiteral("MURVALE_ADAPTER_DIR"));
    return env;
}

} // namespace

Flood flood(TempHome& home, bool flood, int seconds) {
    Flood run;
    const QString adapter = home.path() + QStringLiteral("/adapter");
    QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
    if (!writeFile(adapter + QStringLiteral("/mediaremote-adapter.pl"),
                   flood ? floodingAdapter : quietAdapter)) {
        run.failure = QStringLiteral("cannot write the adapter");
        return run;
    }
    // players() leaves this mark unset, because it wants the popover to open by itself.
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    QProcessEnvironment env = environment(home);
    env.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);

    ProgramUnderTest program;
    if (!program.start(env)) {
        run.failure = QStringLiteral("the program did not start");
        return run;
    }
    // The sampling time begins once the log reports the stream, so a slow start does not shorten
    // the flood. The text has to match the program's log line exactly, or the run fails at the
    // hang limit.
    if (!waitForRealTime(
            [] {
                return ProgramUnderTest::appLog().contains(QStringLiteral("适配器 stream 已启动"));
            },
            hangLimitMs)) {
        run.failure = QStringLiteral("the adapter's stream never started:\n") + program.appLog();
        return run;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < seconds * 1000) {
        QThread::msleep(250);
        if (!program.running()) {
            run.failure = QStringLiteral("the program ended during the run:\n") + program.appLog();
            return run;
        }
        // The division rounds down, so 204799 KB counts as 199 MB. A peak between two samples is
        // not seen.
        run.peakMB = std::max(run.peakMB, program.residentKB() / 1024);
    }
    run.quitMs = program.terminate(hangLimitMs);
    run.exitCode = program.process().exitCode();
    return run;
}

Players players(TempHome& home, int count, int seconds) {
    Players run;
    QProcessEnvironment env = environment(home);
    PrivateSessionBus bus;
    QProcess players;
    if (count > 0) {
        const QString address = bus.start();
        if (address.isEmpty()) {
            run.failure = QStringLiteral("no private session bus");
            return run;
        }
        // The program and the players get the same address, in two environments, and that is how
        // they meet on the private bus.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        QProcessEnvironment playerEnv = QProcessEnvironment::systemEnvironment();
        playerEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        players.setProcessEnvironment(playerEnv);
        players.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Bursts of 200 changes a turn: a player's replies then wait behind its own signals on
        // the bus, as they do with a player gone wild.
        players.start(QStringLiteral(MURVALE_FAST_PLAYERS),
                      {QString::number(count), QStringLiteral("200")});
        // The program is started only after the players' "ready", so they are already up when it
        // first looks.
        if (!players.waitForReadyRead(20000) || players.readLine().trimmed() != "ready") {
            run.failure = QStringLiteral("the players did not come up");
            return run;
        }
    }

    // A first start: the popover opens by itself and follows every track change.
    ProgramUnderTest program;
    if (!program.start(env) || !program.waitForSettingsPage(hangLimitMs)) {
        run.failure = QStringLiteral("the settings page never listened:\n") + program.appLog();
        return run;
    }
    // With players running, the log line must go on to name an artist, so a popover that opened
    // before any track was known does not count. Without players any opening will do.
    const QString opened =
        count > 0 ? QStringLiteral("浮层打开：Artist ") : QStringLiteral("浮层打开");
    if (!waitForRealTime([&] { return ProgramUnderTest::appLog().contains(opened); },
                         hangLimitMs)) {
        run.failure = QStringLiteral("the popover never opened:\n") + program.appLog();
        return run;
    }

    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < seconds * 1000) {
        // A request without a usable reply still counts as asked, and its waiting time goes into
        // slowestMs. The time limit is checked only between rounds, so two requests that both use
        // up their 10 seconds can stretch a 6 second run to about 26.
        for (const char* path : {"/api/state", "/api/update"}) {
            QElapsedTimer one;
            one.start();
            const QJsonObject reply = QJsonDocument::fromJson(program.get(path, 10000)).object();
            run.slowestMs = std::max(run.slowestMs, one.elapsed());
            ++run.asked;
            if (!reply.isEmpty()) ++run.answered;
        }
        QThread::msleep(50);
    }
    if (!program.running()) {
        run.failure = QStringLiteral("the program ended during the run:\n") + program.appLog();
        return run;
    }
    // The players are still flooding the bus while the program quits, so quitMs is measured under
    // load; they are killed only afterwards.
    run.quitMs = program.terminate(hangLimitMs);
    run.exitCode = program.process().exitCode();
    if (players.state() != QProcess::NotRunning) {
        players.kill();
        players.waitForFinished(5000);
    }
    return run;
}

SettingsStart settingsStart(TempHome& home, qint64 bytes) {
    SettingsStart run;
    const QString store = UserDefaults::standard().filePath();
    // The ordinary case gets its mark through the store; in the large file the mark is part of the
    // text written below.
    if (bytes == 0)
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    // The environment first: making it writes what this process stored, which the huge file
    // must come after.
    const QProcessEnvironment env = environment(home);
    if (bytes > 0) {
        QFile::remove(store);
        QDir().mkpath(QFileInfo(store).absolutePath());
        QFile file(store);
        if (!file.open(QIODevice::WriteOnly)) {
            run.failure = QStringLiteral("cannot write the settings file");
            return run;
        }
        file.write(R"({"didAutoPopFirstLaunchV1":true,"huge":")");
        const QByteArray block(1 << 20, 'x');
        // Two bytes are kept back for the closing quote and brace, so the file ends at exactly
        // `bytes`. For 1500000, the opening text takes 40 bytes, the first pass adds a full block
        // of 1048576, the second the remaining 451382, and the ending makes up the total. Below 42
        // bytes the opening and ending alone are too long, and the size check fails the run.
        while (file.size() < bytes - 2)
            file.write(block.left(std::min<qint64>(block.size(), bytes - 2 - file.size())));
        file.write("\"}");
        file.close();
        if (QFileInfo(store).size() != bytes) {
            run.failure = QStringLiteral("the settings file is not the size asked for");
            return run;
        }
    }

    ProgramUnderTest program;
    if (!program.start(env)) {
        run.failure = QStringLiteral("the program did not start");
        return run;
    }
    if (!waitForRealTime(
            [&] {
                // An empty reply means the page is not up yet and is asked again. The time is
                // taken inside the condition, at the first answer, so no polling pause is added to
                // it.
                if (program.get("/api/state", 2000).isEmpty()) return false;
                run.answeredAtMs = program.sinceStartMs();
                return true;
            },
            hangLimitMs)) {
        run.failure = QStringLiteral("the settings page never answered:\n") + program.appLog();
        return run;
    }
    // Both sizes are read before terminate(), so they show what the start did to the files and not
    // what quitting may write. The -1 keeps a missing copy apart from an empty one.
    const QFileInfo setAside(store + QStringLiteral(".bad"));
    run.setAsideBytes = setAside.exists() ? setAside.size() : -1;
    run.storeBytes = QFileInfo(store).size();
    run.quitMs = program.terminate(hangLimitMs);
    return run;
}

} // namespace BusyRuns
