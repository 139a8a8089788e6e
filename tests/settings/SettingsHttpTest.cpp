/*
 * Tests the settings server from its request parser up to whole exchanges over loopback sockets.
 * The parser tests feed bytes straight to static functions, while the others start a server from
 * the fixture, send raw or prepared requests and compare the reply, the stored settings and the
 * recorded desktop calls. They pin down the order in which a request is judged: size and framing,
 * then host and origin, then token, then route. Timeouts run on the fixture's clock, which the
 * tests advance by hand, whereas socket traffic is real and has to be waited for.
 */
#include "SettingsServerFixture.h"

#include "core/AppPaths.h"
#include "core/AppSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using Request = SettingsServer::Request;

namespace {

// An empty result stands both for a request that is still incomplete and for a head that is
// refused, so each test has to make clear which of the two it provokes.
std::optional<Request> parse(const QByteArray& bytes) {
    return SettingsServer::parseRequest(bytes);
}

} // namespace

TEST(SettingsRequestParser, FramesHeadAndBodyByContentLength) {
    // The body is 11 bytes long, the ten of the JSON object and the X, so the X belongs to the
    // body although it makes the JSON invalid. Framing looks at the length alone.
    const QByteArray post = "POST /api/general HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"a\":true}X";
    // Incomplete until the last body byte; bytes after the body are ignored.
    for (qsizetype cut = 0; cut < post.size() - 1; ++cut)
        EXPECT_FALSE(parse(post.left(cut))) << "cut at " << cut;
    const auto whole = parse(post + "trailing");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->method, u"POST");
    EXPECT_EQ(whole->path, u"/api/general");
    EXPECT_EQ(whole->body, QByteArray("{\"a\":true}X"));

    struct Case {
        // A null pointer leaves the header out altogether, while "" sends the header with an empty
        // value.
        const char* length;
        QByteArray body;
    };
    // Absent, non-numeric and negative lengths give an empty body at once.
    const Case cases[] = {{nullptr, ""}, {"abc", ""},   {"", ""}, {"1 2", ""},
                          {"-5", ""},    {"+3", "xyz"}, {"0", ""}};
    // Four bytes follow every head, so an empty body shows that the length was taken as zero and
    // not that nothing had arrived. "+3" counts as a number and takes "xyz" out of "xyzw".
    for (const Case& c : cases) {
        QByteArray head = "POST /x HTTP/1.1\r\n";
        if (c.length) head += QByteArray("Content-Length: ") + c.length + "\r\n";
        const auto request = parse(head + "\r\nxyzw");
        ASSERT_TRUE(request) << (c.length ? c.length : "(none)");
        EXPECT_EQ(request->body, c.body) << (c.length ? c.length : "(none)");
    }
}

