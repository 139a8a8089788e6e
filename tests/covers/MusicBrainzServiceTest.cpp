/*
 * Checks album lookups and cover downloads against fake web servers. The small builders make
 * release groups and releases as JSON and wrap them in the arrays the service reads. A test then
 * routes a path to such a reply, calls the service, and compares both the result and the requests
 * the fake recorded. Routing the same path again replaces its reply, so one test can go through
 * several situations in turn. Where a retry pause is involved, the call runs on a background
 * thread while the test moves a virtual clock.
 */
#include "support/CatalogFakes.h"

#include "covers/MusicBrainzService.h"
#include "support/VirtualClock.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace MusicBrainzService;

namespace {

// A null date or id leaves the key out of the object, which is how a case says "the server did not
// tell". An empty but non-null string would be written as an empty value instead.
QJsonObject group(const QString& title, const QString& date, const QString& id = QString()) {
    QJsonObject o{{"title", title}};
    if (!date.isNull()) o.insert("first-release-date", date);
    if (!id.isNull()) o.insert("id", id);
    return o;
}

FakeReply groups(const QJsonArray& items) {
    return FakeReply::json(
        QJsonDocument(QJsonObject{{"release-groups", items}}).toJson(QJsonDocument::Compact));
}

// The count is a JSON value and not a number, so that a case can send a count of the wrong type,
// such as the string "12". An undefined status leaves the key out, while the default marks the
// release as official.
QJsonObject release(const QString& title, const QJsonValue& count, const QString& date,
                    const QJsonValue& status = QJsonValue(QStringLiteral("Official"))) {
    QJsonObject o{{"title", title}, {"track-count", count}};
    if (!date.isNull()) o.insert("date", date);
    if (!status.isUndefined()) o.insert("status", status);
    return o;
}

FakeReply releases(const QJsonArray& items) {
    return FakeReply::json(
        QJsonDocument(QJsonObject{{"releases", items}}).toJson(QJsonDocument::Compact));
}

} // namespace

// Adds nothing to its base; the separate type gives these tests a suite name of their own.
class MusicBrainzTest : public CatalogTest {};

TEST_F(MusicBrainzTest, QueriesAreEscapedAndSentWithTheHeaders) {
    // A quote inside a title gets a backslash before it, so it does not end the quoted phrase: Say
    // "Hi" now is sent as Say \"Hi\" now.
    EXPECT_EQ(releaseGroupQuery("Joni", "Say \"Hi\" now"),
              "releasegroup:\"Say \\\"Hi\\\" now\" AND artist:\"Joni\"");
    // A trailing backslash is doubled, so it cannot escape the closing quote.
    EXPECT_EQ(releaseQuery("AC\\DC", "Back\\"), "release:\"Back\\\\\" AND artist:\"AC\\\\DC\"");
    EXPECT_EQ(releaseGroupTitleQuery("Now \"1\""), "releasegroup:\"Now \\\"1\\\"\"");

    musicBrainz.route("/ws/2/release-group/", groups({}));
    musicBrainz.route("/ws/2/release/", releases({}));
    // The contact is set for the first request and removed before the second, so the two
    // User-Agent headers checked below differ: the first carries this address, the second falls
    // back to a built-in one, of which just the beginning is compared.
    qputenv("MURVALE_MUSICBRAINZ_CONTACT", "https://example.org/contact");
    EXPECT_EQ(fetchReleaseGroups(releaseGroupQuery("Joni", "Blue & \"Green\"")),
              QList<QJsonObject>());
    qunsetenv("MURVALE_MUSICBRAINZ_CONTACT");
    fetchReleases(releaseQuery("Joni", "Blue"));

    const auto sent = musicBrainz.requests();
    ASSERT_EQ(sent.size(), 2);
    // The ampersand in the title must arrive as %26; sent bare it would end the query parameter in
    // the middle of the title. Groups are asked for with a limit of 5, releases further down with
    // 25.
    EXPECT_EQ(sent[0].rawQuery, "query=releasegroup%3A%22Blue%20%26%20%5C%22Green%5C%22%22%20AND%20"
                                "artist%3A%22Joni%22&fmt=json&limit=5");
    EXPECT_EQ(sent[0].header("User-Agent"), "Murvale/1.0 (https://example.org/contact)");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[1].path, "/ws/2/release/");
    EXPECT_EQ(sent[1].rawQuery,
              "query=release%3A%22Blue%22%20AND%20artist%3A%22Joni%22&fmt=json&limit=25");
    EXPECT_TRUE(sent[1].header("User-Agent").startsWith("Murvale/1.0 (https://"));

    // Usage is reported under the service's own name, with nothing counted as sent.
    const UsageCounters usage = readUsageCounters();
    EXPECT_GT(usage.hostsIn.value("musicbrainz.org"), 0);
    EXPECT_EQ(usage.netOut, 0);
}

