/*
 * Follows one introduction through the real orchestrator, introduction service and cloud service,
 * with a local fake in place of the web service and a virtual clock. A request goes from the
 * orchestrator to IntroService, through the fetch function given to create() into CloudService,
 * and the text returns through onPartial and completion. The finished text must land in
 * intros.json, and a second ask must be met without another job.
 */
#include "app/IntroOrchestrator.h"
#include "base/UserDefaults.h"
#include "cloud/CloudService.h"
#include "cloud/IntroService.h"
#include "cloud/NetHealth.h"
#include "core/AppPaths.h"
#include "support/FakeCloudService.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"
#include "support/app/FakeIntroHost.h"

#include <QDir>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TEST(IntroEndToEnd, JobStreamsInAndTheNextAskIsServedFromTheFile) {
    TempHome home;
    auto clock = VirtualClock::install();
    QDir().mkpath(AppPaths::supportDir());
    FakeCloudService fake;
    // Points CloudService at the local fake, so that no request leaves the machine.
    UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), fake.baseUrl());
    auto health = std::make_shared<NetHealth>();
    CloudService cloud(health);
    auto intro = IntroService::create(
        [&cloud](const QString& artist, const QString& album, const QString& year, bool trusted,
                 CloudService::IntroPartial onPartial, CloudService::IntroCompletion completion) {
            cloud.fetchIntroStreaming(artist, album, year, trusted, std::move(onPartial),
                                      std::move(completion));
        });
    FakeIntroHost host;
    auto orchestrator = std::make_shared<IntroOrchestrator>(host, *intro, cloud, *health);
    // Host and orchestrator need each other: the orchestrator is built on the host, and the host
    // gets its pointer back afterwards.
    host.orchestrator = orchestrator.get();
    // The service keeps this gate and outlives the orchestrator. A shared pointer here would keep
    // the orchestrator alive past the reset() at the end.
    intro->cloudGate = [weak = std::weak_ptr(orchestrator)] {
        const auto self = weak.lock();
        return self ? self->introBackoffAllows() : true;
    };
    RecItem rec;
    rec.artist = QStringLiteral("Miles Davis");
    rec.album = QStringLiteral("Kind of Blue");
    rec.year = QStringLiteral("1959");
    rec.coverKey = QStringLiteral("miles davis|kind of blue");
    host.rec = rec;

    const QString first = QString(120, u'乐') + u'。';
    const QString second = QString(120, u'曲') + u'。';
    fake.enableIntroJobs();
    // Three answers, handed out one by one as the job is polled: the first paragraph, both
    // paragraphs closed by a line feed, then the final text.
    fake.queueIntroJob(
        {FakeCloudService::jobRunning(first),
         FakeCloudService::jobRunning(first + u'\n' + second + u'\n'),
         FakeCloudService::jobDone({{"text", first + u'\n' + second}}, first + u'\n' + second)});

    orchestrator->ensureIntroForDisplayed();
    clock->settle();
    EXPECT_EQ(orchestrator->introText, first);
    EXPECT_TRUE(orchestrator->introStreamingNow);
    EXPECT_FALSE(orchestrator->introFooterReady);
    clock->advance(0.3);
    // The second answer ends with a line feed, so the second paragraph is complete and the footer
    // may show while the job still runs.
    EXPECT_TRUE(orchestrator->introFooterReady);
    clock->advance(0.3);
    EXPECT_FALSE(orchestrator->introStreamingNow);
    EXPECT_EQ(orchestrator->introText, first + u'\n' + second);
    EXPECT_EQ(fake.count("POST", "/intro/job"), 1);
    EXPECT_TRUE(fake.requests("POST", "/intro/job").value(0).json().value("trusted").toBool());

    const QJsonObject stored =
        QJsonDocument::fromJson(readFile(AppPaths::supportDir() + QStringLiteral("/intros.json")))
            .object();
    EXPECT_EQ(stored.value(rec.coverKey).toObject().value("text").toString(),
              first + u'\n' + second);

    // Asked again: served from the cache, no request goes out.
    orchestrator->introForKey.clear();
    orchestrator->introText.clear();
    // With introForKey emptied the slot no longer holds this album, so the call goes on to the
    // service instead of stopping at the text already shown.
    orchestrator->ensureIntroForDisplayed();
    clock->settle();
    EXPECT_EQ(orchestrator->introText, first + u'\n' + second);
    EXPECT_EQ(fake.count("POST", "/intro/job"), 1);
    EXPECT_TRUE(home.systemLog().contains("简介走缓存：Miles Davis《Kind of Blue》"));

    // The order counts: the orchestrator goes first, the service then finishes what it has
    // running, and settle() delivers what is still queued while the clock is installed.
    orchestrator.reset();
    intro->waitUntilIdle();
    clock->settle();
    VirtualClock::uninstall();
}

} // namespace
