/*
 * Checks the request core that the endpoints share: how a reply or a transport failure becomes a
 * CloudResult, and what it does to NetHealth. On a network success the health is updated first,
 * then the recovery observers run, then the completion. Further tests cover how the URL, query,
 * headers and body are put together and where the base address comes from. Several tests steer the
 * client through the base address in UserDefaults, which is read anew for each request, and some
 * replace the clock, so this shared state has to be set before the call it is meant for.
 */
#include "CloudTestFixture.h"

#include "support/RefusingPort.h"
#include "support/VirtualClock.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

const QString kDomain = QStringLiteral("MurvaleCloud");

// The last field is kept apart from ok because the two can differ: a refusal that the service
// itself worded is an error for the caller but proves that the network works. The code, message
// and cloudCode are read only when ok is false.
struct ReplyCase {
    const char* name;
    FakeReply reply;
    bool ok;
    int code;
    QString message;
    QString cloudCode;
    bool networkSuccess;
};

// Two loopback listeners on a thread of their own: one speaks TLS with a self-signed
// certificate, the other answers a TLS greeting with plain HTTP.
class TlsPeers {
public:
    // The context object moves to the thread before it starts, and all listeners are created there
    // as its children, so their events are handled on that thread. The blocking call returns only
    // after both ports are stored, which is why the getters need no lock.
    TlsPeers() {
        context_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            context_,
            [this] {
                QSslConfiguration config = QSslConfiguration::defaultConfiguration();
                config.setLocalCertificate(QSslCertificate(read("selfsigned-cert.pem")));
                config.setPrivateKey(QSslKey(read("selfsigned-key.pem"), QSsl::Ec));
                auto* tls = new QSslServer(context_);
                tls->setSslConfiguration(config);
                // No port is given, so the system picks a free one, and it can be read only after
                // listen.
                tls->listen(QHostAddress::LocalHost);
                tlsPort_ = tls->serverPort();
                auto* plain = new QTcpServer(context_);
                QObject::connect(plain, &QTcpServer::newConnection, plain, [plain] {
                    // One signal may stand for several waiting connections, so the loop runs until
                    // none is left.
                    while (QTcpSocket* socket = plain->nextPendingConnection()) {
                        // The answer goes out without reading the client's greeting. The client
                        // expects a TLS record and finds plain text, which breaks the handshake.
                        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                        socket->disconnectFromHost();
                        QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                         &QObject::deleteLater);
                    }
                });
                plain->listen(QHostAddress::LocalHost);
                plainPort_ = plain->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~TlsPeers() {
        // The listeners must be destroyed on the thread they live on, and while its event loop
        // still runs: after quit nobody would carry out the queued call and this would block
        // forever. The wait then keeps the QThread from being destroyed while it is running.
        QMetaObject::invokeMethod(
            context_, [this] { delete context_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 tlsPort() const { return tlsPort_; }
    quint16 plainPort() const { return plainPort_; }

private:
    // A file that cannot be opened gives empty bytes, and those make a null certificate or key.
    static QByteArray read(const char* name) {
        QFile file(QStringLiteral(MURVALE_TEST_FIXTURES "/tls/") + QLatin1String(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QThread thread_;
    QObject* context_ = new QObject;
    quint16 tlsPort_ = 0;
    quint16 plainPort_ = 0;
};

} // namespace

// A result is good only for a success status with a JSON object as the body, and an "error" field
// under status 200 does not change that. For the network's health any JSON object counts as a sign
// of life, whatever the status, except under 502, 503 and 504. With those three the service's
// error code is ignored too, so "bad_key" under 503 gets the general text.
TEST_F(CloudTest, ReplyRuleTurnsEachReplyIntoResultAndHealth) {
    const QList<ReplyCase> cases = {
        {"200 empty object", FakeCloudService::raw("{}"), true, 0, {}, {}, true},
        {"200 array", FakeCloudService::raw("[]"), false, 200, "云端请求失败（200）", "", false},
        {"200 empty body", FakeCloudService::raw(""), false, 200, "云端请求失败（200）", "", false},
        {"200 scalar", FakeCloudService::raw("42"), false, 200, "云端请求失败（200）", "", false},
        {"200 broken JSON", FakeCloudService::raw("{\"a\":"), false, 200, "云端请求失败（200）", "",
         false},
        {"404 HTML page", FakeCloudService::html(404), false, 404, "云端请求失败（404）", "",
         false},
        {"500 rate_limited", FakeCloudService::error("rate_limited", 500), false, 500,
         "请求太频繁，稍等一会儿再试", "rate_limited", true},
        {"429 bad_key", FakeCloudService::error("bad_key", 429), false, 429,
         "云端 AI 还没配置好（缺 Key）", "bad_key", true},
        {"403 other code", FakeCloudService::error("banned", 403), false, 403,
         "云端请求失败（403）", "banned", true},
        {"400 error not a string", FakeCloudService::raw("{\"error\":5}", 400), false, 400,
         "云端请求失败（400）", "", true},
        {"503 bad_key ignored", FakeCloudService::error("bad_key", 503), false, 503,
         "云端请求失败（503）", "", false},
        {"502 object", FakeCloudService::raw("{}", 502), false, 502, "云端请求失败（502）", "",
         false},
        {"504 object", FakeCloudService::raw("{}", 504), false, 504, "云端请求失败（504）", "",
         false},
        {"200 with an error field",
         FakeCloudService::error("rate_limited", 200),
         true,
         0,
         {},
         {},
         true},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A health of its own for each case makes the streak start at exactly one, whatever the
        // case before did.
        auto caseHealth = std::make_shared<NetHealth>();
        caseHealth->noteFailure(); // a streak that a success must end
        int observed = 0;
        caseHealth->addRecoveryObserver([&observed] { ++observed; });
        CloudService client = makeClient(caseHealth);
        fake.reply("/probe", c.reply);

        Captured<CloudResult<QJsonObject>> got;
        client.request("/probe", "GET", {}, std::nullopt, 10, {}, got.callback());
        const CloudResult<QJsonObject> result = waitFor(got);

        ASSERT_EQ(result.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error().domain, kDomain);
            EXPECT_EQ(result.error().code, c.code);
            EXPECT_EQ(result.error().message, c.message);
            // A reply without a usable code must still give a cloudCode that is present but empty.
            // Nullopt is kept for failures in which no reply could be read.
            EXPECT_EQ(result.error().cloudCode, std::optional<QString>(c.cloudCode));
        }
        // The streak stands at 1 before the request, so a network failure makes it 2 and a success
        // sets it back to 0.
        EXPECT_EQ(caseHealth->consecutiveFailures(), c.networkSuccess ? 0 : 2);
        EXPECT_EQ(observed, c.networkSuccess ? 1 : 0);
    }
}

TEST_F(CloudTest, ObserversRunInOrderOnTheNetworkThreadBeforeTheCompletion) {
    std::mutex mutex;
    QStringList order;
    std::atomic<bool> offMainThread{true};
    // The notes are written on the loader's thread and read on the test's thread, hence the mutex
    // and the atomic flag. One call from a wrong thread is enough to clear the flag for good.
    auto note = [&](const QString& what) {
        if (!UrlLoader::shared().isLoaderThread()) offMainThread = false;
        std::lock_guard lock(mutex);
        order.append(what);
    };
    health->addRecoveryObserver([&] { note("first"); });
    health->addRecoveryObserver([&] {
        // The health is already up to date and its lock is free.
        EXPECT_EQ(health->consecutiveFailures(), 0);
        note("second");
    });
    // Starts a streak of one, so that the observer's check for zero really shows that the count
    // was reset before it ran.
    health->noteFailure();
    fake.reply("/probe", FakeCloudService::json({{"x", 1}}));

    Captured<CloudResult<QJsonObject>> got;
    // The completion is noted before the result is passed on, because passing it on releases the
    // waiting test, which then reads the order.
    cloud.request("/probe", "GET", {}, std::nullopt, 10, {},
                  [&, callback = got.callback()](const CloudResult<QJsonObject>& result) {
                      note("completion");
                      callback(result);
                  });
    const auto result = waitFor(got);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().value("x").toInt(), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, QStringList({"first", "second", "completion"}));
    EXPECT_TRUE(offMainThread);
}

TEST_F(CloudTest, ObserverAddedDuringSuccessFirstRunsOnTheNextOne) {
    std::atomic<int> outer{0}, inner{0};
    health->addRecoveryObserver([&] {
        // Only the first run adds the inner observer; without the check each success would add one
        // more. The first success gives outer 1 and inner 0, the second gives 2 and 1. Adding from
        // inside an observer also shows that no lock is held at that point.
        if (outer++ == 0) health->addRecoveryObserver([&] { ++inner; });
    });
    fake.reply("/probe", FakeCloudService::raw("{}"));

    ASSERT_TRUE(call("/probe").ok());
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 0);
    ASSERT_TRUE(call("/probe").ok());
    EXPECT_EQ(outer, 2);
    EXPECT_EQ(inner, 1);
}

TEST(NetHealthTest, KeepsCountsAndTimes) {
    // A clock fixed at a known time allows the failure time to be compared exactly.
    auto clock = VirtualClock::install(1700000000.0);
    NetHealth health;
    EXPECT_EQ(health.lastSuccess(), NetHealth::distantPast);
    EXPECT_EQ(health.lastFailure(), NetHealth::distantPast);
    int observed = 0;
    health.addRecoveryObserver([&] { ++observed; });

    health.noteFailure();
    health.noteFailure();
    EXPECT_EQ(health.consecutiveFailures(), 2);
    EXPECT_EQ(observed, 0);
    // Without this step the success and the failure would carry the same time and the strict
    // comparison below would fail.
    clock->advance(1);
    health.noteSuccess();
    health.noteSuccess();
    // Both successes ran the observer, although only the first one ended a streak, so an observer
    // must cope with being called when nothing had failed.
    EXPECT_EQ(observed, 2);
    EXPECT_EQ(health.consecutiveFailures(), 0);
    EXPECT_GT(health.lastSuccess(), health.lastFailure());
    // A success resets the streak but leaves the time of the last failure in place.
    EXPECT_EQ(health.lastFailure(), 1700000000.0);
    VirtualClock::uninstall();
}

TEST_F(CloudTest, TransportFailuresGiveTheirTextsAndCountAsNetworkFailures) {
    const RefusingPort refusing;
    const quint16 closedPort = refusing.port();
    ASSERT_NE(closedPort, 0);
    fake.reply("/hang", FakeCloudService::hang());
    fake.reply("/drop", FakeCloudService::drop());
    // The padding alone is as long as the limit and the JSON around it adds 10 bytes, so the reply
    // is just over what the client accepts.
    fake.reply("/huge", FakeCloudService::raw(
                            "{\"pad\":\"" + QByteArray(CloudService::maxReplyBytes, 'x') + "\"}"));
    struct Case {
        const char* name;
        QString base;
        QString path;
        double timeout;
        int code;
        QString message;
    };
    const QList<Case> cases = {
        {"time-out", fake.baseUrl(), "/hang", 0.3, -1001, "连接服务器超时，请稍后重试"},
        {"dropped", fake.baseUrl(), "/drop", 10, -1005, "网络似乎断开了，请检查网络后重试"},
        {"refused", QStringLiteral("http://127.0.0.1:%1").arg(closedPort), "/x", 10, -1004,
         "连不上服务器，请检查网络后重试"},
        {"too long", fake.baseUrl(), "/huge", 10, -1103, "网络请求失败，请稍后重试"},
    };
    // With the virtual clock the time-out can be reached without really waiting for it.
    auto clock = VirtualClock::install();
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client and its health are shared by all cases; only the base address changes, which
        // lets one case point at a port that refuses connections.
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), c.base);
        Captured<CloudResult<QJsonObject>> got;
        cloud.request(c.path, "GET", {}, std::nullopt, c.timeout, {}, got.callback());
        clock->advance(c.timeout);
        const auto result = waitFor(got);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain, kDomain);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(result.error().cloudCode.has_value());
        // The streak runs on through the cases as 1, 2, 3 and 4, so each transport failure must
        // count exactly once.
        EXPECT_EQ(health->consecutiveFailures(), ++failures);
        // The hung connection that the client gave up on must be gone before the next case's
        // clock moves, or the clock runs ahead of that case's reply.
        ASSERT_TRUE(fake.server().waitUntilAllClosed());
    }
    clock->settle();
    VirtualClock::uninstall();
    const HttpRequest handed = sentRequests().back();
    // The last case asked for a time-out of 10, and the request was handed over with a separate
    // deadline of 20 and with the size limit that cut off /huge.
    EXPECT_EQ(handed.deadline, 20);
    EXPECT_EQ(handed.maxBodyBytes, CloudService::maxReplyBytes);
}

