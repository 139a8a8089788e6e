/*
 * Drives the equaliser service through its life: fetching and applying templates, building a chain
 * warm or during playback, parking it in silence, following the output device, recovering from
 * failures and shutting down. Tests change the fake device or the fake web service, let virtual
 * time pass, then check the engine, the stored settings and the log. A warm chain is built while
 * the device is idle and its objects are reused from sound to sound, whereas one built during
 * playback is torn down after silence. Exact log lines tell apart paths that end in the same
 * state.
 */
#include "ZarIzuzaServiceFixture.h"

#include "audio/DeviceAudio.h"
#include "audio/EqCoeffBuilder.h"

#include <QFile>

namespace {

using Op = FakeHal::Op;
using F = FakeCloudService;

class ZarIzuzaServiceTest : public ZarIzuzaServiceFixture {
protected:
    // A new object at each call reads what the service has stored through its own AppSettings, and
    // writes made here reach the service the same way.
    AppSettings settings() { return AppSettings(); }

    // Changes only the device's running flag and lets the service react. No samples flow until a
    // test calls runIO(), so without that the chain hears silence even while the device counts as
    // running.
    void soundOn(bool on = true) {
        hal->setRunningSomewhere(speakers, on);
        clock->settle();
    }
    // The phase comes from the running frame number, so the sine stays continuous from one IO
    // cycle to the next. Its peak of 0.5 is about -9 dB, the level that later thresholds are set
    // against.
    void tone(double hz = 1000) {
        hal->setInput([hz](std::uint32_t, std::uint64_t frame) {
            return float(0.5 * std::sin(2 * M_PI * hz * double(frame) / 48000));
        });
    }
    void silence() { hal->setInput({}); }
    // A complete chain counts 3 here and a removed one 0, so a leftover from a partial teardown
    // shows up as a number in between.
    int liveObjects() const { return hal->liveTaps() + hal->liveAggregates() + hal->liveIOProcs(); }
    bool logged(const QString& line) const { return logLines().contains(line); }

