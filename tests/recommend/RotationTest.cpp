/*
 * Moves a controlled clock and checks when the head of the library's queue is drawn, and what
 * drawing, key lookup and the cold storage sweep do to the library. The queue drives it all: its
 * first key is the current album, a draw removes it, and an empty queue is refilled with the
 * active albums in random order. Tests that need a second library write it and call make() again,
 * since the service reads its state from disk and a reference from before service.reset() must not
 * be used afterwards.
 */
#include "LibraryFixture.h"

class RotationTest : public LibraryTest {
protected:
    // An imported library of `n` active albums "0".."n-1" by one artist, queued in order.
    RecommendService& library(int n) {
        QList<LibraryEntry> entries;
        for (int i = 0; i < n; ++i)
            entries.append(entry("Artist", QString::number(i)));
        writeLibrary(imported(entries));
        return make();
    }
    QString head() { return svc().library().queue.value(0); }
};

TEST_F(RotationTest, DrawsAfterTheIntervalOfUnpausedTime) {
    // Zero and negative settings both act as one minute: no draw at 59 seconds, a draw at 60.
    for (const qint64 minutes : {0, -3}) {
        SCOPED_TRACE(minutes);
        AppSettings().setRotateMinutes(minutes);
        auto& s = library(5);
        clock->advance(59);
        s.rotateIfNeeded();
        EXPECT_EQ(head(), "artist|0");
        clock->advance(1);
        s.rotateIfNeeded();
        EXPECT_EQ(head(), "artist|1");
        service.reset();
    }

    // The interval is 300 seconds. Running time is 120 + 179 = 299 seconds at the first check and
    // 300 after one more second, while the 600 paused seconds do not count.
    AppSettings().setRotateMinutes(5);
    auto& s = library(5);
    clock->advance(120);
    s.setRotatePaused(true);
    clock->advance(60);
    // Had this call restarted the pause, its first 60 seconds would count as running time, and the
    // check at 299 seconds would see 359 and draw.
    s.setRotatePaused(true); // the pause keeps its first start
    clock->advance(540);
    s.setRotatePaused(false);
    clock->advance(179);
    s.rotateIfNeeded();
    EXPECT_EQ(head(), "artist|0") << "4:59 of unpaused time";
    s.setRotatePaused(false); // running already: nothing moves
    clock->advance(1);
    s.setRotatePaused(true);
    s.rotateIfNeeded();
    EXPECT_EQ(head(), "artist|0") << "no draw while paused";
    s.setRotatePaused(false);
    s.rotateIfNeeded();
    EXPECT_EQ(head(), "artist|1") << "15 minutes of wall time";
}

TEST_F(RotationTest, RotationNeedsRecommendationsAnAlbumAndAnImport) {
    AppSettings().setRotateMinutes(1);
    auto& s = library(3);
    AppSettings().setRecommendEnabled(false);
    clock->advance(61);
    s.rotateIfNeeded();
    EXPECT_EQ(head(), "artist|0");
    AppSettings().setRecommendEnabled(true);
    service.reset();

    LibraryState notImported = imported({entry("A", "1"), entry("A", "2")});
    notImported.imported = false;
    writeLibrary(notImported);
    auto& fresh = make();
    // After 61 seconds a one-minute interval is over. The refused draw still starts a new one,
    // which is why the full 60 seconds remain below and not 0.
    clock->advance(61);
    fresh.rotateIfNeeded();
    EXPECT_EQ(fresh.library(), notImported) << "nothing is drawn before the import";
    // The interval restarted all the same.
    EXPECT_EQ(fresh.remainingRotateSeconds(), 60);
}

