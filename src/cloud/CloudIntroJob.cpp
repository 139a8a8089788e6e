/*
 * Drives one introduction from the first POST to its completion as a chain of callbacks.
 * fetchIntroStreaming posts the job, pollIntroJob reads its state and schedules the next poll, and
 * restartIntroJob replaces the job at most once. Each reply either completes the chain or hands
 * the IntroJob on, never both, which is what keeps the completion to a single call. The deadline
 * is set when the first job's identifier arrives and survives a restart, whereas the counters, the
 * seen text and the start time begin afresh.
 */
#include "cloud/CloudService.h"
#include "cloud/IntroWire.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "core/Log.h"

#include <memory>

// The introduction job: POST /intro/job, then one poll at a time until the job ends. The state of
// a job travels by value from poll to poll, so no lock is needed.

namespace {

constexpr double budgetSeconds = 240;
constexpr double pollPause = 0.3;
constexpr double retryPause = 0.5;
constexpr int maxRetries = 2;
constexpr double rateLimitPause = 3;
constexpr int maxRateLimitWaits = 30;
// Applies once some text has arrived; until then firstPartialSeconds is the limit.
constexpr double stallSeconds = 60;
constexpr double firstPartialSeconds = 150;
constexpr int jobErrorStatus = 500;

CloudError jobError(int code, const char* text) {
    return {{QString::fromLatin1(CloudService::errorDomain), code, QString::fromUtf8(text)},
            std::nullopt};
}

CloudError timedOut() {
    return jobError(-1, "生成超时，请稍后再打开试试");
}

CloudError stalled() {
    return jobError(-2, "生成停滞，请稍后再打开试试");
}

} // namespace

struct CloudService::IntroJob {
    // A copy of the client: the chain may outlive the object that started it.
    std::shared_ptr<const CloudService> client;
    QString job;
    double deadline = 0;
    double startedAt = 0;
    int retries = 0;
    // Counted apart from retries, so waiting out a rate limit does not use up the attempts kept
    // for other failures.
    int rlWaits = 0;
    QString seenPartial;
    // Empty until the current job has delivered text, which also decides which of the two waiting
    // limits applies.
    std::optional<double> lastGrowth;
    QString artist;
    QString album;
    QString year;
    bool trusted = false;
    bool restarted = false;
    IntroPartial onPartial;
    IntroCompletion completion;
};

void CloudService::fetchIntroStreaming(const QString& artist, const QString& album,
                                       const QString& year, bool trusted, IntroPartial onPartial,
                                       IntroCompletion completion) const {
    if (!completion) completion = [](const CloudResult<IntroPayload>&) {};
    if (!onPartial) onPartial = [](const QString&) {};
    IntroJob job;
    job.client = std::make_shared<const CloudService>(*this);
    job.artist = artist;
    job.album = album;
    job.year = year;
    job.trusted = trusted;
    job.onPartial = std::move(onPartial);
    job.completion = std::move(completion);
    auto client = job.client;
    client->postIntroJob(artist, album, year, trusted,
                         [job = std::move(job)](const CloudResult<QString>& result) {
                             if (!result) {
                                 // A service without jobs answers the whole introduction in one
                                 // request.
                                 if (result.error().code == 404) {
                                     job.client->fetchIntro(job.artist, job.album, job.year,
                                                            job.trusted, job.completion);
                                 } else {
                                     job.completion(result.error());
                                 }
                                 return;
                             }
                             // The lambda is not mutable, so its captured job is const and has to
                             // be copied before the identifier and times are filled in.
                             IntroJob first = job;
                             first.job = result.value();
                             first.startedAt = Clock::now();
                             first.deadline = first.startedAt + budgetSeconds;
                             pollIntroJob(std::move(first));
                         });
}

