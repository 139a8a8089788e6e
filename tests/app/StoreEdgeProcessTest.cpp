// The program's stores at their edges, from outside: a quit while a long history is still being
// read, a settings file just under its size limit, and store files that are no regular files.
#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/recommend/HistoryText.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "recommend/RecordStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

QString reportLine(const QString& title, const QString& album, bool playing) {
    const QJsonObject payload{{"title", title},
                              {"artist", "Edge Artist"},
                              {"album", album},
                              {"bundleIdentifier", "org.example.player"},
                              {"playing", playing}};
    return QStringLiteral("line ") +
           QString::fromUtf8(
               QJsonDocument(QJsonObject{{"type", "data"}, {"diff", false}, {"payload", payload}})
                   .toJson(QJsonDocument::Compact));
}

struct Reply {
    int status = 0;
    QJsonObject body;
};

class StoreEdgeProcess : public TempHomeTest {
protected:
    void SetUp() override {
        const QString adapter = home.path() + QStringLiteral("/resources");
        QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(MURVALE_TEST_FIXTURES) +
                                    QStringLiteral("/tools/fake-adapter.pl"),
                                adapter + QStringLiteral("/mediaremote-adapter.pl")));
        ASSERT_TRUE(writeFile(stepsPath(), QByteArray()));
        env = offlineEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
        env.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
        env.insert(QStringLiteral("FAKE_ADAPTER_STEPS"), stepsPath());
    }

    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    QString stepsPath() const { return home.path() + QStringLiteral("/steps.txt"); }
    static QString recordsPath() {
        return AppPaths::supportDir() + QStringLiteral("/records.json");
    }
    static QString settingsPath() {
        return UserDefaults::storeDirectory() + u'/' + UserDefaults::standardDomain() +
               QStringLiteral(".json");
    }
    static QString appLog() { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    void start() {
        QFile::remove(AppPaths::logFile());
        program.setProcessEnvironment(env);
        program.setProgram(QStringLiteral(MURVALE_PROGRAM));
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.setStandardOutputFile(QProcess::nullDevice());
        program.start();
        ASSERT_TRUE(program.waitForStarted(60000));
    }

    // SIGTERM ends the program, normally.
    void terminate() {
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(90000)) << appLog().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }

    // The settings page's port, once it listens; 0 when it does not.
    static quint16 settingsPort() {
        static const QRegularExpression line(QStringLiteral("设置页服务已启动：端口 (\\d+)"));
        quint16 port = 0;
        waitForRealTime(
            [&] {
                port = quint16(line.match(appLog()).captured(1).toUInt());
                return port != 0;
            },
            60000);
        return port;
    }

    // One request to the settings page as its own page sends it.
    static Reply ask(quint16 port, const QByteArray& method, const QByteArray& path,
                     const QJsonObject& body = {}) {
        const QByteArray token =
            readFile(AppPaths::supportDir() + QStringLiteral("/settings_token.txt")).trimmed();
        const QByteArray content =
            method == "POST" ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(60000)) return {};
        socket.write(
            method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nX-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
            QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(60000))
            answer += socket.readAll();
        answer += socket.readAll();
        Reply reply;
        reply.status = answer.mid(9, 3).toInt();
        reply.body = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
        return reply;
    }

    QProcessEnvironment env;
    QProcess program;
};

// Reports that arrive while a long history is still being read are all in the file after a
// SIGTERM, beside every album it had. Each album's title is reported playing, then paused: the
// program logs the flip as it handles the second report, right where it records it. The quit
// must come while the read is under way, which the program's log confirms; a machine that read
// the history first tries again with a longer one.
TEST_F(StoreEdgeProcess, AQuitWhileTheHistoryLoadsKeepsWhatArrived) {
    constexpr int albumsArrived = 3;
    const QString gate = home.path() + QStringLiteral("/go");
    const auto flipped = [](int album) {
        return QStringLiteral("《Edge album %1》playing 翻转").arg(album);
    };
    bool caughtTheLoad = false;
    for (const int albums : {40000, 160000}) {
        SCOPED_TRACE(albums);
        QFile::remove(gate);
        ASSERT_TRUE(writeFile(recordsPath(), historyText(albums, 12)));
        QStringList steps{QStringLiteral("waitfile ") + gate};
        for (int i = 1; i <= albumsArrived; ++i) {
            // The last album flips a few times: a main loop held up long enough to fold two
            // reports into one still sees a flip of it.
            for (int flips = i < albumsArrived ? 1 : 5; flips > 0; --flips) {
                for (const bool playing : {true, false}) {
                    steps << reportLine(QStringLiteral("Edge title %1").arg(i),
                                        QStringLiteral("Edge album %1").arg(i), playing)
                          << QStringLiteral("sleep 0.2");
                }
            }
        }
        ASSERT_TRUE(writeFile(stepsPath(), (steps.join(u'\n') + u'\n').toUtf8()));

        start();
        // The reports come once the launch is over, so that none is folded into a later one.
        ASSERT_NE(settingsPort(), 0) << appLog().toStdString();
        writeFile(gate, QByteArray());
        ASSERT_TRUE(
            waitForRealTime([&] { return appLog().contains(flipped(albumsArrived)); }, 60000))
            << appLog().toStdString();
        terminate();

        const QString log = appLog();
        EXPECT_TRUE(log.contains(QStringLiteral("Murvale 退出")));
        const auto written =
            RecordStore::decode(QJsonDocument::fromJson(readFile(recordsPath())).object());
        ASSERT_TRUE(written.has_value());
        int arrived = 0;
        for (int i = 1; i <= albumsArrived; ++i) {
            const QString key = QStringLiteral("edge artist|edge album %1").arg(i);
            if (log.contains(flipped(i))) {
                ++arrived;
                EXPECT_EQ(written->value(key).trackTitles,
                          QStringList{QStringLiteral("Edge title %1").arg(i)})
                    << key.toStdString();
            } else {
                EXPECT_TRUE(written->contains(key)) << key.toStdString();
            }
        }
        EXPECT_GE(arrived, 1);
        EXPECT_EQ(written->size(), albums + albumsArrived);
        EXPECT_EQ(written->value(QStringLiteral("artist 7|album 7")).trackTitles.size(), 12);
        EXPECT_FALSE(QFile::exists(recordsPath() + QStringLiteral(".bad")));
        if (log.contains(QStringLiteral("退出时听歌记录仍在读入"))) {
            caughtTheLoad = true;
            break;
        }
    }
    EXPECT_TRUE(caughtTheLoad) << "the quit never came while the history was read";
}

