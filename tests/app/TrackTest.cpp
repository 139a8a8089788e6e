/*
 * Checks which cover, year and album page the session ends up with as reports, lookups and timers
 * arrive in different orders. A test usually names catalogue albums, launches, plays reports and
 * moves the clock by hand; player artwork for a new album is held for 1.2 seconds before it shows,
 * so many steps advance by just that much. Pictures are told apart mostly by their side length,
 * and an artwork's signature is its size in bytes. Exact log lines serve as evidence of which path
 * was taken, so a changed message breaks these tests too.
 */
#include "TrackFixture.h"

#include "nowplaying/INowPlayingMonitor.h"

namespace {


// Two sizes on either side of the limit. 299x1000 has far more pixels than 300x300 and still
// counts as small, because the shorter side decides.
struct SizeCase {
    const char* name;
    int width;
    int height;
    bool nativeHD;
};

class ArtworkSize : public TrackTest, public ::testing::WithParamInterface<SizeCase> {};

// 300 pixels on the shorter side is enough to skip the catalogue's cover; below it the catalogue
// cover replaces the player's, even once the hold has published it.
TEST_P(ArtworkSize, DecidesBetweenMetadataOnlyAndTheFullLookup) {
    const SizeCase c = GetParam();
    // The answer takes 2.0 seconds, so the check at 1.2 sees only what the hold published, and the
    // one at 2.2 sees the lookup's result.
    catalogue(
        {QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999"), 600, 2.0});
    launchForTracks();

    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, png(c.width, c.height)));
    EXPECT_EQ(session().inspect().nativeHD, c.nativeHD);
    EXPECT_FALSE(session().inspect().cover);

    clock->advance(1.2);
    EXPECT_EQ(coverSize(), QSize(c.width, c.height));
    EXPECT_TRUE(session().inspect().coverFromPlayer);

    clock->advance(1.0);
    EXPECT_EQ(session().currentYear(), QStringLiteral("1999"));
    EXPECT_TRUE(session().inspect().yearSettled);
    EXPECT_EQ(session().albumPageURL(), QStringLiteral("https://music.example/Album"));
    // The request count tells a skipped download from one whose picture was fetched and then
    // thrown away. The year and the page come from the search in both cases.
    EXPECT_EQ(itunes.count(QStringLiteral("/art/Album.png")), c.nativeHD ? 0 : 1);
    EXPECT_EQ(coverSize(), c.nativeHD ? QSize(c.width, c.height) : QSize(600, 600));
    // The lookup's image replaces the picture, not where it came from.
    EXPECT_TRUE(session().inspect().coverFromPlayer);
}

// The lambda makes the case's name the last part of the test's name. GoogleTest accepts only
// letters, digits and underscores there, and the names within a suite must differ.
INSTANTIATE_TEST_SUITE_P(Track, ArtworkSize,
                         ::testing::Values(SizeCase{"square300", 300, 300, true},
                                           SizeCase{"narrow299", 299, 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StoreCase {
    const char* name;
    int side;
    // A cover for the album is already in the cache before its first report.
    bool cachedBefore;
    // The album before showed the very same bytes, so the picture may be a leftover of that album.
    bool previousAlbumSameArtwork;
    bool stored;
};

class ArtworkStore : public TrackTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(ArtworkStore, KeepsLargePlayerArtworkOnceUnlessSuspectOrCached) {
    const StoreCase c = GetParam();
    // Made once and sent with each report: the comparison with the previous album needs identical
    // bytes.
    const QByteArray art = png(c.side, c.side);
    const QString stored = QStringLiteral("自带高清封面已存入缓存：《Album》");
    launchForTracks();
    if (c.cachedBefore) {
        AlbumMeta meta;
        meta.artist = QStringLiteral("Artist");
        meta.album = QStringLiteral("Album");
        // A small green picture, unlike the red one the player sends. If it were to stay on
        // display, the size check at the end would fail.
        fakes->covers->storeCoverData(png(64, 64, Qt::green), keyOf(QStringLiteral("Album")), meta);
        // Storing runs in the background; without the wait the first report could come before the
        // cover is in the cache.
        fakes->covers->waitUntilIdle();
    }
    if (c.previousAlbumSameArtwork) {
        play(report(QStringLiteral("Z"), QStringLiteral("Zed"), true, art));
        // Lets Zed's artwork leave the hold and be shown, so that there is a previous cover to
        // compare with.
        clock->advance(1.2);
    }

    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, art));
    EXPECT_EQ(lineCount(QStringLiteral("封面按专辑顶缓存：《Album》")), c.cachedBefore ? 1 : 0);
    clock->advance(1.2);
    // A second track with the same artwork gives the cache another chance to store it; the stored
    // line must still appear at most once.
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, art));
    clock->advance(1.2);
    fakes->covers->waitUntilIdle();

