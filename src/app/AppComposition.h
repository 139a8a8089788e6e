#pragma once

#include "app/AppServices.h"

#include <memory>

class AppDelegate;
class AppSettings;
class AppShell;
class AudioHal;
class CloudService;
class CoverService;
class DailyActiveService;
class DesktopOpener;
class DeviceAudio;
class DisplayState;
class FreeDailyService;
class GlobalHotKey;
class IntroService;
class LoginItem;
class NetHealth;
class NoticeService;
class PaletteStore;
class RateController;
class RecommendService;
class RecordStore;
class SaverService;
class SecretStore;
class ScreenService;
class SettingsServer;
class SingleInstance;
class TasteService;
class UpdateService;
class X11HotKeys;
class ZarIzuzaService;

// The program's service graph, built once, in dependency order: every service gets what it uses
// through its constructor from here, and nothing finds another by itself. Made once in main and
// never destroyed: queued work may still reach a service while the process exits.
class AppComposition {
public:
    AppComposition();
    ~AppComposition();
    AppComposition(const AppComposition&) = delete;
    AppComposition& operator=(const AppComposition&) = delete;

    // What the application delegate drives.
    AppServices services();

    // Ends the program's work once its event loop has returned; the order is written once, here.
    // `instance` is the single-instance channel main claimed.
    void shutdown(AppDelegate& delegate, SingleInstance& instance);

private:
    // The steps of the way out.
    void stopTakingInput(AppDelegate& delegate, SingleInstance& instance);
    void flushStores();

    // The steps of the build, in the order it takes them: each uses only what the earlier made.
    void buildDesktopAndCloud();
    void buildLibraryAndIntroductions();
    void buildHistoryAndTaste();
    void buildShellAndSaver();
    void buildUpdate();
    void buildAudioAndScreen();
    void buildSettingsServer();
    void buildCoversAndNotices();

    std::shared_ptr<AppSettings> settings_;
    // The desktop's own services.
    std::unique_ptr<DesktopOpener> opener_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<DisplayState> display_;
    std::unique_ptr<LoginItem> loginItem_;
    std::unique_ptr<X11HotKeys> hotKeys_;
    std::shared_ptr<AudioHal> hal_;
    std::unique_ptr<AppShell> shell_;
    std::shared_ptr<NetHealth> netHealth_;
    std::unique_ptr<CloudService> cloud_;
    std::shared_ptr<IntroService> intro_;
    std::shared_ptr<NoticeService> notices_;
    std::shared_ptr<DailyActiveService> dailyActive_;
    std::unique_ptr<RecordStore> records_;
    std::unique_ptr<TasteService> taste_;
    std::shared_ptr<RecommendService> recommend_;
    std::shared_ptr<CoverService> covers_;
    std::unique_ptr<PaletteStore> palettes_;
    std::unique_ptr<FreeDailyService> freeDaily_;
    std::unique_ptr<DeviceAudio> deviceAudio_;
    std::shared_ptr<RateController> rateController_;
    std::shared_ptr<ZarIzuzaService> zarIzuza_;
    std::shared_ptr<ScreenService> screen_;
    std::shared_ptr<SaverService> saver_;
    std::shared_ptr<UpdateService> update_;
    std::shared_ptr<SettingsServer> settingsServer_;
    std::unique_ptr<GlobalHotKey> hotKey_;
};
