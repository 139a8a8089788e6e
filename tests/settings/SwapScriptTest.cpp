/*
 * Runs the swap script with a real shell against several folder layouts and compares the exit
 * status, the installed version, the programs started and the backup. Each case has its own base
 * folder, its own `sleep` playing the old program and its own script process. They are launched
 * together and wait side by side; then the old processes are ended, the scripts are waited for and
 * the results are looked up by case name. The fakes report through a log file named in the
 * environment, which is also how the test later finds and ends them.
 */
#include "UpdateTestKit.h"

#include "settings/UpdateService.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

namespace {

// A fake Murvale: notes "<tag> <pid>" in $SWAP_TEST_LOG, then stays up or exits at once.
QByteArray fakeProgram(const QByteArray& tag, bool staysUp) {
    // `exec` keeps the shell's pid for `sleep`, so the number noted from `$$` is still the process
    // to kill later.
    return "#!/bin/sh\necho \"" + tag + " $$\" >>\"$SWAP_TEST_LOG\"\n" +
           (staysUp ? "exec sleep 30\n" : "exit 3\n");
}

void writeProgram(const QString& root, const QByteArray& tag, bool staysUp,
                  bool executable = true) {
    writeFile(root + "/bin/Murvale", fakeProgram(tag, staysUp));
    // The version file carries the same tag as the program, so after the moves it tells which tree
    // ended up at a path.
    writeFile(root + "/version", tag);
    QFile::setPermissions(root + "/bin/Murvale",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions()));
}

struct SwapRun {
    // Also the key by which the results are looked up, so it has to be unique among the cases.
    const char* why;
    QString base;
    QString src, dst, bak;
    QString log;
    // QProcess can be neither copied nor moved; holding it by pointer lets a run be moved into the
    // vector.
    std::unique_ptr<QProcess> old;
    std::unique_ptr<QProcess> script;

    // What the fakes noted, tags only.
    QStringList started() const {
        QStringList tags;
        for (const QString& line : QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts))
            tags.append(line.section(' ', 0, 0));
        return tags;
    }
    void endFakes() const {
        // The second field is the pid: "new 1234" ends process 1234.
        for (const QString& line : QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts))
            ::kill(pid_t(line.section(' ', 1, 1).toLongLong()), SIGKILL);
    }
};

} // namespace

