/*
 * Drives fetchIntroStreaming() through whole jobs on a virtual clock: a POST starts the job, GET
 * polls follow it, and partial texts and one final result come back through callbacks. fetch()
 * starts the request, runs what is due at once and returns a JobRun, which the callbacks go on
 * filling while the test advances the clock. The fake's queued replies script the polls, one list
 * per job, and the last reply of a list repeats. Poll counts and elapsed virtual time then pin
 * down the limits for retries, restarts, stalls and the overall deadline.
 */
#include "CloudTestFixture.h"

#include "base/Clock.h"
#include "cloud/IntroWire.h"
#include "support/VirtualClock.h"

#include <QJsonArray>

#include <atomic>

namespace {

using Payload = IntroPayload;
using F = FakeCloudService;

// One streaming request: what reached onPartial, the completions and when they came.
struct JobRun {
    struct State {
        std::mutex mutex;
        QStringList partials;
        QList<CloudResult<Payload>> results;
        double finishedAt = 0;
    };
    // Shared with both callbacks, so a JobRun returned by fetch() still sees what arrives later,
    // and copies of it see the same data.
    std::shared_ptr<State> state = std::make_shared<State>();

    QStringList partials() const {
        std::lock_guard lock(state->mutex);
        return state->partials;
    }
    int completions() const {
        std::lock_guard lock(state->mutex);
        return int(state->results.size());
    }
    CloudResult<Payload> result() const {
        std::lock_guard lock(state->mutex);
        // Before any completion this yields a placeholder error with code 0 instead of reading
        // past the end of the list.
        return state->results.value(0, CloudError{{"none", 0, "no completion"}, {}});
    }
    double finishedAt() const {
        std::lock_guard lock(state->mutex);
        return state->finishedAt;
    }
};

class IntroJobTest : public CloudTest {
protected:
    void SetUp() override { clock = VirtualClock::install(start); }
    void TearDown() override {
        clock->settle();
        VirtualClock::uninstall();
    }

    JobRun fetch(bool trusted = false) {
        JobRun run;
        cloud.fetchIntroStreaming(
            QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999"), trusted,
            [state = run.state](const QString& partial) {
                std::lock_guard lock(state->mutex);
                state->partials.append(partial);
            },
            [state = run.state](const CloudResult<Payload>& result) {
                std::lock_guard lock(state->mutex);
                state->results.append(result);
                // Taken from the same clock the test moves, which lets elapsed() be compared
                // almost exactly.
                state->finishedAt = Clock::now();
            });
        // The first poll is sent without a delay, so a job that is done at once completes before
        // fetch() returns.
        clock->settle();
        return run;
    }

    // Meaningful only after a completion: until then finishedAt is 0 and the result is hugely
    // negative.
    double elapsed(const JobRun& run) const { return run.finishedAt() - start; }
    int polls() const { return fake.count("GET", "/intro/job"); }

    const double start = 1700000000.0;
    std::shared_ptr<VirtualClock> clock;
};

const QJsonObject payload{{"text", "第一段\n第二段"}, {"source", "manual"}, {"year", "1999"}};

TEST_F(IntroJobTest, ServiceWithoutJobsIsAskedOnceWithGetIntro) {
    // Jobs are not enabled on the fake, so the POST that would start one gets no job and the
    // client falls back to a single GET.
    fake.reply("/intro", F::json(payload));
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        // The counts below are per round, so the first round's requests must go.
        fake.clearRequests();
        const JobRun run = fetch(trusted);
        ASSERT_EQ(run.completions(), 1);
        ASSERT_TRUE(run.result().ok());
        EXPECT_EQ(run.result().value().source, "manual");
        EXPECT_TRUE(run.partials().isEmpty());

        QJsonObject body{{"artist", "Artist"}, {"album", "Album"}, {"year", "1999"}};
        // The flag is a JSON boolean in the body but "1" in the query, and it is absent from both
        // when false.
        if (trusted) body.insert("trusted", true);
        ASSERT_EQ(fake.count("POST", "/intro/job"), 1);
        EXPECT_EQ(fake.last("/intro/job").json(), body);
        ASSERT_EQ(fake.count("/intro"), 1);
        QStringList names{"artist", "album", "year"};
        if (trusted) names << "trusted";
        const CloudRequest get = fake.last("/intro");
        EXPECT_EQ(get.queryNames(), names);
        EXPECT_EQ(get.query("trusted"), trusted ? "1" : QString());
    }
}

TEST_F(IntroJobTest, EveryPartialIsPassedOnThenThePayloadOnce) {
    fake.enableIntroJobs();
    // The polls fall at 0, 0.3, 0.6 and 0.9 s. Repeated texts are not filtered, and the text
    // inside the done reply is passed on as well, so "AB" arrives twice.
    fake.queueIntroJob(
        {F::jobRunning("A"), F::jobRunning("A"), F::jobRunning("AB"), F::jobDone(payload, "AB")});
    const JobRun run = fetch();
    // Runs well past the end to show that neither another poll nor a second completion follows.
    clock->advance(10);

    EXPECT_EQ(run.partials(), (QStringList{"A", "A", "AB", "AB"}));
    ASSERT_EQ(run.completions(), 1);
    ASSERT_TRUE(run.result().ok());
    EXPECT_EQ(run.result().value(), (Payload{"第一段\n第二段", "manual", false, false, "1999"}));
    EXPECT_EQ(polls(), 4);
    EXPECT_NEAR(elapsed(run), 0.9, 1e-6);
}

