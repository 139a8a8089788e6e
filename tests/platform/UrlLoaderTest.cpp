/*
 * Runs UrlLoader::shared().fetch, mostly against a FakeHttpServer local to the test, and checks
 * how outcomes are told apart: a reply with any HTTP status is transportOk(), while a failed
 * exchange carries an error code. The plain tests call fetch directly and block in it. The
 * VirtualLoaderTest ones install a virtual clock first, start the fetch on a global queue and then
 * advance time by hand, so the thread that moves the clock is never the one waiting in fetch.
 */
#include "net/UrlLoader.h"
#include "base/Dispatch.h"
#include "support/FakeHttpServer.h"
#include "support/VirtualClock.h"

#include <QTcpServer>

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {
// Everything but the address and timeout keeps HttpRequest's defaults. The timeout limits silence
// within the exchange and is separate from the wait given to fetch, which limits only how long the
// caller blocks.
HttpRequest get(const QUrl& url, double timeout = 5) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

// Blocking fetches run on a global queue, as the program's callers do, while the test moves the
// virtual clock.
class VirtualLoaderTest : public ::testing::Test {
protected:
    // Settling comes first so that work still under way can finish while the virtual clock is in
    // place.
    void TearDown() override {
        clock->settle();
        VirtualClock::uninstall();
    }

    // The promise is shared because the queued closure outlives this call and must be copyable.
    // Request, wait and handler are captured by value, but whatever the handler itself holds by
    // reference must outlive the whole exchange, not just the returned future. Settling before the
    // return lets the fetch get under way before the test advances the clock.
    std::future<HttpResponse> fetchLater(const HttpRequest& request, double wait,
                                         std::function<void(const HttpResponse&)> onFinished = {}) {
        auto promise = std::make_shared<std::promise<HttpResponse>>();
        auto future = promise->get_future();
        GlobalQueue::async(QoS::Utility, [=] {
            promise->set_value(UrlLoader::shared().fetch(request, wait, onFinished));
        });
        clock->settle();
        return future;
    }

    // A zero wait only polls, so this shows whether the result is there at the present virtual
    // time.
    static bool ready(const std::future<HttpResponse>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // When the client gives up on a reply the server holds back, settling may end before the
    // server has seen the connection close: such results are awaited.
    static bool arrives(const std::future<HttpResponse>& f) {
        // The ten seconds are real time, which the virtual clock does not move, and only an upper
        // bound: the wait ends as soon as the result is set.
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    // Set while the fixture is constructed, so the clock is in place before a test body creates
    // its server or starts a fetch.
    std::shared_ptr<VirtualClock> clock = VirtualClock::install();
};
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
    // Asserted rather than expected, because first() below needs at least one recorded request.
    ASSERT_EQ(server.count("/missing"), 1);
    const RecordedRequest seen = server.requests("/missing").first();
    // The address carries the space as %20, and the server must see it decoded exactly once. The
    // header is sent as X-Test and looked up as x-test, so the case of its name must not matter.
    EXPECT_EQ(seen.queryValue("q"), "a b");
    EXPECT_EQ(seen.header("x-test"), "1");
}

TEST(UrlLoader, PostSendsMethodAndBody) {
    FakeHttpServer server;
    // The reply joins method and body with a colon, so a single comparison proves that both
    // arrived.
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
    FakeReply drop;
    drop.drop = true;
    server.route("/drop", drop);

    const HttpResponse lost = UrlLoader::shared().fetch(get(server.url("/drop")), 5);
    EXPECT_EQ(lost.errorCode, UrlError::NetworkConnectionLost);

    // Listening on port 0 lets the system pick a free port. It is read before close(), since a
    // closed server reports port 0, and afterwards nothing listens there, so the connection is
    // refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const HttpResponse refused =
        UrlLoader::shared().fetch(get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))), 5);
    EXPECT_EQ(refused.errorCode, UrlError::CannotConnectToHost);
}

// A well-formed address with another scheme is UnsupportedUrl, while an empty one is BadUrl. The
// empty body shows that neither the local file nor the inline data was read.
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

    // A followed redirect reports the address it ended at, not the one asked for. A redirect to a
    // local file must fail as a transport error and bring none of that file's text; which error
    // code it gives is left open.
    const HttpResponse followed = UrlLoader::shared().fetch(get(server.url("/go")), 5);
    EXPECT_EQ(followed.body, "landed");
    EXPECT_EQ(followed.url.path(), "/final");
    const HttpResponse refused = UrlLoader::shared().fetch(get(server.url("/sneaky")), 5);
    EXPECT_FALSE(refused.body.contains("root:"));
    EXPECT_FALSE(refused.transportOk()) << refused.errorCode;
}

