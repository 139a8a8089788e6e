// The program's stores at their edges, from outside: a quit while a long history is still being
// read, a settings file just under its size limit, store files that are no regular files, and
// data and settings folders on a disk that fills up or stops answering. The last ones mount their
// own small filesystems, and so need root.
#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/recommend/HistoryText.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "recommend/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <functional>

#include <signal.h>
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

// Runs a system tool to its end; whether it succeeded.
bool runTool(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(tool, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A filesystem the test mounted, unmounted when the test ends; a frozen one is thawed first.
class Mount {
public:
    Mount() = default;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
        if (frozen_) thaw();
        if (!at_.isEmpty()) runTool(QStringLiteral("umount"), {QStringLiteral("-l"), at_});
    }

    bool tmpfs(const QString& at, const QString& size) {
        return mount(at, {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                          QStringLiteral("size=") + size, QStringLiteral("murvale-test"), at});
    }
    // An ext4 filesystem in a file, which fsfreeze can stop.
    bool ext4(const QString& image, const QString& at) {
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(64 * 1024 * 1024)) return false;
        file.close();
        return runTool(QStringLiteral("mkfs.ext4"),
                       {QStringLiteral("-q"), QStringLiteral("-F"), image}) &&
               mount(at, {QStringLiteral("-o"), QStringLiteral("loop"), image, at});
    }
    bool freeze() {
        frozen_ = runTool(QStringLiteral("fsfreeze"), {QStringLiteral("-f"), at_});
        // A test killed while the disk is frozen never reaches the destructor: anything that then
        // touches the folder would hang, so the disk thaws by itself a while later in any case.
        if (frozen_) {
            QProcess thaw;
            thaw.setProgram(QStringLiteral("sh"));
            thaw.setArguments({QStringLiteral("-c"),
                               QStringLiteral("sleep 300; fsfreeze -u \"$0\" 2>/dev/null"), at_});
            thaw.setStandardInputFile(QProcess::nullDevice());
            thaw.setStandardOutputFile(QProcess::nullDevice());
            thaw.setStandardErrorFile(QProcess::nullDevice());
            thaw.startDetached();
        }
        return frozen_;
    }
    bool thaw() {
        frozen_ = false;
        return runTool(QStringLiteral("fsfreeze"), {QStringLiteral("-u"), at_});
    }

private:
    bool mount(const QString& at, const QStringList& arguments) {
        if (!QDir().mkpath(at) || !runTool(QStringLiteral("mount"), arguments)) return false;
        at_ = at;
        return true;
    }

    QString at_;
    bool frozen_ = false;
};

