/*
 * Tests the WebDAV settings through the app's own HTTP interface: an account is posted to
 * /api/webdav, then /api/webdav-test makes the app contact the server and report an outcome. One
 * test uses a real rclone server, others use FakeHttpServer to choose the replies and inspect the
 * requests sent. The address test calls SettingsServer::webdavTarget directly, without a server.
 * Settings persist between store calls within a test, so each step builds on the ones before it
 * and their order matters.
 */
#include "SettingsServerFixture.h"

#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "support/FakeHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

QByteArray jsonBody(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

FakeReply davReply(int status, const QByteArray& body) {
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = "application/xml; charset=utf-8";
    return reply;
}

QString legacyPasswordPath() {
    return AppPaths::supportDir() + QStringLiteral("/webdav_pass.txt");
}

// `rclone serve webdav` over a folder holding "dav/one.txt" and "dav/two.txt", with one user.
class RcloneWebDav {
public:
    // Starts the server and blocks until its port is known. On any failure port_ stays 0, which
    // the test has to check before using base().
    RcloneWebDav() {
        QDir(dir_.path()).mkpath(QStringLiteral("share/dav"));
        writeFile(dir_.path() + QStringLiteral("/share/dav/one.txt"), "one");
        writeFile(dir_.path() + QStringLiteral("/share/dav/two.txt"), "two");
        process_.setProgram(QStringLiteral("rclone"));
        // Port 0 lets the system pick a free one, so parallel runs do not collide. The config path
        // inside the temporary folder keeps a user's own rclone settings out of the test.
        process_.setArguments(
            {QStringLiteral("serve"), QStringLiteral("webdav"), QStringLiteral("--config"),
             dir_.path() + QStringLiteral("/rclone.conf"), QStringLiteral("--addr"),
             QStringLiteral("127.0.0.1:0"), QStringLiteral("--user"), QStringLiteral("me"),
             QStringLiteral("--pass"), QStringLiteral("open sesame"),
             dir_.path() + QStringLiteral("/share")});
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start();
        if (!process_.waitForStarted(10000)) return;
        // It names the port it was given once it serves.
        const QRegularExpression served(
            QStringLiteral("started on http://127\\.0\\.0\\.1:(\\d+)/"));
        QElapsedTimer elapsed;
        elapsed.start();
        // Gives up after 20 seconds or as soon as the process ends, for instance when an argument
        // is refused.
        while (port_ == 0 && elapsed.elapsed() < 20000 && process_.state() == QProcess::Running) {
            process_.waitForReadyRead(200);
            // Output is collected and searched as a whole, because the line with the port may
            // arrive in pieces.
            output_ += process_.readAllStandardError();
            const auto match = served.match(QString::fromUtf8(output_));
            if (match.hasMatch()) port_ = quint16(match.captured(1).toUInt());
        }
    }
    // The process is stopped before the members are destroyed, so the served folder is not removed
    // under a running server. It gets 5 seconds to end by itself before it is killed.
    ~RcloneWebDav() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    RcloneWebDav(const RcloneWebDav&) = delete;
    RcloneWebDav& operator=(const RcloneWebDav&) = delete;

    quint16 port() const { return port_; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    const QByteArray& output() const { return output_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray output_;
    quint16 port_ = 0;
};

} // namespace

class WebDavTest : public SettingsServerTest {
protected:
    // Only the fields given are changed; the tests post single fields and count on the others
    // staying as they were.
    QJsonObject store(const QJsonObject& account) {
        return request("POST", "/api/webdav", jsonBody(account)).json();
    }
    QJsonObject test() { return request("POST", "/api/webdav-test").json(); }
    static QJsonObject outcome(bool ok, const QString& message) {
        return QJsonObject{{"ok", ok}, {"message", message}};
    }
};

TEST_F(WebDavTest, RealServerListsTheFolderOnlyWithTheRightPassword) {
    RcloneWebDav dav;
    // The collected output is printed on failure, as it may tell why rclone did not serve.
    ASSERT_NE(dav.port(), 0) << dav.output().constData();
    start();

    // Nothing has been stored yet, so the app must ask for an address.
    EXPECT_EQ(test(), outcome(false, QStringLiteral("先填服务器地址")));
    EXPECT_EQ(store({{"server", dav.base() + "/"},
                     {"path", "dav"},
                     {"account", "me"},
                     {"password", "open sesame"}}),
              (QJsonObject{{"ok", true}, {"hasPassword", true}}));
    EXPECT_EQ(secrets.item(QStringLiteral("murvale.webdav")), QStringLiteral("open sesame"));
    const QJsonObject listed = outcome(true, QStringLiteral("已连通，读到 2 个条目"));
    EXPECT_EQ(test(), listed);

    // Spaces and tabs around the settings do not count; the slash is added once.
    EXPECT_EQ(store({{"server", " \t" + dav.base() + " "}, {"path", "/dav\t"}, {"password", ""}}),
              (QJsonObject{{"ok", true}, {"hasPassword", true}}));
    // The empty password posted above left the stored one in place; otherwise the server would
    // refuse this request.
    EXPECT_EQ(test(), listed);

    const QJsonObject refused =
        outcome(false, QStringLiteral("服务器回了 401，检查地址、路径与账号密码"));
    store({{"password", "wrong"}});
    EXPECT_EQ(test(), refused);
    store({{"account", ""}});
    EXPECT_EQ(test(), refused);

    // The password belongs to this origin: the same server under another name is sent none.
    store({{"account", "me"}, {"password", "open sesame"}});
    EXPECT_EQ(test(), listed);
    store({{"server", QStringLiteral("http://localhost:%1").arg(dav.port())}});
    // The 401 shows that the server was reached under its other name but got no valid login.
    EXPECT_EQ(test(), refused);

    // The path comes back with its tab, so trimming happens when the address is built and not when
    // the setting is stored. hasPassword remains true although the password is withheld from this
    // origin.
    const QJsonObject state = request("GET", "/api/state").json().value("webdav").toObject();
    EXPECT_EQ(state, (QJsonObject{{"server", QStringLiteral("http://localhost:%1").arg(dav.port())},
                                  {"path", "/dav\t"},
                                  {"account", "me"},
                                  {"hasPassword", true}}));
    EXPECT_FALSE(home.systemLog().join(u'\n').contains(u"open sesame"));
}

TEST_F(WebDavTest, RepliesOfOtherServersAndUnreachableOnes) {
    FakeHttpServer fake;
    start();
    const QByteArray upper = "<D:multistatus><D:response>a</D:response><D:response>b"
                             "</D:response><D:response>c</D:response></D:multistatus>";
    const QByteArray otherPrefix = "<ns0:multistatus><ns0:response/><ns0:response/>"
                                   "<ns0:response/></ns0:multistatus>";
    // Nothing useful waits at the target, so following the redirect could not produce the expected
    // 301 message.
    FakeReply moved;
    moved.status = 301;
    moved.headers.append(std::pair<QByteArray, QByteArray>("Location", "http://127.0.0.1:1/x"));
    struct Case {
        QString path;
        FakeReply reply;
        QJsonObject outcome;
    };
    // A listing includes the folder itself, so three responses make 2 entries. Responses with the
    // ns0 prefix are not counted, and the result is then 0 rather than -1. One invalid byte at the
    // end of the first body also brings its count from 2 to 0.
    const Case cases[] = {
        {"/upper", davReply(207, upper), outcome(true, QStringLiteral("已连通，读到 2 个条目"))},
        {"/ns0", davReply(207, otherPrefix),
         outcome(true, QStringLiteral("已连通，读到 0 个条目"))},
        {"/plain", davReply(200, "<d:response>"),
         outcome(true, QStringLiteral("已连通，读到 0 个条目"))},
        {"/bad-utf8", davReply(207, upper + "\xff"),
         outcome(true, QStringLiteral("已连通，读到 0 个条目"))},
        {"/moved", moved,
         outcome(false, QStringLiteral("服务器回了 301，检查地址、路径与账号密码"))},
        {"/gone", davReply(404, {}),
         outcome(false, QStringLiteral("服务器回了 404，检查地址、路径与账号密码"))},
    };
    store({{"server", fake.baseUrl()}, {"account", "me"}, {"password", "   "}});
    for (const Case& c : cases) {
        fake.route(c.path, c.reply);
        store({{"path", c.path}});
        EXPECT_EQ(test(), c.outcome) << c.path.toStdString();
    }
    // A password of spaces is stored, yet sent as nothing after the account.
    EXPECT_EQ(store({}).value("hasPassword"), true);
    const RecordedRequest sent = fake.requests("/upper").value(0);
    EXPECT_EQ(sent.method, "PROPFIND");
    EXPECT_EQ(sent.header("Depth"), "1");
    EXPECT_EQ(sent.header("Authorization"), "Basic " + QByteArray("me:").toBase64());
    // One request for each case: storing settings contacts no server, and no reply causes a second
    // attempt.
    EXPECT_EQ(fake.requests().size(), std::size(cases));

    // Listening and closing again yields a port that was just free, so a connection to it should
    // be refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    store({{"server", QStringLiteral("http://127.0.0.1:%1").arg(port)}, {"path", ""}});
    const QJsonObject unreachable = test();
    EXPECT_EQ(unreachable.value("ok"), false);
    EXPECT_TRUE(unreachable.value("message").toString().startsWith(u"连不上："))
        << unreachable.value("message").toString().toStdString();
    // The prefix is 4 characters long, so a reason has to follow it.
    EXPECT_GT(unreachable.value("message").toString().size(), 4);

    store({{"server", "http://exa mple.com"}});
    EXPECT_EQ(test(), outcome(false, QStringLiteral("服务器地址格式不对")));
}

TEST(WebDavAddress, JoinsServerAndPathWithOneSlashRemoved) {
    struct Case {
        QString server, path, address;
    };
    const Case cases[] = {
        {"http://h/", "dav", "http://h/dav"},       {"http://h", "/dav", "http://h/dav"},
        {"http://h//", "/dav", "http://h//dav"},    {"http://h/", "", "http://h"},
        {" http://h\t", " \tdav ", "http://h/dav"},
    };
    TempHome home;
    for (const Case& c : cases) {
        AppSettings().setWebdavServer(c.server);
        AppSettings().setWebdavPath(c.path);
        const auto target = SettingsServer::webdavTarget(AppSettings());
        EXPECT_TRUE(target.ok) << c.server.toStdString();
        EXPECT_EQ(target.address, c.address) << c.server.toStdString();
    }
    // Line breaks are not trimmed, and make no address.
    AppSettings().setWebdavServer(QStringLiteral("http://h\n"));
    EXPECT_FALSE(SettingsServer::webdavTarget(AppSettings()).ok);
}

TEST_F(WebDavTest, OldPasswordFileMovesIntoTheStoreOnlyOnceItIsKept) {
    FakeHttpServer fake;
    fake.route(QStringLiteral("/"), davReply(207, {}));
    start();
    store({{"server", fake.baseUrl()}, {"account", "me"}});
    ASSERT_TRUE(writeFile(legacyPasswordPath(), "from-file\n"));

    // A store that refuses it leaves the file serving, for the server set when it was found.
    secrets.refuseStore = true;
    // Posting no fields still reports the current state, here a password that exists only in the
    // file.
    EXPECT_EQ(store({}).value("hasPassword"), true);
    EXPECT_TRUE(QFile::exists(legacyPasswordPath()));
    EXPECT_EQ(test().value("ok"), true);
    EXPECT_EQ(fake.requests().value(0).header("Authorization"),
              "Basic " + QByteArray("me:from-file").toBase64());
    secrets.refuseStore = false;
    // Accepting a password is not enough either: as long as the store does not keep it, the file
    // has to stay.
    secrets.loseStores = true;
    EXPECT_EQ(store({}).value("hasPassword"), true);
    EXPECT_TRUE(QFile::exists(legacyPasswordPath()));
    secrets.loseStores = false;

    // With the store working again, this test request is what completes the move.
    EXPECT_EQ(test().value("ok"), true);
    EXPECT_FALSE(QFile::exists(legacyPasswordPath()));
    // The line break is kept in the store but left out of the login, as the next check shows.
    EXPECT_EQ(secrets.item(QStringLiteral("murvale.webdav")), QStringLiteral("from-file\n"));
    // Index 1 is the second request overall, since the store calls in between sent none.
    EXPECT_EQ(fake.requests().value(1).header("Authorization"),
              "Basic " + QByteArray("me:from-file").toBase64());

    // A password already in the store wins over a file that turns up later.
    ASSERT_TRUE(writeFile(legacyPasswordPath(), "stale"));
    EXPECT_EQ(request("GET", "/api/state").json().value("webdav").toObject().value("hasPassword"),
              true);
    // Reading the state was enough to remove the stale file, and the stored password is unchanged.
    EXPECT_FALSE(QFile::exists(legacyPasswordPath()));
    EXPECT_EQ(secrets.item(QStringLiteral("murvale.webdav")), QStringLiteral("from-file\n"));
}
