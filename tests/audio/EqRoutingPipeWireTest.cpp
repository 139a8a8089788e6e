// The equaliser on a desktop with two outputs: a real pipewire and wireplumber with two sinks of
// equal rank, players from pw-play, what each sink plays read back from its monitor, and the
// session manager's own state file and metadata read with its own tools.
#include "AudioTestSupport.h"

#include "audio/LocalCorrection.h"
#include "audio/ZarIzuzaService.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "desktop/DesktopOpener.h"
#include "pipewire/PipeWireHal.h"
#include "support/PipeWireSession.h"
#include "support/RealTimeWait.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <iostream>

namespace {

constexpr int rate = 48000;
constexpr double amplitude = 0.25;

// Three minutes of a 1 kHz sine at -12 dBFS peak, 16-bit stereo.
QByteArray toneWav() {
    const int frames = rate * 180;
    QByteArray data(frames * 4, Qt::Uninitialized);
    auto* samples = reinterpret_cast<qint16*>(data.data());
    for (int i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] =
            qint16(std::lround(32767 * amplitude * std::sin(2 * M_PI * 1000.0 * i / rate)));
    return wavFile(data, rate, 2);
}

class EqRoutingPipeWireTest : public TempHomeTest {
protected:
    explicit EqRoutingPipeWireTest(bool pulse = false)
        : session(PipeWireSession::Graph::twoPlainSinks, pulse) {}

    void SetUp() override {
        if (!initialState.isEmpty())
            writeFile(session.environment().value(QStringLiteral("XDG_STATE_HOME")) +
                          QStringLiteral("/wireplumber/restore-stream"),
                      initialState);
        ASSERT_TRUE(session.start()) << session.error().toStdString();
        // This process and the program read the session manager's state where it keeps it.
        env.set("XDG_STATE_HOME",
                session.environment().value(QStringLiteral("XDG_STATE_HOME")).toUtf8());
        AppPaths::ensureDirs();
        writeFile(home.path() + QStringLiteral("/tone.wav"), toneWav());
        const QJsonDocument sink = QJsonDocument::fromJson(
            metadataValue(0, QStringLiteral("default.audio.sink")).toUtf8());
        defaultSink = sink.object().value(QStringLiteral("name")).toString();
        ASSERT_FALSE(defaultSink.isEmpty());
        otherSink = defaultSink == QLatin1String(PipeWireSession::sinkA)
                        ? QString::fromLatin1(PipeWireSession::sinkB)
                        : QString::fromLatin1(PipeWireSession::sinkA);
    }
    void TearDown() override {
        endByPid(program);
        if (service) {
            service->shutdown();
            QThread::msleep(200);
            service.reset();
        }
        endByPid(music);
        endByPid(game);
        endByPid(recorder);
    }

