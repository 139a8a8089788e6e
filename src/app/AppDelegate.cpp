/*
 * Drives the running program once its services exist: it wires their callbacks, starts them in a
 * fixed order, and keeps the popover, tray icon and external screen in step with what is playing.
 * Track reports go from the monitor into the album session, and most service updates end in
 * refreshPopoverIfShown, which builds one state from the session and hands it on. Three repeating
 * timers cover what no callback announces. Callbacks that need the delegate hold it weakly, so
 * create must have made it before applicationDidFinishLaunching wires them.
 * applicationWillTerminate undoes the audio changes at quit.
 */
#include "app/AppDelegate.h"

#include "app/AlbumSession.h"
#include "app/AppDelegateHost.h"
#include "app/IGlobalHotKey.h"
#include "app/IntroOrchestrator.h"
#include "app/Popover.h"
#include "app/StatusItem.h"
#include "audio/IDeviceAudio.h"
#include "audio/IRateController.h"
#include "audio/IZarIzuzaService.h"
#include "audiocheck/IAudioCheckWindowController.h"
#include "base/StallProbe.h"
#include "base/UserDefaults.h"
#include "cloud/IDailyActiveService.h"
#include "cloud/IIntroService.h"
#include "cloud/INoticeService.h"
#include "cloud/NetHealth.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/IUsageLog.h"
#include "core/Log.h"
#include "covers/CoverService.h"
#include "nowplaying/INowPlayingMonitor.h"
#include "popover/IPopoverViewController.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "recommend/IRecordStore.h"
#include "recommend/ITasteService.h"
#include "screen/IScreenService.h"
#include "settings/ISaverService.h"
#include "settings/ISettingsServer.h"
#include "settings/IUpdateService.h"

namespace {

// Stored in the user's settings, so changing this string would make the popover open by itself
// once more for everyone who already has the flag.
const QString firstLaunchKey = QStringLiteral("didAutoPopFirstLaunchV1");

} // namespace

// weak_from_this yields something usable only once a shared_ptr owns the object. That is why the
// callbacks are wired in applicationDidFinishLaunching and not in the constructor.
std::shared_ptr<AppDelegate> AppDelegate::create(AppServices services) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(services)));
}

// The argument is moved into services_ first, so the later initialisers read services_ and not the
// emptied parameter. Members are built in the order the class declares them, whatever this list
// says: services_ and host_ must stay declared before their users, and session_ after the monitor
// and the orchestrator it takes by reference.
AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)), host_(std::make_unique<Host>(*this)),
      popover(std::make_unique<Popover>()), popVC(services_.makePopoverViewController()),
      monitor(services_.makeMonitor()),
      introOrchestrator(std::make_shared<IntroOrchestrator>(*host_, services_.intro,
                                                            services_.cloud, services_.netHealth)),
      session_(AlbumSession::create(services_, *monitor, *introOrchestrator, *host_)) {}

AppDelegate::~AppDelegate() {
    // The controller goes before the popover; its view must not go with the popover's window.
    popover->setContentViewController(nullptr);
}

// Turns a member function without arguments into a callback that does nothing once the delegate is
// gone. The locked pointer keeps the delegate alive until the call returns, even if the last other
// owner lets go meanwhile.
std::function<void()> AppDelegate::weakly(void (AppDelegate::*member)()) {
    return [weak = weak_from_this(), member] {
        if (auto self = weak.lock()) ((*self).*member)();
    };
}

// The pointers are borrowed and stay valid only as long as the delegate keeps those objects. A
// timer is null until its start step of the launch has run.
AppDelegate::View AppDelegate::view() {
    return View{
        .popover = *popover,
        .content = popVC.get(),
        .statusItem = statusItem.get(),
        .mintTemplateImage = mintTemplateImage,
        .mintGreenDayImage = mintGreenDayImage,
        .pressWatcherInstalled = popoverLocalMonitor != nullptr,
        .rotateTimer = rotateTimer.get(),
        .statusTimer = statusTimer.get(),
        .usageTimer = usageTimer.get(),
    };
}