    EXPECT_EQ(coverSize(), QSize(c.side, c.side));
    EXPECT_EQ(lineCount(stored), c.stored ? 1 : 0);
    // The cover exists if either this run or the preparation stored it. For a suspect picture
    // neither holds: it is shown but kept out of the cache.
    EXPECT_EQ(fakes->covers->coverExists(keyOf(QStringLiteral("Album"))),
              c.stored || c.cachedBefore);
    EXPECT_EQ(session().inspect().coverSuspect, c.previousAlbumSameArtwork);
    const QString suspect = QStringLiteral("[出身] 落槽图 sig=") + QString::number(art.size()) +
                            QStringLiteral(" 与上一首封面相同，记残留嫌疑：《Album》");
    EXPECT_EQ(lineCount(suspect), c.previousAlbumSameArtwork ? 1 : 0);
}

// 400 and 399 mark the limit for storing, which is higher than the 300 that makes a picture count
// as large. The two cases of 500 would be stored by size and are kept out for the other reasons.
INSTANTIATE_TEST_SUITE_P(Track, ArtworkStore,
                         ::testing::Values(StoreCase{"large", 400, false, false, true},
                                           StoreCase{"shownOnly", 399, false, false, false},
                                           StoreCase{"cachedAlready", 500, true, false, false},
                                           StoreCase{"repeatsThePreviousAlbum", 500, false, true,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackTest, AReportDuringTheHoldPublishesTheSameArtworkAtOnceAndHoldsOtherArtworkAnew) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, png(500, 500)));
    clock->advance(0.5);
    // Only 0.5 seconds into the hold, but a second report with the same artwork confirms it, so
    // the cover shows without the clock moving.
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, png(500, 500)));
    EXPECT_EQ(coverSize(), QSize(500, 500));
    EXPECT_FALSE(session().inspect().artworkHeld);

    play(report(QStringLiteral("Three"), QStringLiteral("Other"), true, png(500, 500)));
    clock->advance(0.5);
    // 0.5 seconds after "Three". Had the first hold gone on, it would end 0.7 seconds from here;
    // the check after 1.0 finds no cover, and only at 1.2 does the 450 picture show.
    play(report(QStringLiteral("Four"), QStringLiteral("Other"), true, png(450, 450)));
    clock->advance(1.0);
    EXPECT_FALSE(session().inspect().cover) << "the hold starts again with other artwork";
    clock->advance(0.2);
    EXPECT_EQ(coverSize(), QSize(450, 450));
}

struct LaterArtworkCase {
    const char* name;
    // The cover on display before: from the catalogue, from the player, or none.
    enum { none, catalogue, player } before;
    int laterSide;
    // The later artwork repeats what the previous album showed.
    bool repeatsPreviousAlbum;
    // The side of the cover expected at the end. When it equals laterSide, the test takes the
    // later artwork as adopted, so a case must not give the earlier cover that same side.
    int shownSide;
};

// GoogleTest finds this overload through the argument's namespace and prints the case by its name;
// otherwise it would dump the struct's bytes.
void PrintTo(const LaterArtworkCase& c, std::ostream* os) {
    *os << c.name;
}

class LaterArtwork : public TrackTest, public ::testing::WithParamInterface<LaterArtworkCase> {};

