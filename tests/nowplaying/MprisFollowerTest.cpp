#include "FakeMprisPlayer.h"
#include "NowPlayingTestSupport.h"

#include "LocalArtwork.h"
#include "MprisFollower.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrl>

#include <QMutex>

#include <atomic>
#include <limits>
#include <memory>

#include <sys/stat.h>

namespace {

void appendBigEndian(QByteArray& out, quint64 value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// A FLAC file of headers only, carrying `picture` as its front cover when given.
QByteArray flacFile(const QByteArray& picture = {}) {
    QByteArray out("fLaC");
    QByteArray info;
    appendBigEndian(info, 4096, 2); // smallest and largest block
    appendBigEndian(info, 4096, 2);
    appendBigEndian(info, 0, 3); // frame sizes unknown
    appendBigEndian(info, 0, 3);
    // 44,100 Hz, two channels, 16 bits, length unknown.
    appendBigEndian(info, (quint64(44100) << 44) | (quint64(1) << 41) | (quint64(15) << 36), 8);
    info.append(QByteArray(16, '\0')); // MD5
    out.append(char(picture.isEmpty() ? 0x80 : 0x00));
    appendBigEndian(out, quint64(info.size()), 3);
    out.append(info);
    if (!picture.isEmpty()) {
        QByteArray block;
        const QByteArray mime("image/png");
        appendBigEndian(block, 3, 4); // front cover
        appendBigEndian(block, quint64(mime.size()), 4);
        block.append(mime);
        appendBigEndian(block, 0, 4); // no description
        for (quint64 v : {600, 600, 24, 0})
            appendBigEndian(block, v, 4);
        appendBigEndian(block, quint64(picture.size()), 4);
        block.append(picture);
        out.append(char(0x80 | 6));
        appendBigEndian(out, quint64(block.size()), 3);
        out.append(block);
    }
    return out;
}

QByteArray picture(char fill, int size = 3000) {
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(size, fill);
}

// The follower of the helper in this process, on a bus of the test's own and on the virtual
// clock; its lines are collected.
class MprisFollowerTest : public TempHomeTest {
protected:
    void SetUp() override {
        clock = VirtualClock::install();
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon could not be started";
    }

    void TearDown() override {
        follower.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("follower-test"));
        clock->settle();
        VirtualClock::uninstall();
    }

    void follow(MprisFollower::PictureReader reader = {}) {
        const QDBusConnection connection =
            QDBusConnection::connectToBus(bus.address(), QStringLiteral("follower-test"));
        ASSERT_TRUE(connection.isConnected());
        follower = std::make_unique<MprisFollower>(
            connection,
            [this](const QByteArray& line) {
                EXPECT_TRUE(line.endsWith('\n'));
                lines.append(QJsonDocument::fromJson(line).object());
            },
            std::move(reader));
        QObject::connect(follower.get(), &MprisFollower::changeSeen, [this] { ++seen; });
        follower->start();
    }

    bool waitFor(const std::function<bool()>& done) { return waitUntil(done, 10, clock.get()); }
    bool waitForLines(int count) {
        return waitFor([&] { return lines.size() >= count; });
    }

    static QJsonObject payloadOf(const QJsonObject& line) {
        return line.value(QStringLiteral("payload")).toObject();
    }

    // The state the lines describe, merged as the reader merges it.
    QJsonObject state() const {
        QJsonObject merged;
        for (const QJsonObject& line : lines) {
            if (!line.value(QStringLiteral("diff")).toBool()) merged = QJsonObject();
            const QJsonObject payload = payloadOf(line);
            for (auto it = payload.begin(); it != payload.end(); ++it) {
                if (it.value().isNull())
                    merged.remove(it.key());
                else
                    merged.insert(it.key(), it.value());
            }
        }
        return merged;
    }

    QString title() const { return state().value(QStringLiteral("title")).toString(); }
    QByteArray artwork() const {
        return QByteArray::fromBase64(
            state().value(QStringLiteral("artworkData")).toString().toLatin1());
    }

    std::shared_ptr<VirtualClock> clock;
    PrivateBus bus;
    std::unique_ptr<MprisFollower> follower;
    QList<QJsonObject> lines;
    int seen = 0;
};

FakeMprisPlayer::Track plain(const QString& title) {
    return {title, {QStringLiteral("Artist")}, QStringLiteral("Album"), {}};
}

} // namespace