TEST_F(IntroJobTest, JobEndsAndErrorsOfTheService) {
    // A job that reports the error state is given code 500. A known error code selects the
    // message, and without one the message just quotes the number. Done without a payload is a
    // success with empty text, not an error.
    const struct {
        const char* name;
        FakeReply reply;
        std::optional<Payload> payload;
        int code;
        QString message;
    } cases[] = {
        {"done without payload", F::jobDoneWithoutPayload(), Payload{"", "none", false, true, ""},
         0, ""},
        {"error state", F::jobFailed("rate_limited"), std::nullopt, 500,
         "请求太频繁，稍等一会儿再试"},
        {"error state without code", F::json({{"state", "error"}}), std::nullopt, 500,
         "云端请求失败（500）"},
    };
    fake.enableIntroJobs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.queueIntroJob({c.reply});
        const JobRun run = fetch();
        ASSERT_EQ(run.completions(), 1);
        if (c.payload) {
            ASSERT_TRUE(run.result().ok());
            EXPECT_EQ(run.result().value(), *c.payload);
        } else {
            ASSERT_FALSE(run.result().ok());
            EXPECT_EQ(run.result().error().domain, "MurvaleCloud");
            EXPECT_EQ(run.result().error().code, c.code);
            EXPECT_EQ(run.result().error().message, c.message);
        }
    }
}

TEST_F(IntroJobTest, UnchangedPartialFailsAsStalledLongBeforeTheDeadline) {
    fake.enableIntroJobs();
    // The single reply repeats, so the text never changes after the first poll.
    fake.queueIntroJob({F::jobRunning("A")});
    const JobRun run = fetch();
    clock->advance(59);
    EXPECT_EQ(run.completions(), 0);
    clock->advance(2);

    ASSERT_EQ(run.completions(), 1);
    ASSERT_FALSE(run.result().ok());
    EXPECT_EQ(run.result().error().code, -2);
    EXPECT_EQ(run.result().error().message, "生成停滞，请稍后再打开试试");
    EXPECT_GE(elapsed(run), 60 - 1e-6);
    // The stall is noticed at a poll, so it can come up to one 0.3 s interval after the 60 s
    // limit.
    EXPECT_LT(elapsed(run), 60.3 + 1e-6);
}

TEST_F(IntroJobTest, JobWithoutTextIsRestartedOnceAndThenRunsIntoTheDeadline) {
    fake.enableIntroJobs();
    // No replies are queued, so the job keeps running without text. The flag is set so that the
    // comparison of the two start requests covers it too.
    const JobRun run = fetch(true);
    clock->advance(151);
    EXPECT_EQ(run.completions(), 0);
    ASSERT_EQ(fake.introJobs().size(), 2);
    EXPECT_EQ(fake.introJobs().value(1).request, fake.introJobs().value(0).request);
    EXPECT_EQ(home.systemLog().count("简介任务 150 秒未出字，重建一次：Artist《Album》"), 1);

    // Now at 251 s. The second job began at about 150 s and has been silent for about 100 s, so it
    // is the 240 s budget that ends it.
    clock->advance(100);
    ASSERT_EQ(run.completions(), 1);
    ASSERT_FALSE(run.result().ok());
    EXPECT_EQ(run.result().error().code, -1);
    EXPECT_EQ(run.result().error().message, "生成超时，请稍后再打开试试");
    // The budget runs from the first job, restarts included.
    EXPECT_GT(elapsed(run), 240);
    EXPECT_LT(elapsed(run), 240.3 + 1e-6);
    EXPECT_EQ(fake.introJobs().size(), 2);
}

TEST_F(IntroJobTest, RestartedJobWithoutTextAfter150SecondsTimesOut) {
    fake.enableIntroJobs();
    // The first job is lost at once, so the second one starts early and still stays silent.
    fake.queueIntroJob({F::error("job_not_found", 404)});
    const JobRun run = fetch();
    clock->advance(151);

    // At 151 s the 240 s budget is not used up, so this timeout comes from the silence limit; the
    // one restart was already spent on the lost job.
    ASSERT_EQ(run.completions(), 1);
    EXPECT_EQ(run.result().error().code, -1);
    EXPECT_EQ(fake.introJobs().size(), 2);
    EXPECT_TRUE(home.systemLog().filter("未出字").isEmpty());
}

