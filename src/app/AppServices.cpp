/*
 * Assembles the delegate's services from the program's shared instances. Before returning the
 * bundle it connects two services to the shell and the desktop through callbacks: the saver's
 * alerts become message boxes, and the settings server's Dock switch becomes an activation policy.
 * The monitor and the two view or window controllers are passed as factories, so nothing of theirs
 * is built here.
 */
#include "app/AppServices.h"

#include "app/AppShell.h"
#include "app/GlobalHotKey.h"
#include "audio/DeviceAudio.h"
#include "audio/RateController.h"
#include "audio/ZarIzuzaService.h"
#include "audiocheck/AudioCheckWindowController.h"
#include "cloud/CloudService.h"
#include "cloud/DailyActiveService.h"
#include "cloud/IntroService.h"
#include "cloud/NetHealth.h"
#include "cloud/NoticeService.h"
#include "core/UsageLog.h"
#include "covers/CoverService.h"
#include "covers/PaletteStore.h"
#include "desktop/DesktopOpener.h"
#include "nowplaying/NowPlayingMonitor.h"
#include "popover/PopoverViewController.h"
#include "recommend/FreeDailyService.h"
#include "recommend/RecommendService.h"
#include "recommend/RecordStore.h"
#include "recommend/TasteService.h"
#include "screen/ScreenService.h"
#include "settings/SaverService.h"
#include "settings/SettingsServer.h"
#include "settings/UpdateService.h"

#include <QMessageBox>

AppServices AppServices::shared() {
    // The library installs itself in the cover cache, so it comes before the cache's first use.
    IRecommendService& recommend = RecommendService::shared();
    // The settings live below the windows: the screen saver's explanation is shown from here.
    SaverService::shared().presentAlert = [](const SaverService::Alert& alert) {
        // Comes before the box so that the program is in front when the message appears.
        AppShell::shared().activateIgnoringOtherApps();
        QMessageBox box(QMessageBox::Information, QString(), alert.message);
        box.setInformativeText(alert.informativeText);
        box.addButton(alert.button, QMessageBox::AcceptRole);
        // Blocks the caller in a nested event loop until the box is dismissed, so it must run on
        // the main thread, and other events are handled meanwhile.
        box.exec();
    };
    // The Dock switch of the settings page sets the shell's activation policy.
    SettingsServer::shared().onDockIconChanged = [](bool regular) {
        AppShell::shared().setActivationPolicy(regular ? IAppShell::ActivationPolicy::regular
                                                       : IAppShell::ActivationPolicy::accessory);
    };
    // Designated initializers must keep the order in which AppServices declares its fields, so a
    // field moved there has to move here too. The references bind to shared instances that the
    // bundle does not own, while each call of a factory gives the delegate a new object of its
    // own.
    return AppServices{
        .shell = AppShell::shared(),
        .makeMonitor = [] { return std::make_unique<NowPlayingMonitor>(); },
        .makePopoverViewController = [] { return std::make_unique<PopoverViewController>(); },
        .makeAudioCheckWindowController =
            [] { return std::make_unique<AudioCheckWindowController>(); },
        .usage = UsageLog::shared(),
        .covers = CoverService::shared(),
        .palettes = PaletteStore::shared(),
        .opener = DesktopOpener::shared(),
        .netHealth = NetHealth::shared(),
        .cloud = CloudService::shared(),
        .intro = IntroService::shared(),
        .notices = NoticeService::shared(),
        .dailyActive = DailyActiveService::shared(),
        .recommend = recommend,
        .taste = TasteService::shared(),
        .freeDaily = FreeDailyService::shared(),
        .records = RecordStore::shared(),
        .deviceAudio = DeviceAudio::shared(),
        .rateController = RateController::shared(),
        .zarIzuza = ZarIzuzaService::shared(),
        .screen = ScreenService::shared(),
        .saver = SaverService::shared(),
        .settingsServer = SettingsServer::shared(),
        .update = UpdateService::shared(),
        .hotKey = GlobalHotKey::shared(),
    };
}
