/*
 * Tests pairing and the polling that keeps it up, against a fake device and an in-memory secret
 * store. A code goes to the device, the token it returns goes into the store, and later requests
 * carry that token. Status polls run on a 25-second heartbeat and can lead to a full resync, after
 * silence or a restart, or to a forgotten token when the display says it is unpaired. Much of this
 * finishes only as the test clock runs, so tests settle or advance it before they read the
 * results.
 */
#include "ScreenFixture.h"

#include <QDir>

namespace {

// `done` tells a callback that did not run from one that reported a refusal.
struct Outcome {
    bool done = false;
    bool ok = false;
    QString message;
};

QString legacyPath() {
    return QDir(AppPaths::supportDir()).filePath(QStringLiteral("screen_token.txt"));
}

} // namespace

class PairingTest : public ScreenTest {
protected:
    // The callback holds the result by shared_ptr, so one that comes after this returns still
    // writes to live memory. The returned copy has what was known once the clock had settled.
    Outcome pair(const QString& code) {
        auto outcome = std::make_shared<Outcome>();
        service->pair(code, [outcome](bool ok, const QString& message) {
            outcome->done = true;
            outcome->ok = ok;
            outcome->message = message;
        });
        clock->settle();
        return *outcome;
    }

    struct Poll {
        bool done = false;
        bool ok = false;
        std::optional<bool> paired;
        std::optional<qint64> uptime;
    };
    Poll poll() {
        auto result = std::make_shared<Poll>();
        service->getStatus(
            [result](bool ok, std::optional<bool> paired, std::optional<qint64> uptime) {
                *result = Poll{true, ok, paired, uptime};
            });
        clock->settle();
        return *result;
    }
};

TEST_F(PairingTest, CodeIsTrimmedAndMustHaveFourCharacters) {
    // Only the ends are trimmed: " 12 3 4 " becomes "12 3 4", six characters, and is refused.
    // Digits aren't required, as the letters below show; the length decides.
    for (const QString& code :
         {QStringLiteral("123"), QStringLiteral("12345"), QString(), QStringLiteral(" 12 3 4 ")}) {
        const Outcome refused = pair(code);
        EXPECT_TRUE(refused.done);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message, "配对码是 4 位数字");
    }
    EXPECT_EQ(device.requests().size(), 0);
    EXPECT_EQ(browsers.made(), 0);

    device.setPairingCode("abcd", "tok-letters");
    EXPECT_EQ(pair(QStringLiteral("\tabcd ")).message, "配对成功");
    EXPECT_EQ(device.requests("/pair")[0].json().value("code").toString(), "abcd");

    device.setPairingCode("1234", token.toUtf8());
    const Outcome paired = pair(QStringLiteral(" 1234 "));
    EXPECT_TRUE(paired.ok);
    EXPECT_EQ(paired.message, "配对成功");
    const RecordedRequest sent = device.requests("/pair").last();
    EXPECT_EQ(sent.body, R"({"code":"1234"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Pairing again while holding a token sends the old one along.
    EXPECT_EQ(sent.param("t"), QByteArray("tok-letters"));
    EXPECT_EQ(secrets->item(tokenService), token);
    EXPECT_TRUE(service->isPaired());
    EXPECT_TRUE(service->lastSeen());
    // Two accepted pairings share one browser, and the refused codes above made none.
    EXPECT_EQ(browsers.made(), 1);
    EXPECT_TRUE(logged().contains("[SCREEN] pairing with " + device.hostAndPort()));
    EXPECT_TRUE(logged().contains("[SCREEN] paired ok with " + device.hostAndPort()));
}