TEST_P(LaterArtwork, OnTheSameAlbumReplacesOnlyWhatItShouldAndIsComparedOnlyOnce) {
    const LaterArtworkCase c = GetParam();
    const QByteArray later = png(c.laterSide, c.laterSide, Qt::darkGreen);
    // The album is known in each case. A side of 0 leaves it without a picture, so the lookup
    // succeeds and the album still has no cover.
    catalogue({QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999"),
               c.before == LaterArtworkCase::catalogue ? 600 : 0});
    launchForTracks();
    if (c.repeatsPreviousAlbum) {
        // Zed shows the later artwork first. Album then starts with a different picture, so when
        // the artwork turns up again on its second track, the comparison for that album is already
        // behind it.
        play(report(QStringLiteral("Z"), QStringLiteral("Zed"), true, later));
        clock->advance(1.2);
    }
    play(
        report(QStringLiteral("One"), QStringLiteral("Album"), true,
               c.before == LaterArtworkCase::player ? std::optional(png(500, 500)) : std::nullopt));
    clock->advance(1.2);

    // No clock step follows: artwork that comes later on the same album is adopted or turned down
    // at once, without a hold.
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, later));

    EXPECT_EQ(coverSize(), QSize(c.shownSide, c.shownSide));
    const bool adopted = c.shownSide == c.laterSide;
    // A catalogue cover that stays, as with 600 against 299, remains not from the player; an
    // adopted picture changes that.
    EXPECT_EQ(session().inspect().coverFromPlayer, c.before == LaterArtworkCase::player || adopted);
    if (adopted) {
        EXPECT_EQ(session().inspect().nativeHD, c.laterSide >= 300);
    }
    EXPECT_FALSE(session().inspect().coverSuspect);
}

// With a catalogue cover on display the limit is again 300: 299 leaves the 600 cover alone, while
// 300 replaces it although it is smaller. A cover from the player, or none, sets no such limit in
// these cases.
INSTANTIATE_TEST_SUITE_P(
    Track, LaterArtwork,
    ::testing::Values(
        LaterArtworkCase{"noCoverTakesAnySize", LaterArtworkCase::none, 100, false, 100},
        LaterArtworkCase{"playerCoverTakesOtherArtwork", LaterArtworkCase::player, 520, false, 520},
        LaterArtworkCase{"catalogueCoverKeepsSmallArtwork", LaterArtworkCase::catalogue, 299, false,
                         600},
        LaterArtworkCase{"catalogueCoverTakesLargeArtwork", LaterArtworkCase::catalogue, 300, false,
                         300},
        LaterArtworkCase{"previousAlbumsArtworkLaterIsNotSuspect", LaterArtworkCase::player, 520,
                         true, 520}),
    [](const auto& info) { return std::string(info.param.name); });

// A helper that reads a local file's picture slowly sends it after the track.
TEST_F(TrackTest, AnAlbumsFirstPictureArrivingAfterItsTrackIsStoredOnce) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album")));
    clock->advance(1.2);
    const QByteArray art = png(600, 600);
    // The same title again, now with a picture. It has to be shown and stored although the album
    // was entered without one; the report after it repeats the bytes and must not store them
    // again.
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, art));
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, art));
    fakes->covers->waitUntilIdle();

    EXPECT_EQ(coverSize(), QSize(600, 600));
    EXPECT_EQ(lineCount(QStringLiteral("自带高清封面已存入缓存：《Album》")), 1);
    EXPECT_TRUE(fakes->covers->coverExists(keyOf(QStringLiteral("Album"))));
}

struct ReturnCase {
    const char* name;
    // Seconds between the moment the track is found cleared and the album's return.
    double after;
    bool restored;
};

