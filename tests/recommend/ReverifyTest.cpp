/*
 * Retries suspended albums from a library file the test writes, and checks the log lines, counts
 * and saved state this leaves. The library and the reachability of the cloud and MusicBrainz are
 * set up before make(); reverifySuspended() then runs, is skipped and stays owed, or does not
 * start at all. Requests counted on the fakes show which services were asked, and the library
 * shows which albums became active again.
 */
#include "LibraryFixture.h"

class ReverifyTest : public LibraryTest {
protected:
    int probes() const {
        int n = 0;
        for (const RecordedRequest& r : musicBrainz.requests())
            n += r.queryValue("query") == RecommendService::probeQuery;
        return n;
    }
    // Settles once more after the flag drops, so that work the pass queued at its end can run
    // before the caller looks. It returns void because ASSERT_TRUE can only leave a void function.
    void finishPass() {
        ASSERT_TRUE(runUntil([&] { return !svc().isReverifying(); }));
        settle();
    }
};

TEST_F(ReverifyTest, NothingSuspendedMeansNoPass) {
    writeLibrary(imported({entry("A", "B")}));
    auto& s = make();
    s.reverifySuspended();
    EXPECT_FALSE(s.isReverifying());
    EXPECT_FALSE(s.reverifyOwed());
    settle();
    EXPECT_EQ(musicBrainz.requests().size(), 0);
    EXPECT_EQ(storeRequests(), 0);
}

TEST_F(ReverifyTest, ASkippedPassIsOwedAndRunsOnTheNextCloudSuccess) {
    // The pool record makes the two failures differ: Seeded is known from the pool but gets no
    // cover, while Stranger is not recognised at all.
    writePool({{"Seeded", "Seeded", "Known Record", "", "1990"}});
    writeLibrary(
        imported({entry("A", "B"), entry("Seeded", "Known Record", LibraryEntry::suspended),
                  entry("Stranger", "Odd Record", LibraryEntry::suspended)}));
    // Both sources have to be down for a skip; with the cloud alone failing, an answered
    // MusicBrainz probe is enough to go on.
    health->noteFailure();
    setMusicBrainzUp(false);
    auto& s = make();
    s.reverifySuspended();
    s.reverifySuspended(); // one pass at a time
    EXPECT_TRUE(s.isReverifying());
    finishPass();
    EXPECT_EQ(logLinesStarting("挂起重验"),
              QStringList{"挂起重验：云端不通且探针不通，本轮跳过，恢复后自动补跑"});
    EXPECT_TRUE(s.reverifyOwed());
    EXPECT_EQ(storeRequests(), 0);
    // A second pass would have sent a probe of its own, so one request shows that the repeated
    // call was absorbed.
    EXPECT_EQ(musicBrainz.requests().size(), 1);

    // Recovered, but recommendations off: the observer leaves the pass owed.
    AppSettings().setRecommendEnabled(false);
    health->noteSuccess();
    settle();
    EXPECT_EQ(musicBrainz.requests().size(), 1);
    EXPECT_TRUE(s.reverifyOwed());

    AppSettings().setRecommendEnabled(true);
    health->noteSuccess();
    // The recovery starts the pass from the main queue.
    settle();
    EXPECT_TRUE(s.isReverifying());
    finishPass();
    EXPECT_EQ(logLinesStarting("挂起重验：救回"), QStringList{"挂起重验：救回 0 张"});
    EXPECT_EQ(logLinesStarting("挂起重验：未救回"),
              QStringList{"挂起重验：未救回 2 张：Seeded《Known Record》（有池无图）、"
                          "Stranger《Odd Record》（认不出）"});
    // Counts holds active, cold and suspended albums in that order: A stays active, both failures
    // stay suspended.
    EXPECT_EQ(s.counts(), (RecommendService::Counts{1, 0, 2}));
    EXPECT_EQ(readFile(AppPaths::supportDir() + "/suspended_albums.txt"),
              "Seeded《Known Record》（）\nStranger《Odd Record》（）\n");
    EXPECT_FALSE(s.reverifyOwed());
}