TEST_F(PairingTest, EveryPairingReplyGetsItsMessage) {
    struct Case {
        const char* name;
        FakeReply reply;
        QString message;
    };
    FakeReply closed;
    closed.drop = true;
    const QList<Case> cases = {
        {"wrong code", FakeReply::json(R"({"error":"x"})", 403),
         "配对码不对，看一眼屏上显示的 4 位码"},
        {"no answer", closed, "连不上屏幕，看 app.log 里 [SCREEN] 的记录"},
        {"server error", FakeReply::withStatus(500), "配对失败（HTTP 500）"},
        {"empty token", FakeReply::json(R"({"token":""})"), "配对失败（HTTP 200）"},
        {"token of another type", FakeReply::json(R"({"token":42})"), "配对失败（HTTP 200）"},
        {"no JSON", FakeReply::json("token=abc"), "配对失败（HTTP 200）"},
        {"token with a space", FakeReply::json(R"({"token":"ab cd"})"), "配对失败（HTTP 200）"},
        {"token with a line break", FakeReply::json(R"({"token":"ab\r\nHost: x"})"),
         "配对失败（HTTP 200）"},
    };
    // The host session alone, to a host where nothing answers when the display closes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The drop is scripted with -1 so that a repeated attempt finds no answer either; the
        // other replies are used once.
        device.script("/pair", c.reply, c.reply.drop ? -1 : 1);
        const Outcome outcome = pair(QStringLiteral("1234"));
        EXPECT_TRUE(outcome.done);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, c.message);
        // A status of 200 alone is not enough: without a usable token nothing is stored.
        EXPECT_FALSE(secrets->item(tokenService));
        device.clearScripts();
    }
    EXPECT_FALSE(service->isPaired());
}

TEST_F(PairingTest, TokenWithQueryCharactersCannotAddAParameter) {
    // Unescaped, this token would end the t parameter and add a d=0 of its own. & becomes %26 and
    // = becomes %3D; param() returns the value as sent, so the escapes show below.
    device.setPairingCode("1234", "a&d=0");
    EXPECT_TRUE(pair(QStringLiteral("1234")).ok);
    EXPECT_EQ(poll().ok, true);
    const RecordedRequest status = device.requests("/status").last();
    EXPECT_EQ(status.param("t"), QByteArray("a%26d%3D0"));
    EXPECT_EQ(status.paramCount("d"), 1);
    EXPECT_EQ(status.param("d"), QByteArray("1"));
}

TEST_F(PairingTest, AStoreThatCannotKeepTheTokenFailsThePairing) {
    for (const bool lose : {false, true}) {
        // The first round sets refuseStore, the second loseStores; both must leave the service
        // unpaired although the display accepted the code.
        secrets->refuseStore = !lose;
        secrets->loseStores = lose;
        const Outcome outcome = pair(QStringLiteral("1234"));
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message,
                  "配对成功但令牌保存失败，请确认系统密钥环（Secret Service）可用后重新配对");
        EXPECT_FALSE(service->isPaired());
    }
    EXPECT_TRUE(loggedContaining("[SCREEN] token store failed: "));
}

TEST_F(PairingTest, StatusRepliesAreReadStrictly) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool ok;
        std::optional<bool> paired;
        std::optional<qint64> uptime;
    };
    // A wrong type costs just that field: it becomes empty and the reply still counts, while 12.7
    // is cut to 12. A body that isn't an object, or a status other than 200, fails the whole poll.
    // The text "false" must not pass for false, as a report of being unpaired clears the token.
    const QList<Case> cases = {
        {"object", FakeReply::json(R"({"paired":true,"uptime":12.7})"), true, true, 12},
        {"paired as text", FakeReply::json(R"({"paired":"false","uptime":3})"), true, std::nullopt,
         3},
        {"uptime as text", FakeReply::json(R"({"paired":false,"uptime":"3"})"), true, false,
         std::nullopt},
        {"array", FakeReply::json(R"([{"paired":true}])"), false, std::nullopt, std::nullopt},
        {"no JSON", FakeReply::json("paired"), false, std::nullopt, std::nullopt},
        {"no body", FakeReply::withStatus(200), false, std::nullopt, std::nullopt},
        {"not 200", FakeReply::json(R"({"paired":true})", 201), false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.script("/status", c.reply);
        const Poll p = poll();
        ASSERT_TRUE(p.done);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.paired, c.paired);
        EXPECT_EQ(p.uptime, c.uptime);
    }
}

TEST_F(PairingTest, StartPollsOnlyWhenPaired) {
    service->start();
    // The second start() adds nothing: the message appears once. Sixty seconds would have covered
    // two heartbeats.
    service->start();
    clock->advance(60);
    EXPECT_EQ(device.requests().size(), 0);
    EXPECT_EQ(browsers.made(), 0);
    EXPECT_EQ(loggedCount("[SCREEN] 未配对，启动不做局域网发现（搜索/配对时再开始）"), 1);
}