class VanishedCover : public TrackTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(VanishedCover, ComesBackWithItsSignatureAndSuspicionWithinTenSeconds) {
    const ReturnCase c = GetParam();
    // Too small to be stored: only the snapshot can bring it back.
    const QByteArray art = png(350, 350);
    launchForTracks();
    // Zed shows the same picture first, which makes Album's cover suspect. That gives the snapshot
    // a suspicion to carry along with the image and its signature.
    play(report(QStringLiteral("Z"), QStringLiteral("Zed"), true, art));
    clock->advance(1.25);
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, art));
    clock->advance(1.25);
    ASSERT_TRUE(session().inspect().coverSuspect);
    play(std::nullopt);
    // An empty report does not end the track at once; after 3.0 seconds the track is gone and its
    // cover is kept as a snapshot.
    clock->advance(3.0);
    ASSERT_FALSE(session().currentTrack());
    ASSERT_TRUE(session().inspect().vanishedCoverKept);

    clock->advance(c.after);
    // Comes without artwork, so a cover seen after it can only be the restored one. The case of
    // 10.0 is 13.0 seconds after the empty report and still restores.
    play(report(QStringLiteral("Two"), QStringLiteral("Album")));

    EXPECT_EQ(lineCount(QStringLiteral("封面消失快照恢复：《Album》")), c.restored ? 1 : 0);
    EXPECT_FALSE(session().inspect().vanishedCoverKept) << "consumed either way";
    if (c.restored) {
        EXPECT_EQ(coverSize(), QSize(350, 350));
        EXPECT_TRUE(session().inspect().coverFromPlayer);
        EXPECT_EQ(session().inspect().coverArtworkSig, art.size());
        EXPECT_TRUE(session().inspect().coverSuspect);
    } else {
        EXPECT_FALSE(session().inspect().cover);
        // -1 stands for no artwork signature, since a byte count cannot be negative.
        EXPECT_EQ(session().inspect().coverArtworkSig, -1);
        EXPECT_FALSE(session().inspect().coverSuspect);
    }
}

INSTANTIATE_TEST_SUITE_P(Track, VanishedCover,
                         ::testing::Values(ReturnCase{"atTenSeconds", 10.0, true},
                                           ReturnCase{"afterTenPointOne", 10.1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LateLookup : public TrackTest, public ::testing::WithParamInterface<bool> {};

// Alpha's result, metadata alone or a whole lookup, is on its way to the main queue when Beta
// comes.
TEST_P(LateLookup, ChangesNothingOnceAnotherAlbumIsCurrent) {
    const bool metadataOnly = GetParam();
    catalogue(
        {QStringLiteral("Artist"), QStringLiteral("Alpha"), QStringLiteral("1999"), 600, 0, 12});
    // Beta has no cover of its own, so any picture on display at the end would have leaked over
    // from Alpha.
    catalogue({QStringLiteral("Artist"), QStringLiteral("Beta"), QStringLiteral("2001"), 0, 0, 8});
    launchForTracks();

    // Sent without play(), whose settle() would deliver Alpha's result before Beta arrives.
    // Artwork of 320 pixels is large enough to leave only the metadata to look up.
    fakes->monitor->onTrack(report(QStringLiteral("One"), QStringLiteral("Alpha"), true,
                                   metadataOnly ? std::optional(png(320, 320)) : std::nullopt));
    // Lets the cover service finish Alpha's lookup while its result has not yet been applied to
    // the session. The request count below confirms which kind of lookup it was.
    fakes->covers->waitUntilIdle();
    ASSERT_EQ(itunes.count(QStringLiteral("/art/Alpha.png")), metadataOnly ? 0 : 1);
    fakes->monitor->onTrack(report(QStringLiteral("Two"), QStringLiteral("Beta")));
    clock->settle();

    EXPECT_EQ(session().currentKey(), keyOf(QStringLiteral("Beta")));
    EXPECT_FALSE(session().inspect().cover);
    EXPECT_EQ(session().currentYear(), QStringLiteral("2001"));
    EXPECT_EQ(session().albumPageURL(), QStringLiteral("https://music.example/Beta"));
    // Alpha's 12 tracks must not be recorded under either key; the single call carries Beta's 8.
    EXPECT_EQ(log().calls(QStringLiteral("RecordStore.setTotalTracks")),
              QStringList{QStringLiteral("RecordStore.setTotalTracks(artist|beta|8)")});
}

INSTANTIATE_TEST_SUITE_P(Track, LateLookup, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "metadataOnly" : "wholeLookup");
});

TEST_F(TrackTest, ALookupCoverBeforeTheHoldEndsDropsTheHeldSmallArtwork) {
    catalogue({QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999"), 600});
    launchForTracks();
    // 120 is below 300, so the whole lookup runs, and as the catalogue answers without delay its
    // cover arrives while the small artwork is still held.
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, png(120, 120)));
    EXPECT_EQ(coverSize(), QSize(600, 600));
    EXPECT_FALSE(session().inspect().artworkHeld);
    // Passes the moment at which the hold would have ended. A held picture that had not been
    // dropped would now replace the 600 cover with 120.
    clock->advance(1.2);
    EXPECT_EQ(coverSize(), QSize(600, 600));
}

TEST_F(TrackTest, ThePlayingFlipIsLoggedOnlyForTheSameNonEmptyTitle) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album")));
    play(report(QStringLiteral("One"), QStringLiteral("Album"), false));
    // Playing changes from false to true here, but so does the title, so it counts as a new track
    // and not as a flip. The next report differs in title as well, and the last one repeats an
    // empty title.
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true));
    play(report(QString(), QStringLiteral("Album"), false));
    play(report(QString(), QStringLiteral("Album"), true));

    EXPECT_EQ(lines().filter(QStringLiteral("playing 翻转")),
              QStringList{QStringLiteral("[状态] 《Album》playing 翻转：true → false")});
}