    // The daemon's objects as its own tool dumps them.
    QJsonArray dump() {
        QByteArray out;
        if (!session.runTool(QStringLiteral("pw-dump"), {}, &out)) return {};
        return QJsonDocument::fromJson(out).array();
    }
    struct Entry {
        int subject;
        QString key;
        QString value;
    };
    static std::vector<Entry> defaultMetadata(const QJsonArray& objects) {
        std::vector<Entry> entries;
        for (const QJsonValue& object : objects) {
            const QJsonObject o = object.toObject();
            if (o.value(QStringLiteral("props"))
                    .toObject()
                    .value(QStringLiteral("metadata.name"))
                    .toString() != QLatin1String("default"))
                continue;
            for (const QJsonValue& item : o.value(QStringLiteral("metadata")).toArray()) {
                const QJsonObject e = item.toObject();
                const QJsonValue value = e.value(QStringLiteral("value"));
                // Spa:Id values come as numbers, JSON ones as objects.
                QString text = value.toString();
                if (value.isDouble()) text = QString::number(value.toInteger());
                if (value.isObject())
                    text = QString::fromUtf8(
                        QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
                entries.push_back({e.value(QStringLiteral("subject")).toInt(),
                                   e.value(QStringLiteral("key")).toString(), text});
            }
        }
        return entries;
    }
    // The streams' targets, for failure messages.
    std::string targets() {
        QStringList lines;
        for (const Entry& entry : defaultMetadata(dump())) {
            if (entry.subject != 0)
                lines.append(
                    QStringLiteral("%1 %2=%3").arg(entry.subject).arg(entry.key, entry.value));
        }
        return lines.join(QStringLiteral("; ")).toStdString();
    }
    QString metadataValue(int subject, const QString& key) {
        for (const Entry& entry : defaultMetadata(dump())) {
            if (entry.subject == subject && entry.key == key) return entry.value;
        }
        return {};
    }
    static QJsonObject nodeProps(const QJsonObject& o) {
        return o.value(QStringLiteral("info")).toObject().value(QStringLiteral("props")).toObject();
    }
    static bool isNode(const QJsonObject& o) {
        return o.value(QStringLiteral("type")).toString() ==
               QLatin1String("PipeWire:Interface:Node");
    }
    // The node of the playback stream with this media role.
    int streamWithRole(const QString& role) {
        for (const QJsonValue& object : dump()) {
            const QJsonObject o = object.toObject();
            const QJsonObject props = nodeProps(o);
            if (isNode(o) && props.value(QStringLiteral("media.role")).toString() == role &&
                props.value(QStringLiteral("media.class")).toString() ==
                    QLatin1String("Stream/Output/Audio"))
                return o.value(QStringLiteral("id")).toInt();
        }
        return -1;
    }
    // A node's global id and serial by its name; empty when there is none.
    std::pair<QString, QString> nodeNamed(const QString& name) {
        for (const QJsonValue& object : dump()) {
            const QJsonObject o = object.toObject();
            if (!isNode(o) || nodeProps(o).value(QStringLiteral("node.name")).toString() != name)
                continue;
            return {
                QString::number(o.value(QStringLiteral("id")).toInt()),
                QString::number(nodeProps(o).value(QStringLiteral("object.serial")).toInteger())};
        }
        return {};
    }
    // Sends the stream with this role to the sink as `pactl move-sink-input` does: the sink's
    // global id as "target.node", its serial as "target.object", both typed Spa:Id.
    void moveAsTheUser(const QString& role, const QString& sink) {
        const auto [id, serial] = nodeNamed(sink);
        ASSERT_FALSE(id.isEmpty()) << sink.toStdString();
        const QString stream = QString::number(streamWithRole(role));
        ASSERT_TRUE(
            session.runTool(QStringLiteral("pw-metadata"),
                            {stream, QStringLiteral("target.node"), id, QStringLiteral("Spa:Id")}));
        ASSERT_TRUE(
            session.runTool(QStringLiteral("pw-metadata"), {stream, QStringLiteral("target.object"),
                                                            serial, QStringLiteral("Spa:Id")}));
        const QString line = QStringLiteral("Output/Audio:media.role:%1:target=%2").arg(role, sink);
        ASSERT_TRUE(waitForRealTime([&] { return savedTargets().contains(line); }, 10000))
            << savedTargets().join(u' ').toStdString();
    }
    // The stream's key in the "default" metadata, empty when it has none.
    QString streamKey(const QString& role, const QString& key) {
        return metadataValue(streamWithRole(role), key);
    }

    // Targets in the "default" metadata that name no node: "target.object" by serial or name,
    // "target.node" by id.
    QStringList danglingTargets() {
        const QJsonArray objects = dump();
        QSet<QString> ids, serials, names;
        for (const QJsonValue& object : objects) {
            const QJsonObject o = object.toObject();
            if (!isNode(o)) continue;
            const QJsonObject props = nodeProps(o);
            ids.insert(QString::number(o.value(QStringLiteral("id")).toInt()));
            serials.insert(
                QString::number(props.value(QStringLiteral("object.serial")).toInteger()));
            names.insert(props.value(QStringLiteral("node.name")).toString());
        }
        QStringList dangling;
        for (const Entry& entry : defaultMetadata(objects)) {
            const bool object = entry.key == QLatin1String("target.object");
            if (!object && entry.key != QLatin1String("target.node")) continue;
            if (entry.value == QLatin1String("-1") || names.contains(entry.value) ||
                (object ? serials : ids).contains(entry.value))
                continue;
            dangling.append(
                QStringLiteral("%1 %2=%3").arg(entry.subject).arg(entry.key, entry.value));
        }
        return dangling;
    }
    // The devices the session manager remembers for kinds of streams, from its state file.
    QStringList savedTargets() {
        QStringList lines;
        const QString path = session.environment().value(QStringLiteral("XDG_STATE_HOME")) +
                             QStringLiteral("/wireplumber/restore-stream");
        for (const QByteArray& line : readFile(path).split('\n')) {
            if (line.contains(":target=")) lines.append(QString::fromUtf8(line));
        }
        return lines;
    }

    void startPlayer(QProcess& player, const QString& role) {
        endByPid(player);
        player.setProcessEnvironment(session.environment());
        player.setStandardOutputFile(QProcess::nullDevice());
        player.setStandardErrorFile(QProcess::nullDevice());
        player.start(QStringLiteral("pw-play"), {QStringLiteral("--media-role"), role,
                                                 home.path() + QStringLiteral("/tone.wav")});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(waitForRealTime([&] { return streamWithRole(role) >= 0; }, 10000));
    }

    // The level on the sink's monitor over about a second, in dB of the tone's own level.
    double level(const QString& sink) {
        const QString path = home.path() + QStringLiteral("/monitor.wav");
        QFile::remove(path);
        QProcess record;
        record.setProcessEnvironment(session.environment());
        record.setStandardOutputFile(QProcess::nullDevice());
        record.setStandardErrorFile(QProcess::nullDevice());
        record.start(QStringLiteral("pw-record"),
                     {QStringLiteral("--target"), sink, QStringLiteral("-P"),
                      QStringLiteral("{ stream.capture.sink=true }"), QStringLiteral("--format"),
                      QStringLiteral("f32"), QStringLiteral("--rate"), QString::number(rate),
                      QStringLiteral("--channels"), QStringLiteral("2"), path});
        if (!record.waitForStarted(5000)) return -999;
        QThread::msleep(1200);
        endByPid(record);
        const QByteArray wav = readFile(path);
        const qsizetype data = wav.indexOf("data");
        if (data < 0) return -999;
        std::vector<float> samples(std::size_t(std::max<qsizetype>(0, wav.size() - data - 8)) / 4);
        std::memcpy(samples.data(), wav.constData() + data + 8, samples.size() * 4);
        // The first half may hold the start of the recording or of a move.
        if (samples.size() < std::size_t(rate)) return -999;
        double sum = 0;
        const std::size_t from = samples.size() / 2;
        for (std::size_t i = from; i < samples.size(); ++i)
            sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / double(samples.size() - from));
        return 20 * std::log10(rms / (amplitude / std::sqrt(2.0)) + 1e-12);
    }
    // Both sinks at once near what is expected, waiting for moves through the session manager.
    bool levels(double onDefault, double onOther, QString& measured) {
        return waitForRealTime(
            [&] {
                const double d = level(defaultSink), o = level(otherSink);
                measured = QStringLiteral("default %1 dB, other %2 dB").arg(d).arg(o);
                return std::abs(d - onDefault) <= 0.5 && std::abs(o - onOther) <= 0.5;
            },
            20000);
    }