// Fills the filesystem of `path` to its last page; whether it got there.
bool fillDisk(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray page(4096, 'f');
    for (qint64 written = 0; written < qint64(1) << 32; written += page.size()) {
        if (file.write(page) != page.size() || !file.flush()) return true;
    }
    return false;
}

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
                     const QJsonObject& body = {}, int limitMs = 60000) {
        const QByteArray token =
            readFile(AppPaths::supportDir() + QStringLiteral("/settings_token.txt")).trimmed();
        const QByteArray content =
            method == "POST" ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(limitMs)) return {};
        socket.write(
            method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nX-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
            QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState &&
               socket.waitForReadyRead(limitMs))
            answer += socket.readAll();
        answer += socket.readAll();
        Reply reply;
        reply.status = answer.mid(9, 3).toInt();
        reply.body = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
        return reply;
    }

    // The data and settings folders of the program and of this test, there.
    void useFolders(const QString& data, const QString& config) {
        qputenv("XDG_DATA_HOME", data.toUtf8());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    }

    // Started on a terminal, so that what it gives the system log shows in its output: app.log
    // may be on the disk under test.
    void startOnTerminal() {
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral("script"),
                      {QStringLiteral("-qfec"),
                       QStringLiteral("exec '") + QStringLiteral(MURVALE_PROGRAM) + u'\'',
                       QStringLiteral("/dev/null")});
        ASSERT_TRUE(program.waitForStarted(60000));
    }
    // Waits until the program's output has `text`, at most `limitMs`.
    bool waitForSaid(const QString& text, int limitMs = 60000) {
        return waitForRealTime(
            [&] {
                program.waitForReadyRead(50);
                said += QString::fromUtf8(program.readAll());
                return said.contains(text);
            },
            limitMs);
    }
    quint16 portSaid() {
        static const QRegularExpression line(QStringLiteral("设置页服务已启动：端口 (\\d+)"));
        if (!waitForSaid(QStringLiteral("设置页服务已启动"))) return 0;
        waitForSaid(QStringLiteral("\n"));
        return quint16(line.match(said).captured(1).toUInt());
    }
    // SIGTERM to the program itself, not to the terminal around it.
    void terminateOnTerminal() {
        const QByteArray children =
            readFile(QStringLiteral("/proc/%1/task/%1/children").arg(program.processId()));
        const qint64 pid = children.trimmed().split(' ').value(0).toLongLong();
        ASSERT_GT(pid, 0);
        ::kill(pid_t(pid), SIGTERM);
        ASSERT_TRUE(program.waitForFinished(90000)) << said.toStdString();
        said += QString::fromUtf8(program.readAll());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << said.toStdString();
    }
    static QStringList flipSteps(const QString& gate, int albums, double pause) {
        QStringList steps{QStringLiteral("waitfile ") + gate};
        for (int i = 1; i <= albums; ++i) {
            for (const bool playing : {true, false}) {
                steps << reportLine(QStringLiteral("Edge title %1").arg(i),
                                    QStringLiteral("Edge album %1").arg(i), playing)
                      << QStringLiteral("sleep %1").arg(pause);
            }
        }
        return steps;
    }
    static QString flipped(int album) {
        return QStringLiteral("《Edge album %1》playing 翻转").arg(album);
    }
    // Every album reported is on the disk with its title, beside the `before` the file had.
    static void expectEveryTitle(int albums, int before) {
        const auto written =
            RecordStore::decode(QJsonDocument::fromJson(readFile(recordsPath())).object());
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->size(), before + albums);
        for (int i = 1; i <= albums; ++i) {
            EXPECT_EQ(
                written->value(QStringLiteral("edge artist|edge album %1").arg(i)).trackTitles,
                QStringList{QStringLiteral("Edge title %1").arg(i)})
                << i;
        }
        if (before > 0) {
            EXPECT_EQ(written->value(QStringLiteral("artist 7|album 7")).trackTitles.size(), 12);
        }
        EXPECT_FALSE(QFile::exists(recordsPath() + QStringLiteral(".bad")));
    }

    QProcessEnvironment env;
    QProcess program;
    QString said;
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
    // The file is at the limit now: a new key would take it past, and the page hears so.
    const Reply refused = ask(port, "POST", "/api/general", {{"hotkey", false}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body.value("ok"), false) << QJsonDocument(refused.body).toJson().constData();
    EXPECT_TRUE(refused.body.value("error").toString().contains(QStringLiteral("没有保存")));
    // So do the routes whose services set what they own.
    const std::pair<const char*, QJsonObject> throughServices[] = {
        {"/api/eq/toggle", {{"on", true}}},
        {"/api/screen-brightness", {{"value", 40}}},
    };
    for (const auto& [path, body] : throughServices) {
        const Reply answer = ask(port, "POST", path, body);
        EXPECT_EQ(answer.body.value("ok"), false)
            << path << QJsonDocument(answer.body).toJson().constData();
    }
    terminate();

    start();
    port = settingsPort();
    ASSERT_NE(port, 0) << appLog().toStdString();
    const Reply state = ask(port, "GET", "/api/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.body.value("recommend"), false)
        << QJsonDocument(state.body).toJson().constData();
    EXPECT_EQ(state.body.value("hotkey"), true);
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

// Data and settings folders on one small tmpfs that fills up while titles arrive and a setting
// changes: the failed writes are told in the system log, the page does not call the held change
// saved, and once the filler is gone every title and setting the program held reaches the disk
// by the quit, beside everything the files had before.
TEST_F(StoreEdgeProcess, AFullDiskLosesNothingHeldOnceThereIsRoomAgain) {
    constexpr int albums = 6;
    const QString full = home.path() + QStringLiteral("/full");
    Mount disk;
    ASSERT_TRUE(disk.tmpfs(full, QStringLiteral("8m"))) << "mounting a tmpfs needs root";
    useFolders(full + QStringLiteral("/data"), full + QStringLiteral("/config"));
    ASSERT_TRUE(QDir().mkpath(AppPaths::supportDir()));
    ASSERT_TRUE(QDir().mkpath(UserDefaults::storeDirectory()));
    ASSERT_TRUE(writeFile(recordsPath(), historyText(20, 12)));
    ASSERT_TRUE(
        writeFile(settingsPath(), R"({"didAutoPopFirstLaunchV1":true,"edge.before":"kept"})"));
    const QString gate = home.path() + QStringLiteral("/go");
    ASSERT_TRUE(
        writeFile(stepsPath(), (flipSteps(gate, albums, 0.2).join(u'\n') + u'\n').toUtf8()));

    startOnTerminal();
    const quint16 port = portSaid();
    ASSERT_NE(port, 0) << said.toStdString();
    const QString filler = full + QStringLiteral("/filler");
    ASSERT_TRUE(fillDisk(filler));
    ASSERT_TRUE(writeFile(gate, QByteArray()));
    ASSERT_TRUE(waitForSaid(flipped(albums))) << said.toStdString();
    ASSERT_TRUE(waitForSaid(QStringLiteral("听歌记录写入失败"))) << said.toStdString();

    EXPECT_EQ(ask(port, "POST", "/api/general", {{"recommend", false}}).status, 200);
    ASSERT_TRUE(waitForSaid(QStringLiteral("设置（com.murvale.app）写入失败")))
        << said.toStdString();
    // Taken in memory but not on the disk: not a plain success, and the state says so too.
    const Reply held = ask(port, "POST", "/api/general", {{"hotkey", false}});
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body.value("saved"), false) << QJsonDocument(held.body).toJson().constData();
    EXPECT_FALSE(held.body.value("error").toString().isEmpty());
    const Reply state = ask(port, "GET", "/api/state");
    EXPECT_EQ(state.body.value("saved"), false);
    EXPECT_EQ(state.body.value("recommend"), false);

    ASSERT_TRUE(QFile::remove(filler));
    terminateOnTerminal();

    expectEveryTitle(albums, 20);
    const QJsonObject settings = QJsonDocument::fromJson(readFile(settingsPath())).object();
    EXPECT_EQ(settings.value("recommendEnabled"), false);
    EXPECT_EQ(settings.value("hotkeyEnabled"), false);
    EXPECT_EQ(settings.value("edge.before"), "kept");
    EXPECT_FALSE(QFile::exists(settingsPath() + QStringLiteral(".bad")));
    EXPECT_EQ(said.count(QStringLiteral("听歌记录写入失败")), 1);
    EXPECT_EQ(said.count(QStringLiteral("设置（com.murvale.app）写入失败")), 1);
    EXPECT_TRUE(said.contains(QStringLiteral("听歌记录又能写入磁盘了")));
    EXPECT_TRUE(said.contains(QStringLiteral("设置（com.murvale.app）又能写入磁盘了")));
}

// The data folder on a filesystem frozen while new albums arrive: the program takes every one and
// its page keeps answering; the test thaws the disk only once the program has handled them all,
// so a main thread that waits on the disk never gets there. After the thaw every title is on the
// disk. The longest main-loop stall while frozen is printed.
TEST_F(StoreEdgeProcess, AFrozenDataFolderHoldsUpNeitherTheMainLoopNorTheTitles) {
    constexpr int albums = 10;
    const QString frozen = home.path() + QStringLiteral("/frozen");
    Mount disk;
    ASSERT_TRUE(disk.ext4(home.path() + QStringLiteral("/data.img"), frozen))
        << "mounting a loop device needs root";
    useFolders(frozen + QStringLiteral("/data"), home.configHome());
    ASSERT_TRUE(QDir().mkpath(AppPaths::supportDir()));
    const QString probe = home.path() + QStringLiteral("/stalls.txt");
    env.insert(QStringLiteral("MURVALE_STALL_PROBE"), probe);
    const QString gate = home.path() + QStringLiteral("/go");
    ASSERT_TRUE(
        writeFile(stepsPath(), (flipSteps(gate, albums, 0.5).join(u'\n') + u'\n').toUtf8()));

    startOnTerminal();
    const quint16 port = portSaid();
    ASSERT_NE(port, 0) << said.toStdString();
    ASSERT_TRUE(waitForSaid(QStringLiteral("适配器 stream 已启动"))) << said.toStdString();
    // What the start wrote reaches the disk before it stops.
    ::sync();
    const qint64 frozenAt = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(disk.freeze());
    ASSERT_TRUE(writeFile(gate, QByteArray()));
    int asked = 0;
    int answered = 0;
    // Bounded as a whole by what a main loop that waits for the thaw would outlast.
    QElapsedTimer run;
    run.start();
    while (!said.contains(flipped(albums)) && run.elapsed() < 120000) {
        const Reply state = ask(port, "GET", "/api/state", {}, 20000);
        ++asked;
        if (state.status == 200 && state.body.contains("recommend")) ++answered;
        waitForSaid(flipped(albums), 300);
    }
    EXPECT_TRUE(said.contains(flipped(albums))) << said.toStdString();
    EXPECT_EQ(answered, asked);
    const qint64 thawedAt = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(disk.thaw());
    terminateOnTerminal();

    expectEveryTitle(albums, 0);
    double longest = 0;
    for (const QByteArray& line : readFile(probe).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2) continue;
        longest = std::max(longest, fields[1].toDouble());
    }
    std::printf("frozen data folder, %lld s: %d of %d page requests answered; longest main-loop "
                "stall over the run %.0f ms\n",
                (long long)(thawedAt - frozenAt), answered, asked, longest);
}

} // namespace
