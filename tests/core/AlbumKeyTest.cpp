/*
 * Pins down the text rules by which albums are identified and compared: exact and folded cache
 * keys, normalised names and match scores, cleaned titles and years, and the JSON form of an album
 * record. The functions are called directly with literal input, so no fixture or order of calls is
 * involved. A changed expectation for a key would mean that entries stored under the old key are
 * no longer found.
 */
#include "core/AlbumKey.h"
#include "core/AlbumMeta.h"
#include "core/ITunesText.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

// Inner spaces and punctuation stay as they are, and a "|" inside a name is not escaped, so a key
// cannot be split back into artist and album with certainty.
TEST(AlbumKey, TrimsAndLowerCasesOnly) {
    EXPECT_EQ(albumKey("  Blue Lake ", "Night Songs\n"), "blue lake|night songs");
    EXPECT_EQ(albumKey("", ""), "|");
    EXPECT_EQ(albumKey("A|B", "C"), "a|b|c");
    EXPECT_EQ(albumKey("X", "Mr. Lee's  Band"), "x|mr. lee's  band");
    EXPECT_EQ(albumKey("Émile", "ÆON"), "émile|æon");
    // Lower-casing does not depend on the user's locale (Turkish dotted I stays as Unicode says).
    EXPECT_EQ(albumKey("I", "İ"), QString("i|") + QString("İ").toLower());
}

// Folding drops both wave dashes and maps traditional and Japanese character forms to simplified
// ones before the key is built. The plain key does none of this, as the last check shows.
TEST(AlbumKey, FoldedKeyMeetsVariantSpellings) {
    EXPECT_EQ(foldedAlbumKey("Artist", "A～B〜C"), albumKey("Artist", "ABC"));
    EXPECT_EQ(foldedAlbumKey("実", "譲浜"), albumKey("实", "让滨"));
    EXPECT_EQ(foldedAlbumKey("陳奕迅", "十年"), albumKey("陈奕迅", "十年"));
    EXPECT_NE(albumKey("陳奕迅", "x"), albumKey("陈奕迅", "x"));
}

TEST(TextMatching, NormalizeAndScore) {
    EXPECT_EQ(ITunesService::normalize("AC/DC"), "acdc");
    EXPECT_EQ(ITunesService::normalize("妳好"), "你好");
    EXPECT_EQ(ITunesService::normalize("!!!"), "");
    EXPECT_EQ(ITunesService::normalize("Rock & Roll · Vol. 2 🎸"), "rockrollvol2");
    EXPECT_EQ(ITunesService::normalize("張學友"), "张学友");
    EXPECT_EQ(ITunesService::normalize("Café"), "café");
    EXPECT_EQ(ITunesService::toSimplified("倫敦"), "伦敦");

    // Equal names score 3, one containing the other scores 2 in either direction, anything else 0.
    // Empty names need their own rule, because an empty string is contained in every other and
    // would otherwise score 2.
    EXPECT_EQ(ITunesService::matchScore("", "abc"), 0);
    EXPECT_EQ(ITunesService::matchScore("abc", ""), 0);
    EXPECT_EQ(ITunesService::matchScore("abc", "abc"), 3);
    EXPECT_EQ(ITunesService::matchScore("abc", "xabcx"), 2);
    EXPECT_EQ(ITunesService::matchScore("xabcx", "abc"), 2);
    EXPECT_EQ(ITunesService::matchScore("abd", "abc"), 0);

    // A decomposed accent is the same name as the composed one.
    const QString decomposed = QStringLiteral("Cafe\u0301 Noir");
    EXPECT_EQ(ITunesService::normalize(decomposed), ITunesService::normalize("Café Noir"));
    EXPECT_EQ(ITunesService::matchScore("cafe\u0301", "café"), 3);
    EXPECT_EQ(ITunesService::matchScore("lecafe\u0301x", "café"), 2);
}

// Bracketed groups are removed from the end, one after another, as long as they name an edition;
// "(Live)" stops this. A title that is nothing but such a group stays whole, as do full-width
// brackets and a bracket that is never closed.
TEST(TextMatching, WashedAlbumNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"Night Songs (Remastered 2009)", "Night Songs"},
        {"Night Songs (Anniversary Version) [Deluxe]", "Night Songs"},
        {"Live (At Wembley)", "Live (At Wembley)"},
        {"Album (Live) [Deluxe Edition]", "Album (Live)"},
        {"(Deluxe Edition)", "(Deluxe Edition)"},
        {"专辑（豪华版）", "专辑（豪华版）"},
        {"  Blue (Bonus Track Version)\t", "Blue"},
        {"Broken (Deluxe", "Broken (Deluxe"},
    };
    for (const auto& [title, washed] : cases)
        EXPECT_EQ(ITunesService::washedAlbumName(QString::fromUtf8(title)),
                  QString::fromUtf8(washed))
            << title;
}

// Spaces and tabs around the year are removed but a line break is not, so "1999\n" is rejected.
// What remains must be four digits other than "0000"; full-width digits pass and are kept as
// written.
TEST(TextMatching, SanitizedYears) {
    const std::pair<const char*, const char*> cases[] = {
        {" 1999 ", "1999"}, {"\t2001", "2001"},       {"0000", ""}, {"199", ""}, {"1999-01-01", ""},
        {"1999\n", ""},     {"１９９９", "１９９９"}, {"19a9", ""}, {"", ""},
    };
    for (const auto& [text, year] : cases)
        EXPECT_EQ(ITunesService::sanitizedYear(QString::fromUtf8(text)), QString::fromUtf8(year))
            << text;
}

TEST(AlbumMeta, JsonFormRoundTripsAndRejectsBadRecords) {
    AlbumMeta meta{"Artist", "Album", "1999", std::nullopt, QString("https://music.example/a"), 12};
    const QJsonObject json = meta.toJson();
    EXPECT_FALSE(json.contains("artwork600"));
    EXPECT_EQ(json.value("amURL").toString(), "https://music.example/a");
    const auto back = AlbumMeta::fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->trackCount, 12);
    EXPECT_EQ(back->amURL, meta.amURL);
    EXPECT_FALSE(back->artwork600);

    // Unknown fields are ignored and a null optional counts as absent. A missing or fractional
    // trackCount or a field of the wrong type rejects the record, even if that field is optional,
    // like amURL.
    auto parse = [](const char* text) {
        return AlbumMeta::fromJson(QJsonDocument::fromJson(text).object());
    };
    EXPECT_TRUE(parse(
        R"({"artist":"a","album":"b","year":"","trackCount":0,"artwork600":null,"extra":1})"));
    EXPECT_FALSE(parse(R"({"artist":"a","album":"b","year":""})"));
    EXPECT_FALSE(parse(R"({"artist":"a","album":"b","year":1999,"trackCount":1})"));
    EXPECT_FALSE(parse(R"({"artist":"a","album":"b","year":"","trackCount":"3"})"));
    EXPECT_FALSE(parse(R"({"artist":"a","album":"b","year":"","trackCount":2.5})"));
    EXPECT_FALSE(parse(R"({"artist":"a","album":"b","year":"","trackCount":1,"amURL":5})"));
}
