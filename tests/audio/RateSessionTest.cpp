/*
 * Checks when a report makes the rate controller start an album session, continue one or do
 * nothing. The first track of a session gets the muted dance, later ones a live check without a
 * mute. A different cover under another artist ends the session, and switching rate control off
 * forgets it. The mute writes on the device tell the dances; reset() does not clear them, so their
 * count adds up through a test.
 */
#include "RateScenario.h"

namespace {

using RateSession = RateScenario;

// A mute written on the device tells a dance from a live check.
int muteWrites(const FakeHal& hal) {
    // A dance writes the mute twice, on and off, so two writes count as one dance; a single write
    // would count as none.
    return int(hal.writes().filter(QStringLiteral("mute ")).size()) / 2;
}

TEST_F(RateSession, ReportsThatAreNotAPlayingMusicTrackChangeNothing) {
    TrackInfo other = track("Song");
    other.bundleId = QStringLiteral("com.netease.163music");
    TrackInfo paused = track("Song");
    paused.playing = false;
    TrackInfo untitled = track("");
    TrackInfo noAlbum = track("Song", "");
    for (const TrackInfo& t : {other, paused, untitled, noAlbum})
        controller->consider(t);
    advanceTo(10);
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_TRUE(music.journal().isEmpty());
    EXPECT_EQ(log.launches(), 0);

    // The same track again, also after a pause: no second dance.
    playLocal(track("Song"), 44100);
    advanceTo(15);
    EXPECT_EQ(muteWrites(*hal), 1);
    reset();
    // The pause report must leave the session alone, or the same track after it would be muted
    // again.
    controller->consider(paused);
    playLocal(track("Song"), 44100);
    advanceTo(25);
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_TRUE(music.journal().isEmpty());
    EXPECT_EQ(muteWrites(*hal), 1);
}

TEST_F(RateSession, TheNextTrackOfTheAlbumIsCheckedLiveWithoutAMute) {
    playLocal(track("One"), 44100);
    advanceTo(5);
    playLocal(track("Two"), 44100);
    advanceTo(10);
    EXPECT_EQ(muteWrites(*hal), 1);
    EXPECT_EQ(
        lines().last(),
        "[码率] Artist《Album》Two：边播边查实测 44100 Hz（设备现 44100 Hz），只升不降、不动");
}

TEST_F(RateSession, AnotherArtistCreditKeepsTheSessionUnlessTheCoversDiffer) {
    const QByteArray cover(1200, 'a');
    TrackInfo one = track("One");
    one.artworkData = cover;
    playLocal(one, 44100);
    advanceTo(5);

    // No cover on the new report: the same album.
    reset();
    playLocal(track("Two", "Album", "Artist feat. Guest"), 44100);
    advanceTo(10);
    EXPECT_EQ(lines().first(),
              "[码率] 歌手署名与会话不同（artist|album → artist feat. guest|album），"
              "专辑名相同、封面核对一致，续同一会话：《Album》（第 468 条）");
    EXPECT_EQ(muteWrites(*hal), 1);

    // Two different covers: another album of the same name.
    reset();
    TrackInfo three = track("Three", "Album", "Someone Else");
    // Differs in size and content from the 1200 bytes the session took from One; the report
    // without a cover has not replaced those.
    three.artworkData = QByteArray(800, 'b');
    playLocal(three, 44100);
    advanceTo(15);
    EXPECT_EQ(lines().first(),
              "[码率] 专辑名相同、歌手名变了，封面图也不同（会话 1200 字节、来曲 800 字节），"
              "按新专辑处理：《Album》（第 468 条）");
    EXPECT_EQ(muteWrites(*hal), 2);

    // The player settles on another cover for the track that plays: the session takes it.
    reset();
    three.artworkData = QByteArray(900, 'c');
    // Sent without play(), as the track is unchanged: the reference cover goes from 800 to 900
    // bytes, and Music is neither asked nor commanded.
    controller->consider(three);
    advanceTo(20);
    EXPECT_EQ(lines(),
              QStringList{
                  "[码率] 会话参照封面按播放器定案更新（800 → 900 字节）：《Album》（第 472 条）"});
    EXPECT_TRUE(music.journal().isEmpty());
}

TEST_F(RateSession, SwitchingOffForgetsTheAlbumAndTheNextReportDancesAgain) {
    controller->syncWatcherToSetting();
    const int listeners = hal->listenerCount();
    playLocal(track("Song"), 44100);
    advanceTo(5);
    EXPECT_TRUE(log.running());

    AppSettings().setRateControlEnabled(false);
    // The report carries the change: the controller finds the setting off, stops the log and drops
    // its device listener.
    controller->consider(track("Song"));
    clock->settle();
    EXPECT_FALSE(log.running());
    EXPECT_EQ(hal->listenerCount(), listeners - 1);

    AppSettings().setRateControlEnabled(true);
    controller->syncWatcherToSetting();
    EXPECT_TRUE(log.running());
    EXPECT_EQ(hal->listenerCount(), listeners);
    reset();
    playLocal(track("Song"), 44100);
    advanceTo(10);
    EXPECT_EQ(muteWrites(*hal), 2);
    EXPECT_EQ(lines().last(),
              "[码率] Artist《Album》Song：码率 44100 Hz（设备原 44100 Hz），无需切换");
}

} // namespace