// A closed popover with a paused track gives false, so recommendations rotate; a playing track, or
// an open popover even without a track, gives true.
bool AppDelegate::rotationShouldPause() const {
    const std::optional<TrackInfo>& track = session_->currentTrack();
    return popover->isShown() || (track && track->playing);
}

void AppDelegate::applicationDidFinishLaunching() {
    startLaunchBasics();
    installStatusItem();
    configurePopover();
    connectIntroductions();
    startMonitor();
    startRecommendations();
    startSettingsServer();
    startScreen();
    startNotices();
    services_.update.bootHousekeeping();
    services_.dailyActive.reportIfNeeded();
    applyDockIconSetting();
    // The handler is set before the setting is applied, so the first press after registration
    // already finds it.
    services_.hotKey.onPress = weakly(&AppDelegate::togglePopover);
    applyHotKeySetting();
    scheduleFirstLaunchPopover();
    observeAppearance();
    startRotation();
    startRateAndEqualiser();
    startStatusTimer();
    startUsage();
    // Last: a long history read beside the launch would slow the tray icon's first showing.
    services_.records.loadInBackground();
}

void AppDelegate::startLaunchBasics() {
    stallProbe = StallProbe::startFromEnvironment();
    AppPaths::ensureDirs();
    Log::info(QStringLiteral("Murvale 启动"));
    services_.deviceAudio.restorePendingMuteIfNeeded();
    services_.saver.installIfNeeded();
}

void AppDelegate::configurePopover() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    popover->behavior = Popover::Behavior::transient;
    popover->animates = false;
    popover->onDidClose = weakly(&AppDelegate::popoverDidClose);
    // The popover gets a plain pointer while popVC stays the owner, hence the detaching in the
    // destructor.
    popover->setContentViewController(popVC.get());
    popover->setContentSize(QSizeF(340, 420));

    popVC->onAppearanceChanged = weakly(&AppDelegate::appearanceDidChange);
    popVC->onOpenAlbum = weakly(&AppDelegate::openCurrentAlbum);
    popVC->onTogglePlayPause = weakly(&AppDelegate::togglePlayPause);
    popVC->onNextTrack = weakly(&AppDelegate::nextTrack);
    // Written out by hand because weakly takes only members without arguments.
    popVC->onPlatformSearch = [weak](const QString& platform) {
        if (auto self = weak.lock()) self->searchDisplayedRecommendation(platform);
    };
    popVC->onSettings = weakly(&AppDelegate::openSettings);
    popVC->onAudioCheck = weakly(&AppDelegate::openAudioCheck);
    popVC->onReportError = weakly(&AppDelegate::reportCurrentIntro);
    popVC->onNoticeTap = weakly(&AppDelegate::openCurrentNotice);
    // This takes the address of the service itself, not of anything in the delegate, so the
    // callback needs no weak pointer.
    popVC->onNoticeDismiss = [notices = &services_.notices] { notices->dismissCurrent(); };
    popVC->onQuit = [shell = &services_.shell] { shell->terminate(); };
}

void AppDelegate::connectIntroductions() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Asked on the introduction queue; with the delegate gone, requests go ahead.
    services_.intro.cloudGate = [orchestrator = std::weak_ptr(introOrchestrator)] {
        // Locking keeps the orchestrator alive for the whole check, even if the delegate is
        // released on another thread meanwhile.
        const auto self = orchestrator.lock();
        return self ? self->introBackoffAllows() : true;
    };
    services_.netHealth.addRecoveryObserver([weak] {
        // Moves the work to the main queue, whichever thread reported the recovery. The delegate
        // is locked only there, so one that has gone by then is skipped.
        MainQueue::async([weak] {
            if (auto self = weak.lock()) self->introOrchestrator->networkRecovered();
        });
    });
}

