/*
 * Drives a real SettingsServer over loopback HTTP and checks both sides of each exercised route:
 * the JSON that comes back and the calls the fakes wrote to the shared log. A fixture test calls
 * start() first, because requests need the listening port, then sets fields on the fakes and sends
 * requests; later changes to a fake show up in later replies. Files for the cache figures are
 * written under the test's own folders. Times are set relative to the virtual clock, so ages and
 * countdowns come out exact. The rounding table for cache sizes calls the static formatter
 * directly and needs no server.
 */
#include "SettingsServerFixture.h"

#include "cloud/AppUpdateWire.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>
#include <QThread>

#include <thread>

namespace {

// Builds the expected reply for short comparisons. Equality of QJsonObject ignores the order of
// the fields, but an extra or missing key makes it fail.
QJsonObject object(std::initializer_list<std::pair<QString, QJsonValue>> fields) {
    QJsonObject out;
    for (const auto& [key, value] : fields)
        out.insert(key, value);
    return out;
}

// The offered release. Its version comes back as "latest", while level and note keep their names.
AppUpdate manifest() {
    AppUpdate m;
    m.version = QStringLiteral("2.1.0");
    m.level = QStringLiteral("major");
    m.note = QStringLiteral("更稳");
    return m;
}

} // namespace

TEST_F(SettingsServerTest, UpdateRoutesReportThePhaseAfterTheirCall) {
    start();
    update.fakeCurrentVersion = QStringLiteral("2.0.0");
    update.fakeState = IUpdateService::State::downloading(0.427);
    update.fakeManifest = manifest();
    // Comparing the whole object also catches added fields. Progress passes through unrounded as
    // 0.427, and retryIn is -1 because no next check has been set on the fake.
    const QJsonObject downloading{
        {"ok", true},           {"phase", "downloading"}, {"current", "2.0.0"}, {"latest", "2.1.0"},
        {"level", "major"},     {"note", "更稳"},         {"progress", 0.427},  {"error", ""},
        {"checkFailed", false}, {"retryIn", -1}};
    EXPECT_EQ(request("GET", "/api/update").json(), downloading);

    // Without a manifest the text fields must be present as empty strings: a missing key would
    // give an undefined value, which does not equal "". Progress falls back to -1 outside a
    // download.
    update.fakeState = IUpdateService::State::failed(QStringLiteral("校验没过"));
    update.fakeManifest.reset();
    update.fakeFailureWasCheck = true;
    const QJsonObject failed = request("POST", "/api/update/check").json();
    EXPECT_EQ(failed.value("phase"), "failed");
    EXPECT_EQ(failed.value("error"), "校验没过");
    EXPECT_EQ(failed.value("progress"), -1);
    EXPECT_EQ(failed.value("latest"), "");
    EXPECT_EQ(failed.value("note"), "");
    EXPECT_EQ(failed.value("checkFailed"), true);
    // When the program tries again by itself, counted from now.
    update.fakeNextStaleCheckAt = clock->now() + 90;
    // The server subtracts its current time from the planned one, and both come from the virtual
    // clock, so the answer is exactly 90 however slowly the test runs.
    EXPECT_EQ(request("GET", "/api/update").json().value("retryIn"), 90);

    // The fake stays in this phase whatever is called, so the replies show the state read back and
    // the log shows that the call was made.
    update.fakeState = IUpdateService::State::of(IUpdateService::State::Phase::available);
    EXPECT_EQ(request("POST", "/api/update/download").json().value("error"), "");
    EXPECT_EQ(request("POST", "/api/update/install").json().value("phase"), "available");
    // The two GET requests leave no entry, so reading the state starts nothing. The POST to check
    // passes true.
    EXPECT_EQ(log.calls(QStringLiteral("UpdateService")),
              (QStringList{"UpdateService.check(true)", "UpdateService.startDownload",
                           "UpdateService.install"}));
}