TEST_F(TrackTest, EveryAcceptedReportIsRecordedUnderTheResolvedArtistAndPlayingOnesGoToTheRate) {
    launchForTracks();
    // The two artists share the name "A" on the same album, so the second report narrows the first
    // one's artist. It is also paused, which keeps it from the rate controller but not from the
    // records.
    TrackInfo one = report(QStringLiteral("One"), QStringLiteral("Album"));
    one.artist = QStringLiteral("A & B");
    TrackInfo two = report(QStringLiteral("Two"), QStringLiteral("Album"), false);
    two.artist = QStringLiteral("A");
    play(one);
    play(two);

    EXPECT_EQ(log().calls(QStringLiteral("RecordStore.recordTrack")),
              (QStringList{QStringLiteral("RecordStore.recordTrack(A & B|Album)"),
                           QStringLiteral("RecordStore.recordTrack(A|Album)")}));
    EXPECT_EQ(log().count(QStringLiteral("TasteService.evaluateOnNewRecord")), 2);
    EXPECT_EQ(log().calls(QStringLiteral("RateController.consider")),
              QStringList{QStringLiteral("RateController.consider(One)")});
    // Narrowed to "A": another key, so the album is entered anew.
    EXPECT_EQ(session().currentKey(), albumKey(QStringLiteral("A"), QStringLiteral("Album")));
    EXPECT_EQ(session().currentArtist(), QStringLiteral("A"));
    EXPECT_EQ(session().currentTrack()->artist, QStringLiteral("A")) << "kept as reported";
}

