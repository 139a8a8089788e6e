/*
 * Turns the delegate's current data into the PopoverState for the popover, and names the album on
 * display by key. buildState takes the first case that fits: the track, the switched-off view, a
 * recommendation, the daily album, or an empty library. A recommendation's absent cover is
 * requested and an absent palette is computed in the background, and a refresh of the shown
 * popover then builds the state again. buildState also leaves notes for the delegate in
 * lastBuiltIsOffState and displayedRecommend.
 */
#include "app/AppDelegate.h"

#include "app/IntroOrchestrator.h"
#include "app/Popover.h"
#include "base/Clock.h"
#include "base/UserDefaults.h"
#include "cloud/IIntroService.h"
#include "cloud/INoticeService.h"
#include "core/AlbumKey.h"
#include "core/AppSettings.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "covers/CoverColor.h"
#include "covers/CoverService.h"
#include "covers/PaletteStore.h"
#include "nowplaying/INowPlayingMonitor.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "recommend/IRecordStore.h"
#include "recommend/ITasteService.h"

namespace {

const QString fallbackNote =
    QStringLiteral("未找到 mediaremote-adapter，当前是兜底模式：只能监听 Apple Music。");
const QString honestPrefix = QStringLiteral("这张专辑暂时查不到可靠资料");
const QString failurePrefix = QStringLiteral("简介生成失败");
// The same three seconds as the refresh timer that handleTrack sets for an album without a year,
// so the build it triggers finds the wait over.
constexpr double yearPlaceholderAfter = 3.0;

// Makes names match whatever their case: artist ABC and album Blue give abc|blue. The
// orchestrator's coarse keys are compared in this form.
QString coarseKey(const QString& artist, const QString& album) {
    return (artist + u'|' + album).toLower();
}

bool reported(const QString& key) {
    return UserDefaults::standard().stringList(QStringLiteral("reportedIntroKeys")).contains(key);
}

void logPalette(const RawPalette& palette, const QString& album) {
    // Whole percent, cut off rather than rounded: 0.257 gives 25.
    const QString ratio = QString::number(qint64(palette.chromaticRatio * 100));
    if (palette.neutral) {
        Log::info(QStringLiteral("[取色] 《") + album +
                  QStringLiteral("》无可用有彩色（有彩占比 ") + ratio +
                  QStringLiteral("%），走系统色"));
        return;
    }
    Log::info(QStringLiteral("[取色] 《") + album + QStringLiteral("》主色 ") +
              CoverColor::hex(palette.pH, palette.pS, palette.pL) + QStringLiteral(" 辅色 ") +
              CoverColor::hex(palette.sH, palette.sS, palette.sL) + QStringLiteral("（有彩占比 ") +
              ratio + QStringLiteral("%）"));
}

} // namespace

