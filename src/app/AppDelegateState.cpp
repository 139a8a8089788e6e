#include "app/AppDelegate.h"

#include "app/IntroOrchestrator.h"
#include "cloud/INoticeService.h"
#include "core/AlbumKey.h"
#include "core/AppSettings.h"
#include "core/PlayerIdentity.h"
#include "covers/CoverService.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "recommend/IRecordStore.h"

PopoverState AppDelegate::buildState() {
    PopoverState state;
    lastBuiltIsOffState = false;
    displayedRecommend.reset();
    const bool recommendEnabled = AppSettings::shared().recommendEnabled();
    const QString key = displayedKey();

    if (currentTrack && !showingPauseRecommend) {
        const TrackInfo& track = *currentTrack;
        state.statusTitle = track.playing ? QStringLiteral("正在播放") : QStringLiteral("已暂停");
        state.statusMiddle = QStringLiteral("来自 ") + sourceDisplayName(track.bundleId);
        state.album = track.album;
        state.artist = currentArtist;
        state.year = currentYear;
        state.yearSettled = yearSettled;
        state.cover = currentCover;
        state.coverKey = key;
        state.isPlaying = track.playing;
        state.intro = introOrchestrator->displayText(key);
        return state;
    }

    if (!recommendEnabled) {
        const auto [appreciated, completed] = services_.records.weeklyStats();
        state.statusTitle = QStringLiteral("Murvale");
        state.statusMiddle = QStringLiteral("本周欣赏") + QString::number(appreciated) +
                             QStringLiteral("张 / 听完") + QString::number(completed) +
                             QStringLiteral("张");
        state.isRecommend = true;
        state.isOffState = true;
        lastBuiltIsOffState = true;
    } else if (const auto item = services_.recommend.current()) {
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.album = item->album;
        state.artist = item->artist;
        state.year = item->year;
        state.cover = services_.covers.cachedImage(item->coverKey);
        state.coverKey = item->coverKey;
        state.isRecommend = true;
        state.intro = introOrchestrator->displayText(key);
        displayedRecommend = DisplayedRecommend{item->artist, item->album};
    } else if (const auto daily = services_.freeDaily.today()) {
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.album = daily->album;
        state.artist = daily->artist;
        state.year = daily->year;
        state.cover = services_.freeDaily.coverImage();
        state.intro = daily->text;
        state.isRecommend = true;
        displayedRecommend = DisplayedRecommend{daily->artist, daily->album};
    } else {
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.album = QStringLiteral("（暂无推荐）");
        state.isRecommend = true;
    }
    if (const auto notice = services_.notices.current()) {
        state.noticeText = notice->text;
        state.noticeURL = notice->url;
    }
    return state;
}

QString AppDelegate::displayedKey() {
    if (currentTrack && !showingPauseRecommend) {
        if (const auto canonical =
                services_.recommend.canonicalKey(currentArtist, currentTrack->album, currentYear)) {
            return *canonical;
        }
        return albumKey(currentArtist, currentTrack->album);
    }
    if (AppSettings::shared().recommendEnabled()) {
        if (const auto item = services_.recommend.current()) return item->coverKey;
    }
    return QString();
}

QString AppDelegate::displayedCoarse() {
    if (currentTrack && !showingPauseRecommend) {
        return (currentTrack->artist + u'|' + currentTrack->album).toLower();
    }
    if (const auto item = services_.recommend.current()) {
        return (item->artist + u'|' + item->album).toLower();
    }
    return QString();
}