TEST_F(SettingsServerTest, StateReportsSettingsCacheWebDavAndDisplay) {
    start();
    // A separate AppSettings object from the one handed to the server; values written here still
    // reach the reply, since both use the same stored settings.
    AppSettings settings;
    settings.setRateControlEnabled(false);
    settings.setShowDockIcon(true);
    settings.setWebdavServer(QStringLiteral("http://nas.local/"));
    settings.setWebdavAccount(QStringLiteral("me"));
    secrets.put(QStringLiteral("murvale.webdav"), {}, QStringLiteral("secret-pw"));
    // An entry that still waits for approval counts as switched on, hence "launch" is true below.
    loginItem.current = ILoginItem::Status::requiresApproval;
    screen.paired = true;
    screen.brightnessValue = 45;
    screen.error = QStringLiteral("超时");
    screen.seen = clock->now() - 59;
    // The counted files add up to 600 + 700 + 300 + 500 = 2100 bytes, shown as "2 KB". One lies in
    // a hidden subfolder, so the walk has to include those.
    ASSERT_TRUE(
        writeFile(AppPaths::coversPoolDir() + QStringLiteral("/a.jpg"), QByteArray(600, 'x')));
    ASSERT_TRUE(writeFile(AppPaths::coversDir() + QStringLiteral("/played/.hidden/b"),
                          QByteArray(700, 'x')));
    ASSERT_TRUE(
        writeFile(AppPaths::supportDir() + QStringLiteral("/intros.json"), QByteArray(300, 'x')));
    ASSERT_TRUE(writeFile(AppPaths::supportDir() + QStringLiteral("/palettes-v2.json"),
                          QByteArray(500, 'x')));
    // Equaliser templates are not part of the cache figure. Counting these 90000 bytes would turn
    // the text into "92 KB".
    ASSERT_TRUE(writeFile(AppPaths::supportDir() + QStringLiteral("/eq_templates.json"),
                          QByteArray(90000, 'x')));

    const HttpExchange reply = request("GET", "/api/state");
    // The page learns only that a password exists, through hasPassword; the password itself must
    // not appear anywhere in the body.
    EXPECT_FALSE(reply.text().contains(u"secret-pw"));
    const QJsonObject expected{
        {"launch", true},
        {"rate", false},
        {"dock", true},
        {"hotkey", true},
        {"recommend", true},
        {"saved", true},
        {"cacheText", "2 KB"},
        {"webdav", QJsonObject{{"server", "http://nas.local/"},
                               {"path", ""},
                               {"account", "me"},
                               {"hasPassword", true}}},
        {"screen", QJsonObject{{"paired", true},
                               {"host", "murvale-screen.local"},
                               {"brightness", 45},
                               {"online", true},
                               {"error", "超时"}}},
    };
    EXPECT_EQ(reply.json(), expected);

    // The display counts as online when seen 59 seconds ago and as offline at 61. The exact limit
    // between them is not pinned here.
    screen.seen = clock->now() - 61;
    EXPECT_EQ(request("GET", "/api/state").json().value("screen").toObject().value("online"),
              false);
    // A display that was never seen is offline even though it is still paired, and a login entry
    // that is not found reads as off.
    screen.seen.reset();
    loginItem.current = ILoginItem::Status::notFound;
    const QJsonObject never = request("GET", "/api/state").json();
    EXPECT_EQ(never.value("screen").toObject().value("online"), false);
    EXPECT_EQ(never.value("launch"), false);
}