    // The equaliser in this process, on a -6 dB correction at 1 kHz, running.
    void startEqualiser() {
        writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 1000 -6 1 peak");
        AppSettings().setEqEnabled(true);
        hal = std::make_shared<PipeWireHal>();
        service = ZarIzuzaService::create(CloudService(std::make_shared<NetHealth>()), opener,
                                          std::make_shared<AppSettings>(), hal);
        service->bootstrap();
        ASSERT_TRUE(waitForRealTime([&] { return service->isChainActive(); }, 10000))
            << service->lastEngineError().value_or("no error").toStdString();
    }

    void startProgram() {
        endByPid(program);
        program.setProcessEnvironment(session.programEnvironment());
        program.setStandardOutputFile(QProcess::nullDevice());
        program.setStandardErrorFile(QProcess::nullDevice());
        program.start(QStringLiteral(MURVALE_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(5000));
    }

    // What must hold a while after any end of the chain: the session manager's record as the
    // user left it, and no target naming a node that is gone.
    void expectUntouched(const QStringList& saved, const char* after) {
        // The session manager writes its file a second after the last change.
        QThread::msleep(2000);
        EXPECT_EQ(savedTargets(), saved) << after;
        EXPECT_EQ(danglingTargets(), QStringList{}) << after;
        if (HasFailure()) {
            // The program's log tells which step left them.
            Log::flush();
            std::cerr << readFile(AppPaths::logFile()).right(4000).toStdString() << std::endl;
        }
    }

    // The program's log, or this process's.
    static int logCount(const QString& text) {
        Log::flush();
        return int(QString::fromUtf8(readFile(AppPaths::logFile())).count(text));
    }
    // The program as a user runs it, with the equaliser on a -6 dB correction at 1 kHz.
    void startProgramWithEqualiser() {
        writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 1000 -6 1 peak");
        UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
        AppSettings().setEqEnabled(true);
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_TRUE(waitForRealTime([] {
            return logCount(QStringLiteral("[vove] 音频链已启动（")) +
                       logCount(QStringLiteral("[vove] 暖链：对象已在静音时建档")) >
                   0;
        }))
            << readFile(AppPaths::logFile()).toStdString();
    }
    // Seconds until the default sink plays the tone at `expected` dB (within 1 dB), or -1 when it
    // never does within a bound only a hang outlasts.
    double secondsUntilDefaultAt(double expected, QString& measured) {
        QElapsedTimer elapsed;
        elapsed.start();
        const bool reached = waitForRealTime(
            [&] {
                const double d = level(defaultSink);
                measured = QStringLiteral("default %1 dB").arg(d);
                return std::abs(d - expected) <= 1.0;
            },
            30000);
        return reached ? elapsed.elapsed() / 1000.0 : -1;
    }

    PipeWireSession session;
    // What the session manager remembers from before the test.
    QByteArray initialState;
    ScopedEnv env;
    QString defaultSink;
    QString otherSink;
    QProcess music;
    QProcess game;
    QProcess program;
    QProcess recorder;
    DesktopOpener opener;
    std::shared_ptr<PipeWireHal> hal;
    std::shared_ptr<ZarIzuzaService> service;
};

TEST_F(EqRoutingPipeWireTest, AStreamTheUserMovedKeepsItsDeviceAndTheirChoiceIsNeverErased) {
    // The user moves the music player to the other output, as `pactl move-sink-input` does:
    // the sink's global id as "target.node", its serial as "target.object", both typed Spa:Id.
    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    ASSERT_NO_FATAL_FAILURE(moveAsTheUser(QStringLiteral("Music"), otherSink));
    const QStringList saved = savedTargets();
    ASSERT_EQ(saved.size(), 1);
    // A new instance of the player goes where the user sent the last one.
    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    ASSERT_NO_FATAL_FAILURE(startPlayer(game, QStringLiteral("Game")));
    QString measured;
    ASSERT_TRUE(levels(0, 0, measured)) << "without the equaliser: " << measured.toStdString();

    // The equaliser takes what plays on the default sink only; then off.
    ASSERT_NO_FATAL_FAILURE(startEqualiser());
    EXPECT_TRUE(levels(-6, 0, measured)) << "equaliser on: " << measured.toStdString();
    expectUntouched(saved, "while the equaliser runs");
    service->setEnabled(false);
    EXPECT_TRUE(waitForRealTime([&] { return !service->engine(); }, 5000));
    EXPECT_TRUE(levels(0, 0, measured))
        << "equaliser off: " << measured.toStdString() << " " << targets();
    expectUntouched(saved, "after the equaliser was switched off");
    service->shutdown();
    QThread::msleep(200);
    service.reset();
    hal.reset();

    // The program as a user runs it, ended by SIGTERM.
    UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    AppSettings().setEqEnabled(true);
    ASSERT_NO_FATAL_FAILURE(startProgram());
    EXPECT_TRUE(levels(-6, 0, measured)) << "the program: " << measured.toStdString();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_TRUE(levels(0, 0, measured)) << "after SIGTERM: " << measured.toStdString();
    expectUntouched(saved, "after SIGTERM");

    // SIGKILL leaves its target on the stream; the next start removes it first.
    ASSERT_NO_FATAL_FAILURE(startProgram());
    EXPECT_TRUE(levels(-6, 0, measured)) << "the program again: " << measured.toStdString();
    program.kill();
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_TRUE(levels(0, 0, measured)) << "after SIGKILL: " << measured.toStdString();
    ASSERT_NO_FATAL_FAILURE(startProgram());
    EXPECT_TRUE(levels(-6, 0, measured)) << "after the restart: " << measured.toStdString();
    expectUntouched(saved, "after SIGKILL and a restart");
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10000));
    expectUntouched(saved, "after the restarted program quit");

