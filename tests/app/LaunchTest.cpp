/*
 * Checks how the app delegate starts, quits and reacts to its timers by comparing the ordered call
 * log with fixed lists of entries. The fakes write their calls to that log; a launch also adds
 * named watches, conditions on the delegate that get an entry of their own, and system log lines
 * marked "log: ". The tests after the launch and quit checks move a fake clock, so seconds pass
 * without real waiting. Several clear the log once the launch is done, so that what follows is
 * compared alone.
 */
#include "AppFixture.h"

#include "app/IntroOrchestrator.h"
#include "app/StatusItem.h"
#include "core/AppSettings.h"

namespace {

// The settings of one launch. In expectedLaunch, serviceEnabled and hotkeyEnabled each choose
// between two entries, while showDockIcon and firstLaunch each add an entry or leave it out.
struct LaunchCase {
    const char* name;
    bool serviceEnabled;
    bool showDockIcon;
    bool hotkeyEnabled;
    bool firstLaunch;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LaunchCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LaunchCase& c, std::ostream* os) {
    *os << c.name;
}

// The launch as the fakes and the watches see it, step by step.
QStringList expectedLaunch(const LaunchCase& c) {
    // Entries without a class name or "log: ", such as dataFolder and statusButton, are the names
    // of watches, so they must match the names registered in the test letter for letter.
    QStringList steps{
        QStringLiteral("dataFolder"),
        QStringLiteral("log: Murvale 启动"),
        QStringLiteral("DeviceAudio.restorePendingMuteIfNeeded"),
        QStringLiteral("SaverService.installIfNeeded"),
        QStringLiteral("AppShell.makeStatusItem"),
        QStringLiteral("statusButton"),
        QStringLiteral("popover"),
    };
    // The "=" at the end stands for the assignment of a callback, not a call of it, as in
    // "PopoverViewController.onQuit=".
    for (const char* callback : {"onAppearanceChanged", "onOpenAlbum", "onTogglePlayPause",
                                 "onNextTrack", "onPlatformSearch", "onSettings", "onAudioCheck",
                                 "onReportError", "onNoticeTap", "onNoticeDismiss", "onQuit"}) {
        steps << QStringLiteral("PopoverViewController.") + QLatin1String(callback) + u'=';
    }
    // With the service off, onTrack is still assigned; only the start of the monitor gives way to
    // a log line.
    steps << QStringLiteral("IntroService.cloudGate=") << QStringLiteral("recoveryObserver")
          << QStringLiteral("NowPlayingMonitor.onTrack=")
          << (c.serviceEnabled ? QStringLiteral("NowPlayingMonitor.start")
                               : QStringLiteral("log: 状态服务总开关为关，监听未启动"))
          << QStringLiteral("RecommendService.onUpdate=")
          << QStringLiteral("TasteService.onTextUpdated=")
          << QStringLiteral("RecordStore.onLoaded=")
          << QStringLiteral("FreeDailyService.onUpdated=")
          << QStringLiteral("FreeDailyService.refreshIfNeeded")
          << QStringLiteral("RecommendService.start")
          << QStringLiteral("SettingsServer.migrateLegacyLaunchAtLogin")
          << QStringLiteral("SettingsServer.reconcileLaunchAtLoginIntent")
          << QStringLiteral("SettingsServer.startListening")
          << QStringLiteral("ScreenService.start")
          << QStringLiteral("ScreenService.onSettleHoldStarted=")
          << QStringLiteral("NoticeService.onChanged=") << QStringLiteral("NoticeService.refresh")
          << QStringLiteral("UpdateService.bootHousekeeping")
          << QStringLiteral("DailyActiveService.reportIfNeeded");
    // With the Dock icon off no entry is expected at all, not one with another policy.
    if (c.showDockIcon) steps << QStringLiteral("AppShell.setActivationPolicy(regular)");
    // Either way there is one entry: a disabled hotkey is unregistered explicitly.
    steps << QStringLiteral("GlobalHotKey.onPress=")
          << (c.hotkeyEnabled ? QStringLiteral("GlobalHotKey.register")
                              : QStringLiteral("GlobalHotKey.unregister"));
    if (c.firstLaunch) steps << QStringLiteral("firstLaunchFlag");
    steps << QStringLiteral("AppShell.observeEffectiveAppearance")
          << QStringLiteral("AppShell.observeThemeNotification") << QStringLiteral("rotateTimer")
          << QStringLiteral("RateController.onDeviceRateChanged=")
          << QStringLiteral("RateController.syncWatcherToSetting")
          << QStringLiteral("ZarIzuzaService.bootstrap") << QStringLiteral("statusTimer")
          << QStringLiteral("UsageLog.start") << QStringLiteral("usageTimer")
          << QStringLiteral("RecordStore.loadInBackground");
    return steps;
}

// Whether `expected` appears in `calls` in this order, other entries between allowed.
bool inOrder(const QStringList& calls, const QStringList& expected) {
    // Counts the expected entries matched so far. For calls A, X, B, A and expected A, B it goes
    // 1, 1, 2, 2; the size check keeps the last A from reading past the end. An empty expected
    // list matches anything.
    qsizetype at = 0;
    for (const QString& call : calls) {
        if (at < expected.size() && call == expected[at]) ++at;
    }
    return at == expected.size();
}

class LaunchOrder : public AppTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchOrder, RunsTheStepsInOrderAndNothingElse) {
    const LaunchCase c = GetParam();
    // The settings are stored before make() and the launch, so the delegate meets them from its
    // first step.
    AppSettings().setServiceEnabled(c.serviceEnabled);
    AppSettings().setShowDockIcon(c.showDockIcon);
    AppSettings().setHotkeyEnabled(c.hotkeyEnabled);
    if (!c.firstLaunch) set(QStringLiteral("didAutoPopFirstLaunchV1"), true);
    ASSERT_FALSE(QDir(AppPaths::promptsDir()).exists());