TEST(SettingsRequestParser, HeadersAreLowerCasedUntrimmedNamesWithTrimmedValues) {
    const auto request = parse("GET / HTTP/1.1\r\nX-Token:\t abc \t\r\nHost : h\r\nnocolon\r\n"
                               "Dup: 1\r\ndup: 2\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers.value(QStringLiteral("x-token")), u"abc");
    // A space before the colon stays part of the name.
    EXPECT_FALSE(request->headers.contains(QStringLiteral("host")));
    EXPECT_EQ(request->headers.value(QStringLiteral("host ")), u"h");
    // Names that differ only in case share one entry, and the later line wins.
    EXPECT_EQ(request->headers.value(QStringLiteral("dup")), u"2");
    // The three are "x-token", "host " and "dup"; the line without a colon is dropped without
    // spoiling the request.
    EXPECT_EQ(request->headers.size(), 3);
}

TEST(SettingsRequestParser, RefusesHeadsThatAreNotRequests) {
    EXPECT_FALSE(parse("GET\r\n\r\n"));
    // The byte 0xff can never occur in UTF-8, so this head cannot be decoded as text.
    EXPECT_FALSE(parse("GET /\xff HTTP/1.1\r\n\r\n"));
    // Leading and repeated spaces are skipped between the parts of the request line, and the query
    // is cut off the path.
    const auto spaced = parse("  GET    /a?b=c   HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->method, u"GET");
    EXPECT_EQ(spaced->path, u"/a");
}

TEST(SettingsRequestParser, QueryRules) {
    struct Case {
        QByteArray target;
        QString path;
        QHash<QString, QString> query;
    };
    // The first "?" ends the path and the first "=" ends a name, so "a=b" and "1?2" survive as
    // values. Pairs lacking a name or a value are dropped, and the last duplicate wins. Percent
    // escapes are decoded in values, but a value that does not decode properly is kept as sent;
    // "+" stays a plus, and the path is never decoded.
    const Case cases[] = {
        {"/?t=a&t=b", "/", {{"t", "b"}}},
        {"/?t=", "/", {}},
        {"/?=x&t", "/", {}},
        {"/?t=a%2Fb", "/", {{"t", "a/b"}}},
        {"/?t=a%zzb&u=%E4%B8%AD", "/", {{"t", "a%zzb"}, {"u", QString::fromUtf8("中")}}},
        {"/?t=%ff", "/", {{"t", "%ff"}}},
        {"/?t=a+b", "/", {{"t", "a+b"}}},
        {"/?t=a=b&&x=1", "/", {{"t", "a=b"}, {"x", "1"}}},
        {"/img/x.png?t=1?2", "/img/x.png", {{"t", "1?2"}}},
        {"/api%2Fstate", "/api%2Fstate", {}},
    };
    for (const Case& c : cases) {
        const auto request = parse("GET " + c.target + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(request) << c.target.constData();
        EXPECT_EQ(request->path, c.path) << c.target.constData();
        EXPECT_EQ(request->query, c.query) << c.target.constData();
    }
}

TEST(SettingsRequestParser, CountsHeaderLines) {
    QByteArray head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i)
        head += "A" + QByteArray::number(i) + ": x\r\n";
    // A hundred headers after the request line still pass. The count gives the same answer with
    // and without the closing blank line, so it also works on a head that is still arriving.
    EXPECT_FALSE(SettingsServer::tooManyHeaderLines(head + "\r\n"));
    EXPECT_FALSE(SettingsServer::tooManyHeaderLines(head));
    // The 101st header is the one that tips the count over the limit.
    head += "Z: x\r\n";
    EXPECT_TRUE(SettingsServer::tooManyHeaderLines(head + "\r\n"));
    EXPECT_TRUE(SettingsServer::tooManyHeaderLines(head));
}

TEST_F(SettingsServerTest, RequestSplitAnywhereIsHandledOnce) {
    start();
    int handled = 0;
    // Counts how often the request takes effect, which would reveal a request handled twice
    // because it came in two pieces.
    server->onDockIconChanged = [&](bool) { ++handled; };
    const QByteArray body = "{\"dock\":true}";
    const QByteArray bytes =
        "POST /api/general HTTP/1.1\r\nHost: " + host() + "\r\nX-Token: " + tokenBytes() +
        "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Cuts inside the request line, a header, the blank line and the body.
    const qsizetype cuts[] = {3, bytes.indexOf("Token") + 2, bytes.indexOf("\r\n\r\n") + 2,
                              bytes.size() - 4};
    // Each cut gets its own connection, because the server closes after one reply.
    for (const qsizetype cut : cuts) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(socket.waitForConnected(5000));
        // Turns off the joining of small writes, so the first piece is sent on its own.
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.write(bytes.left(cut));
        ASSERT_TRUE(socket.waitForBytesWritten(5000));
        // Gives the server a turn with the first piece alone; otherwise both could arrive together
        // and the cut would test nothing.
        clock->settle();
        socket.write(bytes.mid(cut));
        // The server closes once it has replied, so a disconnected socket means that the reply is
        // complete. The short wait inside keeps this socket's own traffic moving between the
        // checks.
        ASSERT_TRUE(settleUntil([&] {
            socket.waitForReadyRead(1);
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        const QByteArray reply = socket.readAll();
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.constData();
        EXPECT_TRUE(reply.endsWith("{\"ok\":true}"));
    }
    // One call for each of the four cuts. The setting is already on after the first, so the
    // callback follows each accepted request and not just a change of value.
    EXPECT_EQ(handled, 4);
    EXPECT_TRUE(AppSettings().showDockIcon());
}

TEST_F(SettingsServerTest, ReplyHeadAndOneRequestPerConnection) {
    start();
    const QByteArray one = "GET /api/nothing HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Token: " + tokenBytes() + "\r\n\r\n";
    const QByteArray two = "POST /api/general HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Token: " + tokenBytes() +
                           "\r\nContent-Length: 13\r\n\r\n{\"dock\":true}";
    // Both requests go out together, so the second is already on its way when the first is
    // answered.
    const HttpExchange reply = exchange(one + two);
    EXPECT_TRUE(reply.closed);
    // QJsonObject keeps its keys sorted, hence "error" before "ok". The length below counts UTF-8
    // bytes, not characters.
    const QByteArray body = "{\"error\":\"没有这个接口\",\"ok\":false}";
    EXPECT_EQ(reply.raw, "HTTP/1.1 404 Error\r\n"
                         "Content-Type: application/json; charset=utf-8\r\n"
                         "Content-Length: " +
                             QByteArray::number(body.size()) +
                             "\r\n"
                             "Cache-Control: no-store\r\nConnection: close\r\n"
                             "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
                             "\r\n" +
                             body);
    // The second request was never read.
    EXPECT_FALSE(AppSettings().showDockIcon());
}

TEST_F(SettingsServerTest, OversizedAndMalformedRequestsAreClosedUnanswered) {
    start();
    QByteArray manyLines = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (int i = 0; i < 100; ++i)
        manyLines += "A" + QByteArray::number(i) + ": x\r\n";
    // In turn: bytes without any line break, a request line that is too long, and 101 header
    // lines, being Host and the hundred added above.
    const QList<QByteArray> cases{
        QByteArray(70000, 'a'),
        // Passes the limit well before its head ends.
        "GET /" + QByteArray(100000, 'a') + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
        manyLines + "\r\n",
    };
    for (const QByteArray& bytes : cases) {
        const HttpExchange reply = exchange(bytes);
        EXPECT_TRUE(reply.closed) << bytes.left(40).constData();
        EXPECT_TRUE(reply.raw.isEmpty()) << reply.raw.left(80).constData();
    }
    // One line fewer is a request like any other.
    manyLines.chop(QByteArray("A99: x\r\n").size());
    // Host and 99 others make exactly 100 lines, which is allowed. The 403 is the ordinary refusal
    // for a page request without a token, and proves that the request was read and answered.
    EXPECT_EQ(exchange(manyLines + "\r\n").status(), 403);
}

TEST_F(SettingsServerTest, SilentConnectionsNeitherBlockOthersNorOutliveTheirLimit) {
    start();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    auto open = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, server->port());
            ASSERT_TRUE(socket->waitForConnected(5000));
            // Half a head: the server waits for the rest.
            socket->write("GET /api/state HTTP/1.1\r\n");
            socket->flush();
            idle.push_back(std::move(socket));
        }
    };
    // A socket notices that the other end has closed only when its events are processed, so each
    // one is polled with a zero wait before its state is read.
    auto stillOpen = [&] {
        int open = 0;
        for (auto& socket : idle) {
            socket->waitForReadyRead(0);
            if (socket->state() == QAbstractSocket::ConnectedState) ++open;
        }
        return open;
    };
    // Opens 300 connections in batches of 25. The total has to stay above the server's cap, or
    // nothing would be pushed out.
    for (int batch = 0; batch < 12; ++batch)
        open(25);
    // Beyond the cap the oldest waiting connections make room.
    EXPECT_TRUE(settleUntil([&] { return stillOpen() == SettingsServer::maxConnections; }))
        << stillOpen();
    // The front of the list was opened first, so it must be among those dropped.
    EXPECT_EQ(idle.front()->state(), QAbstractSocket::UnconnectedState);

    const HttpExchange fresh = request("GET", "/api/state");
    EXPECT_EQ(fresh.status(), 200);
    // The new request needed a slot, which cost one more idle connection, and then closed its own.
    // That leaves one fewer than the cap.
    EXPECT_TRUE(settleUntil([&] { return stillOpen() == SettingsServer::maxConnections - 1; }));
    // Connections that were pushed out get no error reply; they are just closed.
    for (auto& socket : idle)
        EXPECT_EQ(socket->bytesAvailable(), 0);

    // Stops half a second short of the limit, where the waiting connections must still be open.
    // The next step of one second ends half a second beyond it.
    clock->advance(SettingsServer::requestLimitSeconds - 0.5);
    EXPECT_EQ(stillOpen(), SettingsServer::maxConnections - 1);
    clock->advance(1);
    EXPECT_TRUE(settleUntil([&] { return stillOpen() == 0; })) << stillOpen();
    for (auto& socket : idle)
        EXPECT_EQ(socket->readAll(), QByteArray());
}

TEST_F(SettingsServerTest, OnlyOurOwnHostAndOriginAreAnswered) {
    start();
    const QByteArray t = tokenBytes();
    const QByteArray p = QByteArray::number(server->port());
    struct Case {
        QByteArray method, target;
        QList<QByteArray> headers;
        int status;
        // Tells how a refusal is worded: the API answers with a JSON object, the page and the
        // images with plain text.
        bool json;
    };
    const QByteArray page = "/?t=" + t;
    const QByteArray api = "/api/state";
    const QByteArray xt = "X-Token: " + t;
    // Host must name loopback in any letter case together with the server's own port, and a
    // missing Host is refused. Origin may be absent, but if sent it must match in scheme, host and
    // port, so "null" and the https form fail. The rows carry a valid token, so a 403 here can
    // only come from these checks.
    const Case cases[] = {
        {"GET", page, {"Host: 127.0.0.1:" + p}, 200, false},
        {"GET", page, {"Host: LOCALHOST:" + p}, 200, false},
        {"GET", page, {}, 403, false},
        {"GET", page, {"Host: evil.example:" + p}, 403, false},
        {"GET", page, {"Host: 127.0.0.1:1"}, 403, false},
        {"GET", "/img/settings_icon.png?t=" + t, {"Host: evil.example"}, 403, false},
        {"GET", api, {"Host: 127.0.0.1:" + p, xt}, 200, true},
        {"GET", api, {xt}, 403, true},
        {"GET", api, {"Host: rebound.example:" + p, xt}, 403, true},
        {"POST",
         "/api/general",
         {"Host: 127.0.0.1:" + p, xt, "Origin: http://evil.example"},
         403,
         true},
        {"POST", "/api/general", {"Host: 127.0.0.1:" + p, xt, "Origin: null"}, 403, true},
        {"POST",
         "/api/general",
         {"Host: 127.0.0.1:" + p, xt, "Origin: https://127.0.0.1:" + p},
         403,
         true},
        {"POST",
         "/api/general",
         {"Host: 127.0.0.1:" + p, xt, "Origin: http://localhost:" + p},
         200,
         true},
    };
    for (const Case& c : cases) {
        QByteArray bytes = c.method + ' ' + c.target + " HTTP/1.1\r\n";
        for (const QByteArray& h : c.headers)
            bytes += h + "\r\n";
        const HttpExchange reply = exchange(bytes + "\r\n");
        const QByteArray what = c.method + ' ' + c.headers.join(" | ");
        EXPECT_EQ(reply.status(), c.status) << what.constData();
        // For the accepted rows the status is enough; what they return is covered by other tests.
        if (c.status != 403) continue;
        if (c.json) {
            EXPECT_EQ(reply.json(), (QJsonObject{{"ok", false}, {"error", "请求来源不对"}}))
                << what.constData();
        } else {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply.text(), u"请求来源不对") << what.constData();
        }
    }
    // The one accepted POST has no body, so even its 200 leaves the setting alone.
    EXPECT_FALSE(AppSettings().showDockIcon());
}