    // And a new instance of the player still plays where the user sent it.
    endByPid(game);
    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    EXPECT_TRUE(waitForRealTime(
        [&] {
            const double d = level(defaultSink), o = level(otherSink);
            measured = QStringLiteral("default %1 dB, other %2 dB").arg(d).arg(o);
            return d < -60 && std::abs(o) <= 0.5;
        },
        20000))
        << "a new player: " << measured.toStdString();
}

// A player the user keeps on the default output goes through the equaliser and keeps that choice
// on record; one remembered for an output that is gone, and one that names its output itself,
// are left where they play.
class EqRoutingGoneDeviceTest : public EqRoutingPipeWireTest {
protected:
    EqRoutingGoneDeviceTest() {
        initialState = "[restore-stream]\nOutput/Audio:media.role:Movie:target=usb-headphones\n";
    }
};

TEST_F(EqRoutingGoneDeviceTest, AChoiceOfTheDefaultIsFilteredAndKeptAndOthersAreLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    ASSERT_NO_FATAL_FAILURE(moveAsTheUser(QStringLiteral("Music"), defaultSink));
    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    ASSERT_TRUE(waitForRealTime(
        [&] {
            return !streamKey(QStringLiteral("Music"), QStringLiteral("target.node")).isEmpty();
        },
        10000))
        << "the session manager restores the choice";

    // Films go to headphones that were unplugged since the user chose them.
    QProcess film;
    ASSERT_NO_FATAL_FAILURE(startPlayer(film, QStringLiteral("Movie")));
    // A player that names its output itself.
    QProcess alarm;
    alarm.setProcessEnvironment(session.environment());
    alarm.setStandardOutputFile(QProcess::nullDevice());
    alarm.setStandardErrorFile(QProcess::nullDevice());
    alarm.start(QStringLiteral("pw-play"),
                {QStringLiteral("--media-role"), QStringLiteral("Alarm"),
                 QStringLiteral("--target"), otherSink, home.path() + QStringLiteral("/tone.wav")});
    ASSERT_TRUE(alarm.waitForStarted(5000));
    ASSERT_TRUE(waitForRealTime([&] { return streamWithRole(QStringLiteral("Alarm")) >= 0; }));
    const QStringList saved = savedTargets();
    ASSERT_EQ(saved.size(), 2);

    ASSERT_NO_FATAL_FAILURE(startEqualiser());
    EXPECT_TRUE(waitForRealTime([&] {
        return streamKey(QStringLiteral("Music"), QStringLiteral("target.object"))
            .startsWith(QStringLiteral("murvale-vove-"));
    })) << "the music kept on the default output goes through the chain";
    EXPECT_EQ(streamKey(QStringLiteral("Movie"), QStringLiteral("target.object")), QString());
    EXPECT_EQ(streamKey(QStringLiteral("Alarm"), QStringLiteral("target.object")), QString());
    endByPid(film);
    QString measured;
    EXPECT_TRUE(levels(-6, 0, measured)) << measured.toStdString();
    expectUntouched(saved, "while the equaliser runs");

    service->setEnabled(false);
    EXPECT_TRUE(waitForRealTime([&] { return !service->engine(); }, 5000));
    EXPECT_TRUE(levels(0, 0, measured))
        << "equaliser off: " << measured.toStdString() << " " << targets();
    expectUntouched(saved, "after the equaliser was switched off");
    EXPECT_EQ(streamKey(QStringLiteral("Music"), QStringLiteral("target.object")), QString());
    EXPECT_EQ(streamKey(QStringLiteral("Music"), QStringLiteral("target.node")),
              nodeNamed(defaultSink).first);
    endByPid(alarm);
}