    const Template hd600 = tpl("hd600", {{1000, -6, 1, "peak"}}, {{2000, -3, 2, "peak"}});
};

// The lack of support is reported in three places: the last error, the log and the error field of
// the settings state. Fetching templates still works.
TEST_F(ZarIzuzaServiceTest, WithoutChainSupportSwitchingOnBuildsNothing) {
    hal->setSupportsProcessTaps(false);
    makeService();
    service->setEnabled(true);
    clock->settle();
    EXPECT_FALSE(service->engine());
    EXPECT_EQ(liveObjects(), 0);
    EXPECT_EQ(service->lastEngineError(), "音频系统不支持截取播放的声音，音频链不可用");
    EXPECT_TRUE(logged("[vove] 音频系统不支持截取播放的声音，音频链不可用（其余功能不受影响）"));
    EXPECT_EQ(refreshAndWait().value("error"), "音频系统不支持截取播放的声音，音频链不可用");
}

TEST_F(ZarIzuzaServiceTest, TheStateObjectOfTheSettingsPage) {
    makeService();
    serveCatalogue({hd600}, "r1");
    const QJsonObject state = refreshAndWait();
    EXPECT_EQ(state.value("ok"), true);
    EXPECT_EQ(state.value("enabled"), false);
    EXPECT_EQ(state.value("appliedId"), "flat");
    EXPECT_EQ(state.value("fromCache"), false);
    EXPECT_EQ(state.value("error"), "");
    EXPECT_EQ(state.value("correction"), "");
    const QJsonArray templates = state.value("templates").toArray();
    // One template was served, but the list holds two, because the built-in flat entry is put in
    // front of the catalogue.
    ASSERT_EQ(templates.size(), 2);
    EXPECT_EQ(templates[0].toObject(),
              QJsonObject({{"id", "flat"},
                           {"name", "平直（不调音）"},
                           {"intro", "不改变任何调音，但可解决因解码器不支持数字音量控制带来的"
                                     "AM切码率跳音问题"},
                           {"kind", "flat"},
                           {"L", QJsonArray()},
                           {"R", QJsonArray()}}));
    EXPECT_EQ(templates[1].toObject().value("id"), "hd600");
    // Exactly the seven keys checked above, so a key added to the state object has to be added to
    // this test too.
    EXPECT_EQ(state.keys().size(), 7);
}

TEST_F(ZarIzuzaServiceTest, RefreshesSendTheRevisionAndAnswerFromTheCacheWhenTheFetchFails) {
    makeService();
    serveCatalogue({hd600}, "r1");
    refreshAndWait();
    EXPECT_FALSE(cloud.last("/eq/templates").hasHeader("X-Eq-Rev"));

    // The second request carries the stored revision. An "unchanged" answer brings no templates,
    // yet it counts as a successful fetch, so fromCache stays false.
    cloud.reply("/eq/templates", F::json({{"unchanged", true}, {"rev", "r1"}}));
    EXPECT_EQ(refreshAndWait().value("fromCache"), false);
    EXPECT_EQ(cloud.last("/eq/templates").header("X-Eq-Rev"), "r1");

    // After the server error the cache still gives two entries, flat and hd600, and the revision
    // stays r1, so the next request can go on from it.
    cloud.reply("/eq/templates", F::error("boom", 500));
    const QJsonObject state = refreshAndWait();
    EXPECT_EQ(state.value("fromCache"), true);
    EXPECT_EQ(state.value("templates").toArray().size(), 2);
    EXPECT_EQ(logLines().filter("[vove] 模版目录拉取失败，用缓存：").size(), 1);
    EXPECT_EQ(service->cachedRev(), "r1");
}

TEST_F(ZarIzuzaServiceTest, RefreshesDuringAFetchShareItsRequestAndAnswer) {
    makeService();
    cloud.reply("/eq/templates", F::delayed(F::json(catalogue({hd600}, "r1")), 3));
    QList<std::pair<int, QJsonObject>> answers;
    service->refresh([&](const QJsonObject& s) { answers.append({1, s}); });
    // The request starts at 0 s and its answer is due at 3 s. Two more callers join at 1 s, nobody
    // has an answer at 2 s, and by 4 s all three have been called in the order they asked.
    clock->advance(1);
    service->refresh([&](const QJsonObject& s) { answers.append({2, s}); });
    service->refresh([&](const QJsonObject& s) { answers.append({3, s}); });
    clock->advance(1);
    EXPECT_TRUE(answers.isEmpty());
    clock->advance(2);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(cloud.count("/eq/templates"), 1);
    EXPECT_EQ(answers[0].first, 1);
    EXPECT_EQ(answers[2].first, 3);
    EXPECT_EQ(answers[0].second, answers[2].second);
    EXPECT_EQ(answers[0].second.value("templates").toArray().size(), 2);

    serveCatalogue({hd600}, "r1");
    refreshAndWait();
    EXPECT_EQ(cloud.count("/eq/templates"), 2) << "the next refresh fetches again";
}

TEST_F(ZarIzuzaServiceTest, AppliesOnlyFlatOrACachedTemplate) {
    makeService();
    // Flat needs no catalogue, so it is accepted while the cache is still empty. The refused
    // template must leave the stored choice as it was.
    EXPECT_TRUE(service->applyTemplate("flat"));
    EXPECT_FALSE(service->applyTemplate("hd600"));
    EXPECT_EQ(settings().eqTemplateId(), "flat");
    EXPECT_TRUE(logged("[vove] 模版 hd600 不在缓存表里，拒绝应用"));

    serveCatalogue({hd600}, "r1");
    refreshAndWait();
    // Set by hand to show that choosing a template cancels a fall to flat that was still waiting.
    settings().setEqPendingFlat(true);
    EXPECT_TRUE(service->applyTemplate("hd600"));
    EXPECT_EQ(settings().eqTemplateId(), "hd600");
    EXPECT_FALSE(settings().eqPendingFlat());
    EXPECT_TRUE(logged("[vove] 已应用模版：hd600"));
    EXPECT_FALSE(service->engine()) << "the switch is off";

    // With the switch on, the chain takes the template at once.
    auto engine = startWarmChain();
    EXPECT_EQ(engine->dsp->box().l().size(), 1u);
    EXPECT_TRUE(service->applyTemplate("flat"));
    // The engine pointer was taken before the change, so an empty curve here means that the
    // existing chain took the new coefficients without being rebuilt.
    EXPECT_TRUE(engine->dsp->box().l().empty());
}

TEST_F(ZarIzuzaServiceTest, AWithdrawnTemplateKeepsSoundingUntilPlaybackStops) {
    makeService();
    serveCatalogue({hd600}, "r1");
    refreshAndWait();
    service->applyTemplate("hd600");
    auto engine = startWarmChain();
    service->notePlaybackState(true);
    // The generation stands for the coefficients in use. If it is the same after the refresh, the
    // withdrawal did not touch the sound that is playing.
    const std::uint64_t sounding = engine->dsp->box().generation();

    serveCatalogue({}, "r2");
    refreshAndWait();
    EXPECT_TRUE(settings().eqPendingFlat());
    EXPECT_EQ(settings().eqTemplateId(), "hd600");
    EXPECT_EQ(engine->dsp->box().generation(), sounding);
    EXPECT_TRUE(logged("[vove] 生效中的模版已被云端撤下，本次播放不打断，停播后落平直"));

    // Back in the catalogue: the flag goes.
    serveCatalogue({hd600}, "r3");
    refreshAndWait();
    EXPECT_FALSE(settings().eqPendingFlat());
    EXPECT_TRUE(logged("[vove] 模版已回到云端目录，待落平直标记撤销"));

    serveCatalogue({}, "r4");
    refreshAndWait();
    EXPECT_TRUE(settings().eqPendingFlat());
    // The end of playback is what carries out the waiting fall: the stored template, the flag and
    // the curve all change within this call, before the clock moves.
    service->notePlaybackState(false);
    EXPECT_EQ(settings().eqTemplateId(), "flat");
    EXPECT_FALSE(settings().eqPendingFlat());
    EXPECT_TRUE(engine->dsp->box().l().empty());
    EXPECT_TRUE(logged("[vove] 生效模版已被云端撤下，停播时落回平直"));
}

TEST_F(ZarIzuzaServiceTest, AWithdrawnTemplateWhileIdleFallsToFlatAtOnce) {
    makeService();
    serveCatalogue({hd600}, "r1");
    refreshAndWait();
    service->applyTemplate("hd600");
    // The new catalogue is not empty, it merely lacks the applied template. With no playback
    // reported there is nothing to protect, so the pending flag is not left set.
    serveCatalogue({tpl("other")}, "r2");
    refreshAndWait();
    EXPECT_EQ(settings().eqTemplateId(), "flat");
    EXPECT_FALSE(settings().eqPendingFlat());
    EXPECT_TRUE(logged("[vove] 生效模版已被云端撤下，刷新发现模版被撤下且当前未在播时落回平直"));
}

TEST_F(ZarIzuzaServiceTest, BootstrapSettlesWhatTheLastSessionLeft) {
    // The first start finds the pending flag, the second only a template missing from the cache.
    // Both end at flat, and the differing log lines show which rule acted.
    settings().setEqTemplateId("hd600");
    settings().setEqPendingFlat(true);
    makeService().bootstrap();
    clock->settle();
    EXPECT_EQ(settings().eqTemplateId(), "flat");
    EXPECT_FALSE(settings().eqPendingFlat());
    EXPECT_TRUE(logged("[vove] 上次会话遗留待落平直标记，启动时落回平直"));
    EXPECT_FALSE(service->engine()) << "the switch is off";
    EXPECT_TRUE(QFile::exists(LocalCorrection::path()));

    // Switched on, with a template the cache no longer has.
    service.reset();
    settings().setEqTemplateId("gone");
    settings().setEqEnabled(true);
    makeService().bootstrap();
    clock->settle();
    EXPECT_EQ(settings().eqTemplateId(), "flat");
    EXPECT_TRUE(logged("[vove] 生效模版不在缓存表里（可能已被云端撤下），落回平直"));
    ASSERT_TRUE(service->engine());
    EXPECT_FALSE(service->engine()->running) << "the output is idle: a warm chain";
}

TEST_F(ZarIzuzaServiceTest, AMuteWantedBeforeTheChainIsThereMutesItsStart) {
    makeService();
    service->setDigitalMute(true);
    auto engine = startWarmChain();
    EXPECT_EQ(engine->dsp->gainTarget, 0.0f);
    // The current gain must be zero as well as the target. A chain that began at full gain and
    // faded down would let the first moments of sound through.
    EXPECT_EQ(engine->dsp->gainCurrent, 0.0f);
    service->setDigitalMute(false);
    EXPECT_EQ(engine->dsp->gainTarget, 1.0f);
}

TEST_F(ZarIzuzaServiceTest, SoundStartsAWarmChainAndTenSilentSecondsParkIt) {
    makeService();
    auto engine = startWarmChain();
    EXPECT_TRUE(engine->builtClean);
    EXPECT_EQ(hal->listenerCount(), 6) << "activity, device and rate watches";

    tone();
    soundOn();
    EXPECT_EQ(service->engine(), engine);
    EXPECT_TRUE(engine->running);
    EXPECT_TRUE(service->isChainActive());
    EXPECT_EQ(service->boundOutputDeviceID(), speakers);
    EXPECT_TRUE(logged("[vove] 暖链：检测到输出设备有声音，启动 IO（对象复用）"));
    EXPECT_TRUE(logged("[vove] 暖链：IO 已启动（对象复用）"));

    // These rounds cover 10 s, as long as the silence limit, with sound in each one. A chain that
    // counted from its start and not from the last sound would be due to park here.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(hal->runIO(1));
        clock->advance(2);
    }
    EXPECT_TRUE(engine->running) << "sound keeps it going";