TEST_F(RotationTest, RemainingSecondsRoundUpAndHoldStillWhilePaused) {
    EXPECT_EQ(make().remainingRotateSeconds(), std::nullopt);
    service.reset();
    AppSettings().setRotateMinutes(1);
    auto& s = library(2);
    clock->advance(49.8);
    // 60 - 49.8 leaves 10.2 seconds, which rounds up to 11.
    EXPECT_EQ(s.remainingRotateSeconds(), 11);
    s.setRotatePaused(true);
    clock->advance(30);
    EXPECT_EQ(s.remainingRotateSeconds(), 11);
    s.setRotatePaused(false);
    clock->advance(100);
    // 149.8 unpaused seconds have passed by now; an overdue draw reads 0 and does not go negative.
    EXPECT_EQ(s.remainingRotateSeconds(), 0);
}

TEST_F(RotationTest, TheLastDrawReshufflesEveryActiveAlbum) {
    LibraryState state = imported(
        {entry("A", "1"), entry("A", "2"), entry("A", "3"), entry("A", "4", LibraryEntry::cold)});
    // One queued key makes this draw the last of the round. The drawn album returns with the
    // refill, while the cold one stays out.
    state.queue = {"a|2"};
    writeLibrary(state);
    auto& s = make();
    EXPECT_EQ(s.current()->album, "2");
    s.drawNextCore();
    const LibraryState after = s.library();
    EXPECT_EQ(after.entries[1].drawnCount, 1);
    QStringList sorted = after.queue;
    sorted.sort();
    EXPECT_EQ(sorted, (QStringList{"a|1", "a|2", "a|3"}));
    EXPECT_EQ(logLinesStarting("推荐轮换"),
              QStringList{"推荐轮换：一轮抽完，重新洗牌（可用 3 张）"});
    // Compared before settle(), so the draw must have saved the library by the time it returns.
    EXPECT_EQ(diskLibrary(), after);
    settle();
    EXPECT_EQ(updates, 1);
}

TEST_F(RotationTest, AStaleHeadIsDroppedAndAnEmptyLibraryReshufflesToNothing) {
    LibraryState state = imported({entry("A", "1", LibraryEntry::suspended)});
    // The key belongs to no entry, so there is no current album. The draw still removes it,
    // credits nobody with a draw and refills from zero active albums.
    state.queue = {"gone|key"};
    writeLibrary(state);
    auto& s = make();
    EXPECT_EQ(s.current(), std::nullopt);
    s.drawNextCore();
    EXPECT_TRUE(s.library().queue.isEmpty());
    EXPECT_EQ(s.library().entries[0].drawnCount, 0);
    EXPECT_EQ(logLinesStarting("推荐轮换"),
              QStringList{"推荐轮换：一轮抽完，重新洗牌（可用 0 张）"});
}

TEST_F(RotationTest, CurrentCarriesTheEntryWithEmptyOptionals) {
    LibraryEntry e = entry("Faye", "Fable", LibraryEntry::active, "2000");
    e.amURL = "https://music.example/1";
    e.coverKey = "cover|key";
    e.albumAlt = "Yu Yan";
    writeLibrary(imported({e}));
    // The entry sets no value for the field before the last, and the item carries it as an empty
    // string.
    EXPECT_EQ(make().current(), (RecItem{"Faye", "Fable", "2000", "https://music.example/1",
                                         "cover|key", "", "Yu Yan"}));
}