// Certificate problems are never waved through: the request fails as a refused secure connection.
TEST_F(CloudTest, SecureConnectionFailuresFailTheRequest) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
    TlsPeers peers;
    const QString refused = QStringLiteral("与服务器的安全连接被拦下了，这台机器的网络可能有限制");
    // The self-signed certificate gives -1202 and the plain HTTP answer -1200. Both show the user
    // the same text, so only the code tells them apart.
    const QList<std::pair<quint16, int>> cases = {{peers.tlsPort(), -1202},
                                                  {peers.plainPort(), -1200}};
    int failures = 0;
    for (const auto& [port, code] : cases) {
        SCOPED_TRACE(code);
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey),
                                           QStringLiteral("https://127.0.0.1:%1").arg(port));
        const auto result = call("/notice");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), (CloudError{kDomain, code, refused, std::nullopt}));
        EXPECT_EQ(health->consecutiveFailures(), ++failures);
    }
}

// Only errors from the transport's own domain are rewritten: the code stays, the raw text is
// replaced by one chosen from the code, and the domain becomes the cloud's. Codes without a text
// of their own get the general one, while an error from another domain comes back unchanged.
TEST(CloudErrorsTest, TransportErrorTexts) {
    const QString unreachable = QStringLiteral("连不上服务器，请检查网络后重试");
    const QString offline = QStringLiteral("网络似乎断开了，请检查网络后重试");
    const QString secure = QStringLiteral("与服务器的安全连接被拦下了，这台机器的网络可能有限制");
    const QString other = QStringLiteral("网络请求失败，请稍后重试");
    const QList<std::pair<int, QString>> cases = {
        {-1003, unreachable}, {-1004, unreachable}, {-1006, unreachable},
        {-1009, offline},     {-1005, offline},     {-1001, "连接服务器超时，请稍后重试"},
        {-1200, secure},      {-1202, secure},      {-1002, other},
        {-1011, other},       {-1, other},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        const CloudError error = CloudService::humanTransportError(
            {CloudService::transportDomain, code, "raw", std::nullopt});
        EXPECT_EQ(error, (CloudError{"MurvaleCloud", code, text, std::nullopt}));
    }
    const CloudError foreign{"SomethingElse", 7, "its own words", std::nullopt};
    EXPECT_EQ(CloudService::humanTransportError(foreign), foreign);
}