TEST_F(TrackTest, YearFromThePlayerSettlesAtOnceOtherwiseTheLookupSettlesIt) {
    catalogue({QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999")});
    launchForTracks();

    // Sent without settling, so that the state between the album's entry and the lookup's answer
    // can be seen: no year, and none settled.
    fakes->monitor->onTrack(report(QStringLiteral("One"), QStringLiteral("Album")));
    EXPECT_FALSE(session().inspect().yearSettled);
    EXPECT_TRUE(session().currentYear().isEmpty());
    clock->settle();
    EXPECT_TRUE(session().inspect().yearSettled);
    EXPECT_EQ(session().currentYear(), QStringLiteral("1999"));

    // The catalogue does not know "Other", so its year can only come from the player. A later
    // report with another year replaces the first, which shows that a settled year is not frozen.
    TrackInfo withYear = report(QStringLiteral("Three"), QStringLiteral("Other"));
    withYear.year = QStringLiteral("2004");
    play(withYear);
    EXPECT_TRUE(session().inspect().yearSettled);
    EXPECT_EQ(session().currentYear(), QStringLiteral("2004"));
    EXPECT_EQ(session().playerYearKey(), keyOf(QStringLiteral("Other")));
    withYear.year = QStringLiteral("2005");
    play(withYear);
    EXPECT_EQ(session().currentYear(), QStringLiteral("2005"));
}

TEST_F(TrackTest, AnAlbumEnteredWithoutAYearRedrawsWhenThePlaceholderIsDue) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album")));
    // A lookup that finds nothing redraws too; let it end first.
    clock->advance(2.5);
    // Counted after the lookup's own redraw, so the difference of one belongs to the placeholder,
    // due between 2.5 and 3.0 seconds after the album was entered.
    const int before =
        log().count(QStringLiteral("ScreenService.sync(artist|album|true|artist|album)"));
    clock->advance(0.5);
    EXPECT_EQ(log().count(QStringLiteral("ScreenService.sync(artist|album|true|artist|album)")),
              before + 1);
}

struct RefillCase {
    const char* name;
    QString bundleId;
    // Where the cover turns up after the album was entered without one.
    enum { cache, music, lookup } source;
    // The log line that only this source produces, in UTF-8; the test decodes it before comparing.
    const char* line;
};

// Same purpose as the overload for LaterArtworkCase. The struct holds a QString, whose raw bytes
// would be pointers that tell a reader nothing.
void PrintTo(const RefillCase& c, std::ostream* os) {
    *os << c.name;
}

class Refill : public TrackTest, public ::testing::WithParamInterface<RefillCase> {};

TEST_P(Refill, FillsAMissingCoverOnTheNextReportOfTheAlbum) {
    const RefillCase c = GetParam();
    launchForTracks();
    // Enters the album while no source has a cover. The source is filled only after that first
    // attempt has ended empty, so what shows later must come from the refill.
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, std::nullopt, c.bundleId));
    clock->advance(2.0);
    ASSERT_FALSE(session().inspect().cover);

    switch (c.source) {
    // The braces give the case its own scope; without them the jump to a later label would pass
    // over initialised variables, which does not compile.
    case RefillCase::cache: {
        AlbumMeta meta;
        meta.artist = QStringLiteral("Artist");
        meta.album = QStringLiteral("Album");
        fakes->covers->storeCoverData(png(64, 64), keyOf(QStringLiteral("Album")), meta);
        fakes->covers->waitUntilIdle();
        break;
    }
    case RefillCase::music: {
        // The probe's artwork is guarded by its mutex. The lock ends with this block, before the
        // next report makes the delegate ask the probe.
        std::lock_guard lock(fakes->monitor->probe->mutex);
        fakes->monitor->probe->artwork = png(320, 320);
        break;
    }
    case RefillCase::lookup:
        catalogue({QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999"), 600});
        break;
    }
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, std::nullopt, c.bundleId));
    clock->advance(2.0);

    EXPECT_EQ(lineCount(QString::fromUtf8(c.line)), 1);
    ASSERT_TRUE(session().inspect().cover);
    if (c.source == RefillCase::music) {
        // Asked exactly once, for the second report. 320 pixels also count as large, hence
        // nativeHD below.
        EXPECT_EQ(log().calls(QStringLiteral("MusicProbe.fetchMusicArtworkData")),
                  QStringList{QStringLiteral("MusicProbe.fetchMusicArtworkData(Album)")});
        EXPECT_TRUE(session().inspect().coverFromPlayer);
        EXPECT_TRUE(session().inspect().nativeHD);
        EXPECT_EQ(session().inspect().coverArtworkSig, png(320, 320).size());
    }
    if (c.source == RefillCase::lookup) {
        EXPECT_EQ(session().albumPageURL(), QStringLiteral("https://music.example/Album"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Track, Refill,
    ::testing::Values(RefillCase{"fromTheCache", QStringLiteral("com.example.player"),
                                 RefillCase::cache, "封面专辑内补找顶缓存：《Album》"},
                      RefillCase{"fromMusic", appleMusic, RefillCase::music,
                                 "封面专辑内补找 Music 本人图已回：《Album》"},
                      RefillCase{"fromTheCatalogue", QStringLiteral("com.example.player"),
                                 RefillCase::lookup, "封面专辑内补找已回补：《Album》"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackTest, ARefillIsTriedOncePerAlbumAndMusicWithoutArtworkFallsBackToTheCatalogue) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, std::nullopt, appleMusic));
    clock->advance(2.0);
    // The number of searches the first report caused. Later counts are compared with it, so the
    // test does not depend on how many requests one lookup makes.
    const int searches = itunes.count(QStringLiteral("/search"));

    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, std::nullopt, appleMusic));
    clock->advance(2.0);
    EXPECT_EQ(log().count(QStringLiteral("MusicProbe.fetchMusicArtworkData(Album)")), 1);
    const int afterRefill = itunes.count(QStringLiteral("/search"));
    EXPECT_GT(afterRefill, searches) << "no artwork from Music: the catalogue is asked";

    // A third track on the same album, still without a cover: neither the probe nor the catalogue
    // is asked again, as both counts stay where the second report left them.
    play(report(QStringLiteral("Three"), QStringLiteral("Album"), true, std::nullopt, appleMusic));
    clock->advance(2.0);
    EXPECT_EQ(log().count(QStringLiteral("MusicProbe.fetchMusicArtworkData(Album)")), 1);
    EXPECT_EQ(itunes.count(QStringLiteral("/search")), afterRefill);
    EXPECT_FALSE(session().inspect().cover);
}