// The store may wait for a password the user has not typed yet: the main thread never asks it.
TEST_F(PairingTest, TheStoreIsNeverAskedOnTheMainThread) {
    pairDirectly();
    service->start();
    clock->settle();
    EXPECT_EQ(device.count("/status"), 1) << "the start went on once the token was read";
    display->sleep();
    display->wake();
    clock->advance(ScreenService::heartbeatInterval);
    EXPECT_TRUE(service->isPaired());
    service->unpair();
    // The pairing is gone right after the call, while the removal from the store is checked only
    // after settling.
    EXPECT_FALSE(service->isPaired()) << "forgotten at once";
    clock->settle();
    EXPECT_FALSE(secrets->item(tokenService));
    // Shows that the store was asked at all; otherwise the zero on the next line would prove
    // nothing.
    EXPECT_GE(secrets->calls.count(QStringLiteral("lookup")), 2);
    EXPECT_EQ(secrets->mainThreadCalls, 0);
}

TEST_F(PairingTest, HeartbeatPollsAndNoticesReappearanceAndRestarts) {
    pairDirectly();
    device.setUptime(120);
    service->start();
    clock->settle();
    EXPECT_EQ(device.count("/status"), 1);
    EXPECT_EQ(browsers.made(), 1);
    EXPECT_EQ(device.requests("/status")[0].param("t"), token.toUtf8());
    clock->advance(25);
    EXPECT_EQ(device.count("/status"), 2);
    // The second poll read the same uptime as the first, so there is no reason to resync.
    EXPECT_FALSE(loggedContaining("forcing full resync"));

    // Two silent polls, then an answer again: one resync.
    const QString dead = deadHost();
    // The new host is used from the next poll on, without restarting the service.
    AppSettings().setScreenHost(dead);
    clock->advance(50);
    EXPECT_EQ(service->lastError(), "连不上屏幕（" + dead + "）");
    AppSettings().setScreenHost(device.hostAndPort());
    clock->advance(25);
    EXPECT_EQ(service->lastError(), "");
    EXPECT_EQ(loggedCount("[SCREEN] forcing full resync (screen reappeared)"), 1);
    clock->advance(25);
    EXPECT_EQ(loggedCount("[SCREEN] forcing full resync (screen reappeared)"), 1);

    // A lower uptime means the display restarted; the same one means nothing.
    device.setUptime(5);
    clock->advance(25);
    EXPECT_EQ(loggedCount("[SCREEN] forcing full resync (screen rebooted (uptime 120 -> 5))"), 1);
    // 5 is now the uptime to compare with, so an equal reading brings no second resync.
    clock->advance(25);
    EXPECT_EQ(loggedCount("[SCREEN] forcing full resync (screen rebooted (uptime 120 -> 5))"), 1);
    EXPECT_TRUE(service->lastSeen());
}

TEST_F(PairingTest, ADisplayThatReportsItselfUnpairedIsForgotten) {
    pairDirectly();
    service->start();
    service->sync(QStringLiteral("a|b"), true, std::nullopt, QStringLiteral("a|b"));
    // Passes the two-second hold and the four-second wait for a cover, so the playing report is
    // out before the pairing is withdrawn.
    clock->advance(10);
    ASSERT_EQ(device.count("/state"), 1);

    device.setPaired(false);
    clock->advance(25);
    EXPECT_FALSE(service->isPaired());
    EXPECT_FALSE(secrets->item(tokenService));
    EXPECT_EQ(service->lastError(), "屏幕已取消配对，请重新输入配对码");
    EXPECT_TRUE(logged().contains("[SCREEN] screen reports unpaired; clearing local token"));

    // Nothing more goes out with a token, and the heartbeat has nothing to do.
    const int before = int(device.requests().size());
    clock->advance(100);
    for (const RecordedRequest& r : device.requests().mid(before))
        EXPECT_FALSE(r.param("t")) << r.target.toStdString();
    // One poll at the start and one heartbeat that learned of the unpairing; the 100 seconds since
    // added none.
    EXPECT_EQ(device.count("/status"), 2);
}