    // Last sound now; the checks every 2 s find 10 s of silence 10 s later.
    ASSERT_TRUE(hal->runIO(1));
    silence();
    ASSERT_TRUE(hal->runIO(2));
    clock->advance(9);
    EXPECT_TRUE(engine->running);
    // Nine silent seconds are too few. Three more make 12 s, which covers the 10 s limit plus a
    // whole 2 s between checks.
    clock->advance(3);
    EXPECT_FALSE(engine->running);
    EXPECT_TRUE(engine->built);
    EXPECT_EQ(liveObjects(), 3) << "objects kept";
    EXPECT_TRUE(logged("[vove] 暖链：IO 已停（状态 0），对象保留待命"));
    EXPECT_TRUE(logged("[vove] 暖链：输入静音已满 10 秒，停 IO 待命（对象保留，有声音时复用）"));

    // The next sound restarts the same chain.
    soundOn(false);
    soundOn(true);
    EXPECT_EQ(service->engine(), engine);
    EXPECT_TRUE(engine->running);
}

TEST_F(ZarIzuzaServiceTest, AChainBuiltDuringPlaybackIsRebuiltWarmAfterSilence) {
    makeService();
    soundOn();
    service->setEnabled(true);
    clock->settle();
    auto busy = service->engine();
    ASSERT_TRUE(busy && busy->running);
    // The device was already running when the chain was built, so it is not marked clean. After
    // silence such a chain is dropped, where a clean one would be kept and parked.
    EXPECT_FALSE(busy->builtClean);

    // Still running somewhere after the silence: the warm chain waits for the device to go idle.
    clock->advance(12);
    EXPECT_FALSE(service->engine());
    EXPECT_TRUE(
        logged("[vove] 输入静音已满 10 秒，引擎熄火；设备仍有流驻留，暖档待设备转闲时补建"));
    soundOn(false);
    auto warm = service->engine();
    ASSERT_TRUE(warm);
    EXPECT_TRUE(warm->builtClean);
    EXPECT_FALSE(warm->running);
    EXPECT_TRUE(logged("[vove] 暖链：设备已转闲，补建暖档"));

    // Built during playback again, and silent while the device is idle: rebuilt warm at once.
    service->setEnabled(false);
    clock->settle();
    soundOn();
    service->setEnabled(true);
    clock->settle();
    ASSERT_TRUE(service->engine() && service->engine()->running);
    // The device goes idle before the silence limit is reached, so the teardown can be followed by
    // a warm build straight away. In the case above, the build had to wait for soundOn(false).
    hal->setRunningSomewhere(speakers, false);
    clock->advance(12);
    ASSERT_TRUE(service->engine());
    EXPECT_FALSE(service->engine()->running);
    EXPECT_TRUE(logged("[vove] 输入静音已满 10 秒，引擎熄火，顺势重建暖档"));
}

