// The chain on a real audio session: headless pipewire and wireplumber, a tone from pw-cat, and
// what reaches the sink read back from its monitor with pw-record.
#include "AudioTestSupport.h"

#include "audio/DeviceAudio.h"
#include "audio/EqTapEngine.h"
#include "audio/LocalCorrection.h"
#include "audio/ZarIzuzaService.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "platform/DesktopOpener.h"
#include "platform/PipeWireHal.h"
#include "support/PipeWireSession.h"
#include "support/RealTimeWait.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace {

// The tone, the recorder and the minimum recording length in level() share this rate, so the
// read-back needs no resampling allowance in its sample counts.
constexpr int rate = 48000;

// Twenty seconds of a sine at -12 dBFS peak on both channels, 32-bit float.
QByteArray toneWav(double hz) {
    // 960000 frames of two 4-byte floats, so 8 bytes a frame and 7680000 bytes of samples.
    const int frames = rate * 20;
    QByteArray data(frames * 8, Qt::Uninitialized);
    auto* samples = reinterpret_cast<float*>(data.data());
    for (int i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(0.25 * std::sin(2 * M_PI * hz * i / rate));
    // Both helpers copy the host's own byte order, and WAV fields are little-endian, so the header
    // is right only on a little-endian machine.
    auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    // Format tag 3 means IEEE float. The RIFF size counts what follows it: 4 bytes of "WAVE", 24
    // of the fmt chunk and 8 of the data chunk's header make 36, plus the samples.
    return "RIFF" + u32(36 + quint32(data.size())) + "WAVEfmt " + u32(16) + u16(3) + u16(2) +
           u32(rate) + u32(rate * 8) + u16(8) + u16(32) + "data" + u32(quint32(data.size())) + data;
}

// The samples of a float WAV file that may have been cut off while written.
std::vector<float> wavSamples(const QByteArray& wav) {
    // The chunk's own length field is skipped, not read: a recorder stopped midway may not have
    // filled it in. Everything up to the end of the file counts as samples, the division drops an
    // incomplete last one, and a file without a data chunk gives an empty result.
    const qsizetype data = wav.indexOf("data");
    if (data < 0) return {};
    const qsizetype start = data + 8;
    std::vector<float> samples(std::size_t(std::max<qsizetype>(0, wav.size() - start)) / 4);
    std::memcpy(samples.data(), wav.constData() + start, samples.size() * 4);
    return samples;
}

// Runs a private session for each test and measures it from outside. Tests start a tone with
// play(), put a chain in its way and compare levelNear() before, during and after.
class EqPipeWireTest : public TempHomeTest {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown, which therefore copes with a
        // missing service and with processes that never started.
        ASSERT_TRUE(session.start()) << session.error().toStdString();
        hal = std::make_shared<PipeWireHal>();
        ASSERT_TRUE(hal->connected());
        AudioHal::install(hal);
        AppPaths::ensureDirs();
    }
    void TearDown() override {
        // The service goes first, while the HAL it works with is still installed and the session
        // still runs.
        if (service) {
            service->shutdown();
            QThread::msleep(200);
            service.reset();
        }
        endByPid(tone);
        endByPid(helper);
        DigitalMuteChain::registerChain(nullptr);
        AudioHal::install(nullptr);
    }

    // SIGTERM comes first so that a recorder can still close its file; SIGKILL follows only after
    // three seconds. A process that has already ended, or never started, is left alone.
    static void endByPid(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    void play(double hz) {
        // The previous tone must end first, or two would add up at the sink and spoil the level.
        endByPid(tone);
        const QString path = home.path() + QStringLiteral("/tone-%1.wav").arg(hz);
        // The file is kept by frequency, so going back to 1 kHz later in a test reuses it.
        if (!QFile::exists(path)) writeFile(path, toneWav(hz));
        // The session's environment leads the player to the test's daemon instead of one on the
        // developer's desktop.
        tone.setProcessEnvironment(session.environment());
        tone.setStandardOutputFile(QProcess::nullDevice());
        tone.setStandardErrorFile(QProcess::nullDevice());
        tone.start(QStringLiteral("pw-cat"), {QStringLiteral("--playback"), path});
        ASSERT_TRUE(tone.waitForStarted(5000));
    }

    // The level at the sink's monitor over about a second, in dB of the tone's own level.
    double level() {
        const QString path = home.path() + QStringLiteral("/monitor.wav");
        // Without this, a recorder that wrote nothing would leave the previous measurement to be
        // read again.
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
        // Samples are interleaved, so the minimum of 48000 values is half a second of stereo.
        // Anything shorter counts as no measurement and gives -999.
        const std::vector<float> samples = wavSamples(readFile(path));
        // The first half may hold the start of the recording or of a move.
        if (samples.size() < std::size_t(rate)) return -999;
        double sum = 0;
        const std::size_t from = samples.size() / 2;
        // Both channels go into one sum, so a chain that filters only one side shows up: 0 dB on
        // one and -6 dB on the other average to about -2 dB.
        for (std::size_t i = from; i < samples.size(); ++i)
            sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / double(samples.size() - from));
        // The reference is the RMS of a sine with peak 0.25, about 0.177. Half the amplitude reads
        // about -6 dB, and the tiny addend makes pure silence -240 dB instead of minus infinity.
        return 20 * std::log10(rms / (0.25 / std::sqrt(2.0)) + 1e-12);
    }

    // Waits until the level is near `expected` dB, for a move through the session manager.
    bool levelNear(double expected, double tolerance, double& measured) {
        // Each try records for over a second, so the limit allows about a dozen. `measured` keeps
        // the last reading for the caller's failure message.
        return waitForRealTime(
            [&] {
                measured = level();
                return std::abs(measured - expected) <= tolerance;
            },
            15000);
    }

    // Declared first and so destroyed last, after the HAL, the processes and the service that use
    // it.
    PipeWireSession session;
    std::shared_ptr<PipeWireHal> hal;
    QProcess tone;
    QProcess helper;
    std::shared_ptr<ZarIzuzaService> service;
};

