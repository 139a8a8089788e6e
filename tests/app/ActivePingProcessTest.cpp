#include "cloud/DailyActiveService.h"
#include "core/AppPaths.h"
#include "platform/UserDefaults.h"
#include "support/FakeCloudService.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <functional>

namespace {

// The program in processes of its own, against a fake web service.
class ActivePingProcess : public TempHomeTest {
protected:
    void SetUp() override {
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        const QString runtime = home.path() + QStringLiteral("/run");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        // A quiet program: no adapter, no recommendations, no first-launch opening.
        UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
        UserDefaults::standard().setBool(QStringLiteral("recommendEnabled"), false);
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
        fake.reply("/active", FakeCloudService::json({{"ok", true}}));
    }

    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
        qputenv("XDG_RUNTIME_DIR", savedRuntime_);
    }

    void start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Every outside service is the fake, which refuses what it does not know.
        for (const char* name : {"MURVALE_CLOUD_BASE", "MURVALE_ITUNES_BASE",
                                 "MURVALE_MUSICBRAINZ_BASE", "MURVALE_COVERART_BASE"}) {
            env.insert(QString::fromLatin1(name), fake.baseUrl());
        }
        program.setProcessEnvironment(env);
        program.setProgram(QStringLiteral(MURVALE_PROGRAM));
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start();
        ASSERT_TRUE(program.waitForStarted());
    }

    void stop() {
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(20000));
        EXPECT_EQ(program.exitCode(), 0);
    }

    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    // Waits for the other process, which runs in real time.
    static bool waitFor(const std::function<bool()>& condition, int limitMs = 20000) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!condition()) {
            if (elapsed.elapsed() > limitMs) return false;
            QThread::msleep(20);
        }
        return true;
    }

    FakeCloudService fake;
    QProcess program;

private:
    QByteArray savedRuntime_;
};

TEST_F(ActivePingProcess, FirstStartOfTheDayPingsAndASecondStartDoesNot) {
    const QString day = DailyActiveService::todayString();
    const QString done = QStringLiteral("日活上报完成（") + day + QStringLiteral("）");

    start();
    ASSERT_TRUE(waitFor([&] { return appLog().contains(done); })) << appLog().toStdString();
    stop();
    UserDefaults::resetForTests();
    EXPECT_EQ(UserDefaults::standard().string(DailyActiveService::lastDayKey), day);
    EXPECT_EQ(fake.count("POST", "/active"), 1);

    // The second start gets as far as its notice fetch, which comes just before the ping.
    start();
    ASSERT_TRUE(waitFor([&] { return fake.count("GET", "/notice") == 2; }));
    stop();
    EXPECT_EQ(fake.count("POST", "/active"), 1);
    EXPECT_EQ(appLog().count(QStringLiteral("日活上报完成")), 1);
    EXPECT_EQ(appLog().count(QStringLiteral("Murvale 退出")), 2);
}

} // namespace