TEST_F(SettingsServerTest, StateComesFromFiguresKeptOffTheMainQueue) {
    start();
    secrets.put(QStringLiteral("murvale.webdav"), {}, QStringLiteral("pw"));
    const QString pool = AppPaths::coversPoolDir();
    ASSERT_TRUE(writeFile(pool + QStringLiteral("/a.jpg"), QByteArray(3000, 'x')));
    auto state = [&] { return request("GET", "/api/state").json(); };
    // Joins both remembered figures into one string, such as "3 KB P" with a stored password or "3
    // KB -" without one.
    auto shown = [&] {
        const QJsonObject s = state();
        return s.value("cacheText").toString() + u' ' +
               (s.value("webdav").toObject().value("hasPassword").toBool() ? u'P' : u'-');
    };
    EXPECT_EQ(shown(), "3 KB P");
    // Taken after the first reply, when the password has been looked up at least once. The number
    // must not grow from here on.
    const qsizetype lookups = secrets.calls.count(QStringLiteral("lookup"));
    EXPECT_GE(lookups, 1);

    // The cache size follows every change of the cover folders, however deep.
    ASSERT_TRUE(
        writeFile(AppPaths::coversDir() + QStringLiteral("/played/x/b"), QByteArray(5000, 'x')));
    // 3000 + 5000 bytes; removing the first file then leaves 5000. A figure computed once and kept
    // would still say 3 KB.
    EXPECT_EQ(shown(), "8 KB P");
    ASSERT_TRUE(QFile::remove(pool + QStringLiteral("/a.jpg")));
    EXPECT_EQ(shown(), "5 KB P");

    // Whether a password exists is remembered; the page storing one updates it.
    secrets.remove(QStringLiteral("murvale.webdav"), {});
    // The item was removed directly in the store, behind the server's back, so the remembered
    // answer stays "P" although the store is empty.
    EXPECT_EQ(shown(), "5 KB P");
    const qsizetype removes = 1;
    EXPECT_EQ(request("POST", "/api/webdav", R"({"password":"new"})").json(),
              (QJsonObject{{"ok", true}, {"hasPassword", true}}));
    EXPECT_EQ(secrets.item(QStringLiteral("murvale.webdav")), QStringLiteral("new"));
    EXPECT_EQ(secrets.calls.count(QStringLiteral("lookup")), lookups);
    // Accounts for the whole record: the lookups from before, this test's own remove, and one more
    // call for the password the POST stores.
    EXPECT_EQ(secrets.calls.size(), lookups + removes + 1);
    // Only the remove made by the test ran on the main thread, so the server's lookups and its
    // write happened elsewhere and cannot block it.
    EXPECT_EQ(secrets.mainThreadCalls, removes);
}

TEST(SettingsCacheText, DecimalThresholdsAndHalvesToEven) {
    // The unit is chosen from the byte count before rounding: 999 is below one KB and reads "0
    // MB", while 999999 is still below one MB and reads "1000 KB". Exact halves go to the even
    // neighbour, so 2500 gives 2 but 3500 gives 4.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 MB"},       {999, "0 MB"},
        {1000, "1 KB"},    {1499, "1 KB"},
        {1500, "2 KB"},    {999999, "1000 KB"},
        {1000000, "1 MB"}, {1499999, "1 MB"},
        {1500001, "2 MB"}, {123456789012, "123457 MB"},
        {2500, "2 KB"},    {3500, "4 KB"},
        {2500000, "2 MB"}, {3500000, "4 MB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(SettingsServer::cacheText(bytes), QString::fromUtf8(text)) << bytes;
}

TEST_F(SettingsServerTest, ClearingCachesRepliesAfterBothClearsWithWhatIsLeft) {
    start();
    ASSERT_TRUE(
        writeFile(AppPaths::coversPoolDir() + QStringLiteral("/a.jpg"), QByteArray(9000, 'x')));
    const QString palettes = AppPaths::supportDir() + QStringLiteral("/palettes-v2.json");
    ASSERT_TRUE(writeFile(palettes, QByteArray(5000, 'x')));
    // The cover cache answers later, from a thread of its own.
    std::function<void()> coversDone;
    // Deletes the file at once but keeps the callback, which leaves the request pending until the
    // test decides to finish it.
    clearCovers = [&](std::function<void()> done) {
        QFile::remove(AppPaths::coversPoolDir() + QStringLiteral("/a.jpg"));
        coversDone = std::move(done);
    };
    // A bare socket instead of request(), which would wait for the connection to close and so
    // could not look at the state in between.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("POST /api/clear-cache HTTP/1.1\r\nHost: " + host() +
                 "\r\nX-Token: " + tokenBytes() + "\r\nContent-Length: 2\r\n\r\n{}");
    // Once the callback is held, the route has begun clearing the covers; the intro cache must
    // have been asked by then too.
    ASSERT_TRUE(settleUntil([&] { return bool(coversDone); }));
    EXPECT_EQ(log.calls(QStringLiteral("IntroService")),
              QStringList{QStringLiteral("IntroService.clearCacheAsync")});
    // All queued work gets its chance to run, and still nothing may be sent while the covers are
    // unfinished.
    clock->settle();
    EXPECT_EQ(socket.bytesAvailable(), 0);
    // The callback arrives on a foreign thread, as the server must allow. Joining at once means it
    // has returned before the test goes on.
    std::thread([&] { coversDone(); }).join();
    // The short wait lets the socket take in data and notice the close; settling runs the server's
    // side in the same loop.
    ASSERT_TRUE(settleUntil([&] {
        socket.waitForReadyRead(1);
        return socket.state() == QAbstractSocket::UnconnectedState;
    }));
    const QByteArray reply = socket.readAll();
    // The 9000 bytes of covers are gone and the 5000 of palettes remain, hence "5 KB". QJsonObject
    // writes its keys sorted, so cacheText comes before ok.
    EXPECT_TRUE(reply.endsWith("{\"cacheText\":\"5 KB\",\"ok\":true}")) << reply.constData();
    EXPECT_TRUE(QFile::exists(palettes));
}

