#pragma once

#include "app/IntroHost.h"
#include "base/Dispatch.h"
#include "cloud/CloudService.h"
#include "cloud/ReportWire.h"

#include <QString>

#include <memory>
#include <mutex>

class IIntroService;
class NetHealth;

// The delegate's side of the album introductions: which album to ask for and when, and the one
// introduction it holds for the popover. Main thread, except introBackoffAllows().
//
// The introduction gate may hold the last reference for a moment on the introduction queue, so
// destroying this must not need the main thread.
class IntroOrchestrator : public std::enable_shared_from_this<IntroOrchestrator> {
public:
    static constexpr const char* reportedKeysKey = "reportedIntroKeys";
    static constexpr const char* failurePrefix = "简介生成失败";

    IntroOrchestrator(IntroHost& host, IIntroService& intro, CloudService& cloud,
                      NetHealth& health);
    virtual ~IntroOrchestrator() = default;
    IntroOrchestrator(const IntroOrchestrator&) = delete;
    IntroOrchestrator& operator=(const IntroOrchestrator&) = delete;

    // The slot: the album key it belongs to and its text (at most two paragraphs while it
    // streams, the final text, or the failure text).
    QString introForKey;
    QString introText;
    // Coarse key of the last request that completed while it was the one in flight.
    QString introTextCoarse;
    // Album key whose final text was empty.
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
    // The streamed text has two complete paragraphs.
    bool introFooterReady = false;
    // Each request takes the next value; callbacks of an older one are ignored.
    qint64 introGenerationToken = 0;
    QString introFollowUpUsedFor;
    QString introYearWaitCoarse;
    double introYearWaitUntil;

    // Any thread: whether a request to the web service may go out now.
    bool introBackoffAllows();
    // Asks for the introduction of the album on display when it is due.
    void ensureIntroForDisplayed();
    // Before each build: drops a text that belongs to another album.
    void clearStaleIntroSlot();
    // The popover's report of a wrong introduction.
    void reportCurrentIntro();
    // Opening the popover ends the waits a failure or a refusal started.
    void openingReset();
    // After every successful request to the web service: asks again for a refused request.
    void networkRecovered();
    void startIntroDotsTimerIfNeeded();

    // The texts the popover state takes. The slot's text while this album's request runs.
    std::optional<QString> inFlightIntroText(const QString& artist, const QString& album) const;
    QString introDisplayText(const QString& key);
    // The slot holds this album's introduction, not a failure.
    bool introIsReal(const QString& key) const;

    // Whether a streamed text shows two complete paragraphs: more than two lines, or two whose
    // raw text ends with a line feed.
    static bool streamingTwoParagraphsDone(const QString& text);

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
    struct Request;
    QString dotsSuffix() const;
    void handlePartial(const std::shared_ptr<Request>& request, const QString& partial);
    void handleCompletion(const std::shared_ptr<Request>& request,
                          const CloudResult<QString>& result);
    void networkBackoffStep();
    void reportFinished(const QString& key, const QString& artist, const QString& album,
                        ReportOutcome outcome);
};
