/*
 * Tests how the stored wish to start at login, the registered item and an older autostart file are
 * brought into line. One group prepares these, runs launch() and compares the recorded item calls
 * and log lines. Others send the settings page's requests to a running server and wait for the
 * background work. The rest use the real LoginItem on an entry file, down to how a path is quoted
 * in its Exec line and parsed back.
 */
#include "SettingsServerFixture.h"

#include "core/AppSettings.h"
#include "desktop/LoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// Adds the program's launch sequence and a view of the log to the server fixture. The recorded log
// also holds the calls made on loginItem, so a test can check both what was done and what was
// reported.
class LaunchAtLoginTest : public SettingsServerTest {
protected:
    void SetUp() override {
        SettingsServerTest::SetUp();
        log.recordSystemLog();
    }
    void placeLegacyAgent() { ASSERT_TRUE(writeFile(legacyAgent, "[Desktop Entry]\nExec=old\n")); }
    // The launch steps of the program, in their order.
    void launch() {
        // A new server each time lets one test play several program starts, with the wish and the
        // item's state carried over. Migration comes before reconciliation, so an item it has just
        // registered is found in place and not registered twice.
        server = SettingsServer::create(services());
        server->migrateLegacyLaunchAtLogin();
        server->reconcileLaunchAtLoginIntent();
        // The tests read the log straight after launch(), so pending work has to be finished here.
        clock->settle();
    }
    QStringList logLines() const {
        QStringList out;
        // Drops the five characters of "log: ".
        for (const QString& call : log.calls(QStringLiteral("log: ")))
            out << call.mid(5);
        return out;
    }
};

TEST_F(LaunchAtLoginTest, LegacyAgentWithTheItemEnabledIsOnlyCleanedUp) {
    placeLegacyAgent();
    loginItem.current = ILoginItem::Status::enabled;
    launch();
    EXPECT_FALSE(QFile::exists(legacyAgent));
    // The test did not set the wish itself; the old file's presence is what stands for it.
    EXPECT_TRUE(AppSettings().launchAtLoginIntent());
    // An empty list means the item was neither registered nor unregistered.
    EXPECT_EQ(log.calls(QStringLiteral("LoginItem")), QStringList());
    EXPECT_EQ(logLines(),
              QStringList{QStringLiteral("开机自启迁移：autostart 已登记，旧自启项已清理")});
}

TEST_F(LaunchAtLoginTest, LegacyAgentRegistersOnceThenReconciliationFindsItDone) {
    placeLegacyAgent();
    launch();
    EXPECT_FALSE(QFile::exists(legacyAgent));
    // A second registration by the reconciliation step would show up as a second element here.
    EXPECT_EQ(log.calls(QStringLiteral("LoginItem")),
              QStringList{QStringLiteral("LoginItem.register")});
    EXPECT_EQ(logLines(),
              QStringList{QStringLiteral("开机自启已开（写入 autostart，旧自启项迁移）")});
}

TEST_F(LaunchAtLoginTest, ReconciliationRegistersALostItemButNeverUnregisters) {
    struct Case {
        bool wish;
        ILoginItem::Status status;
        bool registers;
    };
    // Only a wish that is on with an item that is missing leads to a registration. An item
    // awaiting approval counts as registered, and an enabled item stays even when the wish is off.
    const Case cases[] = {
        {true, ILoginItem::Status::notRegistered, true},
        {true, ILoginItem::Status::notFound, true},
        {true, ILoginItem::Status::enabled, false},
        {true, ILoginItem::Status::requiresApproval, false},
        {false, ILoginItem::Status::enabled, false},
        {false, ILoginItem::Status::notRegistered, false},
    };
    for (const Case& c : cases) {
        // Clears the previous row's calls, so the counts below belong to this row alone.
        log.clear();
        AppSettings().setLaunchAtLoginIntent(c.wish);
        loginItem.current = c.status;
        launch();
        EXPECT_EQ(log.count(QStringLiteral("LoginItem.register")), c.registers ? 1 : 0);
        EXPECT_EQ(log.count(QStringLiteral("LoginItem.unregister")), 0);
        if (c.registers) {
            EXPECT_EQ(logLines(),
                      QStringList{QStringLiteral("开机自启已开（写入 autostart，启动对账）")});
        }
    }
    // Left alone at launch, yet reported on.
    AppSettings().setLaunchAtLoginIntent(false);
    // Wish and item disagree on purpose: the true expected from the state below can only come from
    // the item.
    loginItem.current = ILoginItem::Status::enabled;
    launch();
    server->startListening();
    ASSERT_TRUE(settleUntil([&] { return server->port() != 0; }));
    EXPECT_EQ(request("GET", "/api/state").json().value("launch"), true);
}

