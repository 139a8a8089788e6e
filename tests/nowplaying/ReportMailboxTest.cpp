#include "nowplaying/ReportMailbox.h"
#include "base/Dispatch.h"
#include "nowplaying/NowPlayingMonitor.h"
#include "support/VirtualTimeTest.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <thread>

namespace {

std::optional<TrackInfo> track(const QString& title, bool playing = true) {
    TrackInfo t;
    t.title = title;
    t.album = QStringLiteral("Album");
    t.playing = playing;
    return t;
}

// A monitor's delivery path: reports are put from another thread, the main queue takes them.
class MailboxTest : public VirtualTimeTest {
protected:
    void put(const std::optional<TrackInfo>& report, bool firstOfRun = false) {
        if (!mailbox.put(report, firstOfRun)) return;
        ++takesScheduled;
        MainQueue::async([this] {
            if (auto taken = mailbox.take()) delivered.append(NowPlayingMonitor::signature(*taken));
        });
    }

    ReportMailbox mailbox;
    QStringList delivered;
    int takesScheduled = 0;
};

} // namespace

TEST_F(MailboxTest, MainQueueBehindGetsOnlyTheLatestReport) {
    // A flood from the parse thread while the main queue runs nothing: one take is scheduled, and
    // it hands over the last report.
    std::thread([&] {
        for (int n = 0; n < 10000; ++n)
            put(track(QStringLiteral("Track %1").arg(n)));
        put(track(QStringLiteral("Last"), false));
    }).join();
    EXPECT_EQ(takesScheduled, 1);
    clock->settle();
    EXPECT_EQ(delivered, QStringList{NowPlayingMonitor::signature(track("Last", false))});

    // A main queue that keeps up sees every report.
    put(track("A"));
    clock->settle();
    put(std::nullopt);
    clock->settle();
    put(track("B"));
    clock->settle();
    EXPECT_EQ(delivered.mid(1), (QStringList{NowPlayingMonitor::signature(track("A")), "<none>",
                                             NowPlayingMonitor::signature(track("B"))}));
}

TEST_F(MailboxTest, FoldedReportsThatEndWhereTheLastDeliveryStoodAreNotRepeated) {
    put(track("A"));
    clock->settle();
    // B came and went while the main queue was busy: nothing new to tell it.
    put(track("B"));
    put(track("A"));
    clock->settle();
    EXPECT_EQ(delivered, QStringList{NowPlayingMonitor::signature(track("A"))});

    // Unless a new run started in between: its first report always goes out, even when later
    // reports of the run are folded over it.
    put(track("A"), true);
    put(track("B"));
    put(track("A"));
    clock->settle();
    EXPECT_EQ(delivered, (QStringList{NowPlayingMonitor::signature(track("A")),
                                      NowPlayingMonitor::signature(track("A"))}));
}
