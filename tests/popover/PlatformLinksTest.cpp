/*
 * Checks the table of music platforms and the search addresses built from it. A short key such as
 * "qq" selects a name, an identifier, an icon and a search address, and an unknown key opens
 * nothing. A fake opener stands in for the desktop and writes each request to a log, so the
 * comparison covers the exact address, the order of attempts and whether one was refused.
 */
#include "popover/PlatformLinks.h"
#include "support/CallLog.h"
#include "support/desktop/FakeDesktopOpener.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(PlatformLinks, NamesIdentifiersAndIconsByExactKey) {
    EXPECT_EQ(PlatformLinks::displayName(QStringLiteral("qq")), QStringLiteral("QQ 音乐"));
    EXPECT_EQ(PlatformLinks::displayName(QStringLiteral("am")), QStringLiteral("Apple Music"));
    EXPECT_EQ(PlatformLinks::displayName(QStringLiteral("netease")), QStringLiteral("网易云音乐"));
    // An unknown key is returned as its own name, so a caller always has something to show.
    EXPECT_EQ(PlatformLinks::displayName(QStringLiteral("spotify")), QStringLiteral("spotify"));
    EXPECT_EQ(PlatformLinks::bundleId(QStringLiteral("netease")),
              QStringLiteral("com.netease.163music"));
    // Keys are case sensitive, and a miss gives an empty result instead of a near match.
    EXPECT_FALSE(PlatformLinks::bundleId(QStringLiteral("AM")));
    EXPECT_TRUE(PlatformLinks::bundledIcon(QStringLiteral("am")));
    EXPECT_FALSE(PlatformLinks::bundledIcon(QStringLiteral("AM")));
    QTemporaryDir empty;
    EXPECT_FALSE(PlatformLinks::bundledIcon(QStringLiteral("qq"), Bundle(empty.path())));

    CallLog log;
    FakeDesktopOpener opener(log);
    // The identifier is translated to the application name the opener knows, here "qqmusic",
    // before the lookup.
    EXPECT_FALSE(PlatformLinks::isInstalled(PlatformLinks::qqBundleId, opener));
    opener.installed.insert(QStringLiteral("qqmusic"), QStringLiteral("/a/qqmusic.desktop"));
    EXPECT_TRUE(PlatformLinks::isInstalled(PlatformLinks::qqBundleId, opener));
    // Being installed does not imply an icon: the fake has a desktop file for the player but no
    // image for it.
    EXPECT_FALSE(PlatformLinks::appIcon(PlatformLinks::qqBundleId, opener));
}

TEST(PlatformLinks, OpensTheSearchWithTheTermEncodedAsAQueryValue) {
    const struct {
        const char* key;
        const char* artist;
        const char* album;
        // The whole expected log, in order. Artist and album are joined by a space before
        // encoding, so two empty texts still give "%20". Characters with a meaning in a query are
        // escaped: "1+1=2 #?" becomes "1%2B1%3D2%20%23%3F", since a bare "&" or "#" would end the
        // term early. The "am" case lists two entries, the music: address that is refused and then
        // the web address.
        QStringList opened;
    } cases[] = {
        {"qq",
         "A B",
         "C D",
         {"DesktopOpener.openUrl(https://y.qq.com/n/ryqq/search?w=A%20B%20C%20D&t=album)"}},
        {"netease",
         "",
         "",
         {"DesktopOpener.openUrl(https://music.163.com/#/search/m/?s=%20&type=10)"}},
        {"qq",
         "R&B",
         "1+1=2 #?",
         {"DesktopOpener.openUrl(https://y.qq.com/n/ryqq/"
          "search?w=R%26B%201%2B1%3D2%20%23%3F&t=album)"}},
        {"am",
         "王菲",
         "菲靡靡之音",
         {"DesktopOpener.openUrl(music://music.apple.com/cn/"
          "search?term=%E7%8E%8B%E8%8F%B2%20%E8%8F%B2%E9%9D%A1%E9%9D%A1%E4%B9%8B%E9%9F%B3) refused",
          "DesktopOpener.openUrl(https://music.apple.com/cn/"
          "search?term=%E7%8E%8B%E8%8F%B2%20%E8%8F%B2%E9%9D%A1%E9%9D%A1%E4%B9%8B%E9%9F%B3)"}},
        {"spotify", "A", "B", {}},
        {"QQ", "A", "B", {}},
    };
    for (const auto& c : cases) {
        // A fresh log and opener for each case, so calls from one cannot appear in the next.
        CallLog log;
        FakeDesktopOpener opener(log);
        // The table holds UTF-8 bytes, so the Chinese names must be decoded as such before they
        // are percent-encoded.
        PlatformLinks::openSearch(QString::fromUtf8(c.key), QString::fromUtf8(c.artist),
                                  QString::fromUtf8(c.album), opener);
        EXPECT_EQ(log.calls(), c.opened) << c.key << " " << c.artist;
    }

    // With a music application, the search stays there.
    CallLog log;
    FakeDesktopOpener opener(log);
    // The fake refuses the schemes in this list. Once it is empty the music: address is accepted,
    // and the single log entry shows that the web address is tried only after a refusal.
    opener.unhandledSchemes.clear();
    PlatformLinks::openSearch(QStringLiteral("am"), QStringLiteral("A"), QStringLiteral("B"),
                              opener);
    EXPECT_EQ(log.calls(),
              QStringList{QStringLiteral(
                  "DesktopOpener.openUrl(music://music.apple.com/cn/search?term=A%20B)")});
}

} // namespace