void AppDelegate::startMonitor() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The equaliser hears of every report, also once the delegate is gone.
    monitor->onTrack = [weak,
                        equaliser = &services_.zarIzuza](const std::optional<TrackInfo>& track) {
        if (auto self = weak.lock()) self->session_->handleTrack(track);
        // No track at all counts as not playing.
        equaliser->notePlaybackState(track && track->playing);
    };
    // With the switch off the monitor is wired but idle, so no track reports arrive from it; the
    // rest of the launch goes on as usual.
    if (services_.settings.serviceEnabled()) {
        monitor->start();
    } else {
        Log::info(QStringLiteral("状态服务总开关为关，监听未启动"));
    }
}

// Results of these services all lead to the same refresh. The callbacks are set before the refresh
// and start calls below, so an early result is not missed.
void AppDelegate::startRecommendations() {
    services_.recommend.onUpdate = weakly(&AppDelegate::refreshPopoverIfShown);
    services_.taste.onTextUpdated = weakly(&AppDelegate::refreshPopoverIfShown);
    // The history is read off the main thread: the weekly counts fill in once it is there.
    services_.records.onLoaded = weakly(&AppDelegate::refreshPopoverIfShown);
    services_.freeDaily.onUpdated = weakly(&AppDelegate::refreshPopoverIfShown);
    services_.freeDaily.refreshIfNeeded();
    services_.recommend.start();
}

// Both launch-at-login steps finish before the server listens, so no request from the settings
// page can come between them.
void AppDelegate::startSettingsServer() {
    services_.settingsServer.migrateLegacyLaunchAtLogin();
    services_.settingsServer.reconcileLaunchAtLoginIntent();
    services_.settingsServer.startListening();
}

void AppDelegate::startScreen() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.screen.start();
    services_.screen.onSettleHoldStarted = [weak](const QString&) {
        if (auto self = weak.lock()) self->session_->refetchCoverForScreenSettle();
    };
}

void AppDelegate::startNotices() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.notices.onChanged = [weak] {
        if (auto self = weak.lock()) {
            self->refreshPopoverIfShown();
            self->refreshStatusIcon();
        }
    };
    services_.notices.refresh();
}

// Only the switched-on case acts here; otherwise the shell keeps the policy it has. Later changes
// arrive through the settings server's own callback.
void AppDelegate::applyDockIconSetting() {
    if (services_.settings.showDockIcon()) {
        services_.shell.setActivationPolicy(IAppShell::ActivationPolicy::regular);
    }
}

void AppDelegate::scheduleFirstLaunchPopover() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The flag goes first, so a quit within that second still counts as the first launch.
    UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.boolValue(firstLaunchKey)) {
        defaults.setBool(firstLaunchKey, true);
        MainQueue::after(1.0, [weak] {
            auto self = weak.lock();
            // The user may have opened the popover during that second, and toggling would then
            // close it again.
            if (!self || self->popover->isShown()) return;
            self->togglePopover();
        });
    }
}

void AppDelegate::observeAppearance() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    appearanceObservation = services_.shell.observeEffectiveAppearance([weak] {
        // Queued instead of run inside the shell's notification, so the refresh happens after the
        // observer has returned.
        MainQueue::async([weak] {
            if (auto self = weak.lock()) self->appearanceDidChange();
        });
    });
    themeObserver =
        services_.shell.observeThemeNotification(weakly(&AppDelegate::appearanceDidChange));
}

void AppDelegate::startRotation() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    IRecommendService* recommend = &services_.recommend;
    IDailyActiveService* dailyActive = &services_.dailyActive;
    // The rotation and the ping run whether or not the delegate still exists.
    rotateTimer = std::make_unique<RepeatingTimer>(30.0, [weak, recommend, dailyActive] {
        // The pause flag is renewed before the rotation is asked for, so the decision rests on the
        // present state and not on one up to 30 seconds old.
        if (auto self = weak.lock()) recommend->setRotatePaused(self->rotationShouldPause());
        recommend->rotateIfNeeded();
        if (auto self = weak.lock()) self->session_->checkPauseRecommend();
        dailyActive->reportIfNeeded();
    });
    rotateTimer->start();
}

