#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/app/ProgramUnderTest.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The real program, asked to quit while it starts, and driven through its page and its files.
class StartAndQuitProcess : public TempHomeTest {
protected:
    void SetUp() override {
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
        env = offlineEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    }

    int quitLines() const {
        return int(ProgramUnderTest::appLog().count(QStringLiteral("Murvale 退出")));
    }
    QStringList pageFiles() const {
        return QDir(home.privateRuntimeDir())
            .entryList({QStringLiteral("murvale-settings-*.html")}, QDir::Files);
    }

    QProcessEnvironment env;
};

} // namespace

// A signal that comes before main runs at all ends any program. The program is started with the
// quit signals blocked, as a parent may start it, so the request waits for main however early it
// comes; from main on the program must take it and end the ordinary way.
TEST_F(StartAndQuitProcess, ASigtermAtAnyMomentOfTheStartEndsWithStatusZeroAndTheQuitLine) {
    int runs = 0;
    for (const int delayMs : {200, 500, 1000}) {
        ProgramUnderTest program;
        program.process().setChildProcessModifier([] {
            sigset_t quit;
            sigemptyset(&quit);
            sigaddset(&quit, SIGTERM);
            sigaddset(&quit, SIGINT);
            sigprocmask(SIG_BLOCK, &quit, nullptr);
        });
        ASSERT_TRUE(program.start(env));
        const qint64 left = delayMs - program.sinceStartMs();
        if (left > 0) QThread::msleep(ulong(left));
        ::kill(pid_t(program.pid()), SIGTERM);
        ASSERT_TRUE(program.process().waitForFinished(60000))
            << "still running 60 s after SIGTERM at " << delayMs << " ms";
        ++runs;
        EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << "at " << delayMs;
        EXPECT_EQ(program.process().exitCode(), 0) << "at " << delayMs;
        EXPECT_EQ(quitLines(), runs) << "at " << delayMs << " ms\n"
                                     << ProgramUnderTest::appLog().toStdString();
    }
}

// The correction link hands the file itself to the desktop's opener and says when the opener
// failed; the forwarding page of the run's port goes at quit, and one a killed run left goes at
// the next start.
TEST_F(StartAndQuitProcess, TheCorrectionLinkAndThePageFiles) {
    const QString opened = home.path() + QStringLiteral("/opened.txt");
    const QString status = home.path() + QStringLiteral("/opener-status");
    const QString opener = home.path() + QStringLiteral("/xdg-open");
    ASSERT_TRUE(writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened.toUtf8() +
                                      "\"\nexit $(cat \"" + status.toUtf8() + "\")\n"));
    QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(writeFile(status, "0"));
    env.insert(QStringLiteral("MURVALE_TOOL_XDG_OPEN"), opener);
    const QString stale = home.privateRuntimeDir() + QStringLiteral("/murvale-settings-50123.html");
    ASSERT_TRUE(writeFile(stale, "a page a killed run left"));

    ProgramUnderTest program;
    ASSERT_TRUE(program.start(env));
    ASSERT_TRUE(program.waitForSettingsPage(30000)) << program.appLog().toStdString();
    EXPECT_FALSE(QFile::exists(stale));

    auto openCorrection = [&] {
        return QJsonDocument::fromJson(program.post("/api/eq/opencorr", "{}", 30000)).object();
    };
    EXPECT_EQ(openCorrection(), (QJsonObject{{QStringLiteral("ok"), true}}));
    const QString correction = AppPaths::supportDir() + QStringLiteral("/correction.txt");
    EXPECT_EQ(QString::fromUtf8(readFile(opened)).trimmed(), correction);
    EXPECT_TRUE(QFile::exists(correction));

    ASSERT_TRUE(writeFile(status, "4"));
    EXPECT_EQ(openCorrection(), (QJsonObject{{QStringLiteral("ok"), false}}));
    ASSERT_TRUE(waitForRealTime(
        [&] { return program.appLog().contains(QStringLiteral("[vove] 校准文件没打开")); }, 30000));

    // The page the gear writes for this run's port.
    const QString page =
        home.privateRuntimeDir() + QStringLiteral("/murvale-settings-%1.html").arg(program.port());
    ASSERT_TRUE(writeFile(page, "this run's page"));
    ASSERT_GE(program.terminate(60000), 0) << "still running 60 s after SIGTERM";
    EXPECT_EQ(program.process().exitCode(), 0);
    EXPECT_EQ(pageFiles(), QStringList{});
}
