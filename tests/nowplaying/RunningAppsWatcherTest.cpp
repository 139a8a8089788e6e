#include "FakeMprisPlayer.h"
#include "NowPlayingTestSupport.h"

#include "desktop/RunningAppsWatcher.h"

#include <gtest/gtest.h>

namespace {

QStringList described(const QList<RunningApplication>& apps) {
    QStringList out;
    for (const RunningApplication& app : apps)
        out.append(app.busName + u'|' + app.desktopEntry + u'|' + app.localizedName);
    return out;
}

const QList<FakeMprisPlayer::Track> oneTrack{{QStringLiteral("T"), {}, QStringLiteral("A"), {}}};

} // namespace

// The players answer on this thread, so the waits pump its events.
TEST(RunningAppsWatcherTest, FollowsPlayersThatComeAndGoOnTheBus) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    auto early = std::make_unique<FakeMprisPlayer>(bus.address(), QStringLiteral("early"),
                                                   QStringLiteral("vlc"), oneTrack);
    QString error;
    ASSERT_TRUE(early->publish(&error)) << error.toStdString();

    RunningAppsWatcher watcher(bus.address());
    auto shows = [&](const QStringList& expected) {
        return waitUntil([&] { return described(watcher.list()) == expected; });
    };
    // A player already on the bus is found by the first listing, with its names.
    const QString earlyEntry = QStringLiteral("org.mpris.MediaPlayer2.early|vlc|Fake Player");
    ASSERT_TRUE(shows({earlyEntry})) << described(watcher.list()).join(u';').toStdString();

    FakeMprisPlayer late(bus.address(), QStringLiteral("late.instance42"),
                         QStringLiteral("rhythmbox"), oneTrack);
    ASSERT_TRUE(late.publish(&error)) << error.toStdString();
    const QString lateEntry =
        QStringLiteral("org.mpris.MediaPlayer2.late.instance42|rhythmbox|Fake Player");
    EXPECT_TRUE(shows({earlyEntry, lateEntry}))
        << described(watcher.list()).join(u';').toStdString();

    early.reset();
    EXPECT_TRUE(shows({lateEntry})) << described(watcher.list()).join(u';').toStdString();

    // Reading never waits on the bus: a bus that is gone leaves the last list readable.
    bus.kill();
    EXPECT_EQ(described(watcher.list()), QStringList{lateEntry});
}

TEST(RunningAppsWatcherTest, UnreachableBusGivesAnEmptyList) {
    RunningAppsWatcher watcher(QStringLiteral("unix:path=/nonexistent/murvale-bus"));
    EXPECT_TRUE(watcher.waitForChange(0, 10));
    EXPECT_TRUE(watcher.list().isEmpty());
}