TEST_F(SettingsServerTest, TokenGuardsPageImagesAndApi) {
    start();
    const QByteArray t = tokenBytes();
    const QString pageRefusal =
        QStringLiteral("令牌不对，请从 Murvale 托盘图标浮层的齿轮重新打开设置页。");

    // The last argument keeps the helper from adding the token header, so the query alone has to
    // open the page.
    const HttpExchange page = request("GET", "/?t=" + t, {}, false);
    EXPECT_EQ(page.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.text().contains(u"<title>Murvale 设置</title>"));
    EXPECT_FALSE(page.text().contains(u"__TOKEN__"));
    EXPECT_FALSE(page.text().contains(u"__DOCS_URL__"));
    // The placeholders were replaced by the real token, which the page holds in two places.
    EXPECT_EQ(page.text().count(server->token()), 2);
    EXPECT_EQ(page.header("Content-Length").toLongLong(), page.body().size());

    struct Case {
        QByteArray method, target;
        bool token;
        int status;
        QString text;
    };
    // With t given twice the last one counts, so the same two values are refused in one order and
    // accepted in the other. An image needs the token before its name is looked at, and a name
    // with ".." in it is just an unknown image.
    const Case plain[] = {
        {"GET", "/", false, 403, pageRefusal},
        {"GET", "/?t=wrong", false, 403, pageRefusal},
        {"GET", "/?x=1", false, 403, pageRefusal},
        {"GET", "/?t=" + t + "&t=x", false, 403, pageRefusal},
        {"GET", "/?t=x&t=" + t, false, 200, {}},
        {"GET", "/img/settings_icon.png", false, 403, QStringLiteral("令牌不对")},
        {"GET", "/img/settings_icon.png?t=" + t.left(31), false, 403, QStringLiteral("令牌不对")},
        {"GET", "/img/other.png?t=" + t, false, 404, QStringLiteral("没有这张图")},
        {"GET", "/img/../bundle/menubar_mint.png?t=" + t, false, 404, QStringLiteral("没有这张图")},
    };
    for (const Case& c : plain) {
        const HttpExchange reply = request(c.method, c.target, {}, c.token);
        EXPECT_EQ(reply.status(), c.status) << c.target.constData();
        // The accepted row has no expected text, as its reply is the whole page.
        if (!c.text.isEmpty()) {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply.text(), c.text) << c.target.constData();
        }
    }

    const HttpExchange icon = request("GET", "/img/settings_icon.png?t=" + t, {}, false);
    EXPECT_EQ(icon.status(), 200);
    EXPECT_EQ(icon.header("Content-Type"), "image/png");
    EXPECT_TRUE(icon.body().startsWith("\x89PNG"));
    const HttpExchange feature = request("GET", "/img/feat-3.jpg?t=" + t, {}, false);
    EXPECT_EQ(feature.header("Content-Type"), "image/jpeg");
    EXPECT_TRUE(feature.body().startsWith("\xff\xd8"));

    const QJsonObject tokenRefusal{{"ok", false}, {"error", "令牌不对"}};
    const QJsonObject unknown{{"ok", false}, {"error", "没有这个接口"}};
    struct ApiCase {
        QByteArray method, target;
        QList<QByteArray> headers;
        int status;
        QJsonObject reply;
    };
    // The token is checked before the route, so an unknown path without it gives 403 and not 404.
    // Header names match in any case, but "X-Token " with a space before the colon is a different
    // name. Methods and paths must match exactly: "get" and a trailing slash are unknown, and "/"
    // or an image asked for with another method is treated as an API call.
    const ApiCase api[] = {
        {"GET", "/api/nothing", {}, 403, tokenRefusal},
        {"GET", "/api/state", {"X-Token: wrong"}, 403, tokenRefusal},
        {"GET", "/api/state", {"X-Token: " + t + "0"}, 403, tokenRefusal},
        {"GET", "/api/state", {"X-Token : " + t}, 403, tokenRefusal},
        {"POST", "/", {}, 403, tokenRefusal},
        {"POST", "/", {"x-token: " + t}, 404, unknown},
        {"PUT", "/img/settings_icon.png?t=" + t, {"X-TOKEN: " + t}, 404, unknown},
        {"GET", "/api/general", {"X-Token: " + t}, 404, unknown},
        {"GET", "/api/state/", {"X-Token: " + t}, 404, unknown},
        {"get", "/api/state", {"X-Token: " + t}, 404, unknown},
    };
    for (const ApiCase& c : api) {
        const HttpExchange reply = request(c.method, c.target, {}, false, c.headers);
        const QByteArray what = c.method + ' ' + c.target + ' ' + c.headers.join(" | ");
        EXPECT_EQ(reply.status(), c.status) << what.constData();
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.json(), c.reply) << what.constData();
        // Only 403 and 404 occur in this table; a 404 carries the general word "Error" instead of
        // its usual phrase.
        EXPECT_TRUE(reply.statusLine().endsWith(c.status == 403 ? "Forbidden" : "Error"));
    }
}

