/*
 * Checks that the saver service registers the wall once per version and path, tries again after a
 * failure, stays silent when XScreenSaver or the wall is absent, and opens the XScreenSaver
 * settings or raises an alert. The tests run in a temporary home where environment variables point
 * the service at its tools, mostly fixtures that log what they were given. Results are read back
 * from those logs, the stored stamp and the system log, so a launch has to be drained before
 * anything is compared.
 */
#include "UpdateTestKit.h"

#include "base/Dispatch.h"
#include "base/UserDefaults.h"
#include "settings/SaverService.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The wall of an install of version 2.0 under the home folder; fake XScreenSaver settings and a
// fake registration tool that notes its arguments.
class SaverServiceTest : public TempHomeTest {
protected:
    SaverServiceTest() {
        root = makeInstall(home.path() + "/apps", "2.0");
        wall = root + "/bin/MurvaleWall";
        writeFile(wall, "#!/bin/sh\n");
    }

    std::shared_ptr<SaverService> launch() { return SaverService::create({wall, root}); }
    // One launch's registration, waited for.
    void registerOnce() {
        // A new service stands for each launch, so only the stored stamp links one registration to
        // the next. Without the drain the assertions could run before the tool has finished.
        auto service = launch();
        service->installIfNeeded();
        service->drain();
    }
    QStringList toolRuns() const {
        // The fake tool writes one argument per line, so a single run adds two entries: "-a" and
        // the wall path.
        return QString::fromUtf8(readFile(toolLog)).split('\n', Qt::SkipEmptyParts);
    }
    QString stamp() const { return UserDefaults::standard().string(SaverService::stampKey); }

    QString root, wall;
    QString toolLog = home.path() + "/pluginkit.log";
    QString settingsLog = home.path() + "/settings.log";
    // Members are initialised in declaration order, so the log paths have to stay above the
    // overrides that use them.
    ScopedEnv settings{"MURVALE_TOOL_XSCREENSAVER_SETTINGS",
                       fixtureTool("fake-xscreensaver-settings").toUtf8()};
    ScopedEnv settingsOut{"FAKE_SAVER_SETTINGS_LOG", settingsLog.toUtf8()};
    ScopedEnv tool{"MURVALE_TOOL_PLUGINKIT", fixtureTool("fake-pluginkit").toUtf8()};
    ScopedEnv toolOut{"FAKE_PLUGINKIT_LOG", toolLog.toUtf8()};
};

} // namespace

TEST_F(SaverServiceTest, RegistersOncePerVersionAndPlace) {
    registerOnce();
    EXPECT_EQ(toolRuns(), (QStringList{"-a", wall}));
    EXPECT_EQ(stamp(), "2.0|" + wall);
    EXPECT_TRUE(home.systemLog().contains("专辑墙屏保已注册（appex 2.0，第 474 条）"));

    // The stamp already equals "2.0|" plus the path, so the tool is not run and the count stays at
    // 2.
    registerOnce();
    EXPECT_EQ(toolRuns().size(), 2);

    // The path stays the same and only the version differs, which is enough to run the tool again:
    // 2 + 2 = 4 entries.
    makeInstall(home.path() + "/apps", "2.1");
    registerOnce();
    EXPECT_EQ(toolRuns().size(), 4);
    EXPECT_EQ(stamp(), "2.1|" + wall);

    // Without a version the stamp is "|" and the path.
    QFile::remove(root + "/share/murvale/bundle.json");
    home.clearSystemLog();
    registerOnce();
    EXPECT_EQ(stamp(), "|" + wall);
    EXPECT_TRUE(home.systemLog().contains("专辑墙屏保已注册（appex ，第 474 条）"));
}

TEST_F(SaverServiceTest, AFailedRegistrationIsLoggedAndTriedAgainAtTheNextLaunch) {
    {
        ScopedEnv failing("FAKE_PLUGINKIT_EXIT", "3");
        registerOnce();
    }
    EXPECT_TRUE(home.systemLog().contains("专辑墙屏保注册失败：pluginkit 退出码 3（第 474 条）"));
    EXPECT_TRUE(stamp().isNull());
    {
        // This inner override hides the fixture until the block ends. A tool that cannot start has
        // no exit code, so the message must not mention one.
        ScopedEnv missing("MURVALE_TOOL_PLUGINKIT", (home.path() + "/no-such-tool").toUtf8());
        home.clearSystemLog();
        registerOnce();
        ASSERT_EQ(home.systemLog().size(), 1);
        EXPECT_TRUE(home.systemLog().first().startsWith("专辑墙屏保注册失败："));
        EXPECT_TRUE(home.systemLog().first().endsWith("（第 474 条）"));
        EXPECT_FALSE(home.systemLog().first().contains("退出码"));
    }
    EXPECT_TRUE(stamp().isNull());
    registerOnce();
    EXPECT_EQ(stamp(), "2.0|" + wall);
    // Two runs of two arguments: the run that exited with 3 had still logged its arguments, the
    // missing tool logged nothing, and the last run succeeded.
    EXPECT_EQ(toolRuns().size(), 4);
}

TEST_F(SaverServiceTest, NothingIsRegisteredWithoutXScreenSaverOrWithoutTheWall) {
    {
        ScopedEnv none("MURVALE_TOOL_XSCREENSAVER_SETTINGS", (home.path() + "/none").toUtf8());
        registerOnce();
    }
    // XScreenSaver is back in place here, so the missing wall is the only reason left for doing
    // nothing.
    QFile::remove(wall);
    registerOnce();
    EXPECT_TRUE(toolRuns().isEmpty());
    EXPECT_TRUE(stamp().isNull());
    EXPECT_TRUE(home.systemLog().isEmpty());
}

TEST_F(SaverServiceTest, SettingsOpenXScreenSaverOrExplainWhyNot) {
    auto service = launch();
    QList<SaverService::Alert> alerts;
    service->presentAlert = [&alerts](const SaverService::Alert& alert) { alerts.append(alert); };

    service->openSettings();
    EXPECT_TRUE(waitForFileContaining(settingsLog, "started"));
    // An alert would be delivered through the event queue, so the queue is emptied before claiming
    // that there was none.
    QCoreApplication::processEvents();
    EXPECT_TRUE(alerts.isEmpty());

    ScopedEnv none("MURVALE_TOOL_XSCREENSAVER_SETTINGS", (home.path() + "/none").toUtf8());
    service->openSettings();
    EXPECT_TRUE(alerts.isEmpty()); // shown from the main queue, not inside the call
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0].message, "专辑墙屏保需要 XScreenSaver");
    EXPECT_EQ(alerts[0].informativeText,
              "这台电脑没有装 XScreenSaver，用不了屏保；Murvale 的其他功能不受影响。");
    EXPECT_EQ(alerts[0].button, "好");
}

TEST_F(SaverServiceTest, TheRealToolPutsTheWallIntoXScreenSaversList) {
    ScopedEnv real("MURVALE_TOOL_PLUGINKIT", MURVALE_SAVER_REGISTER);
    // The real tool edits this list in the temporary home, so the final check reads the file
    // instead of a fixture log.
    writeFile(home.path() + "/.xscreensaver",
              readFile(MURVALE_TEST_FIXTURES "/xscreensaver/programs.xscreensaver"));
    registerOnce();
    EXPECT_EQ(stamp(), "2.0|" + wall);
    EXPECT_TRUE(readFile(home.path() + "/.xscreensaver")
                    .contains("\"Murvale专辑墙\" " + QFile::encodeName(wall) + " --root"));
}