// The list includes 401 and 407, which ask for credentials: these too must come back with their
// own status and body instead of turning into a transport error.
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
    // The head promises 100 bytes, but only the 7 of "partial" follow before the close. The status
    // must then read 0 although a 200 was received, so a cut body cannot pass for a complete
    // reply.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial";
    server.route("/cut", cut);
    const HttpResponse r = UrlLoader::shared().fetch(get(server.url("/cut")), 5);
    EXPECT_EQ(r.errorCode, UrlError::NetworkConnectionLost);
    EXPECT_EQ(r.status, 0);
}

TEST(UrlLoader, RedirectLoopIsABadServerResponse) {
    FakeHttpServer server;
    FakeReply loop = FakeReply::json("again");
    loop.status = 302;
    // The address leads back to itself, so following never reaches a final reply. The body "again"
    // is there for the second half, where the 302 is returned as it stands.
    loop.headers.emplaceBack("Location", server.url("/loop").toEncoded());
    server.route("/loop", loop);
    HttpRequest request = get(server.url("/loop"));
    const HttpResponse r = UrlLoader::shared().fetch(request, 5);
    EXPECT_EQ(r.errorCode, UrlError::BadServerResponse);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.isEmpty());

    // Not following, the redirect itself is the reply.
    request.followRedirects = false;
    const HttpResponse manual = UrlLoader::shared().fetch(request, 5);
    EXPECT_TRUE(manual.transportOk()) << manual.errorCode;
    EXPECT_EQ(manual.status, 302);
    EXPECT_EQ(manual.body, "again");
}

TEST(UrlLoader, BodiesBeyondTheCapFailWithoutBeingReadWhole) {
    FakeHttpServer server;
    // Widened before the shift, because 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    const qint64 twoGiB = qint64(2) << 30;
    FakeReply announced;
    announced.streamBytes = twoGiB;
    server.route("/announced", announced);
    FakeReply unannounced = announced;
    unannounced.announceLength = false;
    server.route("/unannounced", unannounced);
    server.route("/small", FakeReply::json(QByteArray(1000, 'a')));
    struct Case {
        const char* path;
        qint64 cap;
        int error;
    };
    const HttpRequest defaults;
    // The cap is inclusive: 1000 bytes fail at 999 and pass at 1000. The large body is tried with
    // and without an announced length, because without one the excess can only be noticed while
    // reading. A reply over the cap has an empty body, not the part read so far.
    for (const Case& c :
         {Case{"/announced", defaults.maxBodyBytes, UrlError::DataLengthExceedsMaximum},
          Case{"/unannounced", defaults.maxBodyBytes, UrlError::DataLengthExceedsMaximum},
          Case{"/small", 999, UrlError::DataLengthExceedsMaximum}, Case{"/small", 1000, 0}}) {
        HttpRequest request = get(server.url(c.path));
        request.maxBodyBytes = c.cap;
        const HttpResponse r = UrlLoader::shared().fetch(request, 30);
        EXPECT_EQ(r.errorCode, c.error) << c.path << " " << c.cap;
        EXPECT_EQ(r.body.size(), c.error ? 0 : 1000) << c.path;
        if (c.error) {
            EXPECT_EQ(r.errorMessage, UrlLoader::messageFor(c.error));
        }
    }
    // The bound below rests on this default: twice 32 MiB is 64 MiB for both large replies
    // together, out of 4 GiB on offer.
    EXPECT_EQ(defaults.maxBodyBytes, 32 * 1024 * 1024);
    // The two large replies together stopped well short of their two gibibytes each.
    EXPECT_LT(server.bytesStreamed(), 2 * defaults.maxBodyBytes);
}

