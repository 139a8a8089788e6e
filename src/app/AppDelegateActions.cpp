#include "app/AppDelegate.h"

#include "app/IAppShell.h"
#include "app/Popover.h"
#include "audiocheck/IAudioCheckWindowController.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "nowplaying/MusicControl.h"
#include "popover/PlatformLinks.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "settings/ISettingsServer.h"

#include <QWidget>

// Opening pages and applications needs the desktop opener, which comes with the popover.
void AppDelegate::openCurrentAlbum() {}

void AppDelegate::openCurrentNotice() {}

void AppDelegate::togglePlayPause() {
    if (!currentTrack) return;
    GlobalQueue::async(QoS::UserInitiated, [bundleId = currentTrack->bundleId] {
        MusicControl::togglePlayPause(bundleId);
    });
}

void AppDelegate::nextTrack() {
    if (!currentTrack) return;
    GlobalQueue::async(QoS::UserInitiated,
                       [bundleId = currentTrack->bundleId] { MusicControl::nextTrack(bundleId); });
}

void AppDelegate::searchDisplayedRecommendation(const QString& platform) {
    if (!displayedRecommend) {
        Log::info(QStringLiteral("推荐专辑去向：当前没有可搜索的推荐专辑，忽略点击"));
        return;
    }
    const DisplayedRecommend shown = *displayedRecommend;
    Log::info(QStringLiteral("推荐专辑去向：") + PlatformLinks::displayName(platform) +
              QStringLiteral(" 搜 ") + shown.artist + QStringLiteral("《") + shown.album +
              QStringLiteral("》"));
    PlatformLinks::openSearch(platform, shown.artist, shown.album);
}

void AppDelegate::openSettings() {
    popover->performClose();
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.settingsServer.onRecommendChanged = [weak, recommend = &services_.recommend,
                                                   freeDaily = &services_.freeDaily] {
        if (AppSettings::shared().recommendEnabled()) {
            recommend->start();
            freeDaily->refreshIfNeeded();
        }
        if (auto self = weak.lock()) self->refreshPopoverIfShown();
    };
    services_.settingsServer.onHotKeyChanged = weakly(&AppDelegate::applyHotKeySetting);
    services_.settingsServer.open();
}

void AppDelegate::openAudioCheck() {
    popover->performClose();
    if (!audioCheckWC) audioCheckWC = services_.makeAudioCheckWindowController();
    services_.shell.activateIgnoringOtherApps();
    audioCheckWC->showWindow();
    if (QWidget* window = audioCheckWC->window(); window && window->isVisible()) {
        window->raise();
        window->activateWindow();
    }
}