TEST_F(SettingsServerTest, EqualiserRoutes) {
    start();
    // The service's state has no "enabled" field; the route adds it from the separate flag.
    zarIzuza.state = QJsonObject{{"ok", true},
                                 {"appliedId", "hd600"},
                                 {"fromCache", true},
                                 {"templates", QJsonArray{QJsonObject{{"id", "flat"}}}}};
    zarIzuza.enabled = true;
    const QJsonObject state = request("GET", "/api/eq").json();
    EXPECT_EQ(state.value("appliedId"), "hd600");
    EXPECT_EQ(state.value("fromCache"), true);
    EXPECT_EQ(state.value("enabled"), true);

    // A body that is no object switches off.
    EXPECT_EQ(request("POST", "/api/eq/toggle", "nonsense").json(), object({{"ok", true}}));
    // An engine error is reported beside "ok", which stays true because the request itself was
    // carried out.
    zarIzuza.engineError = QStringLiteral("设备忙");
    EXPECT_EQ(request("POST", "/api/eq/toggle", R"({"on":true})").json(),
              object({{"ok", true}, {"error", "设备忙"}}));
    // Only a real boolean true switches on. The string "yes" is logged below as setEnabled(false).
    EXPECT_EQ(request("POST", "/api/eq/toggle", R"({"on":"yes"})").json().value("ok"), true);

    zarIzuza.knownTemplates << QStringLiteral("hd600");
    EXPECT_EQ(request("POST", "/api/eq/apply", R"({"id":"hd600"})").json(), object({{"ok", true}}));
    // A number is not taken as an id: the service is called with an empty one, knows no such
    // template, and the reply says false.
    EXPECT_EQ(request("POST", "/api/eq/apply", R"({"id":7})").json(), object({{"ok", false}}));
    EXPECT_EQ(request("POST", "/api/eq/opencorr").json(), object({{"ok", true}}));
    zarIzuza.correctionOpens = false;
    EXPECT_EQ(request("POST", "/api/eq/opencorr").json(), object({{"ok", false}}));
    EXPECT_EQ(
        log.calls(QStringLiteral("ZarIzuzaService")),
        (QStringList{"ZarIzuzaService.refresh", "ZarIzuzaService.setEnabled(false)",
                     "ZarIzuzaService.setEnabled(true)", "ZarIzuzaService.setEnabled(false)",
                     "ZarIzuzaService.applyTemplate(hd600)", "ZarIzuzaService.applyTemplate()",
                     "ZarIzuzaService.openCorrectionFile", "ZarIzuzaService.openCorrectionFile"}));
}