// Something outside the chain (a recorder of the output, a stream the chain left alone) keeps the
// device running through the silence that stops the chain: a new stream to filter starts it.
TEST_F(ZarIzuzaServiceTest, ANewStreamStartsAChainStoppedWhileTheDeviceKeepsRunning) {
    makeService();
    auto warm = startWarmChain();
    soundOn();
    ASSERT_TRUE(warm->running);
    clock->advance(12);
    ASSERT_FALSE(warm->running) << "parked for silence, the device still running";
    // The running flag is already on and does not change, so the new stream is the only signal
    // that can wake the parked chain.
    hal->addNewStream(speakers);
    clock->settle();
    EXPECT_EQ(service->engine(), warm);
    EXPECT_TRUE(warm->running) << "the parked chain starts again";

    // Switching off and on while the device runs replaces the warm chain with one built during
    // playback, for the second half of the test.
    service->setEnabled(false);
    clock->settle();
    service->setEnabled(true);
    clock->settle();
    ASSERT_TRUE(service->engine() && !service->engine()->builtClean);
    clock->advance(12);
    ASSERT_FALSE(service->engine()) << "built during playback: torn down for silence";
    hal->addNewStream(speakers);
    clock->settle();
    ASSERT_TRUE(service->engine());
    EXPECT_TRUE(service->engine()->running) << "rebuilt for the new stream";
    EXPECT_TRUE(logged("[vove] 检测到输出设备有声音，自动拉起音频链"));
}

