#include "AppFixture.h"

#include "support/CatalogFakes.h"
#include "support/app/FakeSessionHost.h"

namespace {

// A session of its own over the faked services, with a window that only counts what it is asked.
class AlbumSessionTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        make();
        services = std::make_unique<AppServices>(fakes->services());
        session = AlbumSession::create(*services, *fakes->monitor, delegate->intro(), host);
    }

    void TearDown() override {
        session.reset();
        AppTest::TearDown();
    }

    FakeSessionHost host;
    std::unique_ptr<AppServices> services;
    std::shared_ptr<AlbumSession> session;
};

TEST_F(AlbumSessionTest, AReportAsksTheWindowForItsRedrawsAndTheYearPlaceholderForOneMore) {
    // The catalogue answers after the test, so only the session's own timers redraw.
    FakeReply late = FakeReply::json(R"({"resultCount":0,"results":[]})");
    late.delay = 60;
    itunes.route("/search", late);
    host.shown = true;

    session->handleTrack(track(QStringLiteral("One")));
    EXPECT_EQ(host.statusUpdates, 1);
    EXPECT_EQ(host.refreshes, 1);
    EXPECT_EQ(host.introRequests, 1);

    // The album came without a year: its placeholder is due 3 s after it started.
    clock->advance(2.9);
    EXPECT_EQ(host.refreshes, 1);
    clock->advance(0.1);
    EXPECT_EQ(host.refreshes, 2);
}

TEST_F(AlbumSessionTest, NothingReachesTheWindowOnceTheSessionIsGone) {
    TrackInfo paused = track(QStringLiteral("One"), false);
    paused.artworkData = pngBytes(60, 60, Qt::darkRed);
    session->handleTrack(paused);
    // The picture is decoded before the report goes on.
    clock->settle();
    EXPECT_EQ(host.introRequests, 0) << "the popover is closed";
    const int refreshes = host.refreshes;
    const int updates = host.statusUpdates;

    // The artwork hold, the year placeholder, the pause check and the lookups are all pending.
    session.reset();
    clock->advance(10);
    EXPECT_EQ(host.refreshes, refreshes);
    EXPECT_EQ(host.statusUpdates, updates);
    EXPECT_EQ(host.introRequests, 0);
}

} // namespace