TEST_F(CloudTest, UnassemblableUrlFailsAtOnceInTheCallerAndTouchesNothing) {
    // Each base breaks the address in its own way: a space in the host, another scheme, no scheme,
    // no host, or a query or fragment that would end up in front of the endpoint's path.
    const QStringList badBases = {"http://exa mple.com", "ftp://example.com", "file:///etc",
                                  "no address",          "http://",           "https://h/?a=1",
                                  "https://h/#frag"};
    std::atomic<int> handedToTransport{0};
    // This transport counts and never answers, so a request that reached it would leave the result
    // empty and fail the first check below.
    CloudService client(health, [&](const HttpRequest&, auto) { ++handedToTransport; });
    for (const QString& base : badBases) {
        SCOPED_TRACE(base.toStdString());
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), base);
        std::optional<CloudResult<QJsonObject>> result;
        std::thread::id ranOn;
        // The callback writes to locals of this round, which works only because the completion
        // runs before request returns; the thread id shows that it ran in the caller.
        client.request("/notice", "GET", {}, std::nullopt, 10, {},
                       [&](const CloudResult<QJsonObject>& r) {
                           ranOn = std::this_thread::get_id();
                           result = r;
                       });
        ASSERT_TRUE(result.has_value()) << "did not complete inside the call";
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error(),
                  (CloudError{"MurvaleCloud", 0, "云端地址拼装失败", std::nullopt}));
    }
    EXPECT_EQ(handedToTransport, 0);
    // A badly formed address says nothing about the network, so it must not lengthen the failure
    // streak or set a failure time.
    EXPECT_EQ(health->consecutiveFailures(), 0);
    EXPECT_EQ(health->lastFailure(), NetHealth::distantPast);
}

