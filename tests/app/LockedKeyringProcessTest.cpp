#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/app/ProgramUnderTest.h"

#include "base/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// The real program on a bus of the test's own whose Secret Service keeps its collection locked
// and never answers the unlock prompt: every secret the program asks for waits.
class LockedKeyringProcess : public TempHomeTest {
protected:
    void TearDown() override {
        // Ended by process id: the program first, then the keyring (the bus goes with the fixture).
        for (QProcess* process : {&program.process(), &keyring}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // What the keyring was asked so far, one call a line.
    QByteArray keyringCalls() {
        keyring.waitForReadyRead(20);
        calls += keyring.readAllStandardOutput();
        return calls;
    }

    PrivateSessionBus bus;
    QProcess keyring;
    ProgramUnderTest program;
    QByteArray calls;
};

} // namespace

TEST_F(LockedKeyringProcess, ThePageAnswersWhileTheKeyringWaitsAndTheProgramEndsOnSigterm) {
    const QString address = bus.start();
    ASSERT_FALSE(address.isEmpty());

    QProcessEnvironment keyringEnv = QProcessEnvironment::systemEnvironment();
    keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    keyring.setProcessEnvironment(keyringEnv);
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring.start(QStringLiteral(MURVALE_LOCKED_KEYRING), QStringList{});
    ASSERT_TRUE(keyring.waitForStarted());
    ASSERT_TRUE(waitForRealTime([&] { return keyringCalls().startsWith("ready\n"); }, 20000));

    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    ASSERT_TRUE(program.start(env));

    // The program asked for a secret and now waits on the prompt nobody answers.
    ASSERT_TRUE(waitForRealTime([&] { return keyringCalls().contains(" Prompt\n"); }, 30000))
        << keyringCalls().toStdString();
    ASSERT_TRUE(program.waitForSettingsPage(30000)) << program.appLog().toStdString();

    // Answered from memory, while the secret is still being waited for.
    const QJsonObject state = QJsonDocument::fromJson(program.get("/api/state", 10000)).object();
    const QByteArray callsWhenAnswered = keyringCalls();
    ASSERT_FALSE(state.isEmpty());
    EXPECT_FALSE(
        state.value(QStringLiteral("screen")).toObject().value(QStringLiteral("paired")).toBool());
    EXPECT_FALSE(callsWhenAnswered.contains(" Dismiss\n")) << callsWhenAnswered.toStdString();

    EXPECT_GE(program.terminate(30000), 0) << "still running 30 s after SIGTERM";
}
