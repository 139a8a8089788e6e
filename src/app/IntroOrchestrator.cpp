/*
 * Fetches the introduction of the album on display and holds it in a single text slot.
 * ensureIntroForDisplayed decides whether to ask and starts the request; its callbacks hop to the
 * main queue, where handlePartial streams text into the slot and handleCompletion settles it as a
 * text, a failure or a rejection by the gate. The slot is tied to an exact key, the running
 * request to a coarse key that can stay the same while the exact one changes. Callbacks hold weak
 * pointers, so the object has to be owned by a shared_ptr.
 */
#include "app/IntroOrchestrator.h"

#include "base/Clock.h"
#include "base/UserDefaults.h"
#include "cloud/IIntroService.h"
#include "cloud/IntroService.h"
#include "cloud/NetHealth.h"
#include "cloud/ReportWire.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "core/TrackInfo.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

const QString compilationArtist = QStringLiteral("群星（多位艺人的合辑）");
constexpr double partialRefreshInterval = 0.2;
constexpr double dotsInterval = 0.4;
constexpr double yearWaitSeconds = 2.5;
// The block comes a little after the wait ends, so its call finds the wait over.
constexpr double yearWaitBlockSeconds = 2.6;
constexpr double retryAfterFailure = 30;
constexpr double backoffBase = 30;
constexpr double backoffCap = 600;

// Players whose reports name albums that exist, so the service need not check.
bool existenceTrusted(const QString& bundleId) {
    static const QSet<QString> trusted{PlayerIds::appleMusic,
                                       QStringLiteral("com.tencent.QQMusicMac"),
                                       QStringLiteral("com.netease.163music")};
    return trusted.contains(bundleId);
}

// inFlightIntroText compares this with the coarse key taken from the host, so both have to be
// built the same way: artist, bar, album, in lower case.
QString coarseOf(const QString& artist, const QString& album) {
    return (artist + u'|' + album).toLower();
}

bool isFailureText(const QString& text) {
    return text.startsWith(QString::fromUtf8(IntroOrchestrator::failurePrefix));
}

} // namespace

// What the callbacks of one request carry.
struct IntroOrchestrator::Request {
    // Copied from introGenerationToken when the request starts; once a newer request has raised
    // that counter, callbacks carrying the old number are dropped.
    qint64 token = 0;
    QString key;
    QString coarse;
    QString album;
    // Throttles the popover refresh of this request's partial texts.
    double lastRefresh = NetHealth::distantPast;
};

IntroOrchestrator::IntroOrchestrator(IntroHost& host, IIntroService& intro, CloudService& cloud,
                                     NetHealth& health)
    : introGenStartedAt(Clock::now()), introRetryAfter(NetHealth::distantPast),
      introYearWaitUntil(NetHealth::distantPast), host_(host), intro_(intro), cloud_(cloud),
      health_(health), introNetLastFailAt(NetHealth::distantPast),
      introNetRetryAt(NetHealth::distantPast) {}

// Not a pure query: when the service has succeeded since the last failure, it also zeroes the
// streak and the retry time, so the next failure starts again at 30 seconds.
bool IntroOrchestrator::introBackoffAllows() {
    std::lock_guard lock(introNetLock);
    // Any success of the web service since the last failure ends the back-off.
    if (health_.lastSuccess() > introNetLastFailAt) {
        introNetFailStreak = 0;
        introNetRetryAt = NetHealth::distantPast;
    }
    return !(Clock::now() < introNetRetryAt);
}