    AppDelegate& d = make();
    // Takes a pointer to member so that one lambda serves all three timers. The view is fetched
    // again at each check and may still hold a null timer, which counts as not running. The inner
    // lambda copies the member pointer because the parameter is gone once the outer one returns.
    auto timerRuns = [&d](const RepeatingTimer* AppDelegate::View::*timer) {
        return [&d, timer] {
            const RepeatingTimer* running = d.view().*timer;
            return running && running->isRunning();
        };
    };
    log().watch(QStringLiteral("dataFolder"), [] { return QDir(AppPaths::promptsDir()).exists(); });
    // True only once the button has its action, so the entry marks a wired button and not merely
    // an existing one.
    log().watch(QStringLiteral("statusButton"), [&d] {
        return d.view().statusItem && d.view().statusItem->button() &&
               d.view().statusItem->button()->action;
    });
    // All five conditions must hold together, so the entry appears only when the last part of the
    // popover's setup is in place.
    log().watch(QStringLiteral("popover"), [&d] {
        return d.view().popover.contentViewController() == d.view().content &&
               d.view().popover.contentSize() == QSizeF(340, 420) &&
               d.view().popover.behavior == Popover::Behavior::transient &&
               !d.view().popover.animates && d.view().popover.onDidClose;
    });
    log().watch(QStringLiteral("recoveryObserver"),
                [this] { return fakes->health->recoveryObserverCount() == 1; });
    // On a later launch the flag is true from the start, and a watch on it would add an entry that
    // expectedLaunch leaves out.
    if (c.firstLaunch) {
        log().watch(QStringLiteral("firstLaunchFlag"), [] {
            return UserDefaults::standard().boolValue(QStringLiteral("didAutoPopFirstLaunchV1"));
        });
    }
    log().watch(QStringLiteral("rotateTimer"), timerRuns(&AppDelegate::View::rotateTimer));
    log().watch(QStringLiteral("statusTimer"), timerRuns(&AppDelegate::View::statusTimer));
    log().watch(QStringLiteral("usageTimer"), timerRuns(&AppDelegate::View::usageTimer));
    log().recordSystemLog();

    d.applicationDidFinishLaunching();
    // Comes before the comparison so that a condition met at the very end of the launch is still
    // taken into account.
    log().checkWatches();

    // The whole list is compared, so an extra, missing or swapped entry fails. A new launch step
    // needs its place in expectedLaunch.
    EXPECT_EQ(log().calls(), expectedLaunch(c));
    EXPECT_EQ(fakes->monitor->started, c.serviceEnabled);
    EXPECT_EQ(fakes->shell.activationPolicy(), c.showDockIcon
                                                   ? IAppShell::ActivationPolicy::regular
                                                   : IAppShell::ActivationPolicy::accessory);
    EXPECT_TRUE(d.view().statusItem->button()->title.isEmpty());
}