// Something records the output (a recorder, a visualiser): the sink runs without the chain, so
// the chain stops for silence in its own input, and a stream that comes later starts it again.
TEST_F(EqRoutingPipeWireTest, ANewStreamIsFilteredWhileSomethingRecordsTheOutput) {
    recorder.setProcessEnvironment(session.environment());
    recorder.setStandardOutputFile(QProcess::nullDevice());
    recorder.setStandardErrorFile(QProcess::nullDevice());
    recorder.start(QStringLiteral("pw-record"),
                   {QStringLiteral("--target"), defaultSink, QStringLiteral("-P"),
                    QStringLiteral("{ stream.capture.sink=true }"),
                    home.path() + QStringLiteral("/recording.wav")});
    ASSERT_TRUE(recorder.waitForStarted(5000));
    ASSERT_NO_FATAL_FAILURE(startProgramWithEqualiser());
    ASSERT_TRUE(waitForRealTime(
        [] { return logCount(QStringLiteral("输入静音已满 10 秒")) > 0; }, 60000))
        << readFile(AppPaths::logFile()).toStdString();
    ASSERT_EQ(recorder.state(), QProcess::Running);

    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    QString measured;
    const double seconds = secondsUntilDefaultAt(-6, measured);
    std::cout << "a new stream while the output is recorded: filtered after " << seconds << " s"
              << std::endl;
    EXPECT_GE(seconds, 0) << measured.toStdString() << " " << targets();
}