void AppDelegate::startRateAndEqualiser() {
    // Set before the watcher starts, so its first rate change already updates the tray item.
    services_.rateController.onDeviceRateChanged = weakly(&AppDelegate::updateStatusItem);
    services_.rateController.syncWatcherToSetting();
    services_.zarIzuza.bootstrap();
}

void AppDelegate::startStatusTimer() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    IRecommendService* recommend = &services_.recommend;
    statusTimer = std::make_unique<RepeatingTimer>(3.0, [weak, recommend] {
        auto self = weak.lock();
        // Without a track there is nothing to renew here, and the pause flag waits for the
        // 30-second timer. With one, a pause in playback reaches the rotation within about 3
        // seconds.
        if (!self || !self->session_->currentTrack()) return;
        self->updateStatusItem();
        recommend->setRotatePaused(self->rotationShouldPause());
        self->session_->checkPauseRecommend();
    });
    statusTimer->start();
}

void AppDelegate::startUsage() {
    services_.usage.start();

    // Ticks once a minute, but the notice and update services decide for themselves whether what
    // they hold is stale, so a tick need not cause a request.
    usageTimer = std::make_unique<RepeatingTimer>(
        60.0, [usage = &services_.usage, notices = &services_.notices, update = &services_.update] {
            usage->samplePerf();
            notices->refreshIfStale();
            update->checkIfStale();
        });
    usageTimer->start();
}

void AppDelegate::applicationWillTerminate() {
    // Goes before the equaliser's shutdown: the rate controller may have muted through the
    // equaliser's chain, which must still be there to undo it.
    services_.rateController.restoreOnQuit();
    services_.zarIzuza.shutdown();
    // Also reached when the monitor was never started because the service switch was off.
    monitor->stop();
    Log::info(QStringLiteral("Murvale 退出"));
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    // Toggles only when closed, so asking to reopen never hides a popover that is already showing.
    if (!popover->isShown()) togglePopover();
    return true;
}

// Despite the name, a hidden popover still gets the tray icon refreshed and the screen synced;
// only the view's own work is skipped.
void AppDelegate::refreshPopoverIfShown() {
    refreshStatusIcon();
    if (!popover->isShown()) {
        const PopoverState state = session_->buildState();
        services_.screen.sync(session_->displayedKey(), state.isPlaying, state.cover,
                              state.coverKey);
        return;
    }
    // Must precede buildState, so that the state is not built with an introduction left from
    // another album.
    clearStaleIntroSlot();
    // The height cap is set before the state is applied, and the popover is resized only after it,
    // when the view holds the new content.
    popVC->maxTotalHeight = popoverHeightCap();
    const PopoverState state = session_->buildState();
    popVC->apply(state);
    services_.screen.sync(session_->displayedKey(), state.isPlaying, state.cover, state.coverKey);
    resizePopover();
    ensureIntroForDisplayed();
}

void AppDelegate::applyHotKeySetting() {
    if (services_.settings.hotkeyEnabled()) {
        services_.hotKey.registerHotKey();
    } else {
        // Also runs at launch with the setting off, when nothing has been registered yet.
        services_.hotKey.unregisterHotKey();
    }
}

// The introduction service's gate does not come through here: it asks the orchestrator directly,
// so that it need not hold the delegate.
bool AppDelegate::introBackoffAllows() {
    return introOrchestrator->introBackoffAllows();
}

void AppDelegate::ensureIntroForDisplayed() {
    introOrchestrator->ensureIntroForDisplayed();
}

void AppDelegate::clearStaleIntroSlot() {
    introOrchestrator->clearStaleIntroSlot();
}

void AppDelegate::reportCurrentIntro() {
    introOrchestrator->reportCurrentIntro();
}
