#include "platform/UrlLoader.h"
#include "support/FakeHttpServer.h"

#include <QTcpServer>

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace {
HttpRequest get(const QUrl& url, double timeout = 5) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}
} // namespace

TEST(UrlLoader, ErrorStatusIsAReplyWithItsBody) {
    FakeHttpServer server;
    server.route("/missing", FakeReply::json(R"({"error":"nope"})", 404));
    HttpRequest request = get(server.url("/missing?q=a%20b"));
    request.headers.emplaceBack("X-Test", "1");
    const HttpResponse r = UrlLoader::shared().fetch(request, 5);
    EXPECT_TRUE(r.transportOk());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"nope"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    ASSERT_EQ(server.count("/missing"), 1);
    const RecordedRequest seen = server.requests("/missing").first();
    EXPECT_EQ(seen.queryValue("q"), "a b");
    EXPECT_EQ(seen.header("x-test"), "1");
}

TEST(UrlLoader, PostSendsMethodAndBody) {
    FakeHttpServer server;
    server.route("/echo", [](const RecordedRequest& req) {
        return FakeReply::json(req.method + ":" + req.body);
    });
    HttpRequest request = get(server.url("/echo"));
    request.method = "POST";
    request.body = R"({"a":1})";
    request.headers.emplaceBack("Content-Type", "application/json");
    EXPECT_EQ(UrlLoader::shared().fetch(request, 5).body, R"(POST:{"a":1})");
}

TEST(UrlLoader, TransportFailuresMapToTheirCodes) {
    FakeHttpServer server;
    FakeReply hang;
    hang.hang = true;
    server.route("/hang", hang);
    FakeReply drop;
    drop.drop = true;
    server.route("/drop", drop);

    const HttpResponse timedOut = UrlLoader::shared().fetch(get(server.url("/hang"), 0.3), 5);
    EXPECT_EQ(timedOut.errorCode, UrlError::TimedOut);
    EXPECT_TRUE(timedOut.timedOut);
    EXPECT_EQ(timedOut.status, 0);

    const HttpResponse lost = UrlLoader::shared().fetch(get(server.url("/drop")), 5);
    EXPECT_EQ(lost.errorCode, UrlError::NetworkConnectionLost);

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const HttpResponse refused =
        UrlLoader::shared().fetch(get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))), 5);
    EXPECT_EQ(refused.errorCode, UrlError::CannotConnectToHost);
}

TEST(UrlLoader, OnlyWebAddressesAreFetched) {
    for (const char* address : {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,hi"}) {
        const HttpResponse r = UrlLoader::shared().fetch(get(QUrl(address)), 5);
        EXPECT_EQ(r.errorCode, UrlError::UnsupportedUrl) << address;
        EXPECT_TRUE(r.body.isEmpty());
    }
    EXPECT_EQ(UrlLoader::shared().fetch(get(QUrl()), 5).errorCode, UrlError::BadUrl);
}

TEST(UrlLoader, RedirectsAreFollowedOnlyToWebAddresses) {
    FakeHttpServer server;
    FakeReply toWeb;
    toWeb.status = 302;
    toWeb.headers.emplaceBack("Location", server.url("/final").toEncoded());
    server.route("/go", toWeb);
    server.route("/final", FakeReply::json("landed"));
    FakeReply toFile;
    toFile.status = 302;
    toFile.headers.emplaceBack("Location", "file:///etc/passwd");
    server.route("/sneaky", toFile);

    const HttpResponse followed = UrlLoader::shared().fetch(get(server.url("/go")), 5);
    EXPECT_EQ(followed.body, "landed");
    EXPECT_EQ(followed.url.path(), "/final");
    const HttpResponse refused = UrlLoader::shared().fetch(get(server.url("/sneaky")), 5);
    EXPECT_FALSE(refused.body.contains("root:"));
    EXPECT_FALSE(refused.transportOk()) << refused.errorCode;
}

TEST(UrlLoader, LateReplyStillReachesTheFinishHandler) {
    FakeHttpServer server;
    FakeReply slow = FakeReply::json("late body");
    slow.delay = 0.5;
    server.route("/slow", slow);

    std::mutex m;
    std::condition_variable cv;
    QByteArray lateBody;
    const HttpResponse r =
        UrlLoader::shared().fetch(get(server.url("/slow")), 0.05, [&](const HttpResponse& late) {
            std::lock_guard lock(m);
            lateBody = late.body;
            cv.notify_all();
        });
    EXPECT_EQ(r.errorCode, UrlError::TimedOut);
    EXPECT_TRUE(r.body.isEmpty());
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !lateBody.isEmpty(); }));
    EXPECT_EQ(lateBody, "late body");
}

TEST(UrlLoader, EveryErrorStatusIsAReply) {
    FakeHttpServer server;
    for (int status : {400, 401, 402, 403, 404, 405, 407, 409, 410, 418, 422, 429, 451, 500, 501,
                       502, 503, 504, 599}) {
        server.route(QStringLiteral("/s%1").arg(status), FakeReply::json("body", status));
        const HttpResponse r =
            UrlLoader::shared().fetch(get(server.url(QStringLiteral("/s%1").arg(status))), 5);
        EXPECT_TRUE(r.transportOk()) << status << " " << r.errorCode;
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, "body") << status;
    }
}

TEST(UrlLoader, BodyCutShortIsATransportFailure) {
    FakeHttpServer server;
    FakeReply cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial";
    server.route("/cut", cut);
    const HttpResponse r = UrlLoader::shared().fetch(get(server.url("/cut")), 5);
    EXPECT_EQ(r.errorCode, UrlError::NetworkConnectionLost);
    EXPECT_EQ(r.status, 0);
}

TEST(UrlLoader, UnboundedTimeLimitsStillWaitForTheReply) {
    FakeHttpServer server;
    FakeReply slow = FakeReply::json("ok");
    slow.delay = 0.1;
    server.route("/slow", slow);
    const HttpResponse r = UrlLoader::shared().fetch(get(server.url("/slow"), 1e12), 1e30);
    EXPECT_TRUE(r.transportOk()) << r.errorCode;
    EXPECT_EQ(r.body, "ok");
}