TEST_F(MusicBrainzTest, YearIsTheEarliestLooseMatch) {
    // The year 1980 is the earliest but belongs to another title, "98" is not a four-digit year
    // and one group has no date. Of those left, 1999 comes before the 2004 deluxe edition, whose
    // suffix does not stop it from matching.
    musicBrainz.route(
        "/ws/2/release-group/",
        groups({group("Night Songs (Deluxe)", "2004-03-01"), group("Night Songs", "1999"),
                group("Night Songs Live", "2001-02"), group("Night Songs", "98"),
                group("Night Songs", QString()), group("Other Album", "1980")}));
    EXPECT_EQ(year("Artist", "Night Songs"), "1999");
    // With nothing but an unrelated title in the reply there is no year at all, rather than that
    // title's 1980.
    musicBrainz.route("/ws/2/release-group/", groups({group("Other", "1980")}));
    EXPECT_FALSE(year("Artist", "Night Songs"));
}

TEST_F(MusicBrainzTest, TrackCountPicksTheMostFrequentThenTheEarliest) {
    struct Case {
        const char* name;
        QJsonArray items;
        // Empty means that no year is preferred.
        QString preferredYear;
        std::optional<qint64> expected;
    };
    // In the first case 10 tracks occur twice and 12 once, so 10 wins although the 12-track
    // release is the oldest. With one vote each, the date decides: 12 from 1999 beats 10 from
    // 2001. A preferred "2001" fits "2001-03-01" and leaves that release alone in the running,
    // while "2005" fits nothing, so both stay and the 14 from 1998 wins. In the last case one
    // title is wrong and the other count is a string.
    const QList<Case> cases = {
        {"most frequent",
         {release("Blue", 10, "2001"), release("Blue", 12, "1990"), release("Blue", 10, "2003")},
         "",
         10},
        {"equal frequency: earliest date",
         {release("Blue", 10, "2001-01-01"), release("Blue", 12, "1999-05-01")},
         "",
         12},
        {"undated sorts last",
         {release("Blue", 9, QString()), release("Blue", 11, "2010")},
         "",
         11},
        {"preferred year filters when something matches",
         {release("Blue", 14, "1998"), release("Blue", 10, "2001-03-01")},
         "2001",
         10},
        {"preferred year without a match keeps all",
         {release("Blue", 14, "1998"), release("Blue", 10, "2001-03-01")},
         "2005",
         14},
        {"bootleg and zero ignored, missing status kept",
         {release("Blue", 20, "1990", "Bootleg"), release("Blue", 0, "1991"),
          release("Blue", 7, "1995", QJsonValue::Undefined)},
         "",
         7},
        {"no candidate",
         {release("Green", 10, "2001"), release("Blue", "12", "2001")},
         "",
         std::nullopt},
    };
    for (const Case& c : cases) {
        musicBrainz.route("/ws/2/release/", releases(c.items));
        EXPECT_EQ(trackCount("Joni", "Blue", c.preferredYear), c.expected) << c.name;
    }
}

TEST_F(MusicBrainzTest, YearAndTrackCountRetryOnceAfterAPauseExistsDoesNot) {
    auto clock = VirtualClock::install();
    FakeReply down = FakeReply::json("<html>503</html>", 503);
    // The first request gets the 503 and the second a usable reply, so a count of 10 can come from
    // the retry alone.
    musicBrainz.routeSequence("/ws/2/release/", {down, releases({release("Blue", 10, "2001")})});
    auto count = inBackground<std::optional<qint64>>([] { return trackCount("Joni", "Blue", ""); });
    clock->settle();
    EXPECT_EQ(musicBrainz.count("/ws/2/release/"), 1);
    // The pause lies between 1.1 and 1.2 virtual seconds: after 1.1 there is still one request,
    // and another 0.1 brings the second.
    clock->advance(1.1);
    EXPECT_EQ(musicBrainz.count("/ws/2/release/"), 1);
    clock->advance(0.1);
    EXPECT_EQ(musicBrainz.count("/ws/2/release/"), 2);
    EXPECT_EQ(count.get(), 10);

    musicBrainz.route("/ws/2/release-group/", down);
    auto y = inBackground<std::optional<QString>>([] { return year("Joni", "Blue"); });
    clock->settle();
    clock->advance(1.2);
    EXPECT_FALSE(y.get()); // gave up after the second attempt
    EXPECT_EQ(musicBrainz.count("/ws/2/release-group/"), 2);

    // Without this the two requests made by the year lookup would be counted in the check below.
    musicBrainz.clearRequests();
    auto exists = inBackground<bool>([] { return releaseGroupExists("Joni", "Blue"); });
    clock->settle();
    // Far longer than the pause before a retry, so a second request would have shown up by now.
    // The existence check makes a single attempt and takes the failure as "no".
    clock->advance(5);
    EXPECT_FALSE(exists.get());
    EXPECT_EQ(musicBrainz.count("/ws/2/release-group/"), 1);
    VirtualClock::uninstall();
}