PopoverState AppDelegate::buildState() {
    // Cleared first, as only some of the cases below set these two and the values of the last
    // build must not linger.
    lastBuiltIsOffState = false;
    displayedRecommend.reset();
    const bool shown = popover->isShown();
    IntroOrchestrator& intro = *introOrchestrator;

    PopoverState state;
    state.introStreaming = intro.introStreamingNow;
    if (monitor->usingFallback()) state.note = fallbackNote;

    // Which introduction shows for the album with these names and key, and whether it counts
    // as finished.
    auto introduce = [&](const QString& artist, const QString& album, const QString& key) {
        // A text still being written comes first, and counts as finished only once its footer is
        // ready.
        if (const auto streaming = intro.inFlightIntroText(artist, album)) {
            state.intro = *streaming;
            return intro.introFooterReady;
        }
        // Next comes the text held by the orchestrator, if its names match. It is unfinished while
        // streaming, and a failure message does not count as an introduction.
        if (!intro.introText.isEmpty() && intro.introTextCoarse == coarseKey(artist, album)) {
            state.intro = ITunesService::toSimplified(intro.introText);
            return !intro.introStreamingNow && !intro.introText.startsWith(failurePrefix);
        }
        // Last comes the text for the key. If it is real, it counts as finished when no
        // introduction is in flight; otherwise the footer decides.
        state.intro = intro.introDisplayText(key);
        if (!intro.introIsReal(key)) return false;
        return intro.introInFlightCoarse.isEmpty() ? true : intro.introFooterReady;
    };
    auto takeNotice = [&] {
        if (const auto notice = services_.notices.current()) {
            state.noticeText = notice->text;
            state.noticeURL = notice->url;
        }
    };
    auto weeklyLine = [&] {
        const auto [appreciated, completed] = services_.records.weeklyStats();
        return QStringLiteral("本周欣赏") + QString::number(appreciated) +
               QStringLiteral("张 / 听完") + QString::number(completed) + QStringLiteral("张");
    };

    bool generated = false;
    QString paletteKey;
    QString paletteAlbum;
    const bool recommendEnabled = services_.settings.recommendEnabled();

    // A track that is paused but not yet latched still takes this case, so the popover stays on
    // the album for the first seconds of a pause.
    if (currentTrack && !showingPauseRecommend) {
        const TrackInfo& track = *currentTrack;
        const QString key = displayedKey();
        state.statusTitle = track.playing ? QStringLiteral("正在播放") : QStringLiteral("已暂停");
        state.statusMiddle = QStringLiteral("来自 ") + sourceDisplayName(track.bundleId);
        state.album = ITunesService::toSimplified(track.album);
        state.artist = TrackInfo::isCompilationArtist(currentArtist)
                           ? QStringLiteral("群星")
                           : ITunesService::toSimplified(currentArtist);
        state.year = currentYear;
        state.yearSettled = yearSettled || !currentYear.isEmpty();
        state.yearPlaceholderDue =
            yearWaitStart && Clock::now() - *yearWaitStart >= yearPlaceholderAfter;
        state.cover = currentCover;
        state.coverKey = key;
        // The artist as reported is used, not the resolved one, as displayedCoarse builds its key
        // from the same names.
        generated = introduce(track.artist, track.album, key);
        state.introSource = services_.intro.source(key).value_or(QStringLiteral("ai"));
        state.introReported = reported(key);
        state.isPlaying = track.playing;
        // The palette is filed under the plain album key, whatever the canonical key.
        paletteKey = albumKey(currentArtist, track.album);
        paletteAlbum = track.album;
    } else if (!recommendEnabled) {
        // Reached with recommendations switched off, also when a paused track has been latched.
        state.statusTitle = QStringLiteral("Murvale");
        state.statusMiddle = weeklyLine();
        state.tasteText = services_.taste.currentText();
        state.isOffState = true;
        state.isRecommend = true;
        takeNotice();
        lastBuiltIsOffState = true;
    } else if (const auto rec = services_.recommend.current()) {
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.statusMiddle = weeklyLine();
        state.tasteText = services_.taste.currentText();
        state.album = ITunesService::toSimplified(rec->album);
        state.artist = ITunesService::toSimplified(rec->artist);
        state.year = rec->year;
        state.yearSettled = true;
        state.cover = services_.covers.cachedImage(rec->coverKey, shown);
        // The callback may come after the delegate is gone, hence the weak pointer. Its refresh
        // builds the state again, which looks in the cache once more.
        if (!state.cover) {
            const std::weak_ptr<AppDelegate> weak = weak_from_this();
            services_.recommend.healCoverIfMissing(*rec, [weak] {
                if (auto self = weak.lock()) self->refreshPopoverIfShown();
            });
        }
        state.coverKey = rec->coverKey;
        generated = introduce(rec->artist, rec->album, rec->coverKey);
        state.introSource = services_.intro.source(rec->coverKey).value_or(QStringLiteral("ai"));
        state.introReported = reported(rec->coverKey);
        state.isRecommend = true;
        takeNotice();
        paletteKey = rec->coverKey;
        paletteAlbum = rec->album;
        // The names as delivered, not the simplified ones on screen.
        displayedRecommend = DisplayedRecommend{rec->artist, rec->album};
    } else if (const auto daily = services_.freeDaily.today()) {
        const QString key = albumKey(daily->artist, daily->album);
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.statusMiddle = weeklyLine();
        state.album = ITunesService::toSimplified(daily->album);
        state.artist = ITunesService::toSimplified(daily->artist);
        state.year = daily->year;
        state.yearSettled = true;
        state.cover = services_.freeDaily.coverImage();
        if (!state.cover) state.cover = services_.covers.cachedImage(key, shown);
        state.coverKey = key;
        // The daily album brings its own text, so the orchestrator is not asked for one, and an
        // empty text counts as not generated.
        state.intro = ITunesService::toSimplified(daily->text);
        generated = !daily->text.isEmpty();
        state.introSource = QStringLiteral("manual");
        state.introReported = reported(key);
        state.isRecommend = true;
        takeNotice();
        paletteKey = key;
        paletteAlbum = daily->album;
        displayedRecommend = DisplayedRecommend{daily->artist, daily->album};
    } else {
        // No palette key is set in this case, so the palette step below is skipped.
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.album = QStringLiteral("（暂无推荐）");
        state.intro = services_.recommend.generating()
                          ? QStringLiteral("正在为你准备专辑库，第一张马上就来…")
                          : QStringLiteral("专辑库暂时是空的，重启 App 会再试一次。");
        state.isRecommend = true;
        takeNotice();
    }

    // The message that nothing reliable was found may come from a finished introduction, but must
    // not pass for a generated one.
    state.introIsGenerated = state.intro.startsWith(honestPrefix) ? false : generated;

    if (!paletteKey.isEmpty()) {
        PaletteStore& palettes = services_.palettes;
        state.palette = palettes.palette(paletteKey);
        // beginCompute decides whether this build starts the work. Once started, the job ends in
        // either store or abandonCompute, so a new way out of it must call one of them too.
        if (!state.palette && state.cover && palettes.beginCompute(paletteKey)) {
            const std::weak_ptr<AppDelegate> weak = weak_from_this();
            // The image is copied into the job, while the palette store is held by reference and
            // must outlive it.
            GlobalQueue::async(QoS::Utility, [weak, &palettes, image = *state.cover,
                                              key = paletteKey, album = paletteAlbum] {
                const auto palette = CoverColor::extract(image);
                if (!palette) {
                    palettes.abandonCompute(key);
                    return;
                }
                palettes.store(*palette, key);
                logPalette(*palette, album);
                MainQueue::async([weak] {
                    if (auto self = weak.lock()) self->refreshPopoverIfShown();
                });
            });
        }
    }
    return state;
}

QString AppDelegate::displayedKey() {
    if (currentTrack && !showingPauseRecommend) {
        // The year takes part in the lookup, so the key may change when the year of the same album
        // arrives later.
        if (const auto canonical =
                services_.recommend.canonicalKey(currentArtist, currentTrack->album, currentYear)) {
            return *canonical;
        }
        return albumKey(currentArtist, currentTrack->album);
    }
    if (services_.settings.recommendEnabled()) {
        if (const auto item = services_.recommend.current()) return item->coverKey;
    }
    // Empty when neither a track nor a recommendation gives a key; the daily album gets none here
    // either.
    return QString();
}

QString AppDelegate::displayedCoarse() {
    if (currentTrack && !showingPauseRecommend) {
        return coarseKey(currentTrack->artist, currentTrack->album);
    }
    if (const auto item = services_.recommend.current()) {
        return coarseKey(item->artist, item->album);
    }
    return QString();
}