TEST_F(EqPipeWireTest, TheChainFiltersWhatPlaysAndGivesItBackAtIOStop) {
    double measured = 0;
    play(1000);
    // The baseline: only if the bare path reads 0 dB does a later -6 dB come from the chain.
    ASSERT_TRUE(levelNear(0, 0.2, measured)) << "without the equaliser: " << measured;

    // The correction is in place before the service starts. It cuts at 1 kHz, where the first tone
    // lies, and hardly touches 8 kHz.
    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 1000 -6 1 peak");
    AppSettings::shared().setEqEnabled(true);
    service = ZarIzuzaService::create(CloudService(std::make_shared<NetHealth>()),
                                      DesktopOpener::shared());
    // Registration lets muteDefaultOutput() below mute through the chain; TearDown takes it back.
    DigitalMuteChain::registerChain(service);
    service->bootstrap();
    ASSERT_TRUE(waitForRealTime([&] { return service->isChainActive(); }, 10000))
        << service->lastEngineError().value_or("no error").toStdString();
    EXPECT_TRUE(levelNear(-6.0, 0.3, measured)) << "1 kHz through the chain: " << measured;

    // The chain's own nodes are no devices; the sink it plays to is the default still.
    EXPECT_EQ(DeviceAudio::deviceUID(*DeviceAudio::defaultOutputDevice()),
              QString::fromLatin1(PipeWireSession::sinkA));
    std::uint32_t size = 0;
    ASSERT_EQ(hal->getPropertyDataSize(AudioObjects::system, {AudioSelectors::devices}, size), 0);
    std::vector<AudioObjectID> devices(size / 4);
    hal->getPropertyData(AudioObjects::system, {AudioSelectors::devices}, size, devices.data());
    QStringList uids;
    // A device without a UID becomes an empty string, which makes the comparison fail instead of
    // passing unseen.
    for (AudioObjectID device : devices)
        uids.append(DeviceAudio::deviceUID(device).value_or(QString()));
    uids.sort();
    EXPECT_EQ(uids, (QStringList{PipeWireSession::sinkA, PipeWireSession::sinkB}));
    EXPECT_EQ(service->boundOutputDeviceID(), *DeviceAudio::defaultOutputDevice());

    // A new player process means a new stream while the chain runs. The 0 dB reading would look
    // the same if it bypassed the chain, but then the mute below would not silence it.
    play(8000);
    EXPECT_TRUE(levelNear(0, 0.3, measured)) << "8 kHz, a stream that came later: " << measured;

    const auto token = DeviceAudio::muteDefaultOutput();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->kind, DeviceAudio::MuteToken::Kind::digitalChain);
    EXPECT_TRUE(waitForRealTime([&] { return level() < -60; }, 10000)) << "the digital mute";
    EXPECT_TRUE(DeviceAudio::unmute(*token));
    EXPECT_TRUE(levelNear(0, 0.3, measured)) << "after the mute: " << measured;

    // IO stop: the stream goes back to the sink, unfiltered.
    play(1000);
    // Back to 1 kHz, because at 8 kHz filtered and unfiltered sound both read 0 dB.
    EXPECT_TRUE(levelNear(-6.0, 0.3, measured)) << measured;
    service->setEnabled(false);
    EXPECT_TRUE(waitForRealTime([&] { return !service->engine(); }, 5000));
    EXPECT_TRUE(levelNear(0, 0.2, measured)) << "after IO stop: " << measured;
}

// The chain lives in a helper process here, so it can be killed without taking the test along.
TEST_F(EqPipeWireTest, AKilledChainGivesTheSoundBack) {
    double measured = 0;
    play(1000);
    ASSERT_TRUE(levelNear(0, 0.2, measured)) << measured;

    QProcessEnvironment env = session.environment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.dataHome());
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(MURVALE_EQ_CHAIN_HELPER), {});
    ASSERT_TRUE(helper.waitForStarted(5000));
    QByteArray said;
    ASSERT_TRUE(waitForRealTime(
        [&] {
            // Output may arrive in pieces, so it is gathered until the word is complete. An early
            // exit also ends the wait, and the next assertion then prints the helper's error
            // output.
            helper.waitForReadyRead(100);
            said += helper.readAllStandardOutput();
            return said.contains("started") || helper.state() == QProcess::NotRunning;
        },
        10000));
    ASSERT_TRUE(said.contains("started")) << helper.readAllStandardError().toStdString();
    EXPECT_TRUE(levelNear(-6.0, 0.3, measured)) << "through the helper's chain: " << measured;

    // SIGKILL: nothing of the chain survives, and the tone finds the sink again.
    helper.kill();
    ASSERT_TRUE(helper.waitForFinished(5000));
    EXPECT_TRUE(levelNear(0, 0.2, measured)) << "after the kill: " << measured;
}

} // namespace