TEST_F(MprisFollowerTest, ALoneChangeIsWrittenAtOnceAndChangesWithinTheWindowAsOneLineAtItsEnd) {
    FakeMprisPlayer player(bus.address(), QStringLiteral("leading"), QStringLiteral("vlc"),
                           {plain(QStringLiteral("One")), plain(QStringLiteral("Two")),
                            plain(QStringLiteral("Three")), plain(QStringLiteral("Four"))});
    QString error;
    ASSERT_TRUE(player.publish(&error)) << error.toStdString();
    follow();
    ASSERT_TRUE(waitForLines(1));
    EXPECT_FALSE(lines[0].value(QStringLiteral("diff")).toBool());
    EXPECT_EQ(title(), QStringLiteral("One"));

    // Long after the last line, a change goes out without the clock moving at all.
    clock->advance(1.0);
    player.setTrack(1);
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(payloadOf(lines[1]), QJsonObject({{QStringLiteral("title"), QStringLiteral("Two")}}));

    // Two more changes within the window wait for its end and go out as one line with the latest.
    const int heard = seen;
    player.setTrack(2);
    ASSERT_TRUE(waitFor([&] { return seen >= heard + 1; }));
    player.setTrack(3);
    ASSERT_TRUE(waitFor([&] { return seen >= heard + 2; }));
    clock->advance(MprisFollower::coalescingWindow - 0.002);
    EXPECT_EQ(lines.size(), 2);
    clock->advance(0.004);
    ASSERT_TRUE(waitForLines(3));
    EXPECT_EQ(payloadOf(lines[2]),
              QJsonObject({{QStringLiteral("title"), QStringLiteral("Four")}}));
    clock->advance(1.0);
    EXPECT_EQ(lines.size(), 3);

    // A change that alters nothing the lines carry writes nothing; the next real one is at once.
    player.setTrack(3);
    ASSERT_TRUE(waitFor([&] { return seen >= heard + 3; }));
    clock->advance(1.0);
    EXPECT_EQ(lines.size(), 3);
    player.setStatus(QStringLiteral("Paused"));
    ASSERT_TRUE(waitForLines(4));
    EXPECT_EQ(payloadOf(lines[3]), QJsonObject({{QStringLiteral("playing"), false}}));
}

TEST_F(MprisFollowerTest, ALocalFileWithoutArtAddressGivesItsOwnPictureOrOneBesideItAndItsYear) {
    // One folder per case; the tracks name their files as file URLs and give their year.
    auto folder = [&](const QString& name) {
        const QString path = home.path() + QStringLiteral("/music/") + name;
        QDir().mkpath(path);
        return path;
    };
    const QByteArray inside = picture('i');
    const QByteArray beside = picture('b');
    const QByteArray other = picture('o');

    const QString own = folder(QStringLiteral("own picture"));
    writeFile(own + QStringLiteral("/01 track.flac"), flacFile(inside));
    writeFile(own + QStringLiteral("/cover.jpg"), beside); // the file's own picture wins

    const QString side = folder(QStringLiteral("beside"));
    writeFile(side + QStringLiteral("/01.flac"), flacFile());
    writeFile(side + QStringLiteral("/Folder.PNG"), beside);
    writeFile(side + QStringLiteral("/front.jpg"), other); // "folder" comes before "front"
    ASSERT_EQ(::mkfifo(QFile::encodeName(side + QStringLiteral("/cover.jpg")).constData(), 0600),
              0); // passed over, never opened

    const QString none = folder(QStringLiteral("none"));
    writeFile(none + QStringLiteral("/01.flac"), flacFile());
    writeFile(none + QStringLiteral("/back.jpg"), other);

    const QString fifo = folder(QStringLiteral("fifo"));
    const QString fifoTrack = fifo + QStringLiteral("/01.flac");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoTrack).constData(), 0600), 0);
    writeFile(fifo + QStringLiteral("/cover.jpg"), other);

    // A picture over the cap inside the file and one beside it: neither is sent.
    const QString large = folder(QStringLiteral("large"));
    writeFile(large + QStringLiteral("/01.flac"),
              flacFile(picture('L', int(LocalArtwork::maxBytes))));
    {
        QFile cover(large + QStringLiteral("/cover.png"));
        ASSERT_TRUE(cover.open(QIODevice::WriteOnly));
        cover.write(beside);
        ASSERT_TRUE(cover.resize(LocalArtwork::maxBytes + 1));
    }

    auto track = [](const QString& title, const QString& path, const QString& created) {
        FakeMprisPlayer::Track t = plain(title);
        t.url = QUrl::fromLocalFile(path).toString();
        t.contentCreated = created;
        return t;
    };
    struct Case {
        FakeMprisPlayer::Track track;
        QByteArray art;
        QString year;
    };
    const QList<Case> cases{
        {track(QStringLiteral("own"), own + QStringLiteral("/01 track.flac"),
               QStringLiteral("2011-05-02T00:00:00Z")),
         inside, QStringLiteral("2011")},
        {track(QStringLiteral("beside"), side + QStringLiteral("/01.flac"), QStringLiteral("1999")),
         beside, QStringLiteral("1999")},
        {track(QStringLiteral("none"), none + QStringLiteral("/01.flac"),
               QStringLiteral("May 2003")),
         {},
         {}},
        {track(QStringLiteral("fifo"), fifoTrack, QStringLiteral("0000-01-01")), {}, {}},
        {track(QStringLiteral("large"), large + QStringLiteral("/01.flac"), {}), {}, {}},
        {track(QStringLiteral("missing"), large + QStringLiteral("/02.flac"),
               QStringLiteral("1984-10")),
         {},
         QStringLiteral("1984")},
        // An art address of the player's own still comes first.
        [&] {
            Case c{track(QStringLiteral("addressed"), own + QStringLiteral("/01 track.flac"), {}),
                   other,
                   {}};
            c.track.artUrl = QUrl::fromLocalFile(none + QStringLiteral("/back.jpg")).toString();
            return c;
        }(),
    };
    QList<FakeMprisPlayer::Track> tracks;
    for (const Case& c : cases)
        tracks.append(c.track);
    FakeMprisPlayer player(bus.address(), QStringLiteral("local"), QStringLiteral("mpv"), tracks);
    QString error;
    ASSERT_TRUE(player.publish(&error)) << error.toStdString();
    follow();

    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].track.title.toStdString());
        if (i > 0) {
            clock->advance(1.0);
            player.setTrack(i);
        }
        // The clock stands still, so the track's line waits for its picture's read: one line
        // per track, carrying both.
        const int before = int(lines.size());
        ASSERT_TRUE(waitFor([&] { return title() == cases[i].track.title; }));
        clock->advance(1.0);
        EXPECT_EQ(lines.size(), before + 1);
        EXPECT_TRUE(artwork() == cases[i].art)
            << artwork().size() << " bytes instead of " << cases[i].art.size();
        EXPECT_EQ(state().value(QStringLiteral("year")).toString(), cases[i].year);
    }
}

