#pragma once

#include "app/IntroHost.h"
#include "cloud/CloudError.h"
#include "platform/Dispatch.h"

#include <QString>

#include <memory>
#include <mutex>

class CloudService;
class IIntroService;
class NetHealth;

// The delegate's side of the album introductions: which album to ask for and when, and the one
// introduction it holds for the popover. Main thread, except introBackoffAllows().
//
// The introduction gate may hold the last reference for a moment on the introduction queue, so
// destroying this must not need the main thread.
class IntroOrchestrator : public std::enable_shared_from_this<IntroOrchestrator> {
public:
    IntroOrchestrator(IntroHost& host, IIntroService& intro, CloudService& cloud,
                      NetHealth& health);
    virtual ~IntroOrchestrator() = default;
    IntroOrchestrator(const IntroOrchestrator&) = delete;
    IntroOrchestrator& operator=(const IntroOrchestrator&) = delete;

    // The slot: the album key it belongs to and its text.
    QString introForKey;
    QString introText;
    QString introTextCoarse;
    QString introBlankKey;
    bool introStreamingNow = false;
    // Coarse key of the request in flight; empty when none runs.
    QString introInFlightCoarse;
    // Animates the "generating" dots.
    std::unique_ptr<RepeatingTimer> introDotsTimer;
    qint64 introDotsPhase = 0;
    // Seconds on Clock::now().
    double introGenStartedAt;
    QString introGateRejectedCoarse;
    // A request was refused by the back-off gate and is owed when the network recovers.
    bool introOwedByNetwork = false;
    QString introRetryCoarse;
    double introRetryAfter;
    bool introFooterReady = false;
    // Each request takes the next value; callbacks of an older one are ignored.
    qint64 introGenerationToken = 0;
    QString introFollowUpUsedFor;
    QString introYearWaitCoarse;
    double introYearWaitUntil;

    // Any thread: whether a request to the web service may go out now.
    bool introBackoffAllows();
    // Asks for the introduction of the album on display unless the slot has it or it is on its
    // way.
    void ensureIntroForDisplayed();
    void clearStaleIntroSlot();
    void reportCurrentIntro();
    // Opening the popover ends the waits a failure started.
    void openingReset();
    // A request to the web service succeeded.
    void networkRecovered();
    // The introduction text to show for the album with this key.
    QString displayText(const QString& key) const;

protected:
    IntroHost& host_;
    IIntroService& intro_;
    CloudService& cloud_;
    NetHealth& health_;

    // Guards the network back-off below, which the introduction queue reads.
    std::mutex introNetLock;
    qint64 introNetFailStreak = 0;
    double introNetLastFailAt;
    double introNetRetryAt;

private:
    void handlePartial(qint64 token, const QString& text);
    void handleCompletion(qint64 token, const QString& key, const QString& coarse,
                          const CloudResult<QString>& result);
};
