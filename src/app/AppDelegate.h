#pragma once

#include "app/AppServices.h"
#include "app/IAppShell.h"
#include "platform/Dispatch.h"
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
// run. Everything runs on the main thread; the window state below is read by tests and written
// only by the delegate.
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
    void refreshPopoverIfShown();

    // Status item and popover window.
    // Launch: the item, its icon and its action.
    void installStatusItem();
    void togglePopover();
    void popoverDidClose();
    void updateStatusItem();
    void refreshStatusIcon();
    double popoverHeightCap();
    void resizePopover();
    void installPopoverMonitors();
    void removePopoverMonitors();
    void closePopoverIfClickedOutside(const QPoint& screenPoint);
    // The template icon in a solid colour; nothing without the template.
    std::optional<QImage> tintedMintImage(int red, int green, int blue);
    void appearanceDidChange();
    void refreshForAppearance();

    // The now-playing state and the popover state it produces.
    AlbumSession& session() { return *session_; }

    // Popover actions.
    void openCurrentAlbum();
    void togglePlayPause();
    void nextTrack();
    void searchDisplayedRecommendation(const QString& platform);
    void openSettings();
    void openAudioCheck();
    void openCurrentNotice();
    void applyHotKeySetting();

    // Introductions.
    IntroOrchestrator& intro() { return *introOrchestrator; }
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

private:
    explicit AppDelegate(AppServices services);
    // The rotation waits while the popover is shown or a track plays.
    bool rotationShouldPause() const;
    // Runs with the delegate when it still exists.
    std::function<void()> weakly(void (AppDelegate::*member)());

    // Made after the orchestrator and the monitor, which it uses.
    const std::shared_ptr<AlbumSession> session_;
};