TEST_F(SettingsServerTest, TokenFileIsPrivateAndKeptWhenUsable) {
    const QString path = AppPaths::supportDir() + QStringLiteral("/settings_token.txt");
    // Gives the permission bits of the token file, or -1 if it cannot be examined, which no
    // expected mode equals.
    auto mode = [&] {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777)
                                                                       : -1;
    };
    // The form of a newly made token: 32 lowercase hexadecimal digits. The hand-written tokens
    // below contain letters beyond f, so they can never be mistaken for a new one.
    const QRegularExpression fresh(QStringLiteral("^[0-9a-f]{32}$"));

    const QString made = SettingsServer::loadOrCreateToken();
    EXPECT_TRUE(fresh.match(made).hasMatch()) << made.toStdString();
    EXPECT_EQ(readFile(path), made.toUtf8());
    EXPECT_EQ(mode(), 0600);
    // The second call reads the stored token back; a new one each time would invalidate pages that
    // are already open.
    EXPECT_EQ(SettingsServer::loadOrCreateToken(), made);
    EXPECT_TRUE(QDir(AppPaths::supportDir())
                    .entryList({QStringLiteral(".settings_token*")}, QDir::Files | QDir::Hidden)
                    .isEmpty());

    // Removes the old file first, so nothing of its owner or mode carries over, and sets the mode
    // explicitly because the one given at creation depends on the umask.
    auto place = [&](const QByteArray& bytes, int permissions) {
        QFile::remove(path);
        ASSERT_TRUE(writeFile(path, bytes));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(permissions)), 0);
    };
    // Twenty characters and a line break: kept as they are, file untouched.
    place("abcdefghij0123456789\n", 0600);
    // The line break is trimmed from the returned token only. Twenty characters are enough, even
    // though a new token has 32.
    EXPECT_EQ(SettingsServer::loadOrCreateToken(), u"abcdefghij0123456789");
    EXPECT_EQ(readFile(path), QByteArray("abcdefghij0123456789\n"));

    struct Case {
        QByteArray bytes;
        int permissions;
    };
    // Too short, not UTF-8, or readable by others: a new private token.
    const Case replaced[] = {{"abcdefghij01234", 0600},
                             {"abcdefghij0123456789\xff", 0600},
                             {"abcdefghij0123456789", 0644},
                             {"abcdefghij0123456789", 0620}};
    // The first entry has 15 characters. Mode 0620 lets the group write without reading, and that
    // alone is enough to have the token replaced.
    for (const Case& c : replaced) {
        place(c.bytes, c.permissions);
        const QString token = SettingsServer::loadOrCreateToken();
        EXPECT_TRUE(fresh.match(token).hasMatch()) << c.bytes.constData();
        EXPECT_EQ(readFile(path), token.toUtf8());
        EXPECT_EQ(mode(), 0600);
    }
    // Giving a file to another user needs root, so this part is skipped in an ordinary run. The
    // mode is still 0600 here, which leaves the foreign owner as the only reason to replace the
    // token.
    if (::geteuid() == 0) {
        place("abcdefghij0123456789", 0600);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        EXPECT_TRUE(fresh.match(SettingsServer::loadOrCreateToken()).hasMatch());
        EXPECT_EQ(QFileInfo(path).ownerId(), 0u);
    }
}