TEST_F(PairingTest, BrightnessIsClampedStoredAndSentWithTheConfirmedFlag) {
    // 250 is cut to 100, and 0 below is raised to 5. The value is stored even without a pairing,
    // but nothing is sent.
    service->setBrightness(250);
    clock->settle();
    EXPECT_EQ(AppSettings().screenBrightness(), 100);
    EXPECT_EQ(device.requests().size(), 0);

    pairDirectly();
    service->setBrightness(0);
    clock->settle();
    EXPECT_EQ(service->brightness(), 5);
    ASSERT_EQ(device.count("/state"), 1);
    // There is no playing field yet, as the display hasn't confirmed one.
    EXPECT_EQ(device.requests("/state")[0].body, R"({"brightness":5})");

    // Once the display has confirmed playing, brightness changes carry that flag.
    service->sync(QStringLiteral("a|b"), true, std::nullopt, QStringLiteral("a|b"));
    clock->advance(7);
    ASSERT_EQ(device.count("/state"), 2);
    // A pause is reported only after three seconds, so the brightness sent now still says playing
    // true: the flag is what the display last accepted, not what the player does.
    service->sync(QStringLiteral("a|b"), false, std::nullopt, QStringLiteral("a|b"));
    service->setBrightness(60);
    clock->settle();
    EXPECT_EQ(device.requests("/state").last().json(),
              (QJsonObject{{"brightness", 60}, {"playing", true}}));

    device.script("/state", FakeReply::withStatus(500));
    service->setBrightness(70);
    clock->settle();
    EXPECT_TRUE(logged().contains("[SCREEN] push state failed"));
}

TEST_F(PairingTest, SleepAndWakeArePolledWithTheDisplayFlag) {
    service->start();
    // Without a pairing, sleep and wake are logged but send nothing.
    display->sleep();
    display->wake();
    clock->settle();
    EXPECT_EQ(device.requests().size(), 0);
    EXPECT_TRUE(logged().contains("[SCREEN] mac display slept; reporting d=0"));
    EXPECT_TRUE(logged().contains("[SCREEN] mac display woke; reporting d=1 + resync"));

    pairDirectly();
    clock->settle();
    // Drops whatever was sent up to now, so the counts below start at zero.
    device.clearRequests();
    display->sleep();
    clock->settle();
    ASSERT_EQ(device.count("/status"), 1);
    EXPECT_EQ(device.requests("/status")[0].param("d"), QByteArray("0"));
    display->wake();
    clock->settle();
    ASSERT_EQ(device.count("/status"), 2);
    EXPECT_EQ(device.requests("/status")[1].param("d"), QByteArray("1"));
    EXPECT_EQ(loggedCount("[SCREEN] forcing full resync (display woke)"), 1);
}

TEST_F(PairingTest, LegacyTokenFileMovesIntoTheStoreOnlyWhenTheStoreKeepsIt) {
    ASSERT_TRUE(writeFile(legacyPath(), "  legacy-token\n"));
    secrets->unavailable = true;
    // The store is unavailable, so the token comes from the file, without its spaces and line
    // break, and the file stays as the only copy.
    reread();
    EXPECT_EQ(service->token(), "legacy-token");
    EXPECT_TRUE(QFile::exists(legacyPath()));

    secrets->unavailable = false;
    secrets->loseStores = true;
    // The store is back but doesn't keep the token, so deleting the file now would lose it.
    reread();
    EXPECT_EQ(service->token(), "legacy-token");
    EXPECT_TRUE(QFile::exists(legacyPath()));

    secrets->loseStores = false;
    // Now the token stays in the store, and only then is the file removed. The checks that follow
    // read the token with the file gone.
    reread();
    EXPECT_EQ(service->requestTarget("/status"), "/status?t=legacy-token&d=1");
    EXPECT_FALSE(QFile::exists(legacyPath()));
    EXPECT_EQ(secrets->item(tokenService), "legacy-token");
    EXPECT_EQ(service->token(), "legacy-token");

    // Unpairing forgets both, and leaves no error behind.
    ASSERT_TRUE(writeFile(legacyPath(), "stale"));
    service->setError(QStringLiteral("x"));
    service->unpair();
    clock->settle();
    EXPECT_FALSE(service->isPaired());
    EXPECT_FALSE(QFile::exists(legacyPath()));
    EXPECT_EQ(service->lastError(), "");
    EXPECT_TRUE(logged().contains("[SCREEN] unpaired locally"));
}
