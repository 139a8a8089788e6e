#include "base/UserDefaults.h"
#include "cloud/DailyActiveService.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "recommend/LibraryState.h"
#include "support/FakeCloudService.h"
#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include <QJsonDocument>
#include <QProcess>

#include <functional>

namespace {

// The program in processes of its own, against a fake web service.
class ActivePingProcess : public TempHomeTest {
protected:
    void SetUp() override {
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", home.privateRuntimeDir().toUtf8());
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
        QProcessEnvironment env = offlineEnvironment();
        // Every outside service is the fake, which refuses what it does not know.
        for (const char* name :
             {"MURVALE_CLOUD_BASE", "MURVALE_ITUNES_BASE", "MURVALE_MUSICBRAINZ_BASE",
              "MURVALE_COVERART_BASE", "MURVALE_DEEZER_BASE"}) {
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

    FakeCloudService fake;
    QProcess program;

private:
    QByteArray savedRuntime_;
};

TEST_F(ActivePingProcess, FirstStartOfTheDayPingsAndASecondStartDoesNot) {
    const QString day = DailyActiveService::todayString();
    const QString done = QStringLiteral("日活上报完成（") + day + QStringLiteral("）");

    start();
    ASSERT_TRUE(waitForRealTime([&] { return appLog().contains(done); })) << appLog().toStdString();
    stop();
    const auto stored = std::make_shared<UserDefaults>(UserDefaults::standardDomain());
    EXPECT_EQ(stored->string(DailyActiveService::lastDayKey), day);
    EXPECT_EQ(fake.count("POST", "/active"), 1);

    // The second start gets as far as its notice fetch, which comes just before the ping.
    start();
    ASSERT_TRUE(waitForRealTime([&] { return fake.count("GET", "/notice") == 2; }));
    stop();
    EXPECT_EQ(fake.count("POST", "/active"), 1);
    EXPECT_EQ(appLog().count(QStringLiteral("日活上报完成")), 1);
    EXPECT_EQ(appLog().count(QStringLiteral("Murvale 退出")), 2);
}

// The stores are read when the services are made, at start-up: an old data folder must already be
// in place by then, or the library would seed itself afresh and save over the moved one.
TEST_F(ActivePingProcess, AnOldDataFolderIsInPlaceBeforeAnyStoreIsRead) {
    UserDefaults::standard().setBool(QStringLiteral("recommendEnabled"), true);
    LibraryEntry kept;
    kept.artist = QStringLiteral("Old Folder Artist");
    kept.album = QStringLiteral("Old Folder Album");
    kept.key = albumKey(kept.artist, kept.album);
    kept.coverKey = kept.key;
    kept.status = LibraryEntry::active;
    LibraryState state;
    state.entries = {kept};
    state.queue = {kept.key};
    state.imported = true;
    const QString oldFolder = home.dataHome() + QStringLiteral("/Corvelander");
    ASSERT_TRUE(writeFile(oldFolder + QStringLiteral("/library.json"),
                          QJsonDocument(state.toJson()).toJson()));

    start();
    // The ping is the last request of the launch; a library that started empty has long asked
    // for its seed pool by then.
    ASSERT_TRUE(waitForRealTime([&] { return appLog().contains(QStringLiteral("日活上报完成")); }));
    stop();
    EXPECT_EQ(fake.count("GET", "/pool"), 0) << "the library started empty and seeded itself";
    const QByteArray library = readFile(AppPaths::supportDir() + QStringLiteral("/library.json"));
    const auto reread = LibraryState::fromJson(QJsonDocument::fromJson(library).object());
    ASSERT_TRUE(reread.has_value()) << library.toStdString();
    ASSERT_FALSE(reread->entries.isEmpty());
    EXPECT_EQ(reread->entries.first().key, kept.key);
}

} // namespace