TEST_F(MprisFollowerTest, ASlowPictureNeitherHoldsTheTrackNorRunsBesideAnotherRead) {
    auto local = [](const QString& title) {
        FakeMprisPlayer::Track t = plain(title);
        t.url = QStringLiteral("file:///music/") + title + QStringLiteral(".flac");
        return t;
    };
    FakeMprisPlayer player(bus.address(), QStringLiteral("slow"), QStringLiteral("mpv"),
                           {plain(QStringLiteral("Start")), local(QStringLiteral("A")),
                            local(QStringLiteral("B")), local(QStringLiteral("C"))});
    QString error;
    ASSERT_TRUE(player.publish(&error)) << error.toStdString();

    // The first read hangs until the test lets it go; the waiting worker counts as idle.
    TimedWait firstRead(std::numeric_limits<double>::infinity());
    // Let go on every way out of the test, a failed assertion included.
    const std::shared_ptr<void> release(nullptr, [&](void*) { firstRead.signal(); });
    QMutex mutex;
    QStringList paths;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    follow([&](const QString& path, bool audioFile) {
        EXPECT_TRUE(audioFile);
        const int now = ++running;
        if (now > mostAtOnce) mostAtOnce = now;
        bool first;
        {
            QMutexLocker lock(&mutex);
            first = paths.isEmpty();
            paths.append(path);
        }
        if (first) firstRead.wait();
        --running;
        return QFileInfo(path).baseName().toUtf8();
    });
    ASSERT_TRUE(waitForLines(1));
    auto readCount = [&] {
        QMutexLocker lock(&mutex);
        return paths.size();
    };

    // The line waits a little for the picture, then goes without it.
    clock->advance(1.0);
    player.setTrack(1);
    ASSERT_TRUE(waitFor([&] { return readCount() == 1; }));
    clock->advance(MprisFollower::localArtworkWait - 0.002);
    EXPECT_EQ(lines.size(), 1);
    clock->advance(0.004);
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(title(), QStringLiteral("A"));
    EXPECT_FALSE(state().contains(QStringLiteral("artworkData")));

    // Two more tracks while the read still hangs: their lines go too, and no second read starts.
    for (int i : {2, 3}) {
        clock->advance(1.0);
        const int heard = seen;
        player.setTrack(i);
        ASSERT_TRUE(waitFor([&] { return seen > heard; }));
        clock->advance(MprisFollower::localArtworkWait + 0.002);
        ASSERT_TRUE(waitForLines(i + 1));
        EXPECT_EQ(title(), i == 2 ? QStringLiteral("B") : QStringLiteral("C"));
    }
    EXPECT_EQ(readCount(), 1);

    // Once it ends, its picture is stale and only the latest track's is read and sent.
    clock->advance(1.0);
    firstRead.signal();
    ASSERT_TRUE(waitForLines(5));
    EXPECT_EQ(payloadOf(lines[4]),
              QJsonObject({{QStringLiteral("artworkData"),
                            QString::fromLatin1(QByteArray("C").toBase64())}}));
    EXPECT_EQ(paths,
              QStringList({QStringLiteral("/music/A.flac"), QStringLiteral("/music/C.flac")}));
    EXPECT_EQ(mostAtOnce, 1);
    clock->advance(1.0);
    EXPECT_EQ(lines.size(), 5);
}
