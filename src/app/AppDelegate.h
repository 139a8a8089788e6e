#pragma once

#include "app/AppServices.h"
#include "app/IAppShell.h"
#include "base/Dispatch.h"
#include "popover/PopoverState.h"

#include <QImage>
#include <QPoint>
#include <QString>

#include <memory>
#include <optional>

class AlbumSession;
class IAudioCheckWindowController;
class INowPlayingMonitor;
class IPopoverViewController;
class IntroOrchestrator;
class Popover;
class StallProbe;
class StatusItem;

// The hub of the program: brings every service up, drives the timers, owns the popover and the
// album session, which holds the state of the album on display. One instance lives for the whole
// run. Everything runs on the main thread.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
    class Host;
    // First, as the members below are made from them.
    AppServices services_;
    const std::unique_ptr<Host> host_;

public:
    static std::shared_ptr<AppDelegate> create(AppServices services);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Always true; opens the popover unless it is shown.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // What the desktop and the popover hand to the delegate once it is launched.
    void togglePopover();
    void updateStatusItem();
    void refreshStatusIcon();
    double popoverHeightCap();
    void resizePopover();
    void closePopoverIfClickedOutside(const QPoint& screenPoint);
    void appearanceDidChange();
    void openCurrentAlbum();

    // The now-playing state and the popover state it produces.
    AlbumSession& session() { return *session_; }
    IntroOrchestrator& intro() { return *introOrchestrator; }

    // What tests read of the window and the timers, as they are at the call.
    struct View {
        Popover& popover;
        const IPopoverViewController* content;
        StatusItem* statusItem;
        const std::optional<QImage>& mintTemplateImage;
        const std::optional<QImage>& mintGreenDayImage;
        bool pressWatcherInstalled;
        const RepeatingTimer* rotateTimer;
        const RepeatingTimer* statusTimer;
        const RepeatingTimer* usageTimer;
    };
    View view();

private:
    explicit AppDelegate(AppServices services);
    // The rotation waits while the popover is shown or a track plays.
    bool rotationShouldPause() const;
    // Runs with the delegate when it still exists.
    std::function<void()> weakly(void (AppDelegate::*member)());
    void refreshPopoverIfShown();

    // Launch steps, in the order the launch takes them.
    void startLaunchBasics();
    void configurePopover();
    void connectIntroductions();
    // The monitor starts only with the service switched on.
    void startMonitor();
    void startRecommendations();
    void startSettingsServer();
    void startScreen();
    void startNotices();
    void applyDockIconSetting();
    // Opens the popover a second after the very first launch.
    void scheduleFirstLaunchPopover();
    void observeAppearance();
    void startRotation();
    void startRateAndEqualiser();
    void startStatusTimer();
    void startUsage();

    // Status item and popover window.
    // Launch: the item, its icon and its action.
    void installStatusItem();
    void popoverDidClose();
    void installPopoverMonitors();
    void removePopoverMonitors();
    // The template icon in a solid colour; nothing without the template.
    std::optional<QImage> tintedMintImage(int red, int green, int blue);
    void refreshForAppearance();

    // Popover actions.
    void togglePlayPause();
    void nextTrack();
    void searchDisplayedRecommendation(const QString& platform);
    void openSettings();
    void openAudioCheck();
    void openCurrentNotice();
    void applyHotKeySetting();

    // Introductions.
    bool introBackoffAllows();
    void ensureIntroForDisplayed();
    void clearStaleIntroSlot();
    void reportCurrentIntro();

    std::unique_ptr<StatusItem> statusItem;
    std::optional<QImage> mintTemplateImage;
    std::optional<QImage> mintGreenDayImage;
    std::optional<QImage> mintGreenNightImage;
    const std::unique_ptr<Popover> popover;
    const std::unique_ptr<IPopoverViewController> popVC;
    const std::unique_ptr<INowPlayingMonitor> monitor;
    std::unique_ptr<IAudioCheckWindowController> audioCheckWC;
    std::unique_ptr<RepeatingTimer> rotateTimer;
    std::unique_ptr<RepeatingTimer> usageTimer;
    std::unique_ptr<RepeatingTimer> statusTimer;
    // Only when the environment asks for one (measurements from outside).
    std::unique_ptr<StallProbe> stallProbe;
    // The introduction slot and its back-off live in the orchestrator.
    const std::shared_ptr<IntroOrchestrator> introOrchestrator;
    IAppShell::ObserverToken popoverGlobalMonitor;
    IAppShell::ObserverToken popoverLocalMonitor;
    IAppShell::ObserverToken appearanceObservation;
    IAppShell::ObserverToken themeObserver;
    WorkItemPtr appearanceSettleWork;
    // Made after the orchestrator and the monitor, which it uses.
    const std::shared_ptr<AlbumSession> session_;
};