void IntroOrchestrator::ensureIntroForDisplayed() {
    const QString key = host_.displayedKey();
    if (key.isEmpty()) return;
    const double now = Clock::now();
    if (introForKey == key) {
        // A slot already held for this key is left alone, even while its text is still empty. A
        // failure text is asked for again after 30 seconds, or at once when the stored retry time
        // belongs to another album.
        if (!isFailureText(introText)) return;
        if (host_.displayedCoarse() == introRetryCoarse && now < introRetryAfter) return;
        introForKey.clear();
    }

    const QString coarse = host_.displayedCoarse();
    if (coarse.isEmpty()) return;
    // The exact key may have changed while the same album's request runs; that request goes on,
    // and handleCompletion sees to a follow-up.
    if (introInFlightCoarse == coarse) return;

    QString artist, album, year;
    bool trusted = true;
    bool yearWait = false;
    const auto track = host_.currentTrack();
    if (track && !host_.showingPauseRecommend()) {
        // The display's key is the playing album's key here, so the report is what to ask for.
        const QString resolved = host_.currentArtist();
        artist = TrackInfo::isCompilationArtist(resolved) ? compilationArtist : resolved;
        album = track->album;
        year = host_.currentYear();
        trusted = existenceTrusted(track->bundleId);
        // Waits when there is no year yet, or when Apple Music plays and the year on hand did not
        // come from the player.
        yearWait = year.isEmpty() || (track->bundleId == PlayerIds::appleMusic &&
                                      host_.playerYearKey() != host_.currentKey());
    } else {
        const auto rec = host_.currentRecommendation();
        if (!rec || rec->coverKey != key) return;
        artist = rec->artist;
        album = rec->album;
        year = rec->year;
    }

    if (yearWait) {
        // The first call, at time 0, marks the album and leaves; calls before 2.5 seconds return
        // here. The block at 2.6 ends the wait and, with the popover open, asks again, and the
        // request goes out with whatever year there is. If the player's year arrives sooner, this
        // branch is skipped altogether.
        if (introYearWaitCoarse == coarse) {
            if (now < introYearWaitUntil) return;
            introYearWaitCoarse.clear();
        } else {
            introYearWaitCoarse = coarse;
            introYearWaitUntil = now + yearWaitSeconds;
            MainQueue::after(yearWaitBlockSeconds, [weak = weak_from_this(), coarse] {
                const auto self = weak.lock();
                if (!self || self->introYearWaitCoarse != coarse) return;
                self->introYearWaitUntil = NetHealth::distantPast;
                if (self->host_.popoverShown()) self->ensureIntroForDisplayed();
            });
            return;
        }
    }

    if (introGateRejectedCoarse == coarse) {
        if (!introBackoffAllows()) return;
        introGateRejectedCoarse.clear();
    }

    // Slot and in-flight mark are claimed before the service is called, so a further
    // ensureIntroForDisplayed for the same album returns early instead of asking twice.
    introForKey = key;
    introInFlightCoarse = coarse;
    introGenStartedAt = now;
    startIntroDotsTimerIfNeeded();
    introFooterReady = false;
    auto request = std::make_shared<Request>();
    request->token = ++introGenerationToken;
    request->key = key;
    request->coarse = coarse;
    request->album = album;
    introStreamingNow = false;

    const std::weak_ptr<IntroOrchestrator> weak = weak_from_this();
    intro_.intro(
        artist, album, year, trusted,
        [weak, request](const QString& partial) {
            MainQueue::async([weak, request, partial] {
                if (auto self = weak.lock()) self->handlePartial(request, partial);
            });
        },
        [weak, request](const CloudResult<QString>& result) {
            MainQueue::async([weak, request, result] {
                if (auto self = weak.lock()) self->handleCompletion(request, result);
            });
        });
}

void IntroOrchestrator::handlePartial(const std::shared_ptr<Request>& request,
                                      const QString& partial) {
    if (request->token != introGenerationToken || introForKey != request->key) return;
    QString text = IntroService::normalizeParagraphs(partial);
    const QStringList lines = text.split(u'\n');
    // From the third line on, the text is held back while streaming: three lines a, b, c show as
    // a, b until the final text replaces them.
    if (lines.size() >= 3) text = lines[0] + u'\n' + lines[1];
    introText = text;
    introFooterReady = streamingTwoParagraphsDone(partial);
    introStreamingNow = true;
    const double now = Clock::now();
    // Every partial that gets this far is stored, but only some redraw: with partials at 0, 0.1
    // and 0.25 seconds, the first and the third do.
    if (now - request->lastRefresh >= partialRefreshInterval) {
        request->lastRefresh = now;
        host_.refreshPopoverIfShown();
    }
}

