#include "HeadlessChromium.h"
#include "SettingsServerFixture.h"

#include "cloud/AppUpdateWire.h"
#include "core/AppSettings.h"
#include "desktop/LoginItem.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

// The page as a browser runs it, against the real server with every service faked.
class SettingsPageTest : public SettingsServerTest {
protected:
    void TearDown() override {
        browser.reset();
        SettingsServerTest::TearDown();
    }
    QString pageUrl(const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("http://%1:%2/?t=%3")
            .arg(host)
            .arg(server->port())
            .arg(server->token());
    }
    void openPage(const QStringList& hostRules = {}) {
        browser = std::make_unique<HeadlessChromium>([this] { clock->settle(); });
        ASSERT_TRUE(browser->start(pageUrl(), hostRules)) << browser->error().toStdString();
    }
    // Waits until the expression holds in the page.
    void expectSoon(const QString& expression) {
        EXPECT_TRUE(browser->waitFor(expression))
            << expression.toStdString() << " -> "
            << QJsonDocument(QJsonArray{browser->lastValue()}).toJson().toStdString();
    }
    QJsonValue value(const QString& expression) {
        return browser->eval(expression).value_or(QJsonValue(QStringLiteral("(no value)")));
    }
    int checks() const { return log.count(QStringLiteral("UpdateService.check(true)")); }

    std::unique_ptr<HeadlessChromium> browser;
};

TEST_F(SettingsPageTest, RendersTheStateAndSavesWhatTheUserChanges) {
    update.fakeCurrentVersion = QStringLiteral("2.0.0");
    update.fakeState = IUpdateService::State::downloading(0.427);
    screen.paired = true;
    screen.brightnessValue = 0;
    screen.seen = clock->now();
    // Server text is shown as text, never as markup.
    screen.error = QStringLiteral("<img src=x onerror=\"document.title='owned'\">");
    zarIzuza.enabled = true;
    zarIzuza.state = QJsonObject{
        {"ok", true},
        {"appliedId", "hd600"},
        {"correction", "已按校准文件修正"},
        {"templates",
         QJsonArray{
             QJsonObject{{"id", "flat"}, {"name", "原声"}, {"kind", ""}, {"intro", "直通"}},
             QJsonObject{
                 {"id", "hd600"}, {"name", "HD 600"}, {"kind", "hp"}, {"intro", "开放式\n耳机"}}}}};
    start();
    ASSERT_NO_FATAL_FAILURE(openPage());

    expectSoon(QStringLiteral("document.getElementById('updSub').textContent === '正在下载 42%'"));
    EXPECT_EQ(value(QStringLiteral("document.getElementById('updBusy').hidden")), false);
    EXPECT_EQ(value(QStringLiteral("document.getElementById('updBtn').hidden")), true);
    expectSoon(QStringLiteral("document.getElementById('cacheSize').textContent === '0 MB'"));
    EXPECT_EQ(value(QStringLiteral("['launchSw','rateSw','hotkeySw','recSw','eqSw']"
                                   ".map(id => document.getElementById(id).checked).join()")),
              QStringLiteral("false,false,true,true,true"));
    EXPECT_EQ(value(QStringLiteral("document.title")), QStringLiteral("Murvale 设置"));
    expectSoon(QStringLiteral("document.querySelector('header img, img').naturalWidth > 0"));

    // Paired with no brightness yet: the slider starts at 80.
    EXPECT_EQ(value(QStringLiteral("document.getElementById('scrTitle').textContent")),
              QStringLiteral("已绑定 · 已连接"));
    EXPECT_EQ(value(QStringLiteral("document.getElementById('scrDesc').textContent")),
              screen.error);
    EXPECT_EQ(value(QStringLiteral("document.getElementById('scrDesc').children.length")), 0);
    EXPECT_EQ(value(QStringLiteral("document.getElementById('scrBright').value + '|' + "
                                   "document.getElementById('scrBrightVal').textContent")),
              QStringLiteral("80|80%"));
    EXPECT_EQ(value(QStringLiteral("document.getElementById('scrPairRow').hidden")), true);

    // Two cards; the first is pinned whatever its id, the applied one selected.
    expectSoon(QStringLiteral("document.querySelectorAll('#eqFlow .sel').length === 1"));
    EXPECT_EQ(value(QStringLiteral("document.getElementById('eqSync').textContent")),
              QStringLiteral("已按校准文件修正"));
    EXPECT_EQ(value(QStringLiteral("document.querySelectorAll('#eqFlow .eq-card').length")), 2);
    EXPECT_EQ(value(QStringLiteral("[...document.querySelectorAll('#eqFlow .eq-tag')]"
                                   ".map(t => t.closest('.eq-card').dataset.id).join()")),
              QStringLiteral("flat"));
    EXPECT_EQ(value(QStringLiteral("document.querySelector('#eqFlow .sel').dataset.id")),
              QStringLiteral("hd600"));

    // Another card applies its template and is selected once the equaliser answers again.
    zarIzuza.state.insert(QStringLiteral("appliedId"), QStringLiteral("flat"));
    ASSERT_TRUE(browser->eval(
        QStringLiteral("document.querySelector('#eqFlow [data-id=flat]').click(), true")));
    expectSoon(QStringLiteral("document.getElementById('toast').textContent === '已切换到「原声」' "
                              "&& document.querySelector('#eqFlow .sel').dataset.id === 'flat'"));
    EXPECT_EQ(log.count(QStringLiteral("ZarIzuzaService.applyTemplate(flat)")), 1);

    // The correction link says so when the desktop did not open the file.
    zarIzuza.correctionOpens = false;
    ASSERT_TRUE(
        browser->eval(QStringLiteral("document.getElementById('eqCorrOpen').click(), true")));
    expectSoon(QStringLiteral("document.getElementById('toast').textContent === '校准文件没打开'"));
    EXPECT_EQ(log.count(QStringLiteral("ZarIzuzaService.openCorrectionFile")), 1);

    // A switch saves at once.
    ASSERT_TRUE(browser->eval(QStringLiteral("document.getElementById('recSw').click(), true")));
    expectSoon(QStringLiteral("!document.getElementById('toast').hidden && "
                              "document.getElementById('toast').textContent === '已保存'"));
    EXPECT_FALSE(AppSettings().recommendEnabled());

    // Three digits and a space are refused before anything is sent.
    ASSERT_TRUE(
        browser->eval(QStringLiteral("document.getElementById('scrCode').value = '123 ';"
                                     "document.getElementById('scrPairBtn').click(), true")));
    expectSoon(
        QStringLiteral("document.getElementById('toast').textContent === '配对码是 4 位数字'"));
    EXPECT_EQ(log.count(QStringLiteral("ScreenService.pair")), 0);

    update.fakeState = IUpdateService::State::downloading(1);
    expectSoon(
        QStringLiteral("document.getElementById('updSub').textContent === '正在校验更新包…'"));
    EXPECT_EQ(value(QStringLiteral("document.title")), QStringLiteral("Murvale 设置"));
}

