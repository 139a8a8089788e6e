#include "app/IntroOrchestrator.h"

#include "cloud/IIntroService.h"
#include "cloud/NetHealth.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

#include <QSet>

namespace {

// Players whose reports name albums that exist, so the service need not check.
bool existenceTrusted(const QString& bundleId) {
    static const QSet<QString> trusted{QStringLiteral("com.apple.Music"),
                                       QStringLiteral("com.tencent.QQMusicMac"),
                                       QStringLiteral("com.netease.163music")};
    return trusted.contains(bundleId);
}

} // namespace

IntroOrchestrator::IntroOrchestrator(IntroHost& host, IIntroService& intro, CloudService& cloud,
                                     NetHealth& health)
    : introGenStartedAt(Clock::now()), introRetryAfter(NetHealth::distantPast),
      introYearWaitUntil(NetHealth::distantPast), host_(host), intro_(intro), cloud_(cloud),
      health_(health), introNetLastFailAt(NetHealth::distantPast),
      introNetRetryAt(NetHealth::distantPast) {}

bool IntroOrchestrator::introBackoffAllows() {
    std::lock_guard lock(introNetLock);
    return Clock::now() >= introNetRetryAt;
}

void IntroOrchestrator::ensureIntroForDisplayed() {
    const QString key = host_.displayedKey();
    if (key.isEmpty()) return;
    if (key == introForKey &&
        (!introInFlightCoarse.isEmpty() || !introText.isEmpty() || introBlankKey == key)) {
        return;
    }

    // A refused request waits for the network or the next opening.
    if (introOwedByNetwork && host_.displayedCoarse() == introGateRejectedCoarse) return;

    QString artist, album, year;
    bool trusted = true;
    const auto track = host_.currentTrack();
    if (track && !host_.showingPauseRecommend()) {
        artist = host_.currentArtist();
        album = track->album;
        year = host_.currentYear();
        trusted = existenceTrusted(track->bundleId);
    } else if (const auto item = host_.currentRecommendation()) {
        artist = item->artist;
        album = item->album;
        year = item->year;
    } else {
        return;
    }

    const QString coarse = host_.displayedCoarse();
    const qint64 token = ++introGenerationToken;
    introForKey = key;
    introText.clear();
    introStreamingNow = false;
    introFooterReady = false;
    introInFlightCoarse = coarse;
    introGenStartedAt = Clock::now();

    std::weak_ptr<IntroOrchestrator> weak = weak_from_this();
    intro_.intro(
        artist, album, year, trusted,
        [weak, token](const QString& text) {
            MainQueue::async([weak, token, text] {
                if (auto self = weak.lock()) self->handlePartial(token, text);
            });
        },
        [weak, token, key, coarse](const CloudResult<QString>& result) {
            MainQueue::async([weak, token, key, coarse, result] {
                if (auto self = weak.lock()) self->handleCompletion(token, key, coarse, result);
            });
        });
}

void IntroOrchestrator::handlePartial(qint64 token, const QString& text) {
    if (token != introGenerationToken) return;
    introStreamingNow = true;
    introText = text;
    host_.refreshPopoverIfShown();
}

void IntroOrchestrator::handleCompletion(qint64 token, const QString& key, const QString& coarse,
                                         const CloudResult<QString>& result) {
    if (token != introGenerationToken) return;
    introInFlightCoarse.clear();
    introStreamingNow = false;
    introTextCoarse = coarse;
    if (result.ok()) {
        introText = result.value();
        if (introText.isEmpty()) introBlankKey = key;
    } else if (result.error().domain == u"MurvaleIntroGate") {
        // Refused before it left: owed until the network or the user brings it back.
        introGateRejectedCoarse = coarse;
        introOwedByNetwork = true;
        introForKey.clear();
        introText.clear();
    } else {
        introText = QStringLiteral("简介生成失败：") + result.error().message;
        introRetryCoarse = coarse;
    }
    host_.refreshPopoverIfShown();
}

void IntroOrchestrator::clearStaleIntroSlot() {}

void IntroOrchestrator::reportCurrentIntro() {}

void IntroOrchestrator::openingReset() {
    if (host_.displayedCoarse() == introRetryCoarse) introRetryAfter = NetHealth::distantPast;
    {
        std::lock_guard lock(introNetLock);
        introNetRetryAt = NetHealth::distantPast;
    }
    introGateRejectedCoarse.clear();
    introOwedByNetwork = false;
}

void IntroOrchestrator::networkRecovered() {
    if (!introOwedByNetwork) return;
    introOwedByNetwork = false;
    if (host_.popoverShown()) ensureIntroForDisplayed();
}

QString IntroOrchestrator::displayText(const QString& key) const {
    return !key.isEmpty() && key == introForKey ? introText : QString();
}
