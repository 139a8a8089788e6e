/*
 * Declares the bundle of references and factories through which the delegate reaches its services.
 * Forward declarations are enough because the struct holds no service by value, which keeps their
 * headers out of every file that includes this one.
 */
#pragma once

#include <functional>
#include <memory>

class CloudService;
class DelegateSettings;
class CoverService;
class IAppShell;
class IAudioCheckWindowController;
class IDailyActiveService;
class IDesktopOpener;
class IDeviceAudio;
class IFreeDailyService;
class IGlobalHotKey;
class IIntroService;
class INoticeService;
class INowPlayingMonitor;
class IPopoverViewController;
class IRateController;
class IRecommendService;
class IRecordStore;
class ISaverService;
class IScreenService;
class ISettingsServer;
class ITasteService;
class IUpdateService;
class IUsageLog;
class IZarIzuzaService;
class NetHealth;
class PaletteStore;

// Every service the application delegate calls. The program passes those of its composition
// (AppComposition); tests pass fakes.
struct AppServices {
    // References cannot be empty or rebound, so a bundle can be copied but not assigned to, and
    // the services must outlive its users.
    IAppShell& shell;
    // The objects the delegate creates and owns.
    std::function<std::unique_ptr<INowPlayingMonitor>()> makeMonitor;
    // The returned unique_ptr passes ownership to the caller, which needs the full interface type
    // to destroy it. Calling an unset factory throws std::bad_function_call.
    std::function<std::unique_ptr<IPopoverViewController>()> makePopoverViewController;
    std::function<std::unique_ptr<IAudioCheckWindowController>()> makeAudioCheckWindowController;

    IUsageLog& usage;
    CoverService& covers;
    PaletteStore& palettes;
    // Opens addresses and players (the workspace).
    IDesktopOpener& opener;
    NetHealth& netHealth;
    CloudService& cloud;
    IIntroService& intro;
    INoticeService& notices;
    IDailyActiveService& dailyActive;
    IRecommendService& recommend;
    ITasteService& taste;
    IFreeDailyService& freeDaily;
    IRecordStore& records;
    IDeviceAudio& deviceAudio;
    IRateController& rateController;
    IZarIzuzaService& zarIzuza;
    IScreenService& screen;
    ISaverService& saver;
    ISettingsServer& settingsServer;
    IUpdateService& update;
    IGlobalHotKey& hotKey;
    const DelegateSettings& settings;
};
