/*
 * Runs whole requests through the screen link in virtual time, against fake displays on the
 * loopback address. A request can travel by the host session, which uses the host setting, or by
 * the service endpoint that discovery found; the tests check which goes first, when the other
 * takes over, the exact text sent, how replies end and when discovery restarts. Two separate
 * displays show by their request counts which path was used. Where only the endpoint should be
 * able to answer, the host setting points to a port that refuses connections.
 */
#include "ScreenFixture.h"

#include "base/UserDefaults.h"

namespace {
// Scripted on a display, this closes the connection without an answer, which makes the link try
// its other path. An error status would not do that, since it counts as an answer.
FakeReply closed() {
    FakeReply r;
    r.drop = true;
    return r;
}
} // namespace

TEST_F(ScreenTest, HostSessionFirstUntilItStopsAnswering) {
    // This display is reachable only as an endpoint, while the fixture's device is the one the
    // host setting names. Its service name contains a space, so discovery leaves the host setting
    // alone.
    FakeCoverDisplay endpointDisplay;
    EXPECT_EQ(request("GET", "/status").status, 200);
    EXPECT_EQ(device.count("/status"), 1);
    EXPECT_TRUE(service->prefersHostPath());

    // A service found later does not take over while the host session answers.
    discover(endpointOf(endpointDisplay, QStringLiteral("My Screen")));
    EXPECT_EQ(request("GET", "/status").status, 200);
    EXPECT_EQ(device.count("/status"), 2);
    EXPECT_EQ(endpointDisplay.count("/status"), 0);

    // The host session falls silent: the endpoint answers, and goes first from then on.
    const QString dead = deadHost();
    AppSettings().setScreenHost(dead);
    // The refused host session and the endpoint's answer belong to one request: the caller sees a
    // single 200.
    EXPECT_EQ(request("GET", "/status").status, 200);
    EXPECT_EQ(endpointDisplay.count("/status"), 1);
    EXPECT_FALSE(service->prefersHostPath());
    // The endpoint now goes first, so the dead host is not tried again before this request is
    // answered.
    EXPECT_EQ(request("POST", "/state", "application/json", "{}").status, 200);
    EXPECT_EQ(endpointDisplay.count("/state"), 1);
    EXPECT_EQ(device.count("/state"), 0);
    EXPECT_EQ(
        loggedCount("[SCREEN] http GET /status via urlsession (host " + device.hostAndPort() + ")"),
        2);
    EXPECT_TRUE(logged().contains(
        "[SCREEN] http GET /status urlsession failed: 未能连接到服务器。 (host " + dead + ")"));
    EXPECT_EQ(loggedCount("[SCREEN] http GET /status via service-endpoint"), 1);
}

TEST_F(ScreenTest, EndpointFirstThenHostSessionOnNoAnswer) {
    FakeCoverDisplay endpointDisplay;
    // Discovery comes before the first request here, so no host session has answered yet and the
    // endpoint goes first.
    discover(endpointOf(endpointDisplay));
    EXPECT_EQ(request("GET", "/status").status, 200);
    EXPECT_EQ(endpointDisplay.count("/status"), 1);
    EXPECT_EQ(device.count("/status"), 0);

    // Scripts are kept by path, so this one waits through the /state request and is used by the
    // second /status.
    endpointDisplay.script("/status", closed());
    // An error status is an answer: it ends the request and keeps the transport.
    endpointDisplay.script("/state", FakeReply::withStatus(500));
    EXPECT_EQ(request("POST", "/state", "application/json", "{}").status, 500);
    EXPECT_FALSE(service->prefersHostPath());
    EXPECT_EQ(request("GET", "/status").status, 200);
    EXPECT_EQ(device.count("/status"), 1);
    // The path that answered last becomes the preferred one, in this direction as well as from
    // host to endpoint.
    EXPECT_TRUE(service->prefersHostPath());
}

TEST_F(ScreenTest, EndpointRequestIsTheExactTextWithTheHostName) {
    pairDirectly(QStringLiteral("tok-1"));
    // The connection goes to the endpoint's address and port, yet the Host header carries this
    // setting, trimmed of its blanks and tabs.
    AppSettings().setScreenHost(QStringLiteral(" \tmurvale-screen.local\t"));
    discover(endpointOf(device, QStringLiteral("Shown Only As Endpoint")));
    const QByteArray body = R"({"brightness":80})";
    EXPECT_EQ(request("POST", "/state", "application/json", body).status, 200);
    // Stops the test before the list is indexed if the request did not arrive.
    ASSERT_EQ(device.count("/state"), 1);
    // The length 17 is the byte count of {"brightness":80}. The GET further down has no body and
    // therefore neither Content-Type nor Content-Length.
    EXPECT_EQ(device.requests("/state")[0].raw, "POST /state?t=tok-1&d=1 HTTP/1.1\r\n"
                                                "Host: murvale-screen.local\r\n"
                                                "Connection: close\r\n"
                                                "Content-Type: application/json\r\n"
                                                "Content-Length: 17\r\n"
                                                "\r\n" +
                                                    body);
    EXPECT_EQ(request("GET", "/status").status, 200);
    EXPECT_EQ(device.requests("/status")[0].raw,
              "GET /status?t=tok-1&d=1 HTTP/1.1\r\nHost: murvale-screen.local\r\n"
              "Connection: close\r\n\r\n");
}