// The script runs for real under /bin/sh on temporary folders: it waits for the old program,
// swaps the folders, starts the new program and watches it, with the watch shortened to 1 s.
TEST(SwapScript, SwapsRollsBackAndTakesEveryPathLiterally) {
    QTemporaryDir dir;
    const QString script = dir.filePath("swap.sh");
    ASSERT_TRUE(writeFile(script, UpdateService::swapScript().toUtf8()));
    // If a path were expanded without quotes, one of these commands could create a `pwned` file,
    // which the scan at the end looks for.
    const QString odd = "a b 'q' \"d\" $(touch pwned) `touch pwned2`; touch pwned3";

    // The defaults describe a plain good update, so each row spells out just what differs from it.
    struct Setup {
        const char* why;
        QString base;
        bool newStaysUp = true;
        bool newExecutable = true;
        const char* src = "Update/stage/Murvale";
        const char* dst = "Murvale";
        const char* bak = "Update/backup-Murvale";
    };
    // The installed folder moves to the backup first, then the staged one takes its place.
    // `missing/` is not created here, which stops the first move; nothing is staged under
    // `stage/none`, which stops the second.
    const QList<Setup> setups = {
        {"swapped", "plain"},
        {"first move fails", "first", true, true, "Update/stage/Murvale", "Murvale",
         "missing/backup-Murvale"},
        {"second move fails", "second", true, true, "Update/stage/none/Murvale"},
        {"new version dies", "dies", false},
        {"new version cannot start", "noexec", true, false},
        {"odd characters", odd},
        {"foreign names", "foreign", true, true, "Update/stage/Murvale", "Other",
         "Update/backup-Murvale"},
    };

    std::vector<SwapRun> runs;
    for (const Setup& s : setups) {
        SwapRun run;
        run.why = s.why;
        run.base = dir.filePath("case-" + s.base);
        run.src = run.base + '/' + s.src;
        run.dst = run.base + '/' + s.dst;
        run.bak = run.base + '/' + s.bak;
        run.log = run.base + "/started.log";
        writeProgram(run.dst, "old", true);
        writeProgram(run.base + "/Update/stage/Murvale", "new", s.newStaysUp, s.newExecutable);
        // A leftover backup is there before each run, so a swap also has to cope with an occupied
        // backup path.
        writeFile(run.base + "/Update/backup-Murvale/stale", "from an earlier update");

        run.old = std::make_unique<QProcess>();
        run.old->start("sleep", {"30"});
        EXPECT_TRUE(run.old->waitForStarted());
        run.script = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MURVALE_SWAP_SURVIVAL", "1");
        env.insert("SWAP_TEST_LOG", run.log);
        run.script->setProcessEnvironment(env);
        run.script->setWorkingDirectory(run.base);
        run.script->setStandardOutputFile(QProcess::nullDevice());
        // The arguments go to the process as a list with no shell parsing in between, so quoting
        // is put to the test in the script alone.
        run.script->start(
            "/bin/sh", {script, QString::number(run.old->processId()), run.src, run.dst, run.bak});
        EXPECT_TRUE(run.script->waitForStarted());
        runs.push_back(std::move(run));
    }
    // The old program quits only now: nothing may have moved while it ran.
    for (SwapRun& run : runs) {
        EXPECT_EQ(readFile(run.dst + "/version"), "old") << run.why;
        // Waiting also collects the ended child; until that happens its pid stays in use, and that
        // pid is what the script was given.
        run.old->terminate();
        run.old->waitForFinished();
    }
    for (SwapRun& run : runs)
        EXPECT_TRUE(run.script->waitForFinished(30000)) << run.why;

    // The name must equal a row's `why` exactly, because runs with other names are skipped.
    auto expect = [&runs](const char* why, int status, const QByteArray& installed,
                          const QStringList& started, bool backupLeft) {
        for (const SwapRun& run : runs) {
            if (QString(run.why) != why) continue;
            SCOPED_TRACE(why);
            EXPECT_EQ(run.script->exitCode(), status);
            EXPECT_EQ(readFile(run.dst + "/version"), installed);
            // A program the script started in the background notes itself on its own time.
            QElapsedTimer waited;
            waited.start();
            // With nothing expected the loop ends at once; otherwise it polls for up to 10 s.
            while (run.started().size() < started.size() && waited.elapsed() < 10000)
                QThread::msleep(20);
            EXPECT_EQ(run.started(), started);
            EXPECT_EQ(QFileInfo::exists(run.bak), backupLeft);
        }
    };
    expect("swapped", 0, "new", {"new"}, false);
    expect("odd characters", 0, "new", {"new"}, false);
    expect("first move fails", 1, "old", {"old"}, false);
    expect("second move fails", 1, "old", {"old"}, false);
    // The new program notes itself and exits with 3 within the watch, so the old tree returns and
    // is started again: "new", then "old", with status 0.
    expect("new version dies", 0, "old", {"new", "old"}, false);
    expect("new version cannot start", 1, "old", {"old"}, false);
    // Only folders named Murvale and backup-Murvale are ever touched.
    expect("foreign names", 2, "old", {}, true);

    for (const SwapRun& run : runs)
        run.endFakes();
    // The case folders begin with "case-", so the odd folder name does not trip this check by
    // itself.
    for (const QString& path : treeList(dir.path()))
        EXPECT_FALSE(QFileInfo(path).fileName().startsWith("pwned")) << path.toStdString();
    EXPECT_TRUE(QFileInfo(dir.filePath("case-" + odd + "/Murvale/bin/Murvale")).isExecutable());
}
