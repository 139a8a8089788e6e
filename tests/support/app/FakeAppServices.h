/*
 * Holds in one object what the delegate needs from outside and hands it over through services().
 * The fakes share one log, so a test can check the order of calls across different services.
 * Settings, covers, palettes, network health and the cloud client are real objects. The makers in
 * services() keep a pointer to this object, so it has to stay alive and in place for as long as
 * the delegate may call them.
 */
#pragma once

#include "app/AppServices.h"
#include "cloud/CloudService.h"
#include "cloud/NetHealth.h"
#include "covers/CoverService.h"
#include "covers/PaletteStore.h"
#include "support/CallLog.h"
#include "support/FakeUsageLog.h"
#include "support/app/FakeAppShell.h"
#include "support/app/FakeGlobalHotKey.h"
#include "support/audio/FakeDeviceAudio.h"
#include "support/audio/FakeRateController.h"
#include "support/audio/FakeZarIzuzaService.h"
#include "support/audiocheck/FakeAudioCheckWindowController.h"
#include "support/cloud/FakeDailyActiveService.h"
#include "support/cloud/FakeIntroService.h"
#include "support/cloud/FakeNoticeService.h"
#include "support/desktop/FakeDesktopOpener.h"
#include "support/nowplaying/FakeNowPlayingMonitor.h"
#include "support/popover/FakePopoverViewController.h"
#include "support/recommend/FakeFreeDailyService.h"
#include "support/recommend/FakeRecommendService.h"
#include "support/recommend/FakeRecordStore.h"
#include "support/recommend/FakeTasteService.h"
#include "support/screen/FakeScreenService.h"
#include "support/settings/FakeSaverService.h"
#include "support/settings/FakeSettingsServer.h"
#include "support/settings/FakeUpdateService.h"

#include <memory>

// Every service of the delegate, faked and recording into one log; the cover cache is a real
// one over the current data folder (make a TempHome first) and the cloud client reaches nothing
// unless a test aims it somewhere. The objects the delegate creates are reachable through the
// pointers once it made them.
struct FakeAppServices {
    // Has to stay the first member. Members are built in the order they are declared and destroyed
    // in reverse, so the log exists before the fakes that take a reference to it, some of which
    // may use it in their constructors, and it outlives them all.
    CallLog log;
    FakeAppShell shell{log};
    FakeUsageLog usage{log};
    // The real settings over the current data folder: tests set them as a user would.
    std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>();
    // Built from `settings`, which must therefore stay declared above it; the delegate is handed
    // the same settings object the covers use.
    std::shared_ptr<CoverService> covers = CoverService::create(settings);
    std::shared_ptr<PaletteStore> palettes = std::make_shared<PaletteStore>();
    FakeDesktopOpener opener{log};
    // Must come before `cloud`, which is built from it. The delegate gets this same object as
    // netHealth, so it and the cloud client share one state.
    std::shared_ptr<NetHealth> health = std::make_shared<NetHealth>();
    CloudService cloud{health};
    FakeIntroService intro{log};
    FakeNoticeService notices{log};
    FakeDailyActiveService dailyActive{log};
    FakeRecommendService recommend{log};
    FakeTasteService taste{log};
    FakeFreeDailyService freeDaily{log};
    FakeRecordStore records{log};
    FakeDeviceAudio deviceAudio{log};
    FakeRateController rateController{log};
    FakeZarIzuzaService zarIzuza{log};
    FakeScreenService screen{log};
    FakeSaverService saver{log};
    FakeSettingsServer settingsServer{log};
    FakeUpdateService update{log};
    FakeGlobalHotKey hotKey{log};

    // Null until the delegate calls the matching maker. The delegate owns the object, so a pointer
    // here is good only while the delegate keeps it, and a second call of the maker moves the
    // pointer to the newer object.
    FakeNowPlayingMonitor* monitor = nullptr;
    FakePopoverViewController* popover = nullptr;
    FakeAudioCheckWindowController* audioCheck = nullptr;

    AppServices services() {
        // Designated initializers must follow the order in which AppServices declares its members,
        // so a new service goes in at the same place as there and not simply at the end.
        return AppServices{
            .shell = shell,
            .makeMonitor =
                [this] {
                    auto made = std::make_unique<FakeNowPlayingMonitor>(log);
                    // The address is taken while `made` still owns the object; the return then
                    // moves ownership to the caller.
                    monitor = made.get();
                    return made;
                },
            .makePopoverViewController =
                [this] {
                    auto made = std::make_unique<FakePopoverViewController>(log);
                    popover = made.get();
                    return made;
                },
            .makeAudioCheckWindowController =
                [this] {
                    auto made = std::make_unique<FakeAudioCheckWindowController>(log);
                    audioCheck = made.get();
                    return made;
                },
            .usage = usage,
            .covers = *covers,
            .palettes = *palettes,
            .opener = opener,
            .netHealth = *health,
            .cloud = cloud,
            .intro = intro,
            .notices = notices,
            .dailyActive = dailyActive,
            .recommend = recommend,
            .taste = taste,
            .freeDaily = freeDaily,
            .records = records,
            .deviceAudio = deviceAudio,
            .rateController = rateController,
            .zarIzuza = zarIzuza,
            .screen = screen,
            .saver = saver,
            .settingsServer = settingsServer,
            .update = update,
            .hotKey = hotKey,
            .settings = *settings,
        };
    }
};