struct SettleCase {
    const char* name;
    // The player's own large artwork took over before the re-search came back.
    bool playerTookOver;
};

class SettleReSearch : public TrackTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleReSearch, ReplacesASuspectCoverButNotThePlayersOwnLargeArtwork) {
    const SettleCase c = GetParam();
    const QByteArray art = png(500, 500);
    // The delay of 1.0 leaves room for the player's artwork to arrive between the start of the
    // re-search and its answer.
    catalogue(
        {QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("1999"), 600, 1.0});
    launchForTracks();
    play(report(QStringLiteral("Z"), QStringLiteral("Zed"), true, art));
    clock->advance(1.2);
    // The same bytes as Zed's put the cover under suspicion, and it is only under suspicion that
    // the settle hold starts a new search.
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, art));
    clock->advance(1.2);
    ASSERT_TRUE(session().inspect().coverSuspect);

    fakes->screen.onSettleHoldStarted(keyOf(QStringLiteral("Album")));
    EXPECT_EQ(lineCount(QStringLiteral("[出身] 因残留嫌疑放行坐实重搜：《Album》")), 1);
    if (c.playerTookOver) {
        // 520 differs from the suspect 500, so the player's new picture is adopted at once and
        // clears the suspicion. The search already under way has to notice this when it returns.
        play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, png(520, 520)));
        ASSERT_FALSE(session().inspect().coverSuspect);
    }
    clock->advance(1.0);

    const QStringList expected =
        c.playerTookOver
            ? QStringList{QStringLiteral(
                  "坐实重取：搜回图与播放器高清自带图不同，按来源门第不换图：《Album》")}
            : QStringList{QStringLiteral("[出身] 因残留嫌疑放行搜回图替换：《Album》"),
                          QStringLiteral("坐实重取封面已回补：《Album》")};
    // Collects only the lines about the re-search's result; the line about its start matches
    // neither text. Comparing whole lists also checks their order and that no other result line
    // appears.
    QStringList outcome;
    for (const QString& line : lines()) {
        if (line.contains(QStringLiteral("坐实重取")) ||
            line.contains(QStringLiteral("搜回图替换")))
            outcome.append(line);
    }
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(coverSize(), c.playerTookOver ? QSize(520, 520) : QSize(600, 600));
    // Unlike the first lookup, whose image leaves coverFromPlayer set, a re-search that replaces a
    // suspect cover clears it.
    EXPECT_EQ(session().inspect().coverFromPlayer, c.playerTookOver);
    EXPECT_FALSE(session().inspect().coverSuspect);
}

