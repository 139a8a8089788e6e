#include "app/AppComposition.h"

#include "app/AppDelegate.h"
#include "app/AppShell.h"
#include "app/CompilationMemory.h"
#include "app/GlobalHotKey.h"
#include "audio/DeviceAudio.h"
#include "audio/DigitalMuteChain.h"
#include "audio/RateController.h"
#include "audio/SystemAudio.h"
#include "audio/ZarIzuzaService.h"
#include "audiocheck/AudioCheckWindowController.h"
#include "avahi/ServiceBrowser.h"
#include "base/Dispatch.h"
#include "base/StreamProcess.h"
#include "base/UserDefaults.h"
#include "cloud/CloudService.h"
#include "cloud/DailyActiveService.h"
#include "cloud/IntroService.h"
#include "cloud/NetHealth.h"
#include "cloud/NoticeService.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "core/UsageLog.h"
#include "covers/CoverService.h"
#include "covers/PaletteStore.h"
#include "desktop/Bundle.h"
#include "desktop/DesktopOpener.h"
#include "desktop/DisplayState.h"
#include "desktop/LoginItem.h"
#include "desktop/RunningApps.h"
#include "net/SingleInstance.h"
#include "nowplaying/NowPlayingMonitor.h"
#include "popover/PopoverViewController.h"
#include "recommend/FreeDailyService.h"
#include "recommend/RecommendService.h"
#include "recommend/RecordStore.h"
#include "recommend/TasteService.h"
#include "screen/ScreenService.h"
#include "secrets/SecretStore.h"
#include "settings/InstallBundle.h"
#include "settings/SaverService.h"
#include "settings/SettingsServer.h"
#include "settings/UpdateService.h"
#include "x11/X11HotKeys.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMessageBox>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A quit while a long history is still being read waits for the read to end, so that what this
// run heard is merged into it, and a quit during a write waits for it, however slow the machine;
// a disk that stopped answering still lets the program end. The settings get the same bound.
constexpr double storeQuitLimit = 60;
// Everything else that ends at quit is bounded so that the program is gone within about 2 s of
// being asked to end, however busy it was.
constexpr double serverStopLimit = 1;
constexpr int childrenEndMs = 800;
constexpr double secretCallsLimit = 1;
constexpr double logCloseLimit = 0.4;

} // namespace

AppComposition::AppComposition() {
    buildDesktopAndCloud();
    buildLibraryAndIntroductions();
    buildHistoryAndTaste();
    buildShellAndSaver();
    buildUpdate();
    buildAudioAndScreen();
    buildSettingsServer();
    buildCoversAndNotices();
}

