/*
 * Runs the built program against a private D-Bus daemon and follows the picture inside a FLAC file
 * into the cover cache. The player is an object in this test process, so waits on the running
 * program go through waitServing, which keeps answering the bus. The order matters: the bus first,
 * then the audio file, then the player, and the program last, so that it finds a playing track at
 * its start. The outcome is read from the program's log and the cache index in the temporary home.
 */
#include "support/CatalogFakes.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace {

// A player as Debian's mpv with its MPRIS plugin shows one: a local file and its date, no art
// address.
class LocalFilePlayer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
public:
    // The metadata is fixed before the object goes on the bus and stays the same, so no change
    // signal is needed.
    explicit LocalFilePlayer(QVariantMap metadata) : metadata_(std::move(metadata)) {}
    QString playbackStatus() const { return QStringLiteral("Playing"); }
    QVariantMap metadata() const { return metadata_; }

private:
    QVariantMap metadata_;
};

// Lets this process answer the bus while it waits for the program.
bool waitServing(const std::function<bool()>& condition, int limitMs = 30000) {
    // The condition is tested before the time limit, so one that already holds returns at once.
    // Calls to the player are delivered through this thread's event loop; a plain blocking wait
    // would leave the program without replies.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

class LocalFileProcess : public TempHomeTest {
protected:
    void TearDown() override {
        // A failed ASSERT leaves the test body at once, so both processes may still be running
        // here. The program goes first, while its bus still exists.
        for (QProcess* p : {&program, &busDaemon}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
    }

    // Reads the file anew on each call, so a polling condition sees lines added since.
    QString appLog() const { return QString::fromUtf8(readFile(AppPaths::logFile())); }

    QProcess busDaemon;
    QProcess program;
};

TEST_F(LocalFileProcess, APlayersLocalFlacGivesItsEmbeddedCoverToTheCache) {
    // A bus of the test's own: no player of the desktop or of another test takes part.
    busDaemon.setProgram(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")));
    // --nofork keeps the daemon a child of this process, so that kill reaches it, and
    // --print-address=1 writes its address to standard output, where it is read below.
    busDaemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    busDaemon.start();
    ASSERT_TRUE(busDaemon.waitForStarted(30000));
    ASSERT_TRUE(busDaemon.waitForReadyRead(30000));
    const QString address = QString::fromUtf8(busDaemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    const QString folder = home.path() + QStringLiteral("/Music/Artist A/Album A (2011)");
    QDir().mkpath(folder);
    const QString coverFile = home.path() + QStringLiteral("/picture.png");
    ASSERT_TRUE(writeFile(coverFile, pngBytes(600, 600, Qt::darkMagenta)));
    const QString flac = folder + QStringLiteral("/01 One.flac");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
    // Only the fixed options are split at spaces. The paths are appended whole, since "Artist A"
    // and "Album A (2011)" contain spaces themselves.
    QStringList arguments =
        QStringLiteral("-nostdin -loglevel error -f lavfi -i anullsrc=r=44100:cl=stereo -i")
            .split(u' ');
    // Takes the sound from the silent source and the picture from the PNG, copied without
    // re-encoding and marked as attached cover. The silent source has no end of its own, so -t 0.5
    // sets the length.
    arguments << coverFile
              << QStringLiteral("-map 0:a -map 1:v -c:a flac -c:v copy -disposition:v attached_pic "
                                "-t 0.5")
                     .split(u' ')
              << flac;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);

    const QString connectionName = QStringLiteral("local-file-player");
    {
        // The inner block ends this handle before disconnectFromBus: a connection stays open as
        // long as a handle refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        ASSERT_TRUE(bus.isConnected());
        // There is no mpris:artUrl, so the player offers no cover besides the one in the file.
        // mpris:length is in microseconds: 500000 is the 0.5 s of the file.
        QVariantMap metadata{
            {QStringLiteral("xesam:title"), QStringLiteral("One")},
            {QStringLiteral("xesam:artist"), QStringList{QStringLiteral("Artist A")}},
            {QStringLiteral("xesam:album"), QStringLiteral("Album A")},
            {QStringLiteral("xesam:url"), QUrl::fromLocalFile(flac).toString()},
            {QStringLiteral("xesam:contentCreated"), QStringLiteral("2011-05-02")},
            {QStringLiteral("mpris:length"), qlonglong(500000)}};
        LocalFilePlayer player(metadata);
        // The object is registered before the service name, so that whoever sees the name can
        // already read its properties.
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/mpris/MediaPlayer2"), &player,
                                       QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.mpris.MediaPlayer2.mpv")));

        // Marks the first launch as done, so that the program does not open its popover by itself.
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
        QProcessEnvironment env = offlineEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
        // The helper as built, beside the program.
        env.remove(QStringLiteral("MURVALE_ADAPTER_DIR"));
        env.remove(QStringLiteral("MURVALE_TOOL_PERL"));
        program.setProcessEnvironment(env);
        program.setProgram(QStringLiteral(MURVALE_PROGRAM));
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start();
        ASSERT_TRUE(program.waitForStarted());

        ASSERT_TRUE(waitServing([&] {
            return appLog().contains(QStringLiteral("自带高清封面已存入缓存：《Album A》"));
        })) << appLog().toStdString();
        // Waited for separately, as the log line alone does not show that the index is on disk.
        // The album is looked up in lower case, the form the index holds.
        const QString index = AppPaths::coversPlayedDir() + QStringLiteral("/index.json");
        ASSERT_TRUE(waitServing([&] { return readFile(index).contains("album a"); }))
            << readFile(index).toStdString();
        // The year the player gave with the file reaches the album's metadata.
        EXPECT_TRUE(readFile(index).contains("2011")) << readFile(index).toStdString();

        program.terminate();
        // Keeps serving the bus during the shutdown too, so that a call to the player made while
        // quitting still gets its reply.
        ASSERT_TRUE(waitServing([&] { return program.state() == QProcess::NotRunning; }));
        EXPECT_EQ(program.exitCode(), 0);
        bus.unregisterService(QStringLiteral("org.mpris.MediaPlayer2.mpv"));
        bus.unregisterObject(QStringLiteral("/org/mpris/MediaPlayer2"));
    }
    QDBusConnection::disconnectFromBus(connectionName);
}

} // namespace

#include "LocalFileProcessTest.moc"
