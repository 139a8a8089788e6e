/*
 * Checks PipeWireHal against a running PipeWire session with two sinks, reading and writing
 * properties by object id and address. A write is only a request to the server, so the tests wait
 * in real time until the new value reads back. Listeners report on a queue of their own, and the
 * tests guard what they record with a mutex. The last test points the client at an empty runtime
 * directory to see how it behaves with no daemon.
 */
#include "pipewire/PipeWireHal.h"
#include "base/Dispatch.h"
#include "support/PipeWireSession.h"
#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>

namespace {

// Mute and volume name the output scope because they are looked up by selector and scope together;
// the first test shows that mute is absent under the global scope.
const AudioPropertyAddress defaultOutput{AudioSelectors::defaultOutputDevice};
const AudioPropertyAddress allDevices{AudioSelectors::devices};
const AudioPropertyAddress rate{AudioSelectors::nominalSampleRate};
const AudioPropertyAddress rates{AudioSelectors::availableNominalSampleRates};
const AudioPropertyAddress uid{AudioSelectors::deviceUID};
const AudioPropertyAddress name{AudioSelectors::name};
const AudioPropertyAddress mute{AudioSelectors::mute, AudioScopes::output};
const AudioPropertyAddress volume{AudioSelectors::volumeScalar, AudioScopes::output};

class PipeWireHalTest : public TempHomeTest {
protected:
    void SetUp() override {
        // A failed assertion here keeps the test body from running, so the tests can use hal
        // without a null check.
        ASSERT_TRUE(session.start()) << session.error().toStdString();
        hal = std::make_unique<PipeWireHal>();
        ASSERT_TRUE(hal->connected());
    }

    // Finds a device by its UID, not by its display name, and returns 0 when a read fails or
    // nothing matches. Callers therefore check for 0 before they use the id.
    AudioObjectID deviceNamed(const QString& wanted) {
        std::uint32_t size = 0;
        if (hal->getPropertyDataSize(AudioObjects::system, allDevices, size) != 0) return 0;
        // The size is in bytes and an id takes four, so a size of 8 makes room for two devices.
        std::vector<AudioObjectID> ids(size / 4);
        hal->getPropertyData(AudioObjects::system, allDevices, size, ids.data());
        for (AudioObjectID id : ids) {
            QString text;
            if (hal->getText(id, uid, text) == 0 && text == wanted) return id;
        }
        return 0;
    }
    AudioObjectID defaultDevice() {
        AudioObjectID id = 0;
        return hal->get(AudioObjects::system, defaultOutput, id) == 0 ? id : 0;
    }
    double rateOf(AudioObjectID device) {
        double hz = 0;
        // A failed read gives -1, which equals no rate a test waits for, so the waits simply go
        // on.
        return hal->get(device, rate, hz) == 0 ? hz : -1;
    }