TEST_F(LaunchAtLoginTest, RegistrationOutcomesAreLogged) {
    AppSettings().setLaunchAtLoginIntent(true);
    loginItem.statusAfterRegister = ILoginItem::Status::requiresApproval;
    launch();
    // Put back so that the second launch has a missing item to register, this time with a failure.
    loginItem.current = ILoginItem::Status::notRegistered;
    loginItem.failRegister = true;
    launch();
    // The log is not cleared between the launches, so it holds one line for each outcome, in
    // order.
    EXPECT_EQ(logLines(), (QStringList{"开机自启已登记，待桌面批准（启动对账）",
                                       "开机自启注册失败（启动对账）：写不进去"}));
}

TEST_F(LaunchAtLoginTest, RemovableMediaIsNeverRegistered) {
    AppSettings().setLaunchAtLoginIntent(true);
    for (const QString& path : {QStringLiteral("/media/usb/Murvale/bin/Murvale"),
                                QStringLiteral("/run/media/me/stick/Murvale")}) {
        // Launching twice shows that the refusal is repeated at each start: two paths times two
        // launches give the four lines expected below.
        executable = path;
        launch();
        launch();
    }
    EXPECT_EQ(log.calls(QStringLiteral("LoginItem")), QStringList());
    const QString line =
        QStringLiteral("开机自启未登记（启动对账）：程序正从可移动磁盘运行，先装到本机的文件夹里");
    EXPECT_EQ(logLines(), QStringList({line, line, line, line}));
}

TEST_F(LaunchAtLoginTest, ThePageTurnsItOnAndOffInTheBackgroundAndItsStateFollows) {
    start();
    placeLegacyAgent();
    EXPECT_EQ(request("POST", "/api/general", R"({"launch":true})").json().value("ok"), true);
    EXPECT_TRUE(AppSettings().launchAtLoginIntent());
    // The request is answered before the registration is known to be done, so its log line is
    // awaited.
    ASSERT_TRUE(settleUntil([&] {
        return logLines().contains(QStringLiteral("开机自启已开（写入 autostart，设置页开启）"));
    }));
    EXPECT_FALSE(QFile::exists(legacyAgent));
    // The state the page reloads after its change is read after the change was made.
    EXPECT_EQ(request("GET", "/api/state").json().value("launch"), true);

    log.clear();
    // A failed removal still answers ok and still turns the wish off; the failure appears only in
    // the log.
    loginItem.failUnregister = true;
    EXPECT_EQ(request("POST", "/api/general", R"({"launch":false})").json().value("ok"), true);
    ASSERT_TRUE(settleUntil([&] { return !logLines().isEmpty(); }));
    EXPECT_FALSE(AppSettings().launchAtLoginIntent());
    EXPECT_EQ(logLines(), QStringList{QStringLiteral("开机自启注销失败：删不掉")});
    loginItem.failUnregister = false;
    log.clear();
    request("POST", "/api/general", R"({"launch":false})");
    // Asked without waiting for the log line, so the answer depends on the state being read after
    // the queued change.
    EXPECT_EQ(request("GET", "/api/state").json().value("launch"), false);
    ASSERT_TRUE(settleUntil([&] { return !logLines().isEmpty(); }));
    EXPECT_EQ(logLines(), QStringList{QStringLiteral("开机自启已关（autostart 项已删除）")});
}