void CloudService::pollIntroJob(IntroJob job) {
    auto client = job.client;
    // Copied out because getIntroJob takes a reference: passing job.job next to a lambda that
    // moves job could hand over an emptied string.
    const QString id = job.job;
    client->getIntroJob(id, [job = std::move(job)](const CloudResult<QJsonObject>& result) mutable {
        const double now = Clock::now();
        const bool pastDeadline = now > job.deadline;
        // The next poll is scheduled only after a reply has been handled, so the polls of one
        // chain never overlap.
        auto again = [](double pause, IntroJob next) {
            GlobalQueue::after(QoS::Default, pause, [next = std::move(next)]() mutable {
                pollIntroJob(std::move(next));
            });
        };

        if (!result) {
            const CloudError& error = result.error();
            // A transport error has no service code; it becomes an empty string here and falls
            // through to the plain retries.
            const QString code = error.cloudCode.value_or(QString());
            // Allows 30 waits of 3 s, about 90 s in all. After that a rate limit is treated like
            // any other failure and gets whatever retries are left.
            if (code == u"rate_limited" && job.rlWaits < maxRateLimitWaits && !pastDeadline) {
                ++job.rlWaits;
                again(rateLimitPause, std::move(job));
            } else if (code == u"job_not_found" && !job.restarted && !pastDeadline) {
                // Polling a lost job again is pointless, so a new one is posted. If that one is
                // lost too, it counts as a plain failure.
                restartIntroJob(std::move(job));
            } else if (job.retries >= maxRetries || pastDeadline) {
                job.completion(error);
            } else {
                // A good poll in between does not reset this count: the third plain failure of a
                // job ends the chain even if the failures lie far apart.
                ++job.retries;
                again(retryPause, std::move(job));
            }
            return;
        }

        const QJsonObject& reply = result.value();
        const QJsonValue stateValue = reply.value(QStringLiteral("state"));
        const QString state = stateValue.isString() ? stateValue.toString() : QString();
        const QJsonValue partialValue = reply.value(QStringLiteral("partial"));
        const QString partial = partialValue.isString() ? partialValue.toString() : QString();
        if (!partial.isEmpty()) {
            job.onPartial(partial);
            // Only changed text moves lastGrowth. A service that keeps repeating the same partial
            // still reaches onPartial each time, but stalls after 60 s.
            if (partial != job.seenPartial) {
                job.seenPartial = partial;
                job.lastGrowth = now;
            }
        }

        if (state == u"done") {
            // A finished job counts even past the deadline.
            const QJsonValue payload = reply.value(QStringLiteral("payload"));
            // A finished job without a payload object still completes as a success, with an empty
            // text marked as blocked.
            job.completion(parseIntroPayload(
                payload.isObject()
                    ? payload.toObject()
                    : QJsonObject{{"text", ""}, {"source", "none"}, {"blocked", true}}));
            return;
        }
        if (state == u"error") {
            const QJsonValue code = reply.value(QStringLiteral("error"));
            // The job failed inside a reply that was itself accepted, so there is no refused HTTP
            // status to pass on; jobErrorStatus fills that place and shows up in the text for
            // unknown codes.
            job.completion(
                humanError(code.isString() ? code.toString() : QString(), jobErrorStatus));
            return;
        }
        if (job.lastGrowth && now - *job.lastGrowth >= stallSeconds) {
            job.completion(stalled());
            return;
        }
        if (!job.lastGrowth && now - job.startedAt >= firstPartialSeconds) {
            if (job.restarted) {
                job.completion(timedOut());
            } else {
                // The message spells out the 150 seconds, so it must change together with
                // firstPartialSeconds.
                Log::info(QStringLiteral("简介任务 150 秒未出字，重建一次：") + job.artist +
                          QStringLiteral("《") + job.album + QStringLiteral("》"));
                restartIntroJob(std::move(job));
            }
            return;
        }
        // Tested last, so a late reply still delivers its partial text and its final state before
        // the budget ends the chain.
        if (pastDeadline) {
            job.completion(timedOut());
            return;
        }
        again(pollPause, std::move(job));
    });
}

void CloudService::restartIntroJob(IntroJob job) {
    const auto client = job.client;
    // postIntroJob takes these by reference while the lambda moves job away, hence the copies.
    const QString artist = job.artist, album = job.album, year = job.year;
    const bool trusted = job.trusted;
    client->postIntroJob(artist, album, year, trusted,
                         [job = std::move(job)](const CloudResult<QString>& result) {
                             if (!result) {
                                 // A failed restart ends the chain at once: neither the retries
                                 // nor the GET /intro fallback apply here.
                                 job.completion(result.error());
                                 return;
                             }
                             IntroJob next = job;
                             next.job = result.value();
                             // Gives the new job its own wait for a first text, but the deadline
                             // stays: a restart at 150 s leaves about 90 s of the 240 s budget.
                             next.startedAt = Clock::now();
                             next.retries = 0;
                             next.rlWaits = 0;
                             next.seenPartial.clear();
                             next.lastGrowth.reset();
                             next.restarted = true;
                             pollIntroJob(std::move(next));
                         });
}