TEST_F(IntroJobTest, RateLimitIsWaitedOutThirtyTimesThenRetriedAsAnOrdinaryFailure) {
    fake.enableIntroJobs();
    // Refused on every poll; one successful poll in between does not reset the counts.
    QList<FakeReply> script{F::jobRunning("A")};
    for (int i = 0; i < 40; ++i)
        script.append(F::error("rate_limited", 429));
    fake.queueIntroJob(script);
    const JobRun run = fetch();
    clock->advance(200);

    ASSERT_EQ(run.completions(), 1);
    ASSERT_FALSE(run.result().ok());
    EXPECT_EQ(run.result().error().code, 429);
    EXPECT_EQ(run.result().error().message, "请求太频繁，稍等一会儿再试");
    // One good poll, the first refusal, 30 polls after waits of 3 s, and two after ordinary
    // retries of 0.5 s. With the opening 0.3 s that makes 91.3 s. This is beyond the 60 s stall
    // limit with no new text, yet the run ends with the refusal.
    EXPECT_EQ(polls(), 1 + 1 + 30 + 2);
    EXPECT_NEAR(elapsed(run), 0.3 + 30 * 3 + 2 * 0.5, 1e-6);
}

TEST_F(IntroJobTest, OrdinaryPollFailuresAreRetriedTwicePerJob) {
    fake.enableIntroJobs();
    // Successful polls do not restore the allowance: the two 500 replies use up both retries, the
    // 502 ends the run, and "ABC" is never fetched.
    fake.queueIntroJob({F::html(500), F::jobRunning("A"), F::html(500), F::jobRunning("AB"),
                        F::html(502), F::jobRunning("ABC")});
    const JobRun run = fetch();
    clock->advance(10);

    ASSERT_EQ(run.completions(), 1);
    ASSERT_FALSE(run.result().ok());
    EXPECT_EQ(run.result().error().code, 502);
    EXPECT_EQ(polls(), 5);
    EXPECT_EQ(run.partials(), (QStringList{"A", "AB"}));
}

TEST_F(IntroJobTest, LostJobIsRestartedOnceAndALostRestartIsAnOrdinaryFailure) {
    fake.enableIntroJobs();
    fake.queueIntroJob({F::jobRunning("A"), F::error("job_not_found", 404)});
    fake.queueIntroJob({F::error("job_not_found", 404)});
    const JobRun run = fetch();
    clock->advance(10);

    ASSERT_EQ(run.completions(), 1);
    ASSERT_FALSE(run.result().ok());
    EXPECT_EQ(run.result().error().cloudCode, std::optional<QString>("job_not_found"));
    // The first job is given up on its second poll, because a lost job is restarted without
    // retrying. The second has no restart left, so its loss gets the ordinary two retries, which
    // makes three polls.
    ASSERT_EQ(fake.introJobs().size(), 2);
    EXPECT_EQ(fake.introJobs().value(0).polls, 2);
    EXPECT_EQ(fake.introJobs().value(1).polls, 3);
}

TEST_F(IntroJobTest, RestartThatCannotStartEndsWithItsError) {
    // No fallback for a restart, not even on 404.
    fake.enqueue("POST", "/intro/job", F::json({{"job", "job-1"}}));
    fake.enqueue("POST", "/intro/job", F::html(404));
    fake.handle("GET", "/intro/job",
                [](const CloudRequest&) { return F::error("job_not_found", 404); });
    const JobRun run = fetch();
    clock->advance(10);

    ASSERT_EQ(run.completions(), 1);
    EXPECT_EQ(run.result().error().code, 404);
    // The count matches the exact path, so requests to /intro/job are not included.
    EXPECT_EQ(fake.count("/intro"), 0);
}

TEST_F(IntroJobTest, DoneReplyArrivingAfterTheDeadlineIsDelivered) {
    // Slow replies that each bring more text carry the job past its 240 s budget.
    std::atomic<int> served = 0;
    fake.enqueue("POST", "/intro/job", F::json({{"job", "j"}}));
    fake.handle("GET", "/intro/job", [&served](const CloudRequest&) {
        const int n = ++served;
        // The text grows by one character per reply, which keeps the 60 s stall limit away. The
        // eighth reply lands at about 234 s, so the ninth poll leaves inside the budget and its
        // answer comes after it.
        const FakeReply reply = n < 9 ? F::jobRunning(QString(n, u'字')) : F::jobDone(payload);
        return F::delayed(reply, 29);
    });
    const JobRun run = fetch();
    clock->advance(300);

    ASSERT_EQ(run.completions(), 1);
    ASSERT_TRUE(run.result().ok());
    EXPECT_EQ(run.result().value().text, "第一段\n第二段");
    EXPECT_GT(elapsed(run), 240);
    EXPECT_EQ(served, 9);
}

TEST_F(IntroJobTest, JobIdentifierTravelsAsOneQueryValue) {
    // Left unescaped, the ampersand would start a second query item and the hash would cut the
    // query short. The comparison below expects exactly one item with the text unchanged.
    const QString id = QStringLiteral("a&b=c#d e+f");
    fake.enqueue("POST", "/intro/job", F::json({{"job", id}}));
    fake.handle("GET", "/intro/job", [](const CloudRequest&) { return F::jobDone(payload); });
    const JobRun run = fetch();

    ASSERT_TRUE(run.result().ok());
    const CloudRequest poll = fake.last("/intro/job");
    EXPECT_EQ(poll.queryItems, (QList<std::pair<QString, QString>>{{"id", id}}));
}

} // namespace