// The values after the name are service, Dock icon, hotkey and first launch. Only "defaults" is a
// first launch. The names become part of the test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Settings, LaunchOrder,
                         ::testing::Values(LaunchCase{"defaults", true, false, true, true},
                                           LaunchCase{"laterLaunch", true, false, true, false},
                                           LaunchCase{"serviceOff", false, false, true, false},
                                           LaunchCase{"dockAndNoHotKey", true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, QuitRunsTheFourStepsInOrder) {
    launchAgain();
    log().clear();
    log().recordSystemLog();

    delegate->applicationWillTerminate();

    EXPECT_EQ(log().calls(), (QStringList{QStringLiteral("RateController.restoreOnQuit"),
                                          QStringLiteral("ZarIzuzaService.shutdown"),
                                          QStringLiteral("NowPlayingMonitor.stop"),
                                          QStringLiteral("log: Murvale 退出")}));
}

TEST_F(AppTest, FirstLaunchOpensThePopoverOneSecondLaterAndStoresTheFlagAtOnce) {
    launch();
    EXPECT_TRUE(UserDefaults::standard().boolValue(QStringLiteral("didAutoPopFirstLaunchV1")));
    // Stored, not only registered: a quit within the second still counts.
    EXPECT_TRUE(UserDefaults::standard().hasStoredValue(QStringLiteral("didAutoPopFirstLaunchV1")));

    // 0.9 s is just short of the delay and the next 0.1 s completes it. The single apply shows
    // that the content was filled once.
    clock->advance(0.9);
    EXPECT_FALSE(delegate->view().popover.isShown());
    clock->advance(0.1);
    EXPECT_TRUE(delegate->view().popover.isShown());
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 1);
}

TEST_F(AppTest, FirstLaunchLeavesAPopoverOpenedWithinTheSecondOpen) {
    launch();
    // The popover is opened by hand at 0.5 s, and the clock then runs to 1.5 s, past the automatic
    // opening. A plain toggle at 1 s would close it again, and a second opening would raise the
    // apply count to 2.
    clock->advance(0.5);
    delegate->togglePopover();
    ASSERT_TRUE(delegate->view().popover.isShown());

    clock->advance(1.0);
    EXPECT_TRUE(delegate->view().popover.isShown());
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 1);
}

TEST_F(AppTest, LaterLaunchesNeverOpenThePopoverByThemselves) {
    launchAgain();
    clock->advance(5);
    EXPECT_FALSE(delegate->view().popover.isShown());
}

TEST_F(AppTest, WithTheServiceOffTheStatusTickDoesNothingAndTheRotationStillRuns) {
    AppSettings().setServiceEnabled(false);
    launchAgain();
    log().clear();

    // Status ticks fall within these 29 s and must leave no entry. The 30th second brings the
    // rotation tick, unpaused because there is neither a track nor an open popover.
    clock->advance(29);
    EXPECT_TRUE(log().calls().isEmpty()) << log().calls().join(u'\n').toStdString();

    clock->advance(1);
    EXPECT_EQ(log().calls(), (QStringList{QStringLiteral("RecommendService.setRotatePaused(false)"),
                                          QStringLiteral("RecommendService.rotateIfNeeded"),
                                          QStringLiteral("DailyActiveService.reportIfNeeded")}));
    EXPECT_FALSE(fakes->monitor->started);
}

TEST_F(AppTest, StatusTickWithATrackShowsTheRateAndPausesTheRotation) {
    fakes->deviceAudio.rate = 44100;
    launchAgain();
    fakes->monitor->onTrack(track(QStringLiteral("One")));
    log().clear();
    // Changed after the track has arrived, so the title " 96" (96000 / 1000) can only come from
    // the tick at 3 s and not from the 44100 read earlier.
    fakes->deviceAudio.rate = 96000;

    clock->advance(3);

    EXPECT_EQ(log().calls(QStringLiteral("RecommendService.")),
              QStringList{QStringLiteral("RecommendService.setRotatePaused(true)")});
    EXPECT_EQ(delegate->view().statusItem->button()->title, QStringLiteral(" 96"));
}

TEST_F(AppTest, MinuteTickSamplesThenRefreshesNoticesThenChecksForUpdates) {
    launchAgain();
    log().clear();

    clock->advance(60);

    // One UsageLog entry in 60 s means one sample. The order is checked with inOrder because
    // status and rotation ticks log in between.
    EXPECT_EQ(log().calls(QStringLiteral("UsageLog.")).size(), 1);
    EXPECT_TRUE(inOrder(log().calls(), {QStringLiteral("UsageLog.samplePerf"),
                                        QStringLiteral("NoticeService.refreshIfStale"),
                                        QStringLiteral("UpdateService.checkIfStale")}));
    // The rotation has ticked twice by then, once with the popover and a track absent.
    EXPECT_EQ(log().count(QStringLiteral("RecommendService.rotateIfNeeded")), 2);
}

TEST_F(AppTest, RotationTickPausesWhileThePopoverIsShown) {
    launchAgain();
    // Opened before the log is cleared, so its own calls don't count. The tick reports the pause
    // first and still calls rotateIfNeeded.
    delegate->togglePopover();
    log().clear();

    clock->advance(30);

    EXPECT_EQ(log().calls(QStringLiteral("RecommendService.")),
              (QStringList{QStringLiteral("RecommendService.setRotatePaused(true)"),
                           QStringLiteral("RecommendService.rotateIfNeeded")}));
}

} // namespace