TEST_F(MusicBrainzTest, CompilationsSearchByTitleAndMatchExactly) {
    // One reply serves the three lookups. The "(Deluxe)" title passes the loose match used for a
    // named artist and fails the exact match used for a compilation, where no artist narrows the
    // search.
    musicBrainz.route("/ws/2/release-group/", groups({group("Night Songs (Deluxe)", "2004")}));
    EXPECT_TRUE(releaseGroupExists("Some Band", "Night Songs"));
    EXPECT_FALSE(releaseGroupExists("Various Artists", "Night Songs"));
    EXPECT_FALSE(releaseGroupExists("群星（多位艺人的合辑）", "Night Songs"));
    const auto sent = musicBrainz.requests();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].queryValue("query"), "releasegroup:\"Night Songs\" AND artist:\"Some Band\"");
    // Both names for "various artists" drop the artist clause, leaving a search by title.
    EXPECT_EQ(sent[1].queryValue("query"), "releasegroup:\"Night Songs\"");
    EXPECT_EQ(sent[2].queryValue("query"), "releasegroup:\"Night Songs\"");
    // The group comes back as the server sent it, with its suffix still in the title. The same
    // artist and title were found above, so there is a value to follow.
    EXPECT_EQ(matchedReleaseGroup("Some Band", "Night Songs")->value("title").toString(),
              "Night Songs (Deluxe)");
}

TEST_F(MusicBrainzTest, CoverArtArchiveChecksTheImageSignature) {
    // The ids name what the archive will answer for each group. The candidates are tried in this
    // order until one gives a real picture.
    musicBrainz.route("/ws/2/release-group/",
                      groups({group("Blue", "1971", "short"), group("Blue", "1971", "missing"),
                              group("Blue", "1971", "html"), group("Blue (Live)", "1972", "moved"),
                              group("Blue", "1971", "jpeg")}));
    const QByteArray png = pngBytes();
    // The first 8 bytes of a PNG are just its signature, so this body starts correctly yet holds
    // no picture. It must be passed over.
    coverArt.route("/release-group/short/front-500", FakeReply::json(png.left(8)));
    coverArt.route("/release-group/html/front-500", FakeReply::json("<html>nope</html>"));
    // The picture itself lies behind a redirect, which has to be followed for this candidate to
    // count.
    FakeReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", coverArt.url("/img/moved.png").toEncoded()}};
    coverArt.route("/release-group/moved/front-500", redirect);
    coverArt.route("/img/moved.png", FakeReply::json(png));

    // The edition suffix of the wanted title is washed off before matching.
    EXPECT_EQ(coverArtArchiveData("Joni", "Blue (Remastered)"), png);
    EXPECT_EQ(coverArt.count("/release-group/short/front-500"), 1);
    EXPECT_EQ(coverArt.count("/release-group/missing/front-500"), 1); // a 404 page
    EXPECT_EQ(coverArt.count("/release-group/html/front-500"), 1);
    // The search ended at the redirected picture, so the group after it was not asked.
    EXPECT_EQ(coverArt.count("/release-group/jpeg/front-500"), 0);

    // Now the redirect leads to a bare signature too, so the search goes on to the last candidate,
    // whose JPEG is accepted as well.
    coverArt.route("/img/moved.png", FakeReply::json(QByteArray("\x89PNG\r\n\x1a\n", 8)));
    coverArt.route("/release-group/jpeg/front-500", FakeReply::json(jpegBytes()));
    EXPECT_EQ(coverArtArchiveData("Joni", "Blue"), jpegBytes());
    // The downloads are counted under the local address that answered, where the first test looks
    // for the service's public name.
    EXPECT_GT(readUsageCounters().hostsIn.value("127.0.0.1"), 0);
}