void IntroOrchestrator::handleCompletion(const std::shared_ptr<Request>& request,
                                         const CloudResult<QString>& result) {
    if (request->token != introGenerationToken) return;
    const QString& coarse = request->coarse;
    const QString& key = request->key;
    // The in-flight state is cleared before the display is checked, so a result for an album no
    // longer shown still stops the dots and clears the way for that album's next request.
    if (introInFlightCoarse == coarse) {
        introStreamingNow = false;
        introInFlightCoarse.clear();
        introTextCoarse = coarse;
        introDotsTimer.reset();
        introDotsPhase = 0;
    }
    if (host_.displayedCoarse() != coarse) return;

    // A gate rejection leaves no failure text: the key is released, the album is remembered as
    // rejected, and the debt lets networkRecovered ask again.
    if (!result.ok() && result.error().domain == QLatin1String(IntroService::gateDomain)) {
        introForKey.clear();
        introGateRejectedCoarse = coarse;
        introOwedByNetwork = true;
    } else if (!result.ok()) {
        const CloudError& error = result.error();
        introText = QString::fromUtf8(failurePrefix) + QStringLiteral("：") + error.message;
        introRetryCoarse = coarse;
        introRetryAfter = Clock::now() + retryAfterFailure;
        // Only a failure of the network itself holds back every album's request.
        if (error.domain == QLatin1String(CloudService::transportDomain) || error.code <= -1000)
            networkBackoffStep();
        Log::info(QStringLiteral("简介生成失败（") + request->album + QStringLiteral("）：") +
                  error.message + QStringLiteral("（") + error.domain + u' ' +
                  QString::number(error.code) + QStringLiteral("）"));
    } else {
        const QString& text = result.value();
        introText = text;
        const QString displayed = host_.displayedKey();
        // The displayed key may have moved on since the request began; a blank filed under the old
        // key would not be found by introDisplayText.
        const QString blankFor = displayed.isEmpty() ? key : displayed;
        if (text.isEmpty()) {
            introBlankKey = blankFor;
        } else if (introBlankKey == blankFor) {
            introBlankKey.clear();
        }
        Log::info(
            QStringLiteral("简介定稿上屏：") + request->album + QStringLiteral("（") +
            QString::number(IntroService::characterCount(text)) + QStringLiteral(" 字，耗时 ") +
            QString::asprintf("%.1f", Clock::now() - introGenStartedAt) + QStringLiteral(" 秒）"));
    }

    host_.refreshPopoverIfShown();
    // The album stayed but its key moved on (a year, a resolved artist): ask once more. A shown
    // popover's refresh may have asked already; emptying the slot's key then would make that
    // request drop its own partial texts.
    if (host_.displayedKey() != key && introFollowUpUsedFor != coarse) {
        // One follow-up for the album: a key that keeps changing would otherwise start request
        // after request.
        introFollowUpUsedFor = coarse;
        if (introInFlightCoarse != coarse) {
            introForKey.clear();
            if (host_.popoverShown()) ensureIntroForDisplayed();
        }
    }
}

void IntroOrchestrator::networkBackoffStep() {
    std::lock_guard lock(introNetLock);
    ++introNetFailStreak;
    const double now = Clock::now();
    introNetLastFailAt = now;
    // Clamped before the power, so a long streak cannot overflow.
    const double exponent = double(std::min<qint64>(introNetFailStreak - 1, 16));
    // Streaks of 1 to 5 wait 30, 60, 120, 240 and 480 seconds; the sixth would be 960 and is held
    // at 600.
    introNetRetryAt = now + std::min(backoffCap, backoffBase * std::exp2(exponent));
}

void IntroOrchestrator::clearStaleIntroSlot() {
    if (introText.isEmpty()) return;
    const QString key = host_.displayedKey();
    if (!key.isEmpty() && key == introForKey) return;
    const QString coarse = host_.displayedCoarse();
    // The displayed album's own request may still be running under an older key; its partial text
    // is kept, while text of another album is emptied.
    if (!coarse.isEmpty() && coarse == introInFlightCoarse) return;
    introText.clear();
}

void IntroOrchestrator::openingReset() {
    if (host_.displayedCoarse() == introRetryCoarse) introRetryAfter = NetHealth::distantPast;
    {
        std::lock_guard lock(introNetLock);
        // Only the waiting time is lifted. The streak stays, so after three failures in a row the
        // next one, with no success in between, still waits 240 seconds.
        introNetRetryAt = NetHealth::distantPast;
    }
    introGateRejectedCoarse.clear();
    introOwedByNetwork = false;
}

void IntroOrchestrator::networkRecovered() {
    if (!introOwedByNetwork) return;
    introOwedByNetwork = false;
    // With the popover closed nothing is asked here; the debt is gone all the same, and the
    // request is left to a later ensureIntroForDisplayed.
    if (host_.popoverShown()) ensureIntroForDisplayed();
}

void IntroOrchestrator::startIntroDotsTimerIfNeeded() {
    if (introDotsTimer) return;
    introDotsPhase = 0;
    introDotsTimer = std::make_unique<RepeatingTimer>(dotsInterval, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        self->introDotsPhase = (self->introDotsPhase + 1) % 4;
        if (self->host_.popoverShown()) self->host_.refreshPopoverIfShown();
    });
    introDotsTimer->start();
}