TEST_F(ScreenTest, EndpointRepliesEndAsTheyShould) {
    // With a dead host behind the endpoint, a failed endpoint reply cannot be hidden by a good
    // answer from the host session, and the request ends with status 0.
    const QString dead = deadHost();
    AppSettings().setScreenHost(dead);
    discover(endpointOf(device));
    struct Case {
        const char* name;
        FakeReply reply;
        int status;
        QByteArray body;
        // Virtual seconds to pass before the outcome is due. Zero means the request must have
        // ended once the clock has settled.
        double advance = 0;
    };
    FakeReply split = FakeReply::json("01234567890123456789");
    split.splitAt = 90; // the whole header first, the body a second later
    split.restDelay = 1;
    FakeReply headerOnly = FakeReply::json("0123456789");
    // With no length announced the reply is complete at the end of the header, so the request must
    // end although the connection stays open and the rest is not sent.
    headerOnly.announceLength = false;
    headerOnly.splitAt = 73; // the header and the first body bytes; the rest never comes
    headerOnly.restDelay = -1;
    FakeReply garbage;
    garbage.raw = "HTTP/1.1 abc OK\r\n\r\n{}";
    FakeReply oversized = FakeReply::withStatus(200);
    oversized.streamBytes = 3 * 1024 * 1024;
    FakeReply late = FakeReply::json("{}");
    // The reply comes at 7 s, after the link has given up: the case that gets no answer at all
    // shows that 6 s is enough for the time-out. Advancing by 8 s lets the late reply arrive, and
    // it must not change the result.
    late.delay = 7;
    FakeReply hang;
    hang.hang = true;
    const QList<Case> cases = {
        {"length 20 in two chunks", split, 200, "01234567890123456789", 1},
        {"no length: done with the header", headerOnly, 200, ""},
        {"status that is no number, then closed", garbage, 0, {}},
        {"closed without answer", closed(), 0, {}},
        {"reply beyond the cap", oversized, 0, {}},
        {"reply after the time-out", late, 0, {}, 8},
        {"never answers", hang, 0, {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.script("/status", c.reply);
        // The fixture's request() returns a copy of the result after settling, which would be too
        // early for replies that need the clock to advance. Shared ownership keeps the result
        // alive for as long as the callback may write to it.
        auto result = std::make_shared<Result>();
        service->enqueueRequest("GET", "/status", std::nullopt, std::nullopt,
                                [result](int status, const std::optional<QByteArray>& body) {
                                    result->status = status;
                                    result->body = body;
                                });
        clock->settle();
        if (c.advance > 0) {
            // A status of -1 is the initial value and means the callback has not run, whereas 0
            // means it ran without an answer.
            EXPECT_EQ(result->status, -1) << "ended before its time";
            clock->advance(c.advance);
            settleUntil([&] { return result->status != -1; });
        }
        EXPECT_EQ(result->status, c.status);
        if (c.status != 0) {
            ASSERT_TRUE(result->body);
            if (c.body.isEmpty()) {
                // Whatever came with the header, but never the part still to come.
                EXPECT_TRUE(QByteArray("0123456789").startsWith(*result->body));
            } else {
                EXPECT_EQ(*result->body, c.body);
            }
        }
        // Let the failure count of the silent ones start from zero again.
        device.clearScripts();
        // The last five cases end without a usable answer, and three silent requests in a row can
        // restart discovery, which drops the endpoint the next case needs. This good answer in
        // between prevents that.
        EXPECT_EQ(request("GET", "/status").status, 200);
    }
    // The two time-outs are the late reply and the one that never comes. The line names the host
    // setting although the request went to the endpoint.
    EXPECT_EQ(loggedCount("[SCREEN] http GET /status -> timeout (host " + dead + ")"), 2);
    EXPECT_TRUE(loggedContaining("[SCREEN] http recv failed: "));
}

TEST_F(ScreenTest, ThreeSilentRequestsRestartDiscoveryAtMostEveryThirtySeconds) {
    discover(endpointOf(device));
    AppSettings().setScreenHost(deadHost());
    // A count of -1 repeats the script until clearScripts, so repeated requests stay silent.
    device.script("/status", closed(), -1);
    const QString restart =
        QStringLiteral("[SCREEN] restarting discovery (stale endpoint suspected)");
    // A request counts as silent when neither path answers: the endpoint closes the connection and
    // the dead host refuses it.
    const auto silent = [&](int n) {
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(request("GET", "/status").status, 0);
    };

    silent(2);
    // An answer, even an error, resets the count.
    device.clearScripts();
    device.script("/status", FakeReply::withStatus(404));
    EXPECT_EQ(request("GET", "/status").status, 404);
    device.script("/status", closed(), -1);
    // Four silent requests have now been made, but the 404 between them split the run into two and
    // two, below the limit of three.
    silent(2);
    EXPECT_EQ(loggedCount(restart), 0);
    EXPECT_EQ(browsers.made(), 1);

    // The third in a row cancels the old browser, starts a new one and forgets the endpoint, so
    // from here on requests have just the dead host to try.
    silent(1);
    EXPECT_EQ(loggedCount(restart), 1);
    EXPECT_EQ(browsers.cancelled(), 1);
    EXPECT_EQ(browsers.made(), 2);
    EXPECT_TRUE(browsers.running());
    EXPECT_FALSE(service->endpoint());
    EXPECT_FALSE(service->prefersHostPath());

    // Within 30 s a restart is refused and the count keeps running.
    clock->advance(10);
    // Four more would be enough for a restart, but only 10 s have passed since the last one.
    silent(4);
    EXPECT_EQ(loggedCount(restart), 1);
    clock->advance(21);
    // At 10 + 21 = 31 s a single silent request is enough, because the refused restart did not
    // reset the count.
    silent(1);
    EXPECT_EQ(loggedCount(restart), 2);
    EXPECT_EQ(browsers.made(), 3);
}

TEST_F(ScreenTest, FoundServicesSetTheEndpointAndOnlyHostLikeNamesTheHost) {
    FakeCoverDisplay second;
    service->startDiscovery();
    // A second start while discovery is running must not create another browser.
    service->startDiscovery();
    clock->settle();
    EXPECT_EQ(browsers.made(), 1);
    EXPECT_EQ(browsers.types(), QStringList{"_murvale._tcp"});

    ASSERT_TRUE(browsers.announce({endpointOf(device, QStringLiteral("Living Room"))}));
    clock->settle();
    // "Living Room" is not a DNS label, so it sets the endpoint but leaves the host setting as it
    // was.
    EXPECT_EQ(AppSettings().screenHost(), device.hostAndPort());
    EXPECT_EQ(service->endpoint()->port, device.port());

    ASSERT_TRUE(browsers.announce({endpointOf(device, QStringLiteral("Living Room")),
                                   endpointOf(second, QStringLiteral("murvale-screen-2"))}));
    clock->settle();
    // This name is a valid label, so it becomes the host setting with ".local" added.
    EXPECT_EQ(AppSettings().screenHost(), "murvale-screen-2.local");
    EXPECT_EQ(service->endpoint()->port, second.port());
    EXPECT_TRUE(logged().contains("[SCREEN] browse results: 2 item(s)"));
    EXPECT_TRUE(logged().contains("[SCREEN] service endpoint ready: murvale-screen-2"));

    // A set that shrinks clears nothing.
    ASSERT_TRUE(browsers.announce({}));
    clock->settle();
    EXPECT_EQ(service->endpoint()->port, second.port());
    EXPECT_EQ(AppSettings().screenHost(), "murvale-screen-2.local");

    ASSERT_TRUE(browsers.reportState(QStringLiteral("waiting(Avahi daemon not running)")));
    clock->settle();
    EXPECT_TRUE(logged().contains("[SCREEN] browser state: waiting(Avahi daemon not running)"));

    service->stopDiscovery();
    clock->settle();
    // Stopping does clear the endpoint, unlike the empty result set above.
    EXPECT_FALSE(service->endpoint());
    EXPECT_FALSE(browsers.running());
    EXPECT_TRUE(logged().contains("[SCREEN] browser state: cancelled"));
}

TEST_F(ScreenTest, HostTextThatIsNoHostNeverGoesOnTheWire) {
    discover(endpointOf(device));
    AppSettings().setScreenHost(QStringLiteral("screen.local\r\nX-Injected: 1"));
    // The endpoint could have answered, since it does not need the host text to connect. The text
    // would still go into the Host header, so the request ends before either path is used.
    EXPECT_EQ(request("GET", "/status").status, 0);
    EXPECT_EQ(device.requests().size(), 0);

    AppSettings().setScreenHost(QStringLiteral(" \t "));
    // A setting of blanks counts as unset and gives the built-in name. The screenDefaultHost
    // preference replaces that name, and the next call already uses it.
    EXPECT_EQ(service->effectiveHost(), "murvale-screen.local");
    UserDefaults::standard().setString(QStringLiteral("screenDefaultHost"),
                                       QStringLiteral("kitchen-screen.local"));
    EXPECT_EQ(service->effectiveHost(), "kitchen-screen.local");
}