    // Declared before hal so that it is destroyed after it: the client goes away while its server
    // is still up.
    PipeWireSession session;
    std::unique_ptr<PipeWireHal> hal;
};

TEST_F(PipeWireHalTest, ShowsTheSinksWithTheDefaultTheSessionManagerChose) {
    const AudioObjectID a = deviceNamed(PipeWireSession::sinkA);
    const AudioObjectID b = deviceNamed(PipeWireSession::sinkB);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_GT(a, AudioObjects::system);
    EXPECT_EQ(defaultDevice(), a);

    QString text;
    ASSERT_EQ(hal->getText(b, name, text), 0);
    EXPECT_EQ(text, PipeWireSession::descriptionB);
    EXPECT_EQ(rateOf(a), 48000);

    // A null sink converts anything: one range that takes in every standard rate.
    std::uint32_t size = 0;
    ASSERT_EQ(hal->getPropertyDataSize(a, rates, size), 0);
    // A range is two doubles, minimum then maximum. At least 16 bytes means that ranges[0] and
    // ranges[1] both exist; the assertion stops the test before they are read otherwise.
    ASSERT_GE(size, 16u);
    std::vector<double> ranges(size / 8);
    ASSERT_EQ(hal->getPropertyData(a, rates, size, ranges.data()), 0);
    EXPECT_LE(ranges[0], 44100);
    EXPECT_GE(ranges[1], 192000);

    // Properties that the daemon does not have, and objects that are not there.
    EXPECT_TRUE(hal->hasProperty(a, mute));
    EXPECT_FALSE(hal->hasProperty(a, {AudioSelectors::mute, AudioScopes::global}));
    EXPECT_FALSE(hal->hasProperty(a, {AudioSelectors::mute, AudioScopes::output, 1}));
    double unread = 0;
    EXPECT_EQ(hal->get(9999, rate, unread), HalStatuses::badObject);
    // The rate is a double of eight bytes, so a buffer of two must be refused by its size.
    std::uint8_t small[2];
    std::uint32_t smallSize = sizeof small;
    EXPECT_EQ(hal->getPropertyData(a, rate, smallSize, small), HalStatuses::badPropertySize);
}

TEST_F(PipeWireHalTest, ARateWriteIsReadBackWhileATonePlaysAndListenersRunOnTheirQueue) {
    const AudioObjectID a = deviceNamed(PipeWireSession::sinkA);
    ASSERT_NE(a, 0u);
    SerialQueue queue(QStringLiteral("test.listeners"));
    std::mutex mutex;
    QStringList heard;
    // Makes a listener that records its label, whether it ran on the queue, and a "!" unless it
    // got exactly one address. A single rate change on the right queue gives "nsrt@queue"; on
    // another thread it would give "nsrt@other". The label is captured by value because the
    // parameter is gone once this lambda returns.
    auto listener = [&](const char* what) {
        return std::make_shared<
            const std::function<void(const std::vector<AudioPropertyAddress>&)>>(
            [&, what](const std::vector<AudioPropertyAddress>& addresses) {
                std::lock_guard lock(mutex);
                heard.append(
                    QString::fromLatin1(what) +
                    (queue.isCurrent() ? QStringLiteral("@queue") : QStringLiteral("@other")) +
                    (addresses.size() == 1 ? QString() : QStringLiteral("!")));
            });
    };
    // Both pointers are kept, since removal passes the same listener that was added.
    const AudioListener onRate = listener("nsrt");
    const AudioListener onDefault = listener("dOut");
    ASSERT_EQ(hal->addPropertyListener(a, rate, queue, onRate), 0);
    ASSERT_EQ(hal->addPropertyListener(AudioObjects::system, defaultOutput, queue, onDefault), 0);

    ASSERT_TRUE(session.playTone(PipeWireSession::sinkA));
    ASSERT_TRUE(waitForRealTime([&] { return rateOf(a) == 48000; }));
    const double hz = 96000;
    ASSERT_EQ(hal->set(a, rate, hz), 0);
    // The sink follows the rate asked for (how quickly is the server's business, not ours).
    EXPECT_TRUE(waitForRealTime([&] { return rateOf(a) == 96000; }));
    // Reading the new rate back does not prove that the listener has run, so its entry is awaited
    // separately.
    ASSERT_TRUE(waitForRealTime([&] {
        std::lock_guard lock(mutex);
        return heard.contains(QStringLiteral("nsrt@queue"));
    }));

    // The user picks the other sink; the session manager makes it the default.
    ASSERT_TRUE(
        session.runTool(QStringLiteral("pw-metadata"),
                        {QStringLiteral("0"), QStringLiteral("default.configured.audio.sink"),
                         QStringLiteral("{\"name\":\"%1\"}").arg(PipeWireSession::sinkB),
                         QStringLiteral("Spa:String:JSON")}));
    const AudioObjectID b = deviceNamed(PipeWireSession::sinkB);
    ASSERT_TRUE(waitForRealTime([&] { return defaultDevice() == b; }));
    ASSERT_TRUE(waitForRealTime([&] {
        std::lock_guard lock(mutex);
        return heard.contains(QStringLiteral("dOut@queue"));
    }));

    // Removed listeners hear nothing more.
    EXPECT_EQ(hal->removePropertyListener(a, rate, queue, onRate), 0);
    EXPECT_EQ(hal->removePropertyListener(AudioObjects::system, defaultOutput, queue, onDefault),
              0);
    // A second removal must fail, which shows that the first one took the listener out.
    EXPECT_NE(hal->removePropertyListener(a, rate, queue, onRate), 0);
    // Calls already queued may still append, so they finish before the list is cleared.
    queue.drain();
    {
        // The lock ends with this block. Held across the later drain, it would block a listener
        // waiting for the mutex, and the drain could not finish.
        std::lock_guard lock(mutex);
        heard.clear();
    }
    // Differs from the 96000 set above, so a listener still registered would have a change to
    // report.
    ASSERT_EQ(hal->set(a, rate, 44100.0), 0);
    ASSERT_TRUE(waitForRealTime([&] { return rateOf(a) == 44100; }));
    queue.drain();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(heard.isEmpty()) << heard.join(u' ').toStdString();
}

TEST_F(PipeWireHalTest, MuteAndVolumeGoToTheSinkAndComeBack) {
    const AudioObjectID b = deviceNamed(PipeWireSession::sinkB);
    ASSERT_NE(b, 0u);
    auto muteOf = [&] {
        // Neither 7 nor -1 is a mute state, so a read that fails or leaves the flag untouched
        // cannot pass for 0 or 1.
        std::uint32_t flag = 7;
        return hal->get(b, mute, flag) == 0 ? int(flag) : -1;
    };
    auto volumeOf = [&] {
        float scalar = -1;
        return hal->get(b, volume, scalar) == 0 ? scalar : -1.0f;
    };
    EXPECT_EQ(muteOf(), 0);
    ASSERT_EQ(hal->set(b, mute, std::uint32_t(1)), 0);
    ASSERT_TRUE(waitForRealTime([&] { return muteOf() == 1; }));
    ASSERT_EQ(hal->set(b, mute, std::uint32_t(0)), 0);
    ASSERT_TRUE(waitForRealTime([&] { return muteOf() == 0; }));

    EXPECT_FLOAT_EQ(volumeOf(), 1.0f);
    ASSERT_EQ(hal->set(b, volume, 0.6f), 0);
    // The margin accepts 0.59995 as 0.6 but not 0.599; zero below is compared exactly.
    ASSERT_TRUE(waitForRealTime([&] { return std::abs(volumeOf() - 0.6f) < 1e-4; }));
    ASSERT_EQ(hal->set(b, volume, 0.0f), 0);
    ASSERT_TRUE(waitForRealTime([&] { return volumeOf() == 0.0f; }));

    // Wrong sizes and values that are not properties to write are refused before anything is
    // sent.
    EXPECT_EQ(hal->set(b, mute, std::uint8_t(1)), HalStatuses::badPropertySize);
    EXPECT_EQ(hal->set(b, uid, std::uint32_t(1)), HalStatuses::illegalOperation);
    // Size and property are right for mute here, which leaves the unknown object as the only
    // reason to refuse.
    EXPECT_EQ(hal->set(9999, mute, std::uint32_t(1)), HalStatuses::badObject);
}

// Uses no fixture, because PipeWireHalTest would start a session.
TEST(PipeWireHalWithoutDaemon, HasNoDevicesAndEveryReadFails) {
    TempHome home;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const QString empty = home.path() + QStringLiteral("/run");
    QDir().mkpath(empty);
    qputenv("XDG_RUNTIME_DIR", empty.toUtf8());
    {
        // The inner block destroys the client before the variable is put back.
        PipeWireHal hal;
        EXPECT_FALSE(hal.connected());
        // Starts at 5 to show that a failed read leaves the caller's variable alone.
        AudioObjectID id = 5;
        EXPECT_EQ(hal.get(AudioObjects::system, defaultOutput, id), HalStatuses::notRunning);
        EXPECT_EQ(id, 5u);
        std::uint32_t size = 0;
        EXPECT_NE(hal.getPropertyDataSize(AudioObjects::system, allDevices, size), 0);
        EXPECT_FALSE(hal.hasProperty(2, rate));
        EXPECT_NE(hal.set(2, rate, 48000.0), 0);
    }
    qputenv("XDG_RUNTIME_DIR", saved);
}

} // namespace