QString IntroOrchestrator::dotsSuffix() const {
    switch (introDotsPhase) {
    case 1:
        return QStringLiteral(" .");
    case 2:
        return QStringLiteral(" ..");
    case 3:
        return QStringLiteral(" ...");
    default:
        return QString();
    }
}

// Looks the running request up by artist and album, so its text can be shown even when the exact
// key has changed since. An empty text gives nothing rather than bare dots.
std::optional<QString> IntroOrchestrator::inFlightIntroText(const QString& artist,
                                                            const QString& album) const {
    if (introInFlightCoarse.isEmpty() || introInFlightCoarse != coarseOf(artist, album) ||
        introText.isEmpty()) {
        return std::nullopt;
    }
    return ITunesService::toSimplified(introText) + dotsSuffix();
}

// The order matters: a known blank wins over everything, then comes the slot's text, then the
// offline notice, and the generating notice is the fallback. Dots follow the slot's text only
// while it streams.
QString IntroOrchestrator::introDisplayText(const QString& key) {
    if (key == introBlankKey) return QString();
    if (introForKey == key && !introText.isEmpty()) {
        return ITunesService::toSimplified(introText) +
               (introStreamingNow ? dotsSuffix() : QString());
    }
    if (!introGateRejectedCoarse.isEmpty() && introGateRejectedCoarse == host_.displayedCoarse() &&
        !introBackoffAllows()) {
        return QStringLiteral("网络不通，恢复后自动继续");
    }
    return QStringLiteral("简介生成中") + dotsSuffix();
}

// True for a partly streamed text too; an empty text, a failure text or another album's key makes
// it false.
bool IntroOrchestrator::introIsReal(const QString& key) const {
    return introForKey == key && !introText.isEmpty() && !isFailureText(introText);
}

bool IntroOrchestrator::streamingTwoParagraphsDone(const QString& text) {
    const qsizetype lines = IntroService::normalizeParagraphs(text).split(u'\n').size();
    if (lines > 2) return true;
    // With exactly two lines the second may still be growing, so it counts as finished only once
    // the raw text ends in a line break, trailing spaces aside.
    if (lines < 2) return false;
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == u' ')
        --end;
    return end > 0 && text[end - 1] == u'\n';
}

void IntroOrchestrator::reportCurrentIntro() {
    const QString key = host_.displayedKey();
    if (key.isEmpty()) return;
    const QString reportedKey = QLatin1String(reportedKeysKey);
    if (UserDefaults::standard().stringList(reportedKey).contains(key)) return;
    QString artist, album;
    const auto track = host_.currentTrack();
    if (track && !host_.showingPauseRecommend()) {
        artist = host_.currentArtist();
        album = track->album;
    } else if (const auto rec = host_.currentRecommendation()) {
        artist = rec->artist;
        album = rec->album;
    } else {
        return;
    }
    cloud_.report(artist, album, [weak = weak_from_this(), key, artist, album](ReportOutcome o) {
        MainQueue::async([weak, key, artist, album, o] {
            if (auto self = weak.lock()) self->reportFinished(key, artist, album, o);
        });
    });
}

void IntroOrchestrator::reportFinished(const QString& key, const QString& artist,
                                       const QString& album, ReportOutcome outcome) {
    const QString named = artist + QStringLiteral("《") + album + QStringLiteral("》");
    switch (outcome) {
    case ReportOutcome::counted:
    case ReportOutcome::alreadyCounted: {
        UserDefaults& defaults = UserDefaults::standard();
        const QString reportedKey = QLatin1String(reportedKeysKey);
        QStringList keys = defaults.stringList(reportedKey);
        // The list is read afresh and checked again, because two reports of the same key can both
        // be under way before either is recorded.
        if (!keys.contains(key)) keys.append(key);
        defaults.setStringList(reportedKey, keys);
        host_.refreshPopoverIfShown();
        Log::info(QStringLiteral("错误举报：") + named + QStringLiteral("已计入云端"));
        break;
    }
    case ReportOutcome::notCounted:
        Log::info(QStringLiteral("错误举报未计入（云端降级只读）：") + named +
                  QStringLiteral("，不标已举报、可稍后重试"));
        break;
    case ReportOutcome::failed:
        Log::info(QStringLiteral("错误举报上云失败：") + named +
                  QStringLiteral("，不标已举报、可稍后重试"));
        break;
    }
}