TEST_F(ZarIzuzaServiceTest, PlaybackStartsTheChainWhenSwitchedOn) {
    makeService();
    soundOn();
    service->notePlaybackState(true);
    clock->settle();
    EXPECT_FALSE(service->engine()) << "switched off";

    // Written to the settings directly, since setEnabled() would build a chain itself. This way
    // the playback report has to be what starts it.
    settings().setEqEnabled(true);
    service->notePlaybackState(true);
    clock->settle();
    ASSERT_TRUE(service->engine());
    EXPECT_TRUE(service->engine()->running);
    EXPECT_TRUE(logged("[vove] 音频链已启动（采样率 48000 Hz）"));
}

TEST_F(ZarIzuzaServiceTest, ABurstOfDeviceNotificationsMakesOneFollowCheck) {
    makeService();
    auto engine = startWarmChain();
    const AudioObjectID headphones =
        hal->addDevice(FakeHal::device("hp-uid", "Headphones", {44100, 48000, 96000}, 96000));
    clock->settle();
    for (int i = 0; i < 5; ++i) {
        hal->setDefaultDevice(i % 2 ? speakers : headphones);
        clock->advance(0.1);
    }
    // The last of the five, at 0.4 s, chose the headphones.
    clock->advance(0.7);
    EXPECT_EQ(service->engine(), engine);
    clock->advance(0.1);
    auto moved = service->engine();
    ASSERT_TRUE(moved);
    EXPECT_NE(moved, engine);
    EXPECT_EQ(moved->outputDeviceID, headphones);
    EXPECT_EQ(moved->currentRate, 96000);
    EXPECT_EQ(logLines().filter("[vove] 输出设备已变更").size(), 1);
    EXPECT_TRUE(logged("[vove] 输出设备已变更，音频链跟随重建到「Headphones」"));
    EXPECT_EQ(liveObjects(), 3);

    // The device goes: the chain with it; it comes back: the chain too.
    hal->removeDevice(headphones);
    hal->setDefaultDevice(AudioObjects::none);
    clock->advance(1);
    EXPECT_FALSE(service->engine());
    EXPECT_EQ(liveObjects(), 0);
    EXPECT_TRUE(logged("[vove] 输出设备消失，音频链已拆除（设备出现后自动重建）"));
    hal->setDefaultDevice(speakers);
    clock->advance(1);
    ASSERT_TRUE(service->engine());
    EXPECT_EQ(service->engine()->outputDeviceID, speakers);
    EXPECT_TRUE(logged("[vove] 输出设备出现，音频链自动重建"));
}