TEST_F(SettingsServerTest, GeneralSettingsActInOrderOnBooleansOnly) {
    start();
    // The program's state changes on the main thread only.
    auto onMain = [] { return QThread::currentThread() == QCoreApplication::instance()->thread(); };
    server->onDockIconChanged = [this, onMain](bool regular) {
        EXPECT_TRUE(onMain());
        log.record(QStringLiteral("dock(%1)").arg(CallLog::text(regular)));
    };
    server->onHotKeyChanged = [this, onMain] {
        EXPECT_TRUE(onMain());
        log.record(QStringLiteral("onHotKeyChanged"));
    };
    server->onRecommendChanged = [this, onMain] {
        EXPECT_TRUE(onMain());
        log.record(QStringLiteral("onRecommendChanged"));
    };
    // Reads back what the routes stored, through an object of its own.
    AppSettings settings;

    // A single key touches just its own setting; rate control and the hotkey keep their default of
    // true, and no other callback fires.
    EXPECT_EQ(request("POST", "/api/general", R"({"dock":true})").json(), object({{"ok", true}}));
    EXPECT_TRUE(settings.showDockIcon());
    EXPECT_TRUE(settings.rateControlEnabled());
    EXPECT_TRUE(settings.hotkeyEnabled());
    EXPECT_EQ(log.calls(), QStringList{QStringLiteral("dock(true)")});

    log.clear();
    // Values of the wrong type and unknown keys are skipped without an error. Neither the string
    // "false" nor 0 counts as a switch-off.
    EXPECT_EQ(request("POST", "/api/general", R"({"hotkey":"false","rate":0,"x":true})").json(),
              object({{"ok", true}}));
    EXPECT_TRUE(log.calls().isEmpty());
    EXPECT_TRUE(settings.hotkeyEnabled());

    loginItem.current = ILoginItem::Status::enabled;
    // The keys are deliberately out of order: the effects below follow the server's fixed order of
    // rate, dock, hotkey, recommend, not that of the body.
    request("POST", "/api/general",
            R"({"recommend":false,"hotkey":false,"dock":false,"rate":false,"launch":true})");
    // The login entry is written on a queue of its own, beside the rest.
    ASSERT_TRUE(settleUntil([&] { return log.calls().contains("LoginItem.register"); }));
    // The register call may land anywhere among the others, so it is taken out before the order is
    // compared.
    QStringList calls = log.calls();
    calls.removeAll(QStringLiteral("LoginItem.register"));
    EXPECT_EQ(calls, (QStringList{"RateController.syncWatcherToSetting", "dock(false)",
                                  "onHotKeyChanged", "onRecommendChanged"}));
    EXPECT_TRUE(settings.launchAtLoginIntent());
    EXPECT_FALSE(settings.rateControlEnabled());
    EXPECT_FALSE(settings.showDockIcon());
    EXPECT_FALSE(settings.hotkeyEnabled());
    EXPECT_FALSE(settings.recommendEnabled());
}

TEST_F(SettingsServerTest, DisplayAndSaverRoutes) {
    start();
    screen.pairResult = {false, QStringLiteral("配对码不对")};
    EXPECT_EQ(request("POST", "/api/screen-pair", R"({"code":"1234"})").json(),
              object({{"ok", false}, {"message", "配对码不对"}}));
    // A missing code still reaches the service, as an empty one; the refusal text comes from the
    // service, not from the route.
    EXPECT_EQ(request("POST", "/api/screen-pair", "{}").json().value("message"), "配对码不对");
    EXPECT_EQ(request("POST", "/api/screen-unpair").json(), object({{"ok", true}}));
    // The route hands 250 on unchanged, so any limiting is left to the service.
    EXPECT_EQ(request("POST", "/api/screen-brightness", R"({"value":250})").json(),
              object({{"ok", true}}));
    // A string is no brightness: the reply is still ok, but the log below has no entry for 40.
    EXPECT_EQ(request("POST", "/api/screen-brightness", R"({"value":"40"})").json(),
              object({{"ok", true}}));
    EXPECT_EQ(request("POST", "/api/screen-discover", "{}").json(), object({{"ok", true}}));
    EXPECT_EQ(request("POST", "/api/open-saver-settings", "{}").json(), object({{"ok", true}}));
    // Read without a filter, so a stray call to any other logging fake would fail the test as
    // well.
    EXPECT_EQ(log.calls(),
              (QStringList{"ScreenService.pair(1234)", "ScreenService.pair()",
                           "ScreenService.unpair", "ScreenService.setBrightness(250)",
                           "ScreenService.startDiscovery", "SaverService.openSettings"}));
}