TEST_F(SettingsServerTest, TakenPortFallsBackAndThePageOpensThere) {
    QTcpServer taken;
    // Port 0 lets the system choose a free port. The listener then keeps it occupied, so the
    // server cannot have its fixed port.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", home.privateRuntimeDir().toUtf8());
    server = SettingsServer::create(services(taken.serverPort()));
    server->open();
    clock->advance(0.1);
    ASSERT_TRUE(settleUntil([&] { return !log.calls(QStringLiteral("DesktopOpener")).isEmpty(); }));
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    EXPECT_NE(server->port(), taken.serverPort());
    // The browser is handed a private page that forwards to the address with the token.
    const QString pageFile =
        home.privateRuntimeDir() + QStringLiteral("/murvale-settings-%1.html").arg(server->port());
    // The opener is given only a file path; the address with the token stands inside the file,
    // which its owner alone can read.
    EXPECT_EQ(log.calls(QStringLiteral("DesktopOpener")),
              QStringList{QStringLiteral("DesktopOpener.openFile(%1)").arg(pageFile)});
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(pageFile).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QString forward =
        QStringLiteral("http://127.0.0.1:%1/?t=%2").arg(server->port()).arg(server->token());
    EXPECT_TRUE(QString::fromUtf8(readFile(pageFile))
                    .contains(QStringLiteral("content=\"0;url=") + forward + u'"'));
    const QStringList lines = home.systemLog();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("设置页服务固定端口 %1 用不上，退回随机端口").arg(taken.serverPort())));
    EXPECT_TRUE(lines.contains(QStringLiteral("设置页服务已启动：端口 %1").arg(server->port())));
    // A second open reuses the listener.
    server->open();
    // The second page has to be opened before the log is examined, or a second listener could
    // still appear afterwards.
    ASSERT_TRUE(
        settleUntil([&] { return log.calls(QStringLiteral("DesktopOpener")).size() == 2; }));
    EXPECT_EQ(home.systemLog().filter(QStringLiteral("设置页服务已启动")).size(), 1);
}

