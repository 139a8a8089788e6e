/*
 * Runs the EQ engine against a fake audio HAL and checks the chain it sets up: a process tap, an
 * aggregate device holding that tap, an IO proc and a rate listener. The fixture's build helper
 * starts an engine and keeps the result and the reported rates for the test to check. Tests then
 * drive IO by hand, inject failures or change the device rate, and compare the engine's fields,
 * the fake's live objects and the exact log lines. Log checks cover what was written since the
 * last clear, so the log is cleared just before the step under test.
 */
#include "ZarIzuzaServiceFixture.h"

namespace {

using Op = FakeHal::Op;
// One status serves for all injected failures, so its decimal text can be matched in the error
// strings and log lines.
constexpr HalStatus refused = HalStatuses::illegalOperation;
const QString refusedText = QString::number(refused);

class EqTapEngineTest : public ZarIzuzaServiceFixture {
protected:
    // Uses the fixture's HAL unless another is passed. A failed start still returns the engine,
    // with the result in `started`, so tests can inspect what a failure left. The rate callback
    // captures the fixture, so the engine must not call it after the test object is gone.
    std::shared_ptr<EqTapEngine> build(bool startIO, bool muted = false,
                                       std::shared_ptr<AudioHal> on = nullptr) {
        auto engine = EqTapEngine::create(on ? std::move(on) : hal);
        started = engine->start({{1000, -6, 1, "peak"}}, {}, muted, startIO,
                                [this](double rate) { rates.push_back(rate); });
        return engine;
    }
    // Counts on the fixture's HAL only; objects made on a HAL passed to build() are not seen here.
    int liveObjects() const { return hal->liveTaps() + hal->liveAggregates() + hal->liveIOProcs(); }

    // A 1 kHz tone on the left channel, silence on the right.
    void playTone() {
        hal->setInput([](std::uint32_t channel, std::uint64_t frame) {
            // The phase assumes 48000 frames per second, so this is 1 kHz only while the device
            // runs at that rate. Amplitude 0.5 has an RMS of about -9.03 dB.
            return channel == 0 ? float(0.5 * std::sin(2 * M_PI * 1000 * double(frame) / 48000))
                                : 0.0f;
        });
    }