TEST_F(ReverifyTest, MusicBrainzAloneIsReachableEnough) {
    writeLibrary(
        imported({entry("A", "B"), entry("Stranger", "Odd Record", LibraryEntry::suspended)}));
    health->noteFailure();
    auto& s = make();
    s.reverifySuspended();
    finishPass();
    EXPECT_EQ(probes(), 1);
    EXPECT_FALSE(s.reverifyOwed());
    EXPECT_EQ(logLinesStarting("挂起重验：救回"), QStringList{"挂起重验：救回 0 张"});
    // Store requests tell a pass that ran and rescued nothing from a skipped one, which sends
    // none.
    EXPECT_GT(storeRequests(), 0);
}

TEST_F(ReverifyTest, ASeedRecordFoundByItsSearchNameIsRetriedWithoutTheGate) {
    // The suspended entry pairs the record's search name with its main title, so it is found under
    // "jay chou|范特西" and not under the record's own key. The store lists only the alternative
    // title, Fantasy.
    writePool({{"周杰伦", "Jay Chou", "范特西", "Fantasy", "2001"}});
    listInStore({{"Jay Chou", "Fantasy", "2001", {"US"}}});
    writeLibrary(imported({entry("A", "B"), entry("Jay Chou", "范特西", LibraryEntry::suspended)}));
    // The cloud answers, MusicBrainz does not: the gate would refuse.
    health->noteSuccess();
    setMusicBrainzUp(false);
    auto& s = make();
    s.reverifySuspended();
    finishPass();
    EXPECT_EQ(logLinesStarting("挂起重验：救回"), QStringList{"挂起重验：救回 1 张"});
    const LibraryState lib = s.library();
    ASSERT_EQ(lib.entries.size(), 2);
    const LibraryEntry& rescued = lib.entries[1];
    EXPECT_EQ(rescued.status, LibraryEntry::active);
    EXPECT_EQ(rescued.artist, "Jay Chou");
    EXPECT_EQ(rescued.album, "Fantasy");
    EXPECT_EQ(rescued.artistSearch, "Jay Chou");
    EXPECT_EQ(rescued.albumAlt, "Fantasy");
    EXPECT_EQ(lib.queue, (QStringList{"a|b", "jay chou|fantasy"}));
    EXPECT_EQ(diskLibrary(), lib);
    EXPECT_EQ(readFile(AppPaths::supportDir() + "/suspended_albums.txt"), "（暂无挂起专辑）\n");
}

TEST_F(ReverifyTest, RescuesMergeByKey) {
    listInStore(
        {{"Pink Floyd", "The Wall", "1979", {"US"}}, {"Low", "Secret Name", "1999", {"US"}}});
    knowInMusicBrainz({{"Pink Floyd", "The Wall"}, {"Low", "Secret Name"}});
    // The store names the first under a key the library holds already, the second under a key
    // of its own.
    writeLibrary(imported({entry("Pink Floyd", "The Wall"),
                           entry("Pink Floyd", "The Wall (Live)", LibraryEntry::suspended),
                           entry("Low", "Secret Name (Deluxe)", LibraryEntry::suspended)}));
    auto& s = make();
    s.reverifySuspended();
    finishPass();
    // Both suspended albums are found, but the first lands on a key already held and merges into
    // it, so only Low counts as rescued and three entries become two.
    EXPECT_EQ(logLinesStarting("挂起重验：救回"), QStringList{"挂起重验：救回 1 张"});
    const LibraryState lib = s.library();
    QStringList keys;
    for (const LibraryEntry& e : lib.entries)
        keys.append(e.key);
    EXPECT_EQ(keys, (QStringList{"pink floyd|the wall", "low|secret name"}));
    EXPECT_EQ(lib.queue, (QStringList{"pink floyd|the wall", "low|secret name"}));
    settle();
    EXPECT_GE(updates, 1);
}

TEST_F(ReverifyTest, RescuesIntoAnEmptyQueueReshuffleEveryActiveAlbum) {
    listInStore({{"Low", "Secret Name", "1999", {"US"}}});
    knowInMusicBrainz({{"Low", "Secret Name"}});
    LibraryState state = imported(
        {entry("A", "1"), entry("A", "2"), entry("Low", "Secret Name", LibraryEntry::suspended)});
    // Adding only the rescue to an empty queue would leave a|1 and a|2 out of the round, so all
    // three active keys are expected. The test sorts them because the shuffle's order is random.
    state.queue.clear();
    writeLibrary(state);
    auto& s = make();
    s.reverifySuspended();
    finishPass();
    QStringList queue = s.library().queue;
    queue.sort();
    EXPECT_EQ(queue, (QStringList{"a|1", "a|2", "low|secret name"}));
}
