#pragma once

#include "app/AppServices.h"
#include "app/CompilationMemory.h"
#include "app/IAppShell.h"
#include "base/Dispatch.h"
#include "core/AlbumMeta.h"
#include "core/TrackInfo.h"
#include "popover/PopoverState.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class IAudioCheckWindowController;
class INowPlayingMonitor;
class IPopoverViewController;
class IntroOrchestrator;
class Popover;
class StallProbe;
class StatusItem;

// The hub of the program: brings every service up, drives the timers, holds the state of the
// album on display and owns the popover. One instance lives for the whole run. Everything runs
// on the main thread; the state below is read by tests and written only by the delegate.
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

    // Track handling.
    void handleTrack(const std::optional<TrackInfo>& track);
    void refetchCoverForScreenSettle();
    void checkPauseRecommend();

    // Popover state.
    PopoverState buildState();
    QString displayedKey();
    QString displayedCoarse();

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

    struct VanishedCoverSnapshot {
        QString key;
        QImage image;
        bool fromPlayer = false;
        qint64 sig = -1;
        bool suspect = false;
        double at = 0; // Clock::now()
    };
    struct PendingArtwork {
        QString key;
        QImage image;
        qint64 sig = -1;
        std::optional<QByteArray> data;
    };
    struct DisplayedRecommend {
        QString artist;
        QString album;
    };

    // Times are seconds on Clock::now().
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
    std::optional<TrackInfo> currentTrack;
    QString currentKey;
    qint64 prevCoverSig = -1;
    bool currentCoverSuspect = false;
    std::optional<QString> lastAlbumKey;
    QString currentArtist;
    QString currentYear;
    // The prefix states, the compilation keys and whether they were read.
    CompilationMemory compilationMemory;
    std::optional<double> pausedSince;
    bool showingPauseRecommend = false;
    WorkItemPtr trackVanishWork;
    WorkItemPtr pauseHealWork;
    qint64 pauseHealAttempts = 0;
    WorkItemPtr vanishVerifyWork;
    WorkItemPtr vanishHealWork;
    qint64 vanishHealAttempts = 0;
    bool vanishHealWanted = false;
    qint64 vanishContradictions = 0;
    qint64 vanishAdapterRestarts = 0;
    std::optional<QString> currentAMURL;
    bool yearSettled = false;
    std::optional<double> yearWaitStart;
    WorkItemPtr yearPlaceholderTimer;
    std::optional<QImage> currentCover;
    std::optional<VanishedCoverSnapshot> vanishedCoverSnapshot;
    QString coverRefillKey;
    bool currentCoverFromPlayer = false;
    qint64 currentCoverArtworkSig = -1;
    bool currentNativeHD = false;
    std::optional<PendingArtwork> pendingArtwork;
    WorkItemPtr pendingArtworkTimer;
    // The introduction slot and its back-off live in the orchestrator.
    const std::shared_ptr<IntroOrchestrator> introOrchestrator;
    QString playerYearKey;
    bool lastBuiltIsOffState = false;
    std::optional<DisplayedRecommend> displayedRecommend;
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

    // Track handling. The completions run on the main queue with the key the lookup was started
    // for, and change nothing once another album is current.
    QString resolvedArtist(const TrackInfo& track);
    void holdPendingArtwork(const QString& key, const QImage& image, qint64 sig,
                            const std::optional<QByteArray>& data);
    void publishPendingArtwork();
    // Keeps a large picture of the player's in the cover cache once, unless it looks stale.
    void storePlayerArtwork(const QString& key, const QImage& image,
                            const std::optional<QByteArray>& data);
    void markProvenance(qint64 sig);
    void refillCoverViaWaterfall(const QString& key, const QString& artist, const QString& album,
                                 const QString& year);
    void applyMeta(const QString& key, const std::optional<AlbumMeta>& meta);
    void metadataArrived(const QString& key, const std::optional<AlbumMeta>& meta);
    void lookupArrived(const QString& key, const std::optional<QImage>& image,
                       const std::optional<AlbumMeta>& meta);
    void musicArtworkArrived(const QString& key, const QString& artist, const QString& album,
                             const QString& year, const std::optional<QByteArray>& bytes);
    void refillArrived(const QString& key, const QString& album, const std::optional<QImage>& image,
                       const std::optional<AlbumMeta>& meta);
    void screenSettleCoverArrived(const QString& key, const QString& album,
                                  const std::optional<QImage>& image,
                                  const std::optional<AlbumMeta>& meta);

    // Vanish confirmation and healing.
    void trackVanishWaitFired();
    void confirmTrackVanished();
    void verifyVanishWithMusic(const QString& title, const QString& album);
    void vanishAnswerArrived(const QString& title, const QString& album, bool playing);
    void scheduleVanishVerify(const QString& title, const QString& album);
    void startVanishHeal();
    void vanishHealAttempt();

    // Pause latch.
    void latchPauseRecommend();
    void schedulePauseLatchHeal();
    void pauseHealCheck();
};
