/*
 * Carries out the clicks of the popover: opening the album, a notice, the settings or the audio
 * check, and controlling the player. Actions that need a track or a recommendation read it from
 * the session at the click and do nothing without one. Player commands run on a worker queue,
 * while windows and the opener are used from the calling thread. Album pages and notice links must
 * pass WebLinks::openable before they reach the opener.
 */
#include "app/AppDelegate.h"

#include "app/AlbumSession.h"
#include "app/IAppShell.h"
#include "app/Popover.h"
#include "audiocheck/IAudioCheckWindowController.h"
#include "cloud/INoticeService.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "core/WebLinks.h"
#include "desktop/IDesktopOpener.h"
#include "nowplaying/MusicControl.h"
#include "popover/PlatformLinks.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "settings/ISettingsServer.h"

#include <QWidget>

void AppDelegate::openCurrentAlbum() {
    if (!session_->trackOnDisplay()) return;
    const TrackInfo& track = *session_->currentTrack();
    const QString bundleId = track.bundleId;
    IDesktopOpener& opener = services_.opener;
    // These two players are opened as applications and do not fall through to the web: first an
    // installed application by desktop id, in list order, then a running one, and failing both
    // just a log line.
    if (bundleId == PlatformLinks::qqBundleId || bundleId == PlatformLinks::neteaseBundleId) {
        for (const QString& desktopId : PlatformLinks::desktopIds(bundleId)) {
            if (const auto path = opener.applicationPath(desktopId)) {
                Log::info(QStringLiteral("[打开] ") + bundleId +
                          QStringLiteral(" 走 openApplication 唤起 App 本体"));
                opener.openApplication(*path);
                return;
            }
        }
        for (const RunningApplication& app : opener.runningApplications()) {
            if (PlayerIds::bundleIdFor(app) != bundleId) continue;
            Log::info(QStringLiteral("[打开] ") + bundleId +
                      QStringLiteral(" 无应用 URL，退 activate() 唤起"));
            opener.activate(app);
            return;
        }
        Log::info(QStringLiteral("[打开] ") + bundleId + QStringLiteral(" 找不到应用，唤起失败"));
        return;
    }
    if (const std::optional<QString>& albumPage = session_->albumPageURL()) {
        // A catalogue address is opened only as a web page; anything else falls to the search.
        if (const auto page = WebLinks::openable(albumPage->trimmed())) {
            opener.openUrl(*page);
            return;
        }
        Log::info(QStringLiteral("[打开] 专辑页地址不是网页，改走搜索：") + *albumPage);
    }
    // The resolved artist, not the one in the track, goes into the query. Strict parsing makes a
    // malformed address invalid, and then nothing opens.
    const QString q = PlatformLinks::encodedQuery(session_->currentArtist() + u' ' + track.album);
    const QUrl search(PlatformLinks::amWebURL(q), QUrl::StrictMode);
    if (search.isValid()) opener.openUrl(search);
}

void AppDelegate::openCurrentNotice() {
    if (services_.notices.showingUpdate()) {
        openSettings();
        return;
    }
    const auto notice = services_.notices.current();
    if (!notice) return;
    QString link = notice->url.trimmed();
    // The scheme is added only to a link with some text, so that an empty one stays empty and is
    // caught below.
    if (!link.isEmpty() && !link.contains(QStringLiteral("://"))) {
        link = QStringLiteral("https://") + link;
    }
    if (link.isEmpty()) return;
    // Only web pages: a notice must not open files or applications.
    if (const auto page = WebLinks::openable(link)) {
        services_.opener.openUrl(*page);
    } else {
        Log::info(QStringLiteral("[通知] 链接不是网页地址，未打开：") + link);
    }
}

void AppDelegate::togglePlayPause() {
    if (!session_->currentTrack()) return;
    // The bundle id is copied into the job before it is queued, so the worker does not touch the
    // session.
    GlobalQueue::async(QoS::UserInitiated, [bundleId = session_->currentTrack()->bundleId] {
        MusicControl::togglePlayPause(bundleId);
    });
}

void AppDelegate::nextTrack() {
    if (!session_->currentTrack()) return;
    GlobalQueue::async(QoS::UserInitiated, [bundleId = session_->currentTrack()->bundleId] {
        MusicControl::nextTrack(bundleId);
    });
}

void AppDelegate::searchDisplayedRecommendation(const QString& platform) {
    const std::optional<AlbumSession::DisplayedRecommend>& displayed =
        session_->displayedRecommend();
    if (!displayed) {
        Log::info(QStringLiteral("推荐专辑去向：当前没有可搜索的推荐专辑，忽略点击"));
        return;
    }
    // A copy, as the reference points into the session: the names stay the same through the log
    // line and the search.
    const AlbumSession::DisplayedRecommend shown = *displayed;
    Log::info(QStringLiteral("推荐专辑去向：") + PlatformLinks::displayName(platform) +
              QStringLiteral(" 搜 ") + shown.artist + QStringLiteral("《") + shown.album +
              QStringLiteral("》"));
    PlatformLinks::openSearch(platform, shown.artist, shown.album, services_.opener);
}

void AppDelegate::openSettings() {
    popover->performClose();
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Both callbacks are set before the server opens. This one holds the delegate weakly but the
    // services by plain pointer, so the services must outlive it; they are still started when the
    // delegate is gone.
    services_.settingsServer.onRecommendChanged = [weak, recommend = &services_.recommend,
                                                   freeDaily = &services_.freeDaily,
                                                   settings = &services_.settings] {
        if (settings->recommendEnabled()) {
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
    // Made on the first opening and kept, so later calls show the window of the same controller
    // again.
    if (!audioCheckWC) audioCheckWC = services_.makeAudioCheckWindowController();
    services_.shell.activateIgnoringOtherApps();
    audioCheckWC->showWindow();
    if (QWidget* window = audioCheckWC->window(); window && window->isVisible()) {
        window->raise();
        window->activateWindow();
    }
}
