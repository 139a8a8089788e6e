// The chain on a real audio session: headless pipewire and wireplumber, a tone from pw-cat, and
// what reaches the sink read back from its monitor with pw-record.
#include "AudioTestSupport.h"

#include "audio/DeviceAudio.h"
#include "audio/EqTapEngine.h"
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

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace {

constexpr int rate = 48000;

// Twenty seconds of a sine at -12 dBFS peak on both channels, 32-bit float.
QByteArray toneWav(double hz) {
    const int frames = rate * 20;
    QByteArray data(frames * 8, Qt::Uninitialized);
    auto* samples = reinterpret_cast<float*>(data.data());
    for (int i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(0.25 * std::sin(2 * M_PI * hz * i / rate));
    return wavFile(data, rate, 2, true);
}

// The samples of a float WAV file that may have been cut off while written.
std::vector<float> wavSamples(const QByteArray& wav) {
    const qsizetype data = wav.indexOf("data");
    if (data < 0) return {};
    const qsizetype start = data + 8;
    std::vector<float> samples(std::size_t(std::max<qsizetype>(0, wav.size() - start)) / 4);
    std::memcpy(samples.data(), wav.constData() + start, samples.size() * 4);
    return samples;
}

class ZarIzuzaPipeWireTest : public TempHomeTest {
protected:
    explicit ZarIzuzaPipeWireTest(
        PipeWireSession::Graph graph = PipeWireSession::Graph::twoRankedSinks)
        : session(graph) {}

    void SetUp() override {
        ASSERT_TRUE(session.start()) << session.error().toStdString();
        hal = std::make_shared<PipeWireHal>();
        ASSERT_TRUE(hal->connected());
        AppPaths::ensureDirs();
    }
    void TearDown() override {
        endByPid(program);
        endByPid(monitor);
        if (service) {
            service->shutdown();
            QThread::msleep(200);
            service.reset();
        }
        endByPid(tone);
        endByPid(helper);
    }

    void play(double hz) {
        endByPid(tone);
        const QString path = home.path() + QStringLiteral("/tone-%1.wav").arg(hz);
        if (!QFile::exists(path)) writeFile(path, toneWav(hz));
        tone.setProcessEnvironment(session.environment());
        tone.setStandardOutputFile(QProcess::nullDevice());
        tone.setStandardErrorFile(QProcess::nullDevice());
        tone.start(QStringLiteral("pw-cat"), {QStringLiteral("--playback"), path});
        ASSERT_TRUE(tone.waitForStarted(30000));
    }

    // The level at the sink's monitor over about a second, in dB of the tone's own level.
    double level() {
        const QString path = home.path() + QStringLiteral("/monitor.wav");
        QFile::remove(path);
        QProcess record;
        record.setProcessEnvironment(session.environment());
        record.setStandardOutputFile(QProcess::nullDevice());
        record.setStandardErrorFile(QProcess::nullDevice());
        record.start(QStringLiteral("pw-record"),
                     {QStringLiteral("--target"), QString::fromLatin1(PipeWireSession::sinkA),
                      QStringLiteral("-P"), QStringLiteral("{ stream.capture.sink=true }"),
                      QStringLiteral("--format"), QStringLiteral("f32"), QStringLiteral("--rate"),
                      QString::number(rate), QStringLiteral("--channels"), QStringLiteral("2"),
                      path});
        if (!record.waitForStarted(5000)) return -999;
        QThread::msleep(1200);
        endByPid(record);
        const std::vector<float> samples = wavSamples(readFile(path));
        // The first half may hold the start of the recording or of a move.
        if (samples.size() < std::size_t(rate)) return -999;
        double sum = 0;
        const std::size_t from = samples.size() / 2;
        for (std::size_t i = from; i < samples.size(); ++i)
            sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / double(samples.size() - from));
        return 20 * std::log10(rms / (0.25 / std::sqrt(2.0)) + 1e-12);
    }

    // Waits until the level is near `expected` dB, for a move through the session manager.
    bool levelNear(double expected, double tolerance, double& measured) {
        return waitForRealTime(
            [&] {
                measured = level();
                return std::abs(measured - expected) <= tolerance;
            },
            15000);
    }

    // Runs a session tool to its end; true when it succeeded.
    // The node name of the chain's tap, as the daemon lists it.
    QString tapNodeName() {
        QByteArray listing;
        if (!session.runTool(QStringLiteral("pw-cli"),
                             {QStringLiteral("ls"), QStringLiteral("Node")}, &listing))
            return {};
        static const QRegularExpression name(
            QStringLiteral("node.name = \"(murvale-vove-(?!out-)[^\"]+)\""));
        return name.match(QString::fromUtf8(listing)).captured(1);
    }

    // Every change of the "default" metadata, as the daemon's own tool reports it, from now on.
    void watchDefaults() {
        monitor.setProcessEnvironment(session.environment());
        monitor.setStandardErrorFile(QProcess::nullDevice());
        // Line-buffered, so nothing is lost when it is ended.
        monitor.start(QStringLiteral("stdbuf"),
                      {QStringLiteral("-oL"), QStringLiteral("pw-metadata"), QStringLiteral("-m"),
                       QStringLiteral("0")});
        ASSERT_TRUE(monitor.waitForStarted(30000));
        monitored.clear();
        ASSERT_TRUE(waitForRealTime([&] {
            monitor.waitForReadyRead(50);
            monitored += monitor.readAllStandardOutput();
            return monitored.contains("default.audio.sink");
        }));
    }
    // The global keys the watch saw, each with every value it was given in turn (a removal is an
    // empty value).
    QMap<QString, QStringList> watchedDefaults() {
        monitored += monitor.readAllStandardOutput();
        static const QRegularExpression line(
            QStringLiteral("id:0 key:'([^']*)'(?: value:'([^']*)')?"));
        QMap<QString, QStringList> values;
        for (const QString& text : QString::fromUtf8(monitored).split(u'\n')) {
            const QRegularExpressionMatch match = line.match(text);
            if (!match.hasMatch()) continue;
            QStringList& seen = values[match.captured(1)];
            if (seen.isEmpty() || seen.last() != match.captured(2)) seen.append(match.captured(2));
        }
        return values;
    }

    // In app.log, whether this process or the program wrote it.
    static int logCount(const QString& text) {
        Log::flush();
        return int(QString::fromUtf8(readFile(AppPaths::logFile())).count(text));
    }
    // The chain's builds: at once on a playing device, or warm on an idle one.
    static int chainBuilds() {
        return logCount(QStringLiteral("[vove] 音频链已启动（")) +
               logCount(QStringLiteral("[vove] 暖链：对象已在静音时建档"));
    }

    PipeWireSession session;
    std::shared_ptr<PipeWireHal> hal;
    // The output device, muting through the equaliser's chain while it runs.
    DeviceAudio audio() {
        return DeviceAudio(hal, [this]() -> std::shared_ptr<DigitalMuteChain> { return service; });
    }
    QProcess tone;
    QProcess helper;
    QProcess program;
    QProcess monitor;
    QByteArray monitored;
    DesktopOpener opener;
    std::shared_ptr<ZarIzuzaService> service;
};

// The graph where a node of a sink's class, however ranked, would outrank the only real sink.
class ZarIzuzaPlainSinkTest : public ZarIzuzaPipeWireTest {
protected:
    ZarIzuzaPlainSinkTest() : ZarIzuzaPipeWireTest(PipeWireSession::Graph::onePlainSink) {}
};

TEST_F(ZarIzuzaPipeWireTest, TheChainFiltersWhatPlaysAndGivesItBackAtIOStop) {
    double measured = 0;
    play(1000);
    ASSERT_TRUE(levelNear(0, 0.2, measured)) << "without the equaliser: " << measured;

    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 1000 -6 1 peak");
    AppSettings().setEqEnabled(true);
    service = ZarIzuzaService::create(CloudService(std::make_shared<NetHealth>()), opener,
                                      std::make_shared<AppSettings>(), hal);
    service->bootstrap();
    ASSERT_TRUE(waitForRealTime([&] { return service->isChainActive(); }, 10000))
        << service->lastEngineError().value_or("no error").toStdString();
    EXPECT_TRUE(levelNear(-6.0, 0.3, measured)) << "1 kHz through the chain: " << measured;

    // The chain's own nodes are no devices; the sink it plays to is the default still.
    EXPECT_EQ(audio().deviceUID(*audio().defaultOutputDevice()),
              QString::fromLatin1(PipeWireSession::sinkA));
    std::uint32_t size = 0;
    ASSERT_EQ(hal->getPropertyDataSize(AudioObjects::system, {AudioSelectors::devices}, size), 0);
    std::vector<AudioObjectID> devices(size / 4);
    hal->getPropertyData(AudioObjects::system, {AudioSelectors::devices}, size, devices.data());
    QStringList uids;
    for (AudioObjectID device : devices)
        uids.append(audio().deviceUID(device).value_or(QString()));
    uids.sort();
    EXPECT_EQ(uids, (QStringList{PipeWireSession::sinkA, PipeWireSession::sinkB}));
    EXPECT_EQ(service->boundOutputDeviceID(), *audio().defaultOutputDevice());

    play(8000);
    EXPECT_TRUE(levelNear(0, 0.3, measured)) << "8 kHz, a stream that came later: " << measured;

    const auto token = audio().muteDefaultOutput();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->kind, DeviceAudio::MuteToken::Kind::digitalChain);
    EXPECT_TRUE(waitForRealTime([&] { return level() < -60; }, 10000)) << "the digital mute";
    EXPECT_TRUE(audio().unmute(*token));
    EXPECT_TRUE(levelNear(0, 0.3, measured)) << "after the mute: " << measured;

    // IO stop: the stream goes back to the sink, unfiltered.
    play(1000);
    EXPECT_TRUE(levelNear(-6.0, 0.3, measured)) << measured;
    service->setEnabled(false);
    EXPECT_TRUE(waitForRealTime([&] { return !service->engine(); }, 5000));
    EXPECT_TRUE(levelNear(0, 0.2, measured)) << "after IO stop: " << measured;
}