// The same with a PulseAudio client moving streams, as pactl does.
class EqRoutingPulseTest : public EqRoutingPipeWireTest {
protected:
    EqRoutingPulseTest() : EqRoutingPipeWireTest(true) {}

    // The PulseAudio index of the stream with this media role (which it shows in lower case),
    // once the session manager has placed it on a sink.
    QString sinkInput(const QString& role) {
        QByteArray out;
        if (!session.runTool(QStringLiteral("pactl"),
                             {QStringLiteral("-f"), QStringLiteral("json"), QStringLiteral("list"),
                              QStringLiteral("sink-inputs")},
                             &out))
            return {};
        for (const QJsonValue& input : QJsonDocument::fromJson(out).array()) {
            const QJsonObject o = input.toObject();
            if (o.value(QStringLiteral("sink")).toInteger() == 0xffffffff) continue;
            if (o.value(QStringLiteral("properties"))
                    .toObject()
                    .value(QStringLiteral("media.role"))
                    .toString()
                    .compare(role, Qt::CaseInsensitive) == 0)
                return QString::number(o.value(QStringLiteral("index")).toInteger());
        }
        return {};
    }
    void pactl(const QStringList& arguments) {
        ASSERT_TRUE(session.runTool(QStringLiteral("pactl"), arguments))
            << arguments.join(u' ').toStdString();
    }
    // Moves the music player as `pactl move-sink-input` does, until the move shows in the
    // metadata: a pactl that asks before pipewire-pulse has bound the metadata for it goes
    // unheard, and the user tries again.
    void movePlayer(const QString& index, const QString& sink,
                    const std::function<bool(const QString& object)>& moved) {
        ASSERT_TRUE(waitForRealTime(
            [&] {
                pactl({QStringLiteral("move-sink-input"), index, sink});
                return waitForRealTime(
                    [&] {
                        return moved(
                            streamKey(QStringLiteral("Music"), QStringLiteral("target.object")));
                    },
                    2000);
            },
            30000))
            << "move to " << sink.toStdString() << ": " << targets();
    }
};

