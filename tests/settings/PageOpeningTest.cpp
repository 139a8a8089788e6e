#include "SettingsServerFixture.h"

#include "desktop/DesktopOpener.h"

#include <QFile>
#include <QThread>

namespace {

// The page opened through the desktop's real opener, with a stand-in xdg-open that records its
// arguments, a copy of the file it is given, and every command line it can see while it runs.
class PageOpeningProcess : public SettingsServerTest {
protected:
    void SetUp() override {
        SettingsServerTest::SetUp();
        saved_ = {{"XDG_RUNTIME_DIR", qgetenv("XDG_RUNTIME_DIR")},
                  {"MURVALE_TOOL_XDG_OPEN", qgetenv("MURVALE_TOOL_XDG_OPEN")},
                  {"FAKE_XDG_OPEN_LOG", qgetenv("FAKE_XDG_OPEN_LOG")}};
        recorded = home.path() + QStringLiteral("/xdg-open");
        qputenv("XDG_RUNTIME_DIR", home.privateRuntimeDir().toUtf8());
        qputenv("MURVALE_TOOL_XDG_OPEN", MURVALE_TEST_FIXTURES "/tools/fake-xdg-open");
        qputenv("FAKE_XDG_OPEN_LOG", recorded.toUtf8());
        realOpener = &desktop;
    }
    void TearDown() override {
        SettingsServerTest::TearDown();
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

    QString recorded;
    DesktopOpener desktop;

private:
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

} // namespace

TEST_F(PageOpeningProcess, NoCommandLineHoldsTheTokenAndTheOpenedPageLeadsToTheSettings) {
    start();
    const QString token = server->token();
    server->open();
    ASSERT_TRUE(settleUntil(
        [&] { return readFile(recorded + QStringLiteral(".args")).endsWith("--end--\n"); }));

    const QString pageFile =
        home.privateRuntimeDir() + QStringLiteral("/murvale-settings-%1.html").arg(server->port());
    EXPECT_EQ(QString::fromUtf8(readFile(recorded + QStringLiteral(".args"))),
              pageFile + QStringLiteral("\n--end--\n"));
    const QByteArray cmdlines = readFile(recorded + QStringLiteral(".cmdlines"));
    ASSERT_TRUE(cmdlines.contains("fake-xdg-open")) << "the stand-in saw itself";
    EXPECT_FALSE(cmdlines.contains(token.toUtf8()));

    // What the browser reads forwards to the page with the token, and the page answers there.
    const QString page = QString::fromUtf8(readFile(recorded + QStringLiteral(".page")));
    const QString target = QStringLiteral("/?t=") + token;
    EXPECT_TRUE(
        page.contains(QStringLiteral("url=http://127.0.0.1:%1").arg(server->port()) + target))
        << page.toStdString();
    EXPECT_EQ(request("GET", target.toUtf8(), {}, false).status(), 200);
}

// The page file holds the token: this run's goes at quit, and one an earlier run left behind (it
// was killed) goes at the next start.
TEST_F(PageOpeningProcess, AnEarlierRunsPageGoesAtTheStartAndThisRunsAtQuit) {
    const QString runtime = home.privateRuntimeDir();
    const QString stale = runtime + QStringLiteral("/murvale-settings-50123.html");
    const QString other = runtime + QStringLiteral("/murvale-settings-notes.txt");
    writeFile(stale, "an old page");
    writeFile(other, "not a page");
    start();
    server->open();
    ASSERT_TRUE(settleUntil(
        [&] { return readFile(recorded + QStringLiteral(".args")).endsWith("--end--\n"); }));
    const QString pageFile =
        runtime + QStringLiteral("/murvale-settings-%1.html").arg(server->port());
    EXPECT_TRUE(QFile::exists(pageFile));
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(other));

    server->stopAtQuit(30);
    EXPECT_FALSE(QFile::exists(pageFile));
    EXPECT_TRUE(QFile::exists(other));
}