INSTANTIATE_TEST_SUITE_P(Track, SettleReSearch,
                         ::testing::Values(SettleCase{"suspectCover", false},
                                           SettleCase{"playerArtworkTookOver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackTest, TheSettleHoldStartsNoReSearchWithoutSuspicion) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, png(500, 500)));
    clock->advance(2.0);
    // Taken once the album's own lookup has had time to end, so that a search counted later could
    // only come from the settle hold.
    const int searches = itunes.count(QStringLiteral("/search"));
    fakes->screen.onSettleHoldStarted(keyOf(QStringLiteral("Album")));
    clock->advance(2.0);
    EXPECT_EQ(itunes.count(QStringLiteral("/search")), searches);
    EXPECT_TRUE(lines().filter(QStringLiteral("坐实重搜")).isEmpty());
}

} // namespace

namespace {

// A PNG whose header claims `width` x `height` and which holds almost no picture data.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
    // CRC-32 as PNG uses it, bit by bit. 0u - (crc & 1u) is all ones when the low bit is set and
    // zero otherwise, so the constant is mixed in only for a set bit, without a branch.
    auto crc32 = [](const QByteArray& bytes) {
        quint32 crc = 0xffffffffu;
        for (const char byte : bytes) {
            crc ^= quint8(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // PNG stores its numbers with the highest byte first: 8000 is 0x1f40 and becomes 00 00 1f 40.
    auto be32 = [](quint32 value) {
        QByteArray out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[i] = char((value >> (24 - 8 * i)) & 0xff);
        return out;
    };
    // The length counts the data alone, while the checksum covers the type and the data. Both must
    // be right for a reader to accept the header and take the size from it.
    auto chunk = [&](const QByteArray& type, const QByteArray& data) {
        return be32(quint32(data.size())) + type + data + be32(crc32(type + data));
    };
    // The lengths are given explicitly because the bytes contain zeros, at which a plain C string
    // would end.
    const QByteArray header = be32(width) + be32(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    // The picture data stops at once: only the header is whole.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", QByteArray("\x78\x9c\x03\x00", 4)) + chunk("IEND", {});
}

} // namespace

TEST_F(TrackTest, PlayerPicturesAreDecodedAwayFromTheReportsScaledAndRefusedBeyondTheLimit) {
    launchForTracks();
    // Two reports while the first one's picture is being decoded: both are handled, in order.
    fakes->monitor->onTrack(
        report(QStringLiteral("One"), QStringLiteral("Album"), true, png(3000, 2000)));
    fakes->monitor->onTrack(
        report(QStringLiteral("Two"), QStringLiteral("Album"), true, png(3000, 2000)));
    clock->settle();
    ASSERT_TRUE(session().currentTrack());
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("Two"));
    // The second report's same picture published the held one; a large picture comes scaled to
    // what is shown, still counted as large.
    EXPECT_EQ(coverSize(), QSize(1536, 1024));
    EXPECT_TRUE(session().inspect().nativeHD);
    // The signature comes from the bytes as sent, not from the scaled picture, so a repeat of the
    // same artwork is still recognised.
    EXPECT_EQ(session().inspect().coverArtworkSig, png(3000, 2000).size());

    // Beyond the pixel limit the picture is not decoded at all: the album goes on without it.
    play(report(QStringLiteral("Three"), QStringLiteral("Other"), true, pngHeaderOnly(8000, 6000)));
    // The refused picture must not cost the report: the track changes as usual, and no artwork is
    // held or counted as large.
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("Three"));
    EXPECT_FALSE(session().inspect().artworkHeld);
    EXPECT_FALSE(session().inspect().nativeHD);
    EXPECT_EQ(lineCount(QStringLiteral("播放器封面过大（8000x6000），不解码")), 1);
}