TEST_F(EqRoutingPulseTest, AStreamMovedBackToTheDefaultIsFilteredAndSoAreNewOnes) {
    // A desktop whose user chose the default output.
    ASSERT_NO_FATAL_FAILURE(pactl({QStringLiteral("set-default-sink"), defaultSink}));
    ASSERT_NO_FATAL_FAILURE(startPlayer(music, QStringLiteral("Music")));
    QString index;
    ASSERT_TRUE(waitForRealTime(
        [&] { return !(index = sinkInput(QStringLiteral("Music"))).isEmpty(); }));
    // The user sends the player to the other output; the session manager saves the choice.
    const QString otherSerial = nodeNamed(otherSink).second;
    ASSERT_NO_FATAL_FAILURE(
        movePlayer(index, otherSink, [&](const QString& object) { return object == otherSerial; }));
    const QString line =
        QStringLiteral("Output/Audio:media.role:Music:target=%1").arg(otherSink);
    ASSERT_TRUE(waitForRealTime([&] { return savedTargets().contains(line); }))
        << savedTargets().join(u' ').toStdString();
    ASSERT_NO_FATAL_FAILURE(startProgramWithEqualiser());
    QString measured;
    ASSERT_TRUE(waitForRealTime([&] {
        const double d = level(defaultSink), o = level(otherSink);
        measured = QStringLiteral("default %1 dB, other %2 dB").arg(d).arg(o);
        return d < -60 && std::abs(o) <= 0.5;
    })) << "pinned to the other output, unfiltered: "
        << measured.toStdString();

    // And back to the default ("-1", follow the default), while the session manager's file still
    // names the other output.
    ASSERT_NO_FATAL_FAILURE(
        movePlayer(index, defaultSink, [&](const QString& object) { return object != otherSerial; }));
    QElapsedTimer sinceMovedBack;
    sinceMovedBack.start();
    const double movedBack = secondsUntilDefaultAt(-6, measured);
    std::cout << "moved back: filtered after " << movedBack << " s" << std::endl;
    EXPECT_GE(movedBack, 0) << measured.toStdString() << " " << targets() << "\n"
                            << readFile(AppPaths::logFile()).right(3000).toStdString();

    // The player goes quiet but keeps the sink running: the chain stops for silence in its
    // input, and nothing but a new stream can tell it to start again.
    ASSERT_NO_FATAL_FAILURE(pactl({QStringLiteral("set-sink-input-mute"), index, QStringLiteral("1")}));
    ASSERT_TRUE(waitForRealTime(
        [] { return logCount(QStringLiteral("输入静音已满 10 秒")) > 0; }, 60000))
        << readFile(AppPaths::logFile()).toStdString();
    while (sinceMovedBack.elapsed() < 15000)
        QThread::msleep(100);
    ASSERT_NO_FATAL_FAILURE(startPlayer(game, QStringLiteral("Game")));
    const double fresh = secondsUntilDefaultAt(-6, measured);
    std::cout << "a new stream " << sinceMovedBack.elapsed() / 1000 << " s later: filtered after "
              << fresh << " s" << std::endl;
    EXPECT_GE(fresh, 0) << measured.toStdString() << " " << targets();
}

} // namespace
