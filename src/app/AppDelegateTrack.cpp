#include "app/AppDelegate.h"

#include "audio/IRateController.h"
#include "core/AlbumKey.h"
#include "core/Log.h"

// Until the full track handling lands, a report only sets the album on display.
void AppDelegate::handleTrack(const std::optional<TrackInfo>& track) {
    if (!track) {
        Log::info(QStringLiteral("当前没有播放"));
        currentTrack.reset();
        currentKey.clear();
        currentArtist.clear();
        currentYear.clear();
        currentCover.reset();
    } else {
        Log::info(QStringLiteral("正在播放：") + track->title + QStringLiteral(" - ") +
                  track->artist + QStringLiteral("《") + track->album + QStringLiteral("》（") +
                  track->bundleId +
                  (track->playing ? QStringLiteral("，播放中）") : QStringLiteral("，已暂停）")));
        currentTrack = track;
        currentArtist = track->effectiveArtist().trimmed();
        currentKey = albumKey(currentArtist, track->album);
        currentYear = track->year;
        if (track->playing) services_.rateController.consider(*track);
    }
    updateStatusItem();
    refreshPopoverIfShown();
}

void AppDelegate::screenSettleCoverArrived(const QString&, const QString&,
                                           const std::optional<QImage>&,
                                           const std::optional<AlbumMeta>&) {}