TEST_F(RotationTest, CanonicalKeyMatchesFuzzyArtistsAndExactTitles) {
    LibraryEntry a79 = entry("Pink Floyd", "The Wall", LibraryEntry::active, "1979");
    LibraryEntry a80 = entry("Pink Floyd Band", "The Wall", LibraryEntry::active, "1980");
    writeLibrary(
        imported({a79, a80, entry("周杰伦", "范特西", LibraryEntry::active, "2001"),
                  entry("Solo", "Hit - Single"), entry("Cold One", "Frozen", LibraryEntry::cold),
                  entry("Suspended", "Held", LibraryEntry::suspended)}));
    auto& s = make();
    struct Case {
        QString artist, album, year;
        std::optional<QString> key;
    };
    // Two active albums share the title The Wall, so the year picks between them: 1980 gives the
    // "Pink Floyd Band" key although the query says "Pink Floyd". For 1975 no year fits, and only
    // an exact artist and title key still decides, which "Pink Floy" lacks. Traditional and
    // simplified spellings match, an empty artist matches by title alone, and cold or suspended
    // albums are not found.
    const QList<Case> cases = {
        {"Pink Floyd", "!!", "", std::nullopt},
        {"Pink Floyd", "The Wall", "1980", a80.key},
        {"Pink Floyd", "the wall.", "1979", a79.key},
        {"Pink Floyd", "The Wall", "1975", a79.key}, // no year fits: the exact album key
        {"Pink Floyd", "The Wall", "", a79.key},
        {"PF", "The Wall", "1975", std::nullopt},
        {"Pink Floy", "The Wall", "1975", std::nullopt},
        {"周杰伦 Jay", "范特西", "", QString("周杰伦|范特西")},
        {"周杰倫", "范特西", "2001", QString("周杰伦|范特西")},
        {"周杰棍", "范特西", "", QString("周杰伦|范特西")},
        {"王菲", "范特西", "", std::nullopt},
        {"", "范特西", "", QString("周杰伦|范特西")},
        {"Cold One", "Frozen", "", std::nullopt},
        {"Suspended", "Held", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.canonicalKey(c.artist, c.album, c.year), c.key)
            << c.artist.toStdString() << " / " << c.album.toStdString() << " / "
            << c.year.toStdString();
    }
    // The index follows changes to the library: start-up drops the single.
    EXPECT_EQ(s.canonicalKey("Solo", "Hit - Single", ""), QString("solo|hit - single"));
    s.start();
    EXPECT_EQ(s.canonicalKey("Solo", "Hit - Single", ""), std::nullopt);
}

TEST_F(RotationTest, SweepEndsExpiredColdStorageOnly) {
    const double now = clock->now();
    LibraryEntry gone = entry("Old", "Gone", LibraryEntry::cold);
    gone.coldUntil = now - 1;
    LibraryEntry staying = entry("New", "Staying", LibraryEntry::cold);
    staying.coldUntil = now + 86400;
    LibraryEntry twice = entry("Twice", "Again", LibraryEntry::cold);
    // An end time equal to now already counts as expired, so this entry goes along with the one a
    // second past.
    twice.coldUntil = now;
    LibraryState state = imported({gone, entry("A", "1"), staying, twice});
    state.queue = {"old|gone", "a|1"};
    // This token is already released; the sweep must not list it twice, so only old|gone is
    // appended.
    state.releasedCold = QStringList{"twice|again"};
    writeLibrary(state);
    auto& s = make();
    s.sweepExpiredCold();
    const LibraryState after = s.library();
    ASSERT_EQ(after.entries.size(), 2);
    EXPECT_EQ(after.entries[1].key, "new|staying");
    EXPECT_EQ(after.queue, QStringList{"a|1"});
    EXPECT_EQ(after.releasedCold, (QStringList{"twice|again", "old|gone"}));
    EXPECT_EQ(diskLibrary(), after);
    EXPECT_EQ(
        logLinesStarting("冷藏到期清扫"),
        QStringList{"冷藏到期清扫：摘除 2 张（Old《Gone》、Twice《Again》），即日起可再被提名"});
    settle();
    // The sweep saves and logs but sends no update.
    EXPECT_EQ(updates, 0);

    home.clearSystemLog();
    const QByteArray before = libraryBytes();
    // With nothing left to expire, a second sweep neither logs nor changes the file.
    s.sweepExpiredCold();
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_EQ(libraryBytes(), before);

    writeLibrary(imported({gone}));
    auto& fresh = make();
    fresh.sweepExpiredCold();
    EXPECT_EQ(fresh.library().releasedCold, QStringList{"old|gone"}) << "created when absent";
}