TEST_F(SettingsPageTest, UpdateRowAsksForOneCheckAndRetriesTheFailedStep) {
    update.fakeCurrentVersion = QStringLiteral("2.0.0");
    update.fakeState = IUpdateService::State::of(IUpdateService::State::Phase::checking);
    start();
    ASSERT_NO_FATAL_FAILURE(openPage());
    expectSoon(QStringLiteral("document.getElementById('updSub').textContent === '正在检查更新…'"));
    ASSERT_TRUE(settleUntil([&] { return checks() == 1; }));

    update.fakeState = IUpdateService::State::of(IUpdateService::State::Phase::idle);
    expectSoon(
        QStringLiteral("document.getElementById('updSub').textContent === '当前版本 v2.0.0'"));
    EXPECT_TRUE(settleUntil([&] { return checks() == 2; }));
    // Two more idle replies rendered; neither asks again.
    for (const char* version : {"2.0.1", "2.0.2"}) {
        update.fakeCurrentVersion = QString::fromLatin1(version);
        expectSoon(QStringLiteral("document.getElementById('updSub').textContent === "
                                  "'当前版本 v%1'")
                       .arg(QString::fromLatin1(version)));
    }
    EXPECT_EQ(checks(), 2);

    // A failed download with a known version retries the download, not the check.
    update.fakeState = IUpdateService::State::failed(QStringLiteral("下载断了"));
    update.fakeManifest = AppUpdate{};
    update.fakeManifest->version = QStringLiteral("2.1.0");
    expectSoon(QStringLiteral("document.getElementById('updSub').textContent === '下载断了' && "
                              "document.getElementById('updBtn').textContent === '重试' && "
                              "!document.getElementById('updBtn').hidden"));
    ASSERT_TRUE(browser->eval(QStringLiteral("document.getElementById('updBtn').click(), true")));
    EXPECT_TRUE(
        settleUntil([&] { return log.count(QStringLiteral("UpdateService.startDownload")) == 1; }));
    EXPECT_EQ(checks(), 2);

    // After the latest version was confirmed, a failed check says it failed and when the
    // program tries again, in grey, without a button; it never claims the version is the latest.
    update.fakeState = IUpdateService::State::of(IUpdateService::State::Phase::latest);
    update.fakeFailureWasCheck = false;
    expectSoon(
        QStringLiteral("document.getElementById('updTitle').textContent === '已经是最新版'"));
    struct Retry {
        double inSeconds;
        const char* text;
    };
    const Retry retries[] = {
        {30, "检查更新没成功，1 分钟内会自动再试（当前版本 v2.0.2）"},
        {1500, "检查更新没成功，约 25 分钟后自动再试（当前版本 v2.0.2）"},
        {9000, "检查更新没成功，约 3 小时后自动再试（当前版本 v2.0.2）"},
    };
    update.fakeState = IUpdateService::State::failed(QStringLiteral("检查更新失败，请稍后再试"));
    update.fakeFailureWasCheck = true;
    for (const Retry& retry : retries) {
        update.fakeNextStaleCheckAt = clock->now() + retry.inSeconds;
        expectSoon(QStringLiteral("document.getElementById('updSub').textContent === '%1'")
                       .arg(QString::fromUtf8(retry.text)));
        EXPECT_EQ(value(QStringLiteral("document.getElementById('updTitle').textContent")),
                  QStringLiteral("软件更新"));
        EXPECT_EQ(value(QStringLiteral("document.getElementById('updSub').className")),
                  QStringLiteral("desc"));
        EXPECT_EQ(value(QStringLiteral("document.getElementById('updBtn').hidden")), true);
        // What the page shows, its script aside.
        EXPECT_EQ(value(QStringLiteral("document.body.innerText.includes('已经是最新版')")), false);
    }
}

