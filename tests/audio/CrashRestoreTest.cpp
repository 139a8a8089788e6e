/*
 * Plays a crash and a recovery with real processes on a PipeWire session. A helper mutes the
 * default sink, reports it and is killed; the program is then started and has to undo the mute.
 * The processes and the test meet in the temporary home: the settings file carries the pending
 * record and the log file the restore line. The record is checked between the two runs, since a
 * successful restore removes it.
 */
#include "AudioTestSupport.h"

#include "audio/DeviceAudio.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "pipewire/PipeWireHal.h"
#include "support/PipeWireSession.h"
#include "support/RealTimeWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A switch's mute survives the crash of its process, and the next start of the program undoes it
// on the real sink.
TEST(CrashRestore, TheNextLaunchUndoesAMuteThatACrashLeftOnTheSink) {
    TempHome home;
    PipeWireSession session;
    ASSERT_TRUE(session.start()) << session.error().toStdString();
    // A quiet program: no adapter, no first-launch opening, no outside service reachable.
    UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    QProcessEnvironment env = offlineEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    PipeWireHal hal;
    ASSERT_TRUE(hal.connected());
    AudioObjectID sink = 0;
    ASSERT_EQ(hal.get(AudioObjects::system, {AudioSelectors::defaultOutputDevice}, sink), 0);
    // A failed read counts as not muted, so this is true just for a flag that was read as 1.
    auto muted = [&] {
        std::uint32_t flag = 0;
        return hal.get(sink, {AudioSelectors::mute, AudioScopes::output}, flag) == 0 && flag == 1;
    };
    ASSERT_FALSE(muted());

    QProcess helper;
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(MURVALE_MUTE_HELPER), {});
    ASSERT_TRUE(helper.waitForStarted());
    // Killing the helper before it reports could leave neither mute nor record to restore.
    ASSERT_TRUE(helper.waitForReadyRead(20000));
    EXPECT_EQ(helper.readAll(), "armed 设备静音属性\n");
    // On Unix this is SIGKILL, so no handler or destructor of the helper can undo the mute on the
    // way out.
    helper.kill();
    ASSERT_TRUE(helper.waitForFinished());
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);

    ASSERT_TRUE(waitForRealTime(muted));
    // Parses the file anew on each call, as other processes write it. Without the key the result
    // is an empty object.
    auto record = [] {
        const QJsonObject stored =
            QJsonDocument::fromJson(readFile(UserDefaults::standard().filePath())).object();
        return stored.value(QString::fromLatin1(DeviceAudio::pendingMuteKey)).toObject();
    };
    EXPECT_EQ(record().value("uid"), PipeWireSession::sinkA);
    EXPECT_EQ(record().value("kind"), "mute");

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(MURVALE_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());
    const QString restored =
        QStringLiteral("[码率] 上次检测中途退出，已补还原输出静音/音量（设备：%1）")
            .arg(PipeWireSession::descriptionA);
    EXPECT_TRUE(waitForRealTime([&] {
        return QString::fromUtf8(readFile(AppPaths::logFile())).contains(restored);
    })) << readFile(AppPaths::logFile()).toStdString();
    EXPECT_TRUE(waitForRealTime([&] { return !muted(); }));
    // The program writes its settings on a queue of its own.
    EXPECT_TRUE(waitForRealTime([&] { return record().isEmpty(); }));

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(20000));
}

} // namespace