TEST_F(SettingsServerTest, AutostartEntryStartsThisExecutable) {
    const QString dir = home.configHome() + QStringLiteral("/autostart");
    const QString entry = dir + QStringLiteral("/murvale.desktop");
    EXPECT_EQ(LoginItem::autostartDir(), dir);
    // Holds the characters that are special in an Exec value: double quote, dollar, backtick,
    // percent and backslash, besides a space.
    const QString odd = home.path() + QStringLiteral("/My \"Apps\" $HOME `x` 100%\\/Murvale");
    LoginItem item(entry, odd);
    EXPECT_EQ(item.status(), ILoginItem::Status::notRegistered);
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), ILoginItem::Status::enabled);
    const QString text = QString::fromUtf8(readFile(entry));
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\n")))
        << text.toStdString();
    const qsizetype exec = text.indexOf(QStringLiteral("Exec="));
    ASSERT_GE(exec, 0);
    const QString value = text.mid(exec + 5).section(u'\n', 0, 0);
    // Escaping happens twice: quoting puts a backslash before a quote, dollar, backtick or
    // backslash, then the entry format doubles each backslash. So one backslash ends up as four, a
    // quote gets two in front, and a percent sign is simply doubled.
    EXPECT_EQ(value, QStringLiteral("\"") + home.path() +
                         QStringLiteral(
                             "/My \\\\\"Apps\\\\\" \\\\$HOME \\\\`x\\\\` 100%%\\\\\\\\/Murvale\""));
    EXPECT_EQ(LoginItem::execArguments(value), QStringList{odd});

    // Another program's entry under our name, or one the desktop was told to hide, is not ours.
    LoginItem other(entry, QStringLiteral("/usr/bin/other"));
    EXPECT_EQ(other.status(), ILoginItem::Status::notRegistered);
    ASSERT_TRUE(writeFile(entry, readFile(entry) + "Hidden=true\n"));
    EXPECT_EQ(item.status(), ILoginItem::Status::notRegistered);

    // The entry is hidden at this point and reported as not registered, yet it is still removed.
    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(QFile::exists(entry));
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(item.unregisterItem());
    EXPECT_EQ(LoginItem(entry, QString()).registerItem().ok(), false);
    // A line break in the path would end the Exec line early, so such a path is refused, as is an
    // empty one, and no file is left behind.
    EXPECT_EQ(LoginItem(entry, QStringLiteral("/a\nb")).registerItem().ok(), false);
    EXPECT_FALSE(QFile::exists(entry));
}

TEST(AutostartExec, ParsesQuotedAndPlainArguments) {
    // Parsing undoes both layers: in the third case four backslashes become two, then one. An
    // unquoted \s stands for a space and splits the argument, runs of spaces count as one, and an
    // unclosed quote gives no arguments at all.
    const std::pair<QString, QStringList> cases[] = {
        {"/usr/bin/murvale", {"/usr/bin/murvale"}},
        {"\"/opt/a b/Murvale\" --x", {"/opt/a b/Murvale", "--x"}},
        {R"("/o/\\\\x")", {R"(/o/\x)"}},
        {"/a\\sb", {"/a", "b"}},
        {"\"unclosed", {}},
        {"env  A=1   prog", {"env", "A=1", "prog"}},
    };
    for (const auto& [value, arguments] : cases)
        EXPECT_EQ(LoginItem::execArguments(value), arguments) << value.toStdString();
}

// The whole way: the page's switch writes the autostart entry that names this executable, and
// the state reads it back from the file.
TEST_F(SettingsServerTest, ThePageSwitchWritesTheAutostartEntry) {
    const QString entry = LoginItem::autostartDir() + QStringLiteral("/murvale.desktop");
    LoginItem item(entry, QCoreApplication::applicationFilePath());
    // A fatal failure inside the helper only leaves the helper; this macro makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(startWithLoginItem(item));
    EXPECT_EQ(request("GET", "/api/state").json().value("launch"), false);
    request("POST", "/api/general", R"({"launch":true})");
    ASSERT_TRUE(settleUntil([&] { return QFile::exists(entry); }));
    // Takes everything after the first "Exec=", then cuts it at the line's end.
    EXPECT_EQ(LoginItem::execArguments(QString::fromUtf8(readFile(entry))
                                           .section(QStringLiteral("Exec="), 1)
                                           .section(u'\n', 0, 0)),
              QStringList{QCoreApplication::applicationFilePath()});
    EXPECT_EQ(request("GET", "/api/state").json().value("launch"), true);
    request("POST", "/api/general", R"({"launch":false})");
    ASSERT_TRUE(settleUntil([&] { return !QFile::exists(entry); }));
    EXPECT_EQ(request("GET", "/api/state").json().value("launch"), false);
}