// What a user does: opens the page and turns on launch at login, which writes the autostart
// entry. A page of another origin, even one holding the token, changes nothing.
TEST_F(SettingsPageTest, LaunchAtLoginFromThePageAndNothingFromAnotherOrigin) {
    const QString entry = LoginItem::autostartDir() + QStringLiteral("/murvale.desktop");
    LoginItem item(entry, QCoreApplication::applicationFilePath());
    ASSERT_NO_FATAL_FAILURE(startWithLoginItem(item));
    ASSERT_NO_FATAL_FAILURE(openPage({QStringLiteral("rebound.example 127.0.0.1")}));

    expectSoon(QStringLiteral("document.getElementById('cacheSize').textContent === '0 MB'"));
    ASSERT_TRUE(browser->eval(QStringLiteral("document.getElementById('launchSw').click(), true")));
    expectSoon(QStringLiteral("document.getElementById('toast').textContent === '已保存'"));
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(readFile(entry).contains(QCoreApplication::applicationFilePath().toUtf8()));
    EXPECT_TRUE(AppSettings().launchAtLoginIntent());

    // A name that resolves to loopback is not our host: the page is refused there.
    ASSERT_TRUE(browser->eval(QStringLiteral("location.href = '%1', true")
                                  .arg(pageUrl(QStringLiteral("rebound.example")))));
    expectSoon(QStringLiteral("location.hostname === 'rebound.example' && "
                              "document.body.textContent === '请求来源不对'"));

    // From that other origin, requests with and without the token change nothing.
    const QString api = QStringLiteral("http://127.0.0.1:%1/api/general").arg(server->port());
    const QString attempts =
        QStringLiteral("Promise.all(["
                       "fetch('%1', {method: 'POST', headers: {'X-Token': '%2'},"
                       "  body: '{\"launch\":false}'}).then(r => r.status, () => 'blocked'),"
                       "fetch('%1', {method: 'POST', mode: 'no-cors',"
                       "  body: '{\"launch\":false}'}).then(r => r.type, () => 'blocked')"
                       "]).then(a => a.join())")
            .arg(api, server->token());
    const QJsonValue outcome = value(attempts);
    EXPECT_TRUE(outcome.isString()) << outcome.toVariant().toString().toStdString();
    clock->settle();
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(AppSettings().launchAtLoginIntent());
}

// The page speaks of this desktop: no Mac, Dock, menu bar, Mac key symbols or macOS settings,
// neither in what is served (the script's messages included) nor in what it shows once filled.
// Rate matching, which cannot act here, shows off and disabled whatever is stored.
TEST_F(SettingsPageTest, ThePageSpeaksOfLinux) {
    AppSettings().setRateControlEnabled(true);
    AppSettings().setShowDockIcon(true);
    screen.paired = true;
    start();
    const QStringList foreign{"Mac", "Dock", "菜单栏", "⌘", "⌥", "⌃", "系统设置"};
    const QString served = request("GET", "/?t=" + tokenBytes(), {}, false).text();
    ASSERT_TRUE(served.contains(QStringLiteral("<html")));
    for (const QString& word : foreign)
        EXPECT_FALSE(served.contains(word)) << word.toStdString();
    for (const char* word : {"Ctrl+Alt+Super+A", "XScreenSaver", "这台电脑", "托盘图标"})
        EXPECT_TRUE(served.contains(QString::fromUtf8(word))) << word;

    ASSERT_NO_FATAL_FAILURE(openPage());
    expectSoon(QStringLiteral("document.getElementById('scrTitle').textContent === "
                              "'已绑定 · 暂时连不上'"));
    const QString shown = value(QStringLiteral("document.body.innerText")).toString();
    for (const QString& word : foreign)
        EXPECT_FALSE(shown.contains(word)) << word.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("和这台电脑连着同一个 Wi-Fi")));
    EXPECT_EQ(value(QStringLiteral("document.getElementById('dockSw') === null")), true);
    EXPECT_EQ(value(QStringLiteral("['checked','disabled']"
                                   ".map(p => document.getElementById('rateSw')[p]).join()")),
              QStringLiteral("false,true"));
    EXPECT_TRUE(value(QStringLiteral("document.getElementById('rateDesc').textContent"))
                    .toString()
                    .startsWith(QStringLiteral("Linux 上无法使用")));
}