TEST_F(CloudTest, QueryValuesCannotAddOrChangeItems) {
    fake.reply("/intro", FakeCloudService::raw("{}"));
    // The separators sit in the values and, in the last item, in a name. The "%41" must arrive as
    // these three characters and not be decoded to "A".
    const CloudService::QueryItems query = {
        {"id", "a+b&id=evil#frag?x=1 %41"},
        {"artist", "周杰伦 / 叶惠美"},
        {"k=1&j", "v"},
    };
    ASSERT_TRUE(call("/intro", "GET", query).ok());
    const CloudRequest seen = fake.last("/intro");
    EXPECT_EQ(seen.queryItems, query);
    // A bare "+" is read as a space by many form decoders and a "#" would end the query, so both
    // have to be escaped even though the fake decodes the items correctly.
    EXPECT_FALSE(seen.rawQuery.contains('+'));
    EXPECT_FALSE(seen.rawQuery.contains('#'));
    EXPECT_FALSE(seen.rawQuery.contains(' '));
}

TEST_F(CloudTest, RequestFormOfGetAndPost) {
    fake.reply("/thing", FakeCloudService::raw("{}"));
    ASSERT_TRUE(call("/thing", "POST", {}, QJsonObject{{"b", 1}, {"a", "x y"}}).ok());
    ASSERT_TRUE(call("/thing", "GET").ok());
    const QList<CloudRequest> seen = fake.requests("/thing");
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Compared byte by byte, unlike the endpoint tests. QJsonObject keeps its keys sorted, so "a"
    // comes first although "b" was listed first, and the compact form has no spaces between
    // tokens.
    EXPECT_EQ(seen[0].body, R"({"a":"x y","b":1})");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_TRUE(seen[1].body.isEmpty());
    EXPECT_FALSE(seen[1].hasHeader("Content-Type"));
}