TEST_F(SettingsServerTest, NoListenerMeansNothingOpensUntilTheNextStart) {
    QTcpServer first, second;
    ASSERT_TRUE(first.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(second.listen(QHostAddress::LocalHost, 0));
    // The fixture takes the fixed port and the fallback port. Both are occupied here, so neither
    // attempt can succeed.
    server = SettingsServer::create(services(first.serverPort(), second.serverPort()));
    server->open();
    // The clock moves on by 7.1 seconds in total, and the page must not open at any point along
    // the way.
    clock->advance(1.9);
    clock->advance(0.2);
    clock->advance(5);
    EXPECT_TRUE(log.calls(QStringLiteral("DesktopOpener")).isEmpty());
    // Port 0 means that there is no listener.
    EXPECT_EQ(server->port(), 0);
    EXPECT_TRUE(home.systemLog().contains(
        QStringLiteral("设置页服务随机端口也没起来，清空引用等下次重起")));

    // The next start tries again.
    const quint16 freed = second.serverPort();
    second.close();
    server->open();
    clock->advance(0.1);
    EXPECT_EQ(log.calls(QStringLiteral("DesktopOpener")).size(), 1);
    EXPECT_EQ(server->port(), freed);
}

TEST_F(SettingsServerTest, PageOpensOnceTheListenerIsReady) {
    start();
    server->open();
    // The listener is already up after start(), so the page opens without the clock being
    // advanced.
    clock->settle();
    EXPECT_EQ(log.calls(QStringLiteral("DesktopOpener")).size(), 1);
}