// A settings file one byte under the limit takes a change from the settings page that brings it
// to the limit; after a restart every setting is there, nothing was set aside, and the page
// reports the change.
TEST_F(StoreEdgeProcess, ASettingsFileJustUnderTheLimitKeepsEverySettingAcrossAChange) {
    QJsonObject content{
        {"didAutoPopFirstLaunchV1", true}, {"serviceEnabled", false}, {"recommendEnabled", true}};
    for (int i = 0; i < 20000; ++i)
        content.insert(QStringLiteral("edge.key%1").arg(i), QStringLiteral("value %1").arg(i));
    const qint64 without = QJsonDocument(content).toJson(QJsonDocument::Compact).size();
    content.insert("edge.pad", QString(UserDefaults::maxFileBytes - 1 - without -
                                           QByteArray(R"(,"edge.pad":"")").size(),
                                       u'x'));
    const QByteArray compact = QJsonDocument(content).toJson(QJsonDocument::Compact);
    ASSERT_EQ(compact.size(), UserDefaults::maxFileBytes - 1);
    ASSERT_TRUE(writeFile(settingsPath(), compact));

    start();
    quint16 port = settingsPort();
    ASSERT_NE(port, 0) << appLog().toStdString();
    EXPECT_EQ(ask(port, "POST", "/api/general", {{"recommend", false}}).status, 200);
    terminate();

    start();
    port = settingsPort();
    ASSERT_NE(port, 0) << appLog().toStdString();
    const Reply state = ask(port, "GET", "/api/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.body.value("recommend"), false)
        << QJsonDocument(state.body).toJson().constData();
    terminate();

    EXPECT_FALSE(QFile::exists(settingsPath() + QStringLiteral(".bad")));
    EXPECT_LE(QFileInfo(settingsPath()).size(), UserDefaults::maxFileBytes);
    const QJsonObject stored =
        std::make_shared<UserDefaults>(UserDefaults::standardDomain())->persistentDomain();
    content.insert("recommendEnabled", false);
    for (auto it = content.constBegin(); it != content.constEnd(); ++it)
        ASSERT_EQ(stored.value(it.key()), it.value()) << it.key().toStdString();
}

// A FIFO or a link to /dev/zero in place of the settings file or of the history: the program
// starts, its page answers, and SIGTERM ends it.
TEST_F(StoreEdgeProcess, StoreFilesThatAreNoRegularFilesNeitherBlockNorFlood) {
    struct Case {
        const char* what;
        QString path;
        bool fifo;
    };
    const Case cases[] = {
        {"settings fifo", settingsPath(), true},
        {"settings link to /dev/zero", settingsPath(), false},
        {"history fifo", recordsPath(), true},
        {"history link to /dev/zero", recordsPath(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& file : {settingsPath(), recordsPath()}) {
            QFile::remove(file);
            QFile::remove(file + QStringLiteral(".bad"));
        }
        QDir().mkpath(QFileInfo(c.path).absolutePath());
        ASSERT_TRUE(c.fifo ? ::mkfifo(QFile::encodeName(c.path).constData(), 0600) == 0
                           : QFile::link(QStringLiteral("/dev/zero"), c.path));

        start();
        const quint16 port = settingsPort();
        ASSERT_NE(port, 0) << appLog().toStdString();
        const Reply state = ask(port, "GET", "/api/state");
        EXPECT_EQ(state.status, 200);
        EXPECT_TRUE(state.body.contains("recommend"));
        terminate();
        // Set aside, so that the stores write regular files from now on.
        EXPECT_TRUE(QFileInfo(c.path + QStringLiteral(".bad")).isSymLink() ||
                    QFileInfo::exists(c.path + QStringLiteral(".bad")));
        EXPECT_FALSE(QFileInfo(c.path).isSymLink());
    }
}

} // namespace