// The desktop's services, the audio hardware and the web service, which everything else uses.
void AppComposition::buildDesktopAndCloud() {
    settings_ = std::make_shared<AppSettings>();
    opener_ = std::make_unique<DesktopOpener>();
    secrets_ = std::make_shared<SecretStore>();
    display_ =
        std::make_shared<DisplayState>(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    loginItem_ =
        std::make_unique<LoginItem>(LoginItem::autostartDir() + QStringLiteral("/murvale.desktop"),
                                    QCoreApplication::applicationFilePath());
    hotKeys_ = std::make_unique<X11HotKeys>();
    hal_ = makeSystemAudioHal();
    netHealth_ = std::make_shared<NetHealth>();
    cloud_ = std::make_unique<CloudService>(netHealth_);
}

// The library comes before the cover cache: the cache asks it which covers belong in the pool.
void AppComposition::buildLibraryAndIntroductions() {
    CloudService* cloud = cloud_.get();
    RecommendService::Dependencies recommendDeps;
    recommendDeps.settings = settings_;
    recommendDeps.covers = [this]() -> CoverService& { return *covers_; };
    recommendDeps.cloud = [cloud]() -> const CloudService& { return *cloud; };
    recommendDeps.health = netHealth_;
    recommendDeps.recentAlbums = [this](qint64 limit) {
        // The swap runs on a worker: it waits for the history rather than pass over it.
        if (!MainQueue::isCurrent()) records_->waitUntilLoaded();
        QList<RecommendService::HeardAlbum> heard;
        for (const RecordStore::RecentAlbum& album : records_->recentAlbums(limit))
            heard.append({album.artist, album.album});
        return heard;
    };
    recommend_ = RecommendService::create(std::move(recommendDeps));
    RecommendService* recommend = recommend_.get();

    intro_ = IntroService::create(
        [cloud](const QString& artist, const QString& album, const QString& year, bool trusted,
                CloudService::IntroPartial onPartial, CloudService::IntroCompletion completion) {
            cloud->fetchIntroStreaming(artist, album, year, trusted, std::move(onPartial),
                                       std::move(completion));
        });
    intro_->setCanonicalKeySource(
        [recommend](const QString& artist, const QString& album, const QString& year) {
            return recommend->canonicalKey(artist, album, year);
        });
}

void AppComposition::buildHistoryAndTaste() {
    RecommendService* recommend = recommend_.get();
    records_ = std::make_unique<RecordStore>(AppPaths::supportDir() + "/records.json",
                                             RecordStore::Writer{}, RecordStore::Load::later);

    taste_ =
        std::make_unique<TasteService>(AppPaths::supportDir() + "/taste.json", *records_, *cloud_);
    taste_->setStyleSwap([recommend](const QString& taste) { recommend->performStyleSwap(taste); });
}

void AppComposition::buildShellAndSaver() {
    saver_ = SaverService::create({InstallBundle::programDir() + QStringLiteral("/MurvaleWall"),
                                   InstallBundle::runningRoot()});
    shell_ = std::make_unique<AppShell>();
    // The settings live below the windows: the screen saver's explanation is shown from here.
    AppShell* shell = shell_.get();
    saver_->presentAlert = [shell](const SaverService::Alert& alert) {
        shell->activateIgnoringOtherApps();
        QMessageBox box(QMessageBox::Information, QString(), alert.message);
        box.setInformativeText(alert.informativeText);
        box.addButton(alert.button, QMessageBox::AcceptRole);
        box.exec();
    };
}

void AppComposition::buildUpdate() {
    update_ = UpdateService::create(UpdateService::Environment{
        .version = QCoreApplication::applicationVersion(),
        .installRoot = InstallBundle::runningRoot(),
        .publicKey = UpdateService::builtInPublicKey(),
        .cloud = *cloud_,
        .syncUpdateNotice =
            [this](const std::optional<AppUpdate>& manifest) {
                notices_->syncUpdateNotice(manifest);
            },
        .terminate = [] { QCoreApplication::quit(); },
        .processId = QCoreApplication::applicationPid(),
        .unpackLimits = {},
    });
}

void AppComposition::buildAudioAndScreen() {
    zarIzuza_ = ZarIzuzaService::create(*cloud_, *opener_, settings_, hal_);
    // The equaliser's chain is also the one the output is muted through while it runs.
    const DigitalMuteChain::Source equaliserChain = [this]() -> std::shared_ptr<DigitalMuteChain> {
        return zarIzuza_;
    };
    deviceAudio_ = std::make_unique<DeviceAudio>(hal_, equaliserChain);
    rateController_ = std::make_shared<RateController>(RateController::Dependencies{
        .hal = hal_, .settings = settings_, .muteChain = equaliserChain});
    screen_ = ScreenService::create(ScreenService::Parts{
        .secrets = secrets_,
        .display = display_,
        .makeBrowser = ServiceBrowser::factory(),
        .settings = settings_,
    });
}

void AppComposition::buildSettingsServer() {
    AppShell* shell = shell_.get();
    settingsServer_ = SettingsServer::create(SettingsServer::Services{
        .update = *update_,
        .zarIzuza = *zarIzuza_,
        .rate = *rateController_,
        .screen = *screen_,
        .saver = *saver_,
        .intro = *intro_,
        .clearCoverCache =
            [this](std::function<void()> done) { covers_->clearCacheAsync(std::move(done)); },
        .secrets = *secrets_,
        .opener = *opener_,
        .loginItem = *loginItem_,
        .settings = *settings_,
        .executablePath = QCoreApplication::applicationFilePath(),
        .legacyLaunchAgentPath = LoginItem::autostartDir() + QStringLiteral("/corvelander.desktop"),
    });
    // The Dock switch of the settings page sets the shell's activation policy.
    settingsServer_->onDockIconChanged = [shell](bool regular) {
        shell->setActivationPolicy(regular ? IAppShell::ActivationPolicy::regular
                                           : IAppShell::ActivationPolicy::accessory);
    };
}

void AppComposition::buildCoversAndNotices() {
    covers_ = CoverService::create(settings_, recommend_);
    palettes_ = std::make_unique<PaletteStore>();
    notices_ = NoticeService::create(*cloud_);
    dailyActive_ = DailyActiveService::create(*cloud_, netHealth_);
    freeDaily_ = std::make_unique<FreeDailyService>(AppPaths::supportDir() + "/freedaily.json",
                                                    *cloud_, *netHealth_, *covers_, *settings_);
    hotKey_ = std::make_unique<GlobalHotKey>(*hotKeys_);
}

AppComposition::~AppComposition() = default;

// The one way out, in this order: nothing new comes in, the stores reach the disk, the audio
// routing is given back, the keyring's calls end, and the log closes last so that every step
// before can still say what went wrong.
void AppComposition::shutdown(AppDelegate& delegate, SingleInstance& instance) {
    stopTakingInput(delegate, instance);
    flushStores();
    releaseSystemAudio();
    SecretStore::endCalls(secretCallsLimit);
    Log::close(logCloseLimit);
}

void AppComposition::stopTakingInput(AppDelegate& delegate, SingleInstance& instance) {
    // The channel stays claimed until the process ends, so no second start reads the stores
    // before they are written; what it hands over now is not acted on.
    instance.onMessage = nullptr;
    settingsServer_->stopAtQuit(serverStopLimit);
    // Undoes a rate switch's mute, queues the equaliser's teardown, ends the player helper and
    // writes the quit line.
    delegate.applicationWillTerminate();
    StreamProcess::finishOrphans(childrenEndMs);
    RunningApps::stopFollowing();
}

// Only writes still in flight are waited for longer than the rest: a slow machine must not lose
// a change it was told, and a disk that stopped answering must still not keep the program from
// ending. Every store with writes of its own is flushed here, all at once, so one hung disk holds
// the quit for one bound and no store waits behind another; each says what it gave up.
void AppComposition::flushStores() {
    // The settings and the history say it themselves; the rest by the name their writers use.
    const std::pair<QString, std::function<bool(double)>> writers[] = {
        {QStringLiteral("合辑记忆"),
         [](double limit) { return CompilationMemory::flushCompilationMemory(limit); }},
        {QStringLiteral("偏好描述"), [this](double limit) { return taste_->flush(limit); }},
        {QStringLiteral("专辑库"),
         [this](double limit) { return recommend_->flushLibrary(limit); }},
        {QStringLiteral("挂起专辑清单"),
         [this](double limit) { return recommend_->flushSuspendedList(limit); }},
        {QStringLiteral("简介缓存"), [this](double limit) { return intro_->flush(limit); }},
        {QStringLiteral("封面索引（推荐池）"),
         [this](double limit) {
             return covers_->flushIndex(CoverService::CoverPool::pool, limit);
         }},
        {QStringLiteral("封面索引（播放）"),
         [this](double limit) {
             return covers_->flushIndex(CoverService::CoverPool::played, limit);
         }},
        {QStringLiteral("封面配色"), [this](double limit) { return palettes_->flush(limit); }},
        {QStringLiteral("[vove] 模版目录缓存"),
         [this](double limit) { return zarIzuza_->flushTemplates(limit); }},
    };
    std::vector<std::thread> running;
    running.emplace_back([] { UserDefaults::flushAll(storeQuitLimit); });
    running.emplace_back([this] { records_->flushAtQuit(storeQuitLimit); });
    for (const auto& [store, flush] : writers) {
        running.emplace_back([&store, &flush] {
            if (!flush(storeQuitLimit))
                Log::info(store + QStringLiteral("退出前仍未能写入磁盘，这次的变化未保存"));
        });
    }
    for (auto& thread : running)
        thread.join();
}

AppServices AppComposition::services() {
    return AppServices{
        .shell = *shell_,
        .makeMonitor = [] { return std::make_unique<NowPlayingMonitor>(); },
        .makePopoverViewController =
            [this] { return std::make_unique<PopoverViewController>(Bundle::main(), *opener_); },
        .makeAudioCheckWindowController =
            [] { return std::make_unique<AudioCheckWindowController>(); },
        .usage = UsageLog::shared(),
        .covers = *covers_,
        .palettes = *palettes_,
        .opener = *opener_,
        .netHealth = *netHealth_,
        .cloud = *cloud_,
        .intro = *intro_,
        .notices = *notices_,
        .dailyActive = *dailyActive_,
        .recommend = *recommend_,
        .taste = *taste_,
        .freeDaily = *freeDaily_,
        .records = *records_,
        .deviceAudio = *deviceAudio_,
        .rateController = *rateController_,
        .zarIzuza = *zarIzuza_,
        .screen = *screen_,
        .saver = *saver_,
        .settingsServer = *settingsServer_,
        .update = *update_,
        .hotKey = *hotKey_,
        .settings = *settings_,
    };
}