TEST_F(ZarIzuzaServiceTest, TwoFailedIORestartsTearTheChainDown) {
    makeService();
    auto engine = startWarmChain();
    // Two failures are planned: the first start uses one and the retry after a second uses the
    // other. The start that follows the teardown then succeeds.
    hal->fail(AudioObjects::none, 0, Op::start, HalStatuses::illegalOperation, 2);
    soundOn();
    EXPECT_TRUE(logged(
        QStringLiteral("[vove] 暖链：启动 IO 失败（状态 %1）").arg(HalStatuses::illegalOperation)));
    EXPECT_TRUE(logged("[vove] 暖链：启 IO 失败，已排 1 秒后重试一次"));
    EXPECT_EQ(service->engine(), engine);
    clock->advance(1);
    EXPECT_FALSE(service->engine());
    EXPECT_EQ(liveObjects(), 0);
    EXPECT_EQ(service->lastEngineError(), "暖链启 IO 连续失败，已拆链待重建");
    EXPECT_TRUE(logged("[vove] 暖链：启 IO 连续失败 2 次，整副拆掉，下次有声全新重建"));

    // The next trigger builds afresh and clears the error.
    service->notePlaybackState(true);
    clock->settle();
    ASSERT_TRUE(service->engine());
    EXPECT_TRUE(service->engine()->running);
    EXPECT_FALSE(service->lastEngineError());
}

TEST_F(ZarIzuzaServiceTest, SwitchingOffDuringAPendingRetryCancelsIt) {
    makeService();
    auto engine = startWarmChain();
    // Only one failure is planned, so a retry that was still alive would succeed and show itself
    // as a log line in the two seconds after the log is cleared.
    hal->fail(AudioObjects::none, 0, Op::start, HalStatuses::illegalOperation, 1);
    soundOn();
    ASSERT_TRUE(logged("[vove] 暖链：启 IO 失败，已排 1 秒后重试一次"));
    service->setEnabled(false);
    clock->settle();
    EXPECT_TRUE(logged("[vove] 已关闭，音频直通"));
    EXPECT_FALSE(service->engine());
    home.clearSystemLog();
    clock->advance(2);
    EXPECT_FALSE(service->engine());
    EXPECT_TRUE(vove().isEmpty());
    EXPECT_EQ(liveObjects(), 0);
    EXPECT_EQ(hal->listenerCount(), 0);
}

