#include "support/CatalogFakes.h"
#include "support/FakeCoverDisplay.h"
#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/app/ProgramUnderTest.h"

#include "base/UserDefaults.h"
#include "core/AppSettings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The real program on a bus of the test's own, with a stand-in Secret Service.
class KeyringProcessTest : public TempHomeTest {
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

    PrivateSessionBus bus;
    QProcess keyring;
    ProgramUnderTest program;
};

// A Secret Service that keeps its collection locked and never answers the unlock prompt: every
// secret the program asks for waits.
class LockedKeyringProcess : public KeyringProcessTest {
protected:
    // What the keyring was asked so far, one call a line.
    QByteArray keyringCalls() {
        keyring.waitForReadyRead(20);
        calls += keyring.readAllStandardOutput();
        return calls;
    }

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

namespace {

// The real program with a paired cover display on loopback, a stand-in player that plays from
// the start, and a keyring that answers its first search 2 s late.
class LateKeyringProcess : public KeyringProcessTest {
protected:
    QList<bool> playingStates() const {
        QList<bool> out;
        for (const RecordedRequest& r : device.requests(QStringLiteral("/state")))
            if (r.json().contains(QStringLiteral("playing")))
                out.append(r.json().value(QStringLiteral("playing")).toBool());
        return out;
    }

    FakeCoverDisplay device;
};

} // namespace

TEST_F(LateKeyringProcess, APairedDisplayShowsWhatPlaysOnceTheKeyringAnswers) {
    const QString address = bus.start();
    ASSERT_FALSE(address.isEmpty());
    const QByteArray token = "tok-0123456789abcdef";
    device.setPairingCode("1234", token);
    device.setPaired(true);

    QProcessEnvironment keyringEnv = QProcessEnvironment::systemEnvironment();
    keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    keyring.setProcessEnvironment(keyringEnv);
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring.start(QStringLiteral(MURVALE_LOCKED_KEYRING),
                  {QStringLiteral("--late"), QString::fromLatin1(token), QStringLiteral("2000")});
    ASSERT_TRUE(keyring.waitForStarted());
    QByteArray calls;
    auto keyringSaid = [&](const QByteArray& what) {
        keyring.waitForReadyRead(20);
        calls += keyring.readAllStandardOutput();
        return calls.contains(what);
    };
    ASSERT_TRUE(waitForRealTime([&] { return keyringSaid("ready\n"); }, 20000));

    // A player that plays one album, with its cover and year, from the start: nothing about it
    // changes after the keyring has answered, so only what the display was asked to show before
    // can reach it.
    const QString adapter = home.path() + QStringLiteral("/resources");
    QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(MURVALE_TEST_FIXTURES "/tools/fake-adapter.pl"),
                            adapter + QStringLiteral("/mediaremote-adapter.pl")));
    const QJsonObject payload{
        {"title", "One"},
        {"artist", "Artist A"},
        {"album", "Album A"},
        {"bundleIdentifier", "org.example.player"},
        {"playing", true},
        {"year", "1971"},
        {"artworkData", QString::fromLatin1(pngBytes(500, 500, Qt::darkRed).toBase64())}};
    const QString steps = home.path() + QStringLiteral("/steps.txt");
    ASSERT_TRUE(writeFile(
        steps,
        "line " +
            QJsonDocument(QJsonObject{{"type", "data"}, {"diff", false}, {"payload", payload}})
                .toJson(QJsonDocument::Compact) +
            "\n"));

    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    AppSettings().setScreenHost(device.hostAndPort());
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
    env.insert(QStringLiteral("FAKE_ADAPTER_STEPS"), steps);
    ASSERT_TRUE(program.start(env));

    ASSERT_TRUE(waitForRealTime(
        [&] {
            return playingStates().contains(true) && device.count(QStringLiteral("/cover")) > 0;
        },
        60000))
        << "states " << playingStates().size() << ", covers "
        << device.count(QStringLiteral("/cover")) << "\n"
        << program.appLog().toStdString();
    std::printf("display showed the album playing %lld ms after the start\n",
                (long long)program.sinceStartMs());
    EXPECT_TRUE(keyringSaid("late\n")) << "the first search was answered late";
    EXPECT_EQ(playingStates().first(), true) << "never told that nothing plays";
    EXPECT_TRUE(program.appLog().contains(QStringLiteral("[SCREEN] cover pushed (")));

    EXPECT_GE(program.terminate(60000), 0) << "still running 60 s after SIGTERM";
}