    bool started = false;
    std::vector<double> rates;
};

TEST_F(EqTapEngineTest, BuildsTheChainOnTheDefaultOutputAndTearsItDown) {
    auto engine = build(true);
    ASSERT_TRUE(started);
    EXPECT_TRUE(engine->running);
    EXPECT_TRUE(engine->built);
    EXPECT_EQ(engine->currentRate, 48000);
    EXPECT_EQ(engine->outputDeviceID, speakers);
    EXPECT_FALSE(engine->lastStartError);

    const auto tap = hal->lastTap().value();
    EXPECT_EQ(tap.excludedProcesses, std::vector<AudioObjectID>{ownProcess});
    EXPECT_EQ(tap.name, "Murvale vove");
    EXPECT_FALSE(tap.uuid.isNull());
    EXPECT_EQ(tap.muteBehavior, ProcessTapDescription::MuteBehavior::mutedWhenTapped);
    EXPECT_TRUE(tap.isPrivate);
    const auto aggregate = hal->lastAggregate().value();
    EXPECT_EQ(aggregate.name, "Murvale vove");
    EXPECT_TRUE(aggregate.uid.startsWith("com.murvale.app.zarizuza."));
    // The prefix checked above is 25 characters long, so this leaves just the UUID.
    const QString uuid = aggregate.uid.mid(25);
    EXPECT_EQ(uuid, uuid.toUpper());
    EXPECT_FALSE(QUuid::fromString(uuid).isNull());
    EXPECT_EQ(aggregate.mainSubDevice, "spk-uid");
    EXPECT_EQ(aggregate.subDevices, std::vector<QString>{"spk-uid"});
    EXPECT_TRUE(aggregate.isPrivate);
    EXPECT_FALSE(aggregate.isStacked);
    ASSERT_EQ(aggregate.taps.size(), 1u);
    // QUuid prints lower-case hex, while the aggregate must name its tap in upper case without
    // braces.
    EXPECT_EQ(aggregate.taps[0].uid, tap.uuid.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_TRUE(aggregate.taps[0].driftCompensation);
    EXPECT_EQ(vove(), (QStringList{"[vove] 建链诊断（第 440 条）：muteBehavior=mutedWhenTapped",
                                   "[vove] 音频链已启动（采样率 48000 Hz）"}));

    // The running IO filters: −6 dB at 1 kHz on the left.
    playTone();
    ASSERT_TRUE(hal->runIO(40));
    // The filter from build() is centred on the tone: -9.03 dB in, less 6 dB, gives about -15.03
    // dB.
    EXPECT_NEAR(rmsDb(hal->output(0), 4800), 20 * std::log10(0.5 / std::sqrt(2)) - 6, 0.2);

    home.clearSystemLog();
    // Moved away from 1 so that the check after stop() proves the gain is reset, not merely
    // untouched.
    engine->dsp->gainTarget = 0;
    engine->stop();
    EXPECT_FALSE(engine->running);
    EXPECT_FALSE(engine->built);
    EXPECT_EQ(engine->dsp->gainTarget, 1.0f);
    EXPECT_EQ(liveObjects(), 0);
    EXPECT_EQ(hal->listenerCount(), 0);
    // The exact list also fixes the order: IO stops and its proc goes first, then the aggregate,
    // then the tap it contains, and last the probe for survivors.
    EXPECT_EQ(vove(), (QStringList{"[vove] 拆链诊断（第 440 条）：停 IO=0，毁 IO 回调=0",
                                   "[vove] 拆链诊断（第 440 条）：毁聚合=0",
                                   "[vove] 拆链诊断（第 440 条）：毁 tap=0",
                                   "[vove] 拆链诊断（第 440 条）：拆后探活，聚合还活着=false，tap "
                                   "还活着=false",
                                   "[vove] 音频链已拆除"}));
}

TEST_F(EqTapEngineTest, AFailedStepLeavesNothingBehind) {
    // The cases follow the order of the build, so each later one fails with more objects already
    // made that must be undone.
    const struct {
        const char* name;
        std::function<void(FakeHal&)> arrange;
        QString error;
        // The log line, when it is not "[vove] " and the error.
        QString log;
    } cases[] = {
        {"no default output", [](FakeHal& h) { h.setDefaultDevice(AudioObjects::none); },
         "找不到默认输出设备", "[vove] 找不到默认输出设备，音频链未启动"},
        {"unreadable device UID",
         [](FakeHal& h) {
             // Both the size query and the read are refused, so the UID is unreadable whichever
             // call the engine makes first.
             h.fail(AudioObjects::none, AudioSelectors::deviceUID, Op::size);
             h.fail(AudioObjects::none, AudioSelectors::deviceUID, Op::get);
         },
         "读不到输出设备 UID", "[vove] 读不到输出设备 UID，音频链未启动"},
        {"tap refused",
         [](FakeHal& h) { h.fail(AudioObjects::none, 0, Op::createTap, refused); },
         "创建音频 tap 失败（状态 " + refusedText + "），多半是系统音频录制权限未授予",
         {}},
        {"unreadable tap UID",
         [](FakeHal& h) {
             h.fail(AudioObjects::none, AudioSelectors::tapUID, Op::size);
             h.fail(AudioObjects::none, AudioSelectors::tapUID, Op::get);
         },
         "读不到 tap UID", "[vove] 读不到 tap UID，音频链未启动"},
        {"aggregate refused",
         [](FakeHal& h) { h.fail(AudioObjects::none, 0, Op::createAggregate, refused); },
         "创建聚合设备失败（状态 " + refusedText + "）",
         {}},
        {"IO proc refused",
         [](FakeHal& h) { h.fail(AudioObjects::none, 0, Op::createIOProc, refused); },
         "创建 IO 回调失败（状态 " + refusedText + "）",
         {}},
        {"start refused",
         [](FakeHal& h) { h.fail(AudioObjects::none, 0, Op::start, refused); },
         "启动聚合设备失败（状态 " + refusedText + "）",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The HAL is shared by all cases, so the previous failure rules and the removed default
        // device must be undone before the next case is arranged.
        hal->clearFailures();
        hal->setDefaultDevice(speakers);
        c.arrange(*hal);
        home.clearSystemLog();
        auto engine = build(true);
        EXPECT_FALSE(started);
        EXPECT_EQ(engine->lastStartError, c.error);
        EXPECT_FALSE(engine->built);
        EXPECT_FALSE(engine->running);
        EXPECT_EQ(liveObjects(), 0);
        EXPECT_EQ(hal->listenerCount(), 0);
        // Only the last line is compared, as earlier steps may have logged too. An empty `log`
        // means that the line is the error itself behind the prefix.
        EXPECT_EQ(vove().back(), c.log.isEmpty() ? "[vove] " + c.error : c.log);

        home.clearSystemLog();
        // Stopping after a failed start is allowed. With nothing left to tear down, it logs the
        // closing line without the per-step diagnostics.
        engine->stop();
        EXPECT_EQ(vove(), QStringList{"[vove] 音频链已拆除"});
    }
}

TEST_F(EqTapEngineTest, AWarmBuildWaitsWithItsIOStopped) {
    auto engine = build(false);
    ASSERT_TRUE(started);
    EXPECT_TRUE(engine->built);
    EXPECT_FALSE(engine->running);
    EXPECT_EQ(hal->runningIOProcs(), 0);
    EXPECT_EQ(vove().back(), "[vove] 暖链：对象已在静音时建档，IO 待命（采样率 48000 Hz）");

    // Started directly on the HAL with the engine's own IDs, which shows that the waiting IO proc
    // is fully set up and needs only a device start to pass sound.
    ASSERT_EQ(hal->deviceStart(engine->aggID, engine->ioProcID), HalStatuses::ok);
    playTone();
    ASSERT_TRUE(hal->runIO(10));
    EXPECT_GT(rmsDb(hal->output(0)), -30);
    engine->stop();
}

TEST_F(EqTapEngineTest, WithoutAProcessObjectOfItsOwnTheTapExcludesNothing) {
    auto other = std::make_shared<FakeHal>();
    // A new HAL needs its own default output, or start would fail before reaching the tap.
    other->setDefaultDevice(other->addDevice(FakeHal::device("spk-uid", "Speakers")));
    other->addProcess(1);
    auto engine = build(false, false, other);
    ASSERT_TRUE(started);
    EXPECT_TRUE(other->lastTap()->excludedProcesses.empty());
    engine->stop();
}

TEST_F(EqTapEngineTest, AMutedStartIsSilentUntilTheGainComesBack) {
    auto engine = build(true, true);
    EXPECT_EQ(engine->dsp->gainTarget, 0.0f);
    // The current gain must start at zero as well as the target; otherwise the first buffers would
    // fade out audibly instead of being silent.
    EXPECT_EQ(engine->dsp->gainCurrent, 0.0f);
    playTone();
    ASSERT_TRUE(hal->runIO(4));
    EXPECT_EQ(rmsDb(hal->output(0)), -300);
    // Only the target is set; the running IO has to bring the current gain up to it.
    engine->dsp->gainTarget = 1;
    ASSERT_TRUE(hal->runIO(40));
    // At full gain the filtered tone sits near -15 dB, so -20 leaves some margin.
    EXPECT_GT(rmsDb(hal->output(0), 256 * 30), -20);
    engine->stop();
}

TEST_F(EqTapEngineTest, FollowsTheDeviceRate) {
    hal->setRate(speakers, 0);
    auto engine = build(true);
    EXPECT_EQ(engine->currentRate, 48000) << "a device without a rate is built for 48 kHz";
    EXPECT_EQ(vove().back(), "[vove] 音频链已启动（采样率 48000 Hz）");

    home.clearSystemLog();
    hal->setRate(speakers, 44100);
    clock->settle();
    // A single entry also shows that start() does not report the initial rate through the
    // callback.
    EXPECT_EQ(rates, std::vector<double>{44100});
    EXPECT_EQ(engine->currentRate, 44100);
    EXPECT_EQ(vove(), QStringList{"[vove] 输出采样率变为 44100 Hz，重算曲线系数"});

    // Neither a repeated rate nor an unreadable one counts as a change. Zero falls back to 48000
    // only while building; here it must leave 44100 in place.
    for (double same : {44100.0, 0.0}) {
        hal->setRate(speakers, same);
        clock->settle();
    }
    EXPECT_EQ(rates.size(), 1u);
    EXPECT_EQ(vove().size(), 1);
    engine->stop();

    hal->setRate(speakers, 96000);
    clock->settle();
    EXPECT_EQ(rates.size(), 1u) << "no listener after stop";
}

TEST_F(EqTapEngineTest, TeardownStatusesAreOnlyLogged) {
    auto engine = build(true);
    // Set after the build, so only the teardown meets these refusals.
    hal->fail(AudioObjects::none, 0, Op::stop, refused);
    hal->fail(AudioObjects::none, 0, Op::destroyAggregate, refused);
    home.clearSystemLog();
    engine->stop();
    // Each refusal is logged with its status and the remaining steps still run: the tap is
    // destroyed although the aggregate was not.
    EXPECT_EQ(vove(),
              (QStringList{"[vove] 拆链诊断（第 440 条）：停 IO=" + refusedText + "，毁 IO 回调=0",
                           "[vove] 拆链诊断（第 440 条）：毁聚合=" + refusedText,
                           "[vove] 拆链诊断（第 440 条）：毁 tap=0",
                           "[vove] 拆链诊断（第 440 条）：拆后探活，聚合还活着=true，tap "
                           "还活着=false",
                           "[vove] 音频链已拆除"}));
    // The refused destroy leaves the aggregate in the fake, which matches the probe line reporting
    // it alive.
    EXPECT_EQ(hal->liveAggregates(), 1);
}

} // namespace
