/*
 * Builds the popover's state from the session and the services, and answers which album is on
 * display. buildState() takes the first view that applies: the track, the off view, the current
 * recommendation, the daily album, or the empty view. Each builder fills the state, and the facts
 * it returns decide the generated mark and the palette. What was shown is remembered for the
 * accessors in the header. Missing covers and palettes are fetched aside, and the host is then
 * asked to refresh, which leads to another build.
 */
#include "app/AlbumSession.h"

#include "app/IntroOrchestrator.h"
#include "app/SessionHost.h"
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
#include "desktop/RunningApps.h"
#include "nowplaying/INowPlayingMonitor.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "recommend/IRecordStore.h"
#include "recommend/ITasteService.h"

namespace {

const QString fallbackNote =
    QStringLiteral("未找到 mediaremote-adapter，当前是兜底模式：只能监听 Apple Music。");
// An introduction beginning with this text is never marked as generated, whatever the view
// reported.
const QString honestPrefix = QStringLiteral("这张专辑暂时查不到可靠资料");
const QString failurePrefix = QStringLiteral("简介生成失败");
constexpr double yearPlaceholderAfter = 3.0;

// Folds case only, so "Air" with "Moon Safari" gives "air|moon safari". It has to be formed like
// the orchestrator's introTextCoarse, which introduce() compares it with.
QString coarseKey(const QString& artist, const QString& album) {
    return (artist + u'|' + album).toLower();
}

bool reported(const QString& key) {
    return UserDefaults::standard().stringList(QStringLiteral("reportedIntroKeys")).contains(key);
}

void logPalette(const RawPalette& palette, const QString& album) {
    // The conversion cuts off the fraction: a ratio of 0.239 is logged as 23.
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

PopoverState AlbumSession::buildState() {
    // Cleared before a view is chosen, since only some views set these again. Otherwise the
    // accessors would go on reporting the recommendation or off view of an earlier build.
    lastBuiltIsOffState_ = false;
    displayedRecommend_.reset();

    PopoverState state;
    state.introStreaming = intro_.introStreamingNow;
    if (monitor_.usingFallback()) state.note = fallbackNote;

    ViewFacts facts;
    const bool recommendEnabled = services_.settings.recommendEnabled();
    // A paused track stays in this view until the pause is latched, and the recommendation setting
    // has no say while it does.
    if (currentTrack_ && !showingPauseRecommend_) {
        facts = buildPlayingView(state);
    } else if (!recommendEnabled) {
        facts = buildOffView(state);
    } else if (const auto rec = services_.recommend.current()) {
        facts = buildRecommendView(state, *rec);
    } else if (const auto daily = services_.freeDaily.today()) {
        facts = buildDailyView(state, *daily);
    } else {
        buildEmptyView(state);
    }

    // Runs after the view is built, because it judges the final introduction text.
    state.introIsGenerated = state.intro.startsWith(honestPrefix) ? false : facts.generated;
    // The off view and the empty view leave the key empty, so no palette is looked up or extracted
    // for them.
    if (!facts.paletteKey.isEmpty()) takePalette(state, facts.paletteKey, facts.paletteAlbum);
    return state;
}

AlbumSession::ViewFacts AlbumSession::buildPlayingView(PopoverState& state) {
    const TrackInfo& track = *currentTrack_;
    // This may be the canonical key of the recommendation library. The cover, the introduction and
    // the reported mark all use it, so they refer to one album.
    const QString key = displayedKey();
    state.statusTitle = track.playing ? QStringLiteral("正在播放") : QStringLiteral("已暂停");
    state.statusMiddle =
        QStringLiteral("来自 ") + sourceDisplayName(track.bundleId, RunningApps::list());
    state.album = ITunesService::toSimplified(track.album);
    state.artist = TrackInfo::isCompilationArtist(currentArtist_)
                       ? QStringLiteral("群星")
                       : ITunesService::toSimplified(currentArtist_);
    state.year = currentYear_;
    // A year already known counts as settled even while the lookup is still running.
    state.yearSettled = yearSettled_ || !currentYear_.isEmpty();
    // With the wait begun at 50.0 s, builds from 53.0 s on show the placeholder as due. Without a
    // wait it is never due.
    state.yearPlaceholderDue =
        yearWaitStart_ && Clock::now() - *yearWaitStart_ >= yearPlaceholderAfter;
    state.cover = currentCover_;
    state.coverKey = key;
    ViewFacts facts;
    // Passes the artist as the player reported it, not the resolved one shown above, because the
    // coarse key in displayedCoarse() is formed from the same reported names.
    facts.generated = introduce(state, track.artist, track.album, key);
    // An introduction with no recorded source is labelled as "ai".
    state.introSource = services_.intro.source(key).value_or(QStringLiteral("ai"));
    state.introReported = reported(key);
    state.isPlaying = track.playing;
    // The palette is filed under the plain album key, whatever the canonical key.
    facts.paletteKey = albumKey(currentArtist_, track.album);
    facts.paletteAlbum = track.album;
    return facts;
}

AlbumSession::ViewFacts AlbumSession::buildOffView(PopoverState& state) {
    state.statusTitle = QStringLiteral("Murvale");
    state.statusMiddle = weeklyLine();
    state.tasteText = services_.taste.currentText();
    state.isOffState = true;
    state.isRecommend = true;
    takeNotice(state);
    lastBuiltIsOffState_ = true;
    return {};
}

AlbumSession::ViewFacts AlbumSession::buildRecommendView(PopoverState& state, const RecItem& rec) {
    state.statusTitle = QStringLiteral("偶遇好碟");
    state.statusMiddle = weeklyLine();
    state.tasteText = services_.taste.currentText();
    state.album = ITunesService::toSimplified(rec.album);
    state.artist = ITunesService::toSimplified(rec.artist);
    state.year = rec.year;
    state.yearSettled = true;
    state.cover = services_.covers.cachedImage(rec.coverKey, host_.popoverShown());
    if (!state.cover) {
        // Only a missing cover starts this. The callback may come after the session is gone, so it
        // checks the session before it touches the host.
        services_.recommend.healCoverIfMissing(rec, [&host = host_, weak = weak_from_this()] {
            if (weak.lock()) host.refreshPopoverIfShown();
        });
    }
    state.coverKey = rec.coverKey;
    ViewFacts facts;
    facts.generated = introduce(state, rec.artist, rec.album, rec.coverKey);
    state.introSource = services_.intro.source(rec.coverKey).value_or(QStringLiteral("ai"));
    state.introReported = reported(rec.coverKey);
    state.isRecommend = true;
    takeNotice(state);
    facts.paletteKey = rec.coverKey;
    facts.paletteAlbum = rec.album;
    displayedRecommend_ = DisplayedRecommend{rec.artist, rec.album};
    return facts;
}

// The daily album brings its own text, so introduce() is bypassed and a text of the orchestrator
// cannot replace it. The text counts as finished when it is not empty. The service's own image
// goes before the cover cache.
AlbumSession::ViewFacts AlbumSession::buildDailyView(PopoverState& state,
                                                     const IFreeDailyService::Daily& daily) {
    const QString key = albumKey(daily.artist, daily.album);
    state.statusTitle = QStringLiteral("偶遇好碟");
    state.statusMiddle = weeklyLine();
    state.album = ITunesService::toSimplified(daily.album);
    state.artist = ITunesService::toSimplified(daily.artist);
    state.year = daily.year;
    state.yearSettled = true;
    state.cover = services_.freeDaily.coverImage();
    if (!state.cover) state.cover = services_.covers.cachedImage(key, host_.popoverShown());
    state.coverKey = key;
    state.intro = ITunesService::toSimplified(daily.text);
    state.introSource = QStringLiteral("manual");
    state.introReported = reported(key);
    state.isRecommend = true;
    takeNotice(state);
    displayedRecommend_ = DisplayedRecommend{daily.artist, daily.album};
    return ViewFacts{!daily.text.isEmpty(), key, daily.album};
}

void AlbumSession::buildEmptyView(PopoverState& state) {
    state.statusTitle = QStringLiteral("偶遇好碟");
    state.album = QStringLiteral("（暂无推荐）");
    // The wording depends on whether a library is being prepared right now, so the user knows
    // whether to wait or to restart.
    state.intro = services_.recommend.generating()
                      ? QStringLiteral("正在为你准备专辑库，第一张马上就来…")
                      : QStringLiteral("专辑库暂时是空的，重启 App 会再试一次。");
    state.isRecommend = true;
    takeNotice(state);
}

// Tries the sources from the freshest to the stored one: the text now being written for this
// album, then the last text held in memory if it belongs to the album, then what is filed under
// the key. The result tells whether the text may be treated as complete, and it becomes the
// generated mark.
bool AlbumSession::introduce(PopoverState& state, const QString& artist, const QString& album,
                             const QString& key) {
    if (const auto streaming = intro_.inFlightIntroText(artist, album)) {
        state.intro = *streaming;
        return intro_.introFooterReady;
    }
    if (!intro_.introText.isEmpty() && intro_.introTextCoarse == coarseKey(artist, album)) {
        state.intro = ITunesService::toSimplified(intro_.introText);
        // A failure message is shown like any other text but does not count as a finished
        // introduction.
        return !intro_.introStreamingNow && !intro_.introText.startsWith(failurePrefix);
    }
    state.intro = intro_.introDisplayText(key);
    if (!intro_.introIsReal(key)) return false;
    // While an introduction is in flight, even a stored text waits for the footer flag before it
    // counts as finished.
    return intro_.introInFlightCoarse.isEmpty() ? true : intro_.introFooterReady;
}

void AlbumSession::takeNotice(PopoverState& state) {
    if (const auto notice = services_.notices.current()) {
        state.noticeText = notice->text;
        state.noticeURL = notice->url;
    }
}

QString AlbumSession::weeklyLine() {
    // Figures of 5 and 2 give "本周欣赏5张 / 听完2张".
    const auto [appreciated, completed] = services_.records.weeklyStats();
    return QStringLiteral("本周欣赏") + QString::number(appreciated) + QStringLiteral("张 / 听完") +
           QString::number(completed) + QStringLiteral("张");
}

// A palette not yet known is extracted once per key, off the main thread, from the cover shown.
void AlbumSession::takePalette(PopoverState& state, const QString& key, const QString& album) {
    PaletteStore& palettes = services_.palettes;
    state.palette = palettes.palette(key);
    // beginCompute() must stay last: it claims the key, and a claim made without a cover to
    // extract from would never be ended by store() or abandonCompute().
    if (state.palette || !state.cover || !palettes.beginCompute(key)) return;
    // The image, key and album are copied, so the worker needs nothing from the session, which may
    // end meanwhile.
    GlobalQueue::async(QoS::Utility, [&host = host_, weak = weak_from_this(), &palettes,
                                      image = *state.cover, key, album] {
        const auto palette = CoverColor::extract(image);
        if (!palette) {
            palettes.abandonCompute(key);
            return;
        }
        // Stored before the refresh is posted, so that the build it causes finds the palette
        // instead of extracting again.
        palettes.store(*palette, key);
        logPalette(*palette, album);
        MainQueue::async([&host, weak] {
            if (weak.lock()) host.refreshPopoverIfShown();
        });
    });
}

// A canonical key from the recommendation library goes before the plain album key. With no track
// on display, the current recommendation's cover key is given if recommendations are enabled,
// otherwise an empty string.
QString AlbumSession::displayedKey() {
    if (currentTrack_ && !showingPauseRecommend_) {
        if (const auto canonical = services_.recommend.canonicalKey(
                currentArtist_, currentTrack_->album, currentYear_)) {
            return *canonical;
        }
        return albumKey(currentArtist_, currentTrack_->album);
    }
    if (services_.settings.recommendEnabled()) {
        if (const auto item = services_.recommend.current()) return item->coverKey;
    }
    return QString();
}

QString AlbumSession::displayedCoarse() {
    if (currentTrack_ && !showingPauseRecommend_) {
        // Uses the reported artist, whereas displayedKey() uses the resolved one.
        return coarseKey(currentTrack_->artist, currentTrack_->album);
    }
    if (const auto item = services_.recommend.current()) {
        return coarseKey(item->artist, item->album);
    }
    return QString();
}
