/*
 * Runs the real program as two separate processes that share one home and runtime folder, and
 * checks that a second start hands over to a running instance but takes its place after a kill.
 * Both write to the same log file, so counting its start and quit lines tells how many instances
 * really ran. The tests wait in real time for those lines before they take the next step.
 */
#include "AppFixture.h"
#include "support/RealTimeWait.h"

#include <QProcess>

#include <functional>

namespace {

// The program in processes of its own, in this test's home and runtime folder.
class ReopenProcess : public TempHomeTest {
protected:
    // The settings and the runtime folder have to be in place before start() launches a process,
    // since the program meets them at its launch.
    void SetUp() override {
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", home.privateRuntimeDir().toUtf8());
        // A quiet program: no adapter, no first-launch opening.
        UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    }

    void TearDown() override {
        // The second test ends with its process still running, and a failed assertion can leave
        // either one behind. They are killed and waited for before the runtime folder's variable
        // is restored.
        for (QProcess* process : {&first, &second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        qputenv("XDG_RUNTIME_DIR", savedRuntime_);
    }

    static void start(QProcess& process) {
        process.setProgram(QStringLiteral(MURVALE_PROGRAM));
        process.setProcessEnvironment(offlineEnvironment());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
    }

    // The file is read anew on each call, so a polling wait sees what the processes have added
    // since.
    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    QProcess first;
    QProcess second;

private:
    QByteArray savedRuntime_;
};

TEST_F(ReopenProcess, ASecondStartHandsReopenToTheRunningOneAndEnds) {
    start(first);
    ASSERT_TRUE(first.waitForStarted());
    // waitForStarted only tells that the process exists. The start line shows that the program has
    // come up far enough for a second start to find it.
    ASSERT_TRUE(waitForRealTime([&] { return appLog().contains(QStringLiteral("Murvale 启动")); }));

    start(second);
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    // The running one opened its popover for it.
    EXPECT_TRUE(waitForRealTime([&] { return appLog().contains(QStringLiteral("浮层打开：")); }));
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    const QString log = appLog();
    // A second instance that had gone through an ordinary start would have added its own line to
    // the shared log, giving 2.
    EXPECT_EQ(log.count(QStringLiteral("Murvale 启动")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Murvale 退出")), 1);
}

TEST_F(ReopenProcess, AStartAfterAKilledInstanceRunsItself) {
    start(first);
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(waitForRealTime([&] { return appLog().contains(QStringLiteral("Murvale 启动")); }));
    // A kill leaves the program no chance to clean up, so the second start meets whatever the
    // first left in the runtime folder.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(30000));

    start(second);
    ASSERT_TRUE(second.waitForStarted());
    // The killed run's start line is still in the log, so the second run's own line brings the
    // count to 2.
    ASSERT_TRUE(
        waitForRealTime([&] { return appLog().count(QStringLiteral("Murvale 启动")) == 2; }));
    EXPECT_EQ(second.state(), QProcess::Running);
}

} // namespace
