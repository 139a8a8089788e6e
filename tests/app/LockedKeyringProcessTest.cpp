#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

namespace {

// The real program on a bus of the test's own whose Secret Service keeps its collection locked
// and never answers the unlock prompt: every secret the program asks for waits.
class LockedKeyringProcess : public TempHomeTest {
protected:
    void TearDown() override {
        // Ended by process id, the program first.
        for (QProcess* process : {&program, &keyring, &bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    quint16 settingsPort() const {
        static const QRegularExpression started(QStringLiteral("设置页服务已启动：端口 (\\d+)"));
        const auto match = started.match(appLog());
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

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

    // What the keyring was asked so far, one call a line.
    QByteArray keyringCalls() {
        keyring.waitForReadyRead(20);
        calls += keyring.readAllStandardOutput();
        return calls;
    }

    QProcess bus;
    QProcess keyring;
    QProcess program;
    QByteArray calls;
    quint16 port = 0;
};

} // namespace

TEST_F(LockedKeyringProcess, ThePageAnswersWhileTheKeyringWaitsAndTheProgramEndsOnSigterm) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    ASSERT_FALSE(daemon.isEmpty());
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(waitForRealTime([&] { return bus.canReadLine() || bus.waitForReadyRead(50); }));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    QProcessEnvironment keyringEnv = QProcessEnvironment::systemEnvironment();
    keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    keyring.setProcessEnvironment(keyringEnv);
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring.start(QStringLiteral(MURVALE_LOCKED_KEYRING), QStringList{});
    ASSERT_TRUE(keyring.waitForStarted());
    ASSERT_TRUE(waitForRealTime([&] { return keyringCalls().startsWith("ready\n"); }, 20000));

    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    UserDefaults::standard().synchronize();
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    program.setProgram(QStringLiteral(MURVALE_PROGRAM));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start();
    ASSERT_TRUE(program.waitForStarted());

    // The program asked for a secret and now waits on the prompt nobody answers.
    ASSERT_TRUE(waitForRealTime([&] { return keyringCalls().contains(" Prompt\n"); }, 30000))
        << keyringCalls().toStdString();
    ASSERT_TRUE(waitForRealTime([&] { return settingsPort() != 0; }, 30000))
        << appLog().toStdString();
    port = settingsPort();

    // Answered from memory, while the secret is still being waited for.
    const QJsonObject state = QJsonDocument::fromJson(get("/api/state", 10000)).object();
    const QByteArray callsWhenAnswered = keyringCalls();
    ASSERT_FALSE(state.isEmpty());
    EXPECT_FALSE(
        state.value(QStringLiteral("screen")).toObject().value(QStringLiteral("paired")).toBool());
    EXPECT_FALSE(callsWhenAnswered.contains(" Dismiss\n")) << callsWhenAnswered.toStdString();

    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_TRUE(program.waitForFinished(10000));
}