TEST_F(VirtualLoaderTest, SilenceEndsAnExchangeAtItsTimeOut) {
    FakeHttpServer server;
    FakeReply hang;
    hang.hang = true;
    server.route("/hang", hang);
    // The wait of 5 is far above the request's timeout of 0.3, so it is the timeout that ends
    // this. The two advances, 0.29 and then 0.01, bracket the limit: still pending just before it,
    // finished at it.
    auto reply = fetchLater(get(server.url("/hang"), 0.3), 5);
    clock->advance(0.29);
    EXPECT_FALSE(ready(reply));
    clock->advance(0.01);
    ASSERT_TRUE(arrives(reply));
    const HttpResponse r = reply.get();
    EXPECT_EQ(r.errorCode, UrlError::TimedOut);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 0);
}

TEST_F(VirtualLoaderTest, LateReplyStillReachesTheFinishHandler) {
    FakeHttpServer server;
    FakeReply slow = FakeReply::json("late body");
    slow.delay = 0.5;
    server.route("/slow", slow);

    std::mutex m;
    QByteArray lateBody;
    // The wait of 0.05 releases the caller long before the reply at 0.5, while the request's own
    // timeout of 5 lets the exchange go on. The lock is needed because the handler may run on
    // another thread than the test.
    auto reply = fetchLater(get(server.url("/slow")), 0.05, [&](const HttpResponse& late) {
        std::lock_guard lock(m);
        lateBody = late.body;
    });
    clock->advance(0.05);
    ASSERT_TRUE(ready(reply));
    const HttpResponse r = reply.get();
    EXPECT_EQ(r.errorCode, UrlError::TimedOut);
    EXPECT_TRUE(r.body.isEmpty());
    // 0.05 + 0.45 reaches the server's delay of 0.5.
    clock->advance(0.45);
    std::lock_guard lock(m);
    EXPECT_EQ(lateBody, "late body");
}

TEST_F(VirtualLoaderTest, UnboundedTimeLimitsStillWaitForTheReply) {
    FakeHttpServer server;
    FakeReply slow = FakeReply::json("ok");
    slow.delay = 0.1;
    server.route("/slow", slow);
    // 1e12 does not fit a 32-bit integer, and 1e30 and 1e300 do not fit a 64-bit one. Such limits
    // must act as practically endless, not wrap round into a time-out at once.
    HttpRequest request = get(server.url("/slow"), 1e12);
    request.deadline = 1e300;
    auto reply = fetchLater(request, 1e30);
    clock->advance(0.1);
    ASSERT_TRUE(ready(reply));
    const HttpResponse r = reply.get();
    EXPECT_TRUE(r.transportOk()) << r.errorCode;
    EXPECT_EQ(r.body, "ok");
}

// As many dribbling replies as Qt opens connections to one host: without a deadline they would
// hold them all and every later request to that host would queue for ever.
TEST_F(VirtualLoaderTest, DeadlineEndsDribblingRepliesAndFreesTheHost) {
    FakeHttpServer server;
    FakeReply dribbling = FakeReply::json(QByteArray(1000, 'd'));
    dribbling.dribble = 3;
    server.route("/dribble", dribbling);
    server.route("/ok", FakeReply::json("fine"));

    // Never silent for long enough to time out: only the deadline ends them.
    HttpRequest request = get(server.url("/dribble"), 1000);
    request.deadline = 100;
    std::atomic<int> abandoned{0};
    std::vector<std::future<HttpResponse>> waits;
    for (int i = 0; i < 6; ++i) {
        // Each handler runs when its exchange ends, not when its caller stops waiting, so this
        // counts exchanges ended by the deadline. The counter is atomic because handlers may run
        // on other threads.
        waits.push_back(fetchLater(request, 31, [&](const HttpResponse& late) {
            if (late.errorCode == UrlError::TimedOut) ++abandoned;
        }));
    }
    // The callers' wait of 31 is over here, yet the exchanges still run; the further 69 below
    // bring them to the deadline of 100.
    clock->advance(31);
    for (auto& w : waits) {
        ASSERT_TRUE(ready(w));
        EXPECT_EQ(w.get().errorCode, UrlError::TimedOut);
    }
    clock->advance(69);
    // The handlers may come a little after the clock has moved, so this polls in real time, for at
    // most 1000 × 10 ms = 10 seconds.
    for (int i = 0; i < 1000 && abandoned < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(abandoned, 6);
    // This can be answered only if the ended exchanges have given their connections back.
    auto next = fetchLater(get(server.url("/ok")), 5);
    ASSERT_TRUE(arrives(next));
    EXPECT_EQ(next.get().body, "fine");
}