TEST_F(CloudTest, ExtraHeadersGoOutOnlyWhenSafe) {
    fake.reply("/thing", FakeCloudService::raw("{}"));
    // A header with a line break in its value or a space in its name is dropped by itself; the
    // good one beside it and the request still go out.
    const HttpHeaders headers = {
        {"X-Good", "value 1"}, {"X-Split", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}};
    ASSERT_TRUE(call("/thing", "GET", {}, std::nullopt, 10, headers).ok());
    const CloudRequest seen = fake.last("/thing");
    EXPECT_EQ(seen.header("X-Good"), "value 1");
    EXPECT_FALSE(seen.hasHeader("X-Split"));
    EXPECT_FALSE(seen.hasHeader("X-Injected"));
    EXPECT_FALSE(seen.hasHeader("Bad Name"));
}

TEST_F(CloudTest, BaseAddressComesFromEnvironmentThenSettingThenDefault) {
    // With the setting gone the default shows through. The environment variable must not be set at
    // this point, since it would win over both.
    UserDefaults::standard().remove(QLatin1String(CloudService::baseURLKey));
    EXPECT_EQ(CloudService::baseURL(), CloudService::defaultBaseURL());

    // A path prefix and a trailing slash are kept apart from the endpoint path correctly.
    UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey),
                                       fake.baseUrl() + "/api/");
    // The base ends in "/api/" and the endpoint starts with "/", yet the path must be
    // "/api/notice" with a single slash between them.
    fake.reply("/api/notice", FakeCloudService::raw("{}"));
    ASSERT_TRUE(call("/notice").ok());
    EXPECT_EQ(fake.count("/api/notice"), 1);

    // The setting is made unusable on purpose, so the call can succeed only if the environment
    // variable is preferred.
    UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), "http://x y");
    qputenv(CloudService::baseURLEnvironment, fake.baseUrl().toUtf8());
    fake.reply("/notice", FakeCloudService::raw("{}"));
    // The result is stored so that the variable is removed again before it is checked and cannot
    // reach later tests.
    const bool ok = call("/notice").ok();
    qunsetenv(CloudService::baseURLEnvironment);
    EXPECT_TRUE(ok);
    EXPECT_EQ(fake.count("/notice"), 1);
}

// Pins down the order in which the fake picks its answers, as the other tests rely on it: a queued
// reply is used once and first, even if delayed, then one set for the method, then the one set for
// the path alone.
TEST_F(CloudTest, FakeServiceAnswersQueuedRepliesFirstThenByMethod) {
    fake.reply("/thing", FakeCloudService::json({{"n", "standing"}}));
    fake.reply("POST", "/thing", FakeCloudService::json({{"n", "post"}}));
    fake.enqueue("/thing",
                 FakeCloudService::delayed(FakeCloudService::json({{"n", "once"}}), 0.05));
    // On a failure the error's message is returned, so a wrong answer shows up in the comparison
    // itself.
    auto n = [this](const QByteArray& method) {
        const auto result = call("/thing", method, {}, QJsonObject{});
        return result.ok() ? result.value().value("n").toString() : result.error().message;
    };
    EXPECT_EQ(n("POST"), "once");
    EXPECT_EQ(n("POST"), "post");
    EXPECT_EQ(n("GET"), "standing");
    EXPECT_EQ(fake.count("POST", "/thing"), 2);
    // Two POSTs and one GET so far. The call to an unknown path has to come after this count,
    // because it reaches the fake as well.
    EXPECT_EQ(fake.totalCount(), 3);
    EXPECT_EQ(call("/unrouted").error().code, 404);
}