TEST_F(ZarIzuzaPipeWireTest, AKilledChainGivesTheSoundBack) {
    double measured = 0;
    play(1000);
    ASSERT_TRUE(levelNear(0, 0.2, measured)) << measured;

    QProcessEnvironment env = session.environment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.dataHome());
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(MURVALE_EQ_CHAIN_HELPER), {});
    ASSERT_TRUE(helper.waitForStarted(30000));
    QByteArray said;
    ASSERT_TRUE(waitForRealTime(
        [&] {
            helper.waitForReadyRead(100);
            said += helper.readAllStandardOutput();
            return said.contains("started") || helper.state() == QProcess::NotRunning;
        },
        10000));
    ASSERT_TRUE(said.contains("started")) << helper.readAllStandardError().toStdString();
    EXPECT_TRUE(levelNear(-6.0, 0.3, measured)) << "through the helper's chain: " << measured;

    // SIGKILL: nothing of the chain survives, and the tone finds the sink again.
    helper.kill();
    ASSERT_TRUE(helper.waitForFinished(30000));
    EXPECT_TRUE(levelNear(0, 0.2, measured)) << "after the kill: " << measured;
}

// The program as a user runs it, on a sink without a priority: the tone is filtered, the session's
// defaults never move, the chain is built once and stays, and a kill gives the sound back.
TEST_F(ZarIzuzaPlainSinkTest, TheProgramFiltersWithoutEverBecomingTheDefault) {
    const QString sink = QStringLiteral("{\"name\":\"%1\"}").arg(PipeWireSession::sinkA);
    watchDefaults();
    ASSERT_EQ(watchedDefaults().value(QStringLiteral("default.audio.sink")), QStringList{sink});

    // A quiet program: no adapter, no first-launch opening, no outside service reachable.
    UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    AppSettings().setEqEnabled(true);
    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 1000 -6 1 peak");
    program.setProcessEnvironment(session.programEnvironment());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    program.start(QStringLiteral(MURVALE_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(30000));
    // On an idle sink the chain is built warm, before any sound.
    ASSERT_TRUE(waitForRealTime([] { return chainBuilds() > 0; }))
        << readFile(AppPaths::logFile()).toStdString();

    double measured = 0;
    play(1000);
    EXPECT_TRUE(levelNear(-6.0, 0.5, measured)) << "1 kHz through the chain: " << measured;
    // Playback goes on; a chain that took the default would have flipped it within a second.
    QElapsedTimer playing;
    playing.start();
    while (playing.elapsed() < 10000 && program.state() == QProcess::Running)
        QThread::msleep(100);
    EXPECT_TRUE(levelNear(-6.0, 0.5, measured)) << "after 10 s: " << measured;
    play(8000);
    EXPECT_TRUE(levelNear(0, 0.5, measured)) << "8 kHz: " << measured;

    const QMap<QString, QStringList> seen = watchedDefaults();
    EXPECT_EQ(seen.value(QStringLiteral("default.audio.sink")), QStringList{sink});
    EXPECT_EQ(seen.value(QStringLiteral("default.audio.source")), QStringList{sink});
    // The user's choices are no business of the chain's.
    for (const QString& key : seen.keys())
        EXPECT_FALSE(key.startsWith(QStringLiteral("default.configured."))) << key.toStdString();
    EXPECT_EQ(chainBuilds(), 1) << readFile(AppPaths::logFile()).toStdString();
    EXPECT_EQ(logCount(QStringLiteral("[vove] 音频链已拆除")), 0);

    // SIGKILL: the tone finds the sink again, unfiltered.
    play(1000);
    EXPECT_TRUE(levelNear(-6.0, 0.5, measured)) << measured;
    program.kill();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_TRUE(levelNear(0, 0.2, measured)) << "after the kill: " << measured;
    EXPECT_EQ(watchedDefaults().value(QStringLiteral("default.audio.sink")), QStringList{sink});
}

// Should the default ever name the chain's own node, the chain stays on the sink it plays to.
TEST_F(ZarIzuzaPlainSinkTest, ADefaultNamingTheChainLeavesItOnItsSink) {
    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 1000 -6 1 peak");
    AppSettings().setEqEnabled(true);
    service = ZarIzuzaService::create(CloudService(std::make_shared<NetHealth>()), opener,
                                      std::make_shared<AppSettings>(), hal);
    service->bootstrap();
    play(1000);
    ASSERT_TRUE(waitForRealTime([&] { return service->isChainActive(); }, 10000))
        << service->lastEngineError().value_or("no error").toStdString();
    double measured = 0;
    ASSERT_TRUE(levelNear(-6.0, 0.5, measured)) << measured;
    const auto engine = service->engine();
    const AudioObjectID sink = *audio().defaultOutputDevice();

    const QString tap = tapNodeName();
    ASSERT_FALSE(tap.isEmpty());
    ASSERT_TRUE(session.runTool(QStringLiteral("pw-metadata"),
                                {QStringLiteral("0"), QStringLiteral("default.audio.sink"),
                                 QStringLiteral("{\"name\":\"%1\"}").arg(tap),
                                 QStringLiteral("Spa:String:JSON")}));
    // Past the follow check's delay.
    QThread::msleep(2000);
    EXPECT_EQ(audio().defaultOutputDevice(), sink);
    EXPECT_EQ(service->engine(), engine);
    EXPECT_EQ(logCount(QStringLiteral("[vove] 音频链已拆除")), 0);
    EXPECT_TRUE(levelNear(-6.0, 0.5, measured)) << measured;
}

} // namespace
