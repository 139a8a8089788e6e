/*
 * Checks DeviceAudio against a fake HAL: rate texts, device lookup, the ways of muting, and the
 * record that lets a later launch undo a mute. A test puts devices on the HAL, calls DeviceAudio,
 * then compares the HAL's state and its list of writes, the stored record and the log. Muting
 * yields a token, and verifying, arming and unmuting work from that token. Restoring has no token
 * and works from the record in UserDefaults, so the restore tests store records directly. Times
 * come from a virtual clock, which makes the age limits exact.
 */
#include "AudioTestSupport.h"

#include "audio/DeviceAudio.h"
#include "base/UserDefaults.h"
#include "support/VirtualClock.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using Token = DeviceAudio::MuteToken;

// Packs the doubles as raw bytes, so a test can hand over a length that is not a whole number of
// ranges. A range is two doubles, lower and upper bound: {48000, 48000, 96000} is 24 bytes, one
// range of 16 and half of another.
QByteArray rangeBytes(std::initializer_list<double> bounds) {
    QByteArray bytes;
    for (double b : bounds)
        bytes.append(reinterpret_cast<const char*>(&b), sizeof b);
    return bytes;
}

// Rates that are zero, negative or not finite give an empty text. A rate that rounds to a listed
// one takes its short form: 44099.6 rounds to 44100 and gives "44.1". Others get one decimal, so
// 22050 is 22.05 and shows as "22.1".
TEST(DeviceAudioText, FormatsTheRateInKilohertzWithoutAUnit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double hz;
        const char* text;
    } cases[] = {
        {0, ""},
        {-1, ""},
        {-44100, ""},
        {nan, ""},
        {inf, ""},
        {44100, "44.1"},
        {44099.6, "44.1"},
        {48000, "48"},
        {88200, "88.2"},
        {96000, "96"},
        {176400, "176.4"},
        {192000, "192"},
        {22050, "22.1"},
        {32000, "32"},
        {352800, "352.8"},
        {384000, "384"},
        {8000, "8"},
        // Other rates go by the rate as read, not rounded first.
        {32000.4, "32.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceAudio::formatRate(c.hz), QString::fromUtf8(c.text)) << c.hz;
}

// A value that does not fit qint64 gives 0, because converting it would be undefined behaviour.
// The limit is 2^63, about 9.223e18: 9.2e18 still converts, 9.3e18 does not. NaN and the
// infinities go the same way.
TEST(DeviceAudioText, RoundsToWholeHertzHalvesAwayFromZero) {
    const struct {
        double hz;
        qint64 whole;
    } cases[] = {
        {44099.5, 44100},
        {44099.4, 44099},
        {-44099.5, -44100},
        {96000, 96000},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {9.3e18, 0},
        {-9.3e18, 0},
        {9.2e18, qint64(9.2e18)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceAudio::formatRateHz(c.hz), c.whole) << c.hz;
}

using DeviceAudioTest = HalTest;

// A standard rate is offered if it lies within at least one range, both ends included. The result
// is ascending and holds a rate once even if two ranges cover it. The range 8000 to 96000 takes in
// 44100, 48000, 88200 and 96000, while 176400 and 192000 lie above it.
TEST_F(DeviceAudioTest, OffersTheStandardRatesThatTheRangesTakeIn) {
    // The raw bytes serve the cases whose length cannot be written as pairs. A trailing half range
    // is dropped and the whole ones before it still count.
    const struct {
        const char* what;
        std::optional<QByteArray> raw;
        std::vector<std::pair<double, double>> ranges;
        bool sizeFails;
        std::vector<int> expected;
    } cases[] = {
        {"two single rates", {}, {{44100, 44100}, {48000, 48000}}, false, {44100, 48000}},
        {"one wide range", {}, {{8000, 96000}}, false, {44100, 48000, 88200, 96000}},
        {"ends count", {}, {{88200, 192000}}, false, {88200, 96000, 176400, 192000}},
        {"no standard rate", {}, {{22050, 22050}, {32000, 32000}}, false, {}},
        {"size query fails", {}, {{44100, 44100}}, true, {}},
        {"under one whole range", rangeBytes({44100}), {}, false, {}},
        {"a range and a half", rangeBytes({48000, 48000, 96000}), {}, false, {48000}},
        {"overlapping ranges once", {}, {{44100, 48000}, {44100, 44100}}, false, {44100, 48000}},
    };
    for (const auto& c : cases) {
        FakeHal::Device d = FakeHal::device(QStringLiteral("uid"), QStringLiteral("name"));
        d.ranges = c.ranges;
        d.rawRanges = c.raw;
        const AudioObjectID id = hal->addDevice(d);
        // Without the size there is nothing to read, so the list is empty although the device has
        // a fitting range.
        if (c.sizeFails)
            hal->fail(id, AudioSelectors::availableNominalSampleRates, FakeHal::Op::size);
        EXPECT_EQ(audio.availableRates(id), c.expected) << c.what;
    }
}

// Follows one device from being absent to failing. Missing or unreadable values come back as
// nullopt for the device, 0 for the rate and a fixed text for the name, so callers meet no error
// code.
TEST_F(DeviceAudioTest, ReadsTheDefaultDeviceItsRateAndItsStrings) {
    EXPECT_EQ(audio.defaultOutputDevice(), std::nullopt);
    EXPECT_EQ(audio.currentRate(), 0);

    const AudioObjectID id = hal->addDevice(
        FakeHal::device(QStringLiteral("usb-dac"), QStringLiteral("USB DAC"), {44100}, 48000));
    hal->setDefaultDevice(id);
    EXPECT_EQ(audio.defaultOutputDevice(), id);
    EXPECT_EQ(audio.currentRate(), 48000);
    EXPECT_EQ(audio.deviceUID(id), QStringLiteral("usb-dac"));
    EXPECT_EQ(audio.deviceName(id), QStringLiteral("USB DAC"));

    EXPECT_TRUE(audio.setNominalRate(id, 96000));
    EXPECT_EQ(audio.nominalRate(id), 96000);
    hal->fail(id, AudioSelectors::nominalSampleRate, FakeHal::Op::set);
    EXPECT_FALSE(audio.setNominalRate(id, 44100));
    // This failure stays in force, which is why both the direct read and the read through the
    // default device give 0.
    hal->fail(id, AudioSelectors::nominalSampleRate, FakeHal::Op::get);
    EXPECT_EQ(audio.nominalRate(id), 0);
    EXPECT_EQ(audio.currentRate(), 0);

    hal->fail(AudioObjects::system, AudioSelectors::defaultOutputDevice, FakeHal::Op::get);
    EXPECT_EQ(audio.defaultOutputDevice(), std::nullopt);

    // Three roads to the same fallback name: a device with no uid and an empty name, one with both
    // empty, and an id that was never added.
    FakeHal::Device nameless = FakeHal::device(QString(), QString());
    nameless.uid.reset();
    EXPECT_EQ(audio.deviceName(hal->addDevice(nameless)), QStringLiteral("未知设备"));
    EXPECT_EQ(audio.deviceName(hal->addDevice(FakeHal::device({}, {}))),
              QStringLiteral("未知设备"));
    EXPECT_EQ(audio.deviceName(999), QStringLiteral("未知设备"));
}

// The first match in device order wins, and the comparison is case-sensitive. Devices whose uid is
// unreadable or empty are passed over without ending the search. An empty uid finds nothing, even
// though a device with an empty uid is present.
TEST_F(DeviceAudioTest, FindsADeviceByUidSkippingUnreadableOnes) {
    FakeHal::Device unreadable = FakeHal::device(QString(), QStringLiteral("a"));
    unreadable.uid.reset();
    hal->addDevice(unreadable);
    hal->addDevice(FakeHal::device(QString(), QStringLiteral("empty uid")));
    const AudioObjectID first = hal->addDevice(FakeHal::device(QStringLiteral("dac"), "first"));
    hal->addDevice(FakeHal::device(QStringLiteral("dac"), QStringLiteral("second")));
    const AudioObjectID other = hal->addDevice(FakeHal::device(QStringLiteral("hdmi"), "hdmi"));

    EXPECT_EQ(audio.deviceForUID(QStringLiteral("dac")), first);
    EXPECT_EQ(audio.deviceForUID(QStringLiteral("hdmi")), other);
    EXPECT_EQ(audio.deviceForUID(QStringLiteral("DAC")), std::nullopt);
    EXPECT_EQ(audio.deviceForUID(QString()), std::nullopt);
    // The last argument limits the failure to one call. The list takes two queries, its size and
    // then its data, and a failure of either one gives no device.
    hal->fail(AudioObjects::system, AudioSelectors::devices, FakeHal::Op::get, -1, 1);
    EXPECT_EQ(audio.deviceForUID(QStringLiteral("dac")), std::nullopt);
    hal->fail(AudioObjects::system, AudioSelectors::devices, FakeHal::Op::size, -1, 1);
    EXPECT_EQ(audio.deviceForUID(QStringLiteral("dac")), std::nullopt);
}

// An absent record reads as an empty object, so a test that must know whether the key itself is
// gone asks stored() of the fixture below.
QJsonObject pendingRecord() {
    return UserDefaults::standard().dictionary(QString::fromLatin1(DeviceAudio::pendingMuteKey));
}

// Walks through both ways of muting a device, each from mute through verify, arm and unmute. The
// mute property is tried first, and the volume is the fallback when writing the property fails.
// The token keeps what unmute needs: the device, and for the volume also the old level.
TEST_F(DeviceAudioTest, MutesByPropertyThenVolumeAndRecordsOnlyDeviceMutes) {
    auto clock = VirtualClock::install(1700000000);
    const AudioObjectID id =
        hal->addDevice(FakeHal::device(QStringLiteral("dac-uid"), QStringLiteral("DAC")));
    hal->setDefaultDevice(id);

    // The mute property.
    auto token = audio.muteDefaultOutput();
    ASSERT_EQ(token, Token::propertyMute(id));
    EXPECT_EQ(hal->mute(id), 1u);
    EXPECT_TRUE(audio.verifyMuted(*token));
    EXPECT_EQ(DeviceAudio::muteMethodName(*token), QStringLiteral("设备静音属性"));
    EXPECT_EQ(audio.muteTargetName(*token), QStringLiteral("DAC"));
    audio.armPendingMuteRestore(*token);
    // The time comes from the virtual clock and the tries start at 0. The uid lets the next launch
    // find this device even if the default has changed; the name is for the log.
    EXPECT_EQ(pendingRecord(), QJsonObject({{"kind", "mute"},
                                            {"armedAt", 1700000000.0},
                                            {"tries", 0},
                                            {"uid", "dac-uid"},
                                            {"name", "DAC"}}));
    EXPECT_TRUE(audio.unmute(*token));
    EXPECT_EQ(hal->mute(id), 0u);
    EXPECT_FALSE(audio.verifyMuted(*token));
    DeviceAudio::disarmPendingMuteRestore();
    EXPECT_TRUE(pendingRecord().isEmpty());

    // A mute that does not take: the volume, kept as read (a 32-bit 0.6).
    hal->setVolume(id, 0.6f);
    hal->fail(id, AudioSelectors::mute, FakeHal::Op::set);
    token = audio.muteDefaultOutput();
    ASSERT_EQ(token, Token::volumeScalar(id, 0.6f));
    EXPECT_EQ(hal->volume(id), 0.0f);
    EXPECT_TRUE(audio.verifyMuted(*token));
    EXPECT_EQ(DeviceAudio::muteMethodName(*token), QStringLiteral("设备音量置零"));
    // With the uid unreadable for this one call, the record is still written, without a "uid"
    // entry. A restore of such a record goes to the default device of that moment.
    hal->fail(id, AudioSelectors::deviceUID, FakeHal::Op::get, -1, 1);
    audio.armPendingMuteRestore(*token);
    EXPECT_EQ(pendingRecord(), QJsonObject({{"kind", "volume"},
                                            {"v", double(0.6f)},
                                            {"armedAt", 1700000000.0},
                                            {"tries", 0},
                                            {"name", "DAC"}}));
    EXPECT_TRUE(audio.unmute(*token));
    EXPECT_EQ(hal->volume(id), 0.6f);
    // Muted by volume means a level of at most 0.001, not exactly zero: 0.001 passes and 0.0011
    // does not.
    hal->setVolume(id, 0.001f);
    EXPECT_TRUE(audio.verifyMuted(*token));
    hal->setVolume(id, 0.0011f);
    EXPECT_FALSE(audio.verifyMuted(*token));
    VirtualClock::uninstall();
}

// Covers the outcomes that must leave the device as it was. No token means that nothing was muted;
// the alreadyMuted token means that there is nothing to undo later.
TEST_F(DeviceAudioTest, AMuteThatCannotBeDoneOrIsTheUsersOwnChangesNothing) {
    // Starts without a record, so the check after arming cannot be misled by an older one.
    DeviceAudio::disarmPendingMuteRestore();
    // No default device.
    EXPECT_EQ(audio.muteDefaultOutput(), std::nullopt);

    // Neither property.
    FakeHal::Device bare = FakeHal::device(QStringLiteral("bare"), QStringLiteral("Bare"));
    bare.mute.reset();
    bare.volume.reset();
    const AudioObjectID id = hal->addDevice(bare);
    hal->setDefaultDevice(id);
    EXPECT_EQ(audio.muteDefaultOutput(), std::nullopt);

    // The volume cannot be read or written.
    hal->setVolume(id, 0.5f);
    hal->fail(id, AudioSelectors::volumeScalar, FakeHal::Op::set, -1, 1);
    EXPECT_EQ(audio.muteDefaultOutput(), std::nullopt);
    hal->fail(id, AudioSelectors::volumeScalar, FakeHal::Op::get, -1, 1);
    EXPECT_EQ(audio.muteDefaultOutput(), std::nullopt);
    EXPECT_EQ(hal->volume(id), 0.5f);

    // Muted by the user already: nothing written, nothing recorded, and it stays muted.
    hal->setMute(id, 1);
    const auto token = audio.muteDefaultOutput();
    ASSERT_EQ(token, Token::alreadyMuted());
    EXPECT_TRUE(audio.verifyMuted(*token));
    EXPECT_EQ(DeviceAudio::muteMethodName(*token), QStringLiteral("设备本已静音"));
    EXPECT_EQ(audio.muteTargetName(*token), QStringLiteral("Bare"));
    audio.armPendingMuteRestore(*token);
    EXPECT_TRUE(pendingRecord().isEmpty());
    // Unmuting reports success but leaves the flag at 1, because the mute belongs to the user and
    // was there before.
    EXPECT_TRUE(audio.unmute(*token));
    EXPECT_EQ(hal->mute(id), 1u);
    // The list holds what DeviceAudio wrote successfully; the test's own setMute and setVolume
    // calls do not appear in it.
    EXPECT_TRUE(hal->writes().isEmpty()) << hal->writes().join(u' ').toStdString();
}

// A running chain bound to the default device takes precedence over both device properties. Its
// mute lives in the process and ends with it, so arming the token stores no record.
TEST_F(DeviceAudioTest, ARunningChainMutesDigitallyWithoutTouchingTheDevice) {
    const AudioObjectID id = hal->addDevice(FakeHal::device(QStringLiteral("a"), "Speakers"));
    const AudioObjectID other = hal->addDevice(FakeHal::device(QStringLiteral("b"), "Phones"));
    hal->setDefaultDevice(id);
    auto chain = std::make_shared<FakeChain>();
    chain->bound = id;
    muteChain = chain;

    const auto token = audio.muteDefaultOutput();
    ASSERT_EQ(token, Token::digitalChain());
    EXPECT_TRUE(chain->digitallyMuted);
    EXPECT_TRUE(audio.verifyMuted(*token));
    EXPECT_EQ(DeviceAudio::muteMethodName(*token), QStringLiteral("链内数字静音"));
    EXPECT_EQ(audio.muteTargetName(*token), QStringLiteral("Speakers"));
    audio.armPendingMuteRestore(*token);
    EXPECT_TRUE(pendingRecord().isEmpty());

    // The default moved away from the chain's device, or the chain stopped.
    hal->setDefaultDevice(other);
    // The digital mute holds just while the chain runs on the device that is the default now.
    // Either condition failing means the output may be audible, so verifying has to say no.
    EXPECT_FALSE(audio.verifyMuted(*token));
    hal->setDefaultDevice(id);
    chain->active = false;
    EXPECT_FALSE(audio.verifyMuted(*token));

    // The chain is stopped at this point, yet its flag must still be cleared, or it would be
    // silent when it runs again.
    EXPECT_TRUE(audio.unmute(*token));
    EXPECT_FALSE(chain->digitallyMuted);
    EXPECT_TRUE(hal->writes().isEmpty());
    // Without a running chain the device is muted as usual.
    EXPECT_EQ(audio.muteDefaultOutput(), Token::propertyMute(id));
}

// Sets up two devices that are both muted, with the speakers as default. A restore that hits the
// wrong device then shows, because the flag of the other one changes.
class PendingMuteRestore : public HalTest {
protected:
    void SetUp() override {
        // The base has to be set up first, since it provides the HAL used below; TearDown goes in
        // the reverse order.
        HalTest::SetUp();
        clock = VirtualClock::install(now);
        speakers = hal->addDevice(FakeHal::device(QStringLiteral("spk"), "Speakers"));
        dac = hal->addDevice(FakeHal::device(QStringLiteral("dac"), "DAC"));
        hal->setDefaultDevice(speakers);
        hal->setMute(speakers, 1);
        hal->setMute(dac, 1);
    }
    void TearDown() override {
        VirtualClock::uninstall();
        HalTest::TearDown();
    }
    void store(const QJsonObject& record) {
        UserDefaults::standard().setDictionary(QString::fromLatin1(DeviceAudio::pendingMuteKey),
                                               record);
    }
    // Asks for the key itself, because pendingRecord() cannot tell a removed record from an empty
    // one.
    bool stored() const {
        return UserDefaults::standard().hasStoredValue(
            QString::fromLatin1(DeviceAudio::pendingMuteKey));
    }

    static constexpr double now = 1700000000;
    std::shared_ptr<VirtualClock> clock;
    AudioObjectID speakers = 0;
    AudioObjectID dac = 0;
};

// A record with 4 tries is on its last permitted attempt. The first run raises it to 5, fails to
// write and keeps the record; the second succeeds and removes it. The muted speakers stay
// untouched, although they are the default device.
TEST_F(PendingMuteRestore, UndoesTheMuteOnTheRecordedDeviceAndRemovesTheRecord) {
    store({{"kind", "mute"}, {"armedAt", now - 60}, {"tries", 4}, {"uid", "dac"}, {"name", "DAC"}});
    // The count goes up before the device is touched.
    hal->fail(dac, AudioSelectors::mute, FakeHal::Op::set, -1, 1);
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(pendingRecord().value("tries"), 5);
    EXPECT_EQ(hal->mute(dac), 1u);
    EXPECT_EQ(logLines(), QStringList{"[码率] 上次检测中途退出：补还原写入失败（设备：DAC），"
                                      "标记保留待下次启动再试"});

    // Stored afresh with 4, because the 5 left by the failed run would make the next call give up.
    store({{"kind", "mute"}, {"armedAt", now - 60}, {"tries", 4}, {"uid", "dac"}, {"name", "DAC"}});
    home.clearSystemLog();
    audio.restorePendingMuteIfNeeded();
    EXPECT_FALSE(stored());
    EXPECT_EQ(hal->mute(dac), 0u);
    EXPECT_EQ(hal->mute(speakers), 1u);
    EXPECT_EQ(logLines(),
              QStringList{"[码率] 上次检测中途退出，已补还原输出静音/音量（设备：DAC）"});
}

// The record is dropped when its tries have reached 5 or its age is more than 7 * 86400 = 604800
// seconds; either is enough. Age 604801 with 0 tries is given up, age 604800 is still restored.
TEST_F(PendingMuteRestore, GivesUpAfterFiveTriesOrSevenDaysWithoutTouchingAnything) {
    const struct {
        QJsonObject record;
        const char* line;
    } cases[] = {
        {{{"kind", "mute"}, {"armedAt", now - 60}, {"tries", 5}, {"uid", "dac"}},
         "[码率] 上次检测中途退出的补还原已试 5 次或超 7 天，放弃补还、清除标记"},
        {{{"kind", "mute"}, {"armedAt", now - 8 * 86400}, {"tries", 1}, {"uid", "dac"}},
         "[码率] 上次检测中途退出的补还原已试 1 次或超 7 天，放弃补还、清除标记"},
        {{{"kind", "mute"}, {"armedAt", now - 604801}, {"tries", 0}},
         "[码率] 上次检测中途退出的补还原已试 0 次或超 7 天，放弃补还、清除标记"},
    };
    for (const auto& c : cases) {
        home.clearSystemLog();
        store(c.record);
        audio.restorePendingMuteIfNeeded();
        EXPECT_FALSE(stored());
        EXPECT_EQ(logLines(), QStringList{QString::fromUtf8(c.line)});
    }
    EXPECT_TRUE(hal->writes().isEmpty());

    // Exactly seven days is still tried.
    home.clearSystemLog();
    store({{"kind", "mute"}, {"armedAt", now - 604800}, {"tries", 0}, {"uid", "dac"}});
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(hal->writes(), QStringList{QStringLiteral("mute %1=0").arg(dac)});
}

// A record that names an absent device must not fall back to the default one, which was never
// muted by it. The attempt still counts, from 2 to 3, so a device that never returns is given up
// in the end.
TEST_F(PendingMuteRestore, KeepsTheRecordWhileItsDeviceIsAway) {
    store({{"kind", "volume"},
           {"v", 0.5},
           {"armedAt", now},
           {"tries", 2},
           {"uid", "gone"},
           {"name", "Old DAC"}});
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(pendingRecord(), QJsonObject({{"kind", "volume"},
                                            {"v", 0.5},
                                            {"armedAt", now},
                                            {"tries", 3},
                                            {"uid", "gone"},
                                            {"name", "Old DAC"}}));
    EXPECT_TRUE(hal->writes().isEmpty());
    EXPECT_EQ(logLines(), QStringList{"[码率] 上次检测中途退出：原静音设备已不在位（Old DAC），"
                                      "当前设备未被动过、不做还原，标记保留待下次启动再试"});

    // A name of the wrong type reads as unknown.
    home.clearSystemLog();
    store({{"kind", "mute"}, {"uid", "gone"}, {"name", 7}});
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(logLines(), QStringList{"[码率] 上次检测中途退出：原静音设备已不在位（未知设备），"
                                      "当前设备未被动过、不做还原，标记保留待下次启动再试"});
}

// The record comes from a settings file, so its entries may be missing or of another type. A bad
// uid leads to the default device; a bad kind, or a volume without a numeric level, leads to a
// plain unmute.
TEST_F(PendingMuteRestore, ReadsEntriesOfTheWrongTypeAsTheirDefaults) {
    const struct {
        const char* what;
        QJsonObject record;
        QString write;
        QJsonValue triesAfter;
    } cases[] = {
        {"no uid: the current default device",
         {{"kind", "mute"}, {"tries", 1}, {"armedAt", now}},
         QStringLiteral("mute %1=0"),
         {}},
        {"volume with its level",
         {{"kind", "volume"}, {"v", 0.25}, {"uid", "dac"}},
         QStringLiteral("volm %1=0.25"),
         {}},
        {"volume without a level: unmute",
         {{"kind", "volume"}, {"uid", "dac"}},
         QStringLiteral("mute %1=0"),
         {}},
        {"a level that is text: unmute",
         {{"kind", "volume"}, {"v", "0.3"}, {"uid", "dac"}},
         QStringLiteral("mute %1=0"),
         {}},
        {"an unknown kind: unmute",
         {{"kind", "other"}, {"v", 0.3}, {"uid", "dac"}},
         QStringLiteral("mute %1=0"),
         {}},
        {"a uid that is not text: the default",
         {{"kind", "mute"}, {"uid", 12}},
         QStringLiteral("mute %1=0"),
         {}},
    };
    for (const auto& c : cases) {
        // Each case undoes one of the mutes, so both are set again before the next one.
        hal->setMute(speakers, 1);
        hal->setMute(dac, 1);
        // The list of writes grows over the cases; remembering its length lets the check below
        // look at this case's writes alone.
        const int before = int(hal->writes().size());
        store(c.record);
        audio.restorePendingMuteIfNeeded();
        const AudioObjectID target = c.record.value("uid") == QJsonValue("dac") ? dac : speakers;
        EXPECT_EQ(hal->writes().mid(before), QStringList{c.write.arg(target)}) << c.what;
        EXPECT_FALSE(stored()) << c.what;
    }

    // Tries and time of the wrong type: the count starts from 0, the time is set when missing.
    hal->fail(AudioObjects::none, AudioSelectors::mute, FakeHal::Op::set);
    store({{"kind", "mute"}, {"tries", "4"}});
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(pendingRecord(), QJsonObject({{"kind", "mute"}, {"tries", 1}, {"armedAt", now}}));
    // A boolean is no count, so the tries go from 0 to 1. The time is present, if unusable: it is
    // neither replaced nor taken as expired.
    store({{"kind", "mute"}, {"tries", true}, {"armedAt", "yesterday"}});
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(pendingRecord(),
              QJsonObject({{"kind", "mute"}, {"tries", 1}, {"armedAt", "yesterday"}}));

    // No record, or one that is not a dictionary, and no device at all: nothing, silently.
    hal->clearFailures();
    home.clearSystemLog();
    UserDefaults::standard().setString(QString::fromLatin1(DeviceAudio::pendingMuteKey), "x");
    audio.restorePendingMuteIfNeeded();
    // Without a uid and without a default device there is no target. The try is counted and the
    // record kept, but nothing is logged.
    hal->setDefaultDevice(AudioObjects::none);
    store({{"kind", "mute"}});
    audio.restorePendingMuteIfNeeded();
    EXPECT_EQ(pendingRecord().value("tries"), 1);
    EXPECT_TRUE(logLines().isEmpty());
}

} // namespace