TEST_F(ZarIzuzaServiceTest, AFailedBuildIsReportedAndRetriedOnTheNextTrigger) {
    makeService();
    hal->fail(AudioObjects::none, 0, Op::createTap, HalStatuses::illegalOperation, 1);
    service->setEnabled(true);
    clock->settle();
    EXPECT_FALSE(service->engine());
    EXPECT_EQ(service->lastEngineError(),
              QStringLiteral("创建音频 tap 失败（状态 %1），多半是系统音频录制权限未授予")
                  .arg(HalStatuses::illegalOperation));
    EXPECT_TRUE(logged("[vove] 音频链启动失败，播放不受影响，静音回退原有方式"));
    // The failed build leaves the switch on and the device watched, so the next sound is enough to
    // try again. The single planned failure is used up, and success clears the error.
    soundOn();
    ASSERT_TRUE(service->engine());
    EXPECT_FALSE(service->lastEngineError());
}

// A rate switch under a running chain mutes in the chain, never on the device.
TEST_F(ZarIzuzaServiceTest, ADanceUnderARunningChainMutesDigitally) {
    makeService();
    // From here the mute code in DeviceAudio finds the running chain and can use its gain in place
    // of the device's own controls.
    muteChain = service;
    tone();
    soundOn();
    service->setEnabled(true);
    clock->settle();
    ASSERT_TRUE(service->isChainActive());
    ASSERT_TRUE(hal->runIO(10));

    const auto token = audio.muteDefaultOutput();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->kind, DeviceAudio::MuteToken::Kind::digitalChain);
    EXPECT_TRUE(audio.verifyMuted(*token));
    hal->clearOutput();
    ASSERT_TRUE(hal->runIO(40));
    const std::vector<float> fading = hal->output(0);
    // The first 256 samples are still audible and the last 256 are below -60 dB, so the mute is a
    // fade and not a cut. After unmuting, the end must be above -10 dB, within about 1 dB of the
    // tone's own -9 dB.
    EXPECT_GT(rmsDb({fading.begin(), fading.begin() + 256}), -20);
    EXPECT_LT(rmsDb({fading.end() - 256, fading.end()}), -60);

    EXPECT_TRUE(audio.unmute(*token));
    hal->clearOutput();
    ASSERT_TRUE(hal->runIO(40));
    const std::vector<float> rising = hal->output(0);
    EXPECT_GT(rmsDb({rising.end() - 256, rising.end()}), -10);
    EXPECT_TRUE(hal->writes().isEmpty()) << hal->writes().join(", ").toStdString();
}

TEST_F(ZarIzuzaServiceTest, ARateChangeRebuildsTheCurveAtTheNewRate) {
    makeService();
    serveCatalogue({hd600}, "r1");
    refreshAndWait();
    service->applyTemplate("hd600");
    auto engine = startWarmChain();
    // A copy, so the change of rate cannot alter it before the comparison. The bands stay the
    // same, but their coefficients depend on the sample rate, so the curve has to be computed
    // again.
    const EqCoeffBox at48 = engine->dsp->box();
    hal->setRate(speakers, 96000);
    clock->settle();
    const EqCoeffBox at96 = engine->dsp->box();
    EXPECT_NE(at96.generation(), at48.generation());
    EXPECT_EQ(at96.l(), EqCoeffBuilder::build(hd600.L, 96000));
    EXPECT_NE(at96.l(), at48.l());
}

TEST_F(ZarIzuzaServiceTest, ShutdownTearsTheChainAndItsWatchesDown) {
    makeService();
    tone();
    soundOn();
    service->setEnabled(true);
    clock->settle();
    ASSERT_TRUE(service->isChainActive());
    // TearDown calls shutdown() once more on the same service, so a second call has to be
    // harmless.
    service->shutdown();
    // Work that reaches the engine queue behind the stop (the sound the stop gives back to the
    // device, a report) builds nothing the ending process would leave behind.
    service->notePlaybackState(true);
    clock->settle();
    EXPECT_FALSE(service->engine());
    EXPECT_EQ(liveObjects(), 0);
    EXPECT_EQ(hal->listenerCount(), 0);
    // Unlike setEnabled(false), shutdown leaves the stored switch on, so the next start brings the
    // equaliser back.
    EXPECT_TRUE(settings().eqEnabled()) << "the switch survives";
}

} // namespace
