/*
 * Checks which artist a track is credited to, which names mean a compilation, and how player
 * identifiers become source keys and display names. Display names may depend on the running
 * applications, so those tests install a fixed list and end by setting an empty provider, which
 * keeps the list from leaking into later tests.
 */
#include "core/TrackInfo.h"
#include "core/PlayerIdentity.h"
#include "desktop/RunningApps.h"

#include <gtest/gtest.h>

TEST(TrackInfo, EmptyRecordAndEffectiveArtist) {
    const TrackInfo empty;
    EXPECT_TRUE(empty.title.isEmpty() && empty.artist.isEmpty() && empty.album.isEmpty());
    EXPECT_TRUE(empty.bundleId.isEmpty() && empty.year.isEmpty() && empty.albumArtist.isEmpty());
    EXPECT_FALSE(empty.playing);
    EXPECT_FALSE(empty.artworkData.has_value());

    TrackInfo t;
    t.artist = "  Solo Artist ";
    t.albumArtist = "  Band \n";
    // The album artist wins and is trimmed. If it is blank, the track artist is returned with its
    // own spaces untouched.
    EXPECT_EQ(t.effectiveArtist(), "Band");
    t.albumArtist = " \t\n";
    EXPECT_EQ(t.effectiveArtist(), "  Solo Artist ");
    t.albumArtist = "";
    EXPECT_EQ(t.effectiveArtist(), "  Solo Artist ");
}

// Letter case and outer blanks do not matter. "Various Artists" is found inside a longer name, but
// 群星 is not: 群星合辑 counts while 群星闪耀 does not.
TEST(TrackInfo, CompilationArtists) {
    const std::pair<const char*, bool> cases[] = {
        {"  VARIOUS ARTISTS ", true},
        {"The Various Artists Orchestra", true},
        {"VA", true},
        {"群星", true},
        {"群星合辑", true},
        {"多位艺人", true},
        {"Various", true},
        {"群星闪耀", false},
        {"V.A.", false},
        {"", false},
        {"   ", false},
        {"\n", false},
        {"Artist", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(TrackInfo::isCompilationArtist(QString::fromUtf8(name)), expected) << name;
}

TEST(PlayerIdentity, SourceKeysAndDisplayNames) {
    EXPECT_EQ(sourceKey("com.apple.Music"), "music");
    // Identifiers are compared with their case, so this one is unknown.
    EXPECT_EQ(sourceKey("com.apple.music"), "other");
    EXPECT_EQ(sourceKey("com.netease.163music"), "netease");
    EXPECT_EQ(sourceKey("com.tencent.QQMusicMac"), "qq");
    EXPECT_EQ(sourceKey(""), "other");

    // One entry has no name, to reach the fallback for an application that runs but cannot be
    // named.
    RunningApps::setProviderForTests([] {
        return QList<RunningApplication>{{"org.example.Unnamed", ""},
                                         {"org.example.Player", "Example Player"}};
    });
    EXPECT_EQ(sourceDisplayName("com.apple.Music"), "Apple Music");
    EXPECT_EQ(sourceDisplayName("com.netease.163music"), "网易云音乐");
    EXPECT_EQ(sourceDisplayName("com.tencent.QQMusicMac"), "QQ 音乐");
    EXPECT_EQ(sourceDisplayName(""), "未知来源");
    // An unknown identifier takes the running application's name. If that is empty or nothing
    // matches, the part after the last dot is used, and "vlc", having no dot, stays whole.
    EXPECT_EQ(sourceDisplayName("org.example.Player"), "Example Player");
    EXPECT_EQ(sourceDisplayName("org.example.Unnamed"), "Unnamed");
    EXPECT_EQ(sourceDisplayName("org.example.NotRunning"), "NotRunning");
    EXPECT_EQ(sourceDisplayName("vlc"), "vlc");
    RunningApps::setProviderForTests({});
}

// Known players get a fixed identifier. Otherwise a non-empty first argument is returned as given,
// and an empty one gives way to the second without its ".instance" suffix.
TEST(PlayerIdentity, LinuxPlayersMapToKnownIdentifiers) {
    EXPECT_EQ(PlayerIds::bundleIdFor("netease-cloud-music", "netease-cloud-music"),
              "com.netease.163music");
    EXPECT_EQ(PlayerIds::bundleIdFor("", "qqmusic.instance42"), "com.tencent.QQMusicMac");
    EXPECT_EQ(PlayerIds::bundleIdFor("org.gnome.Rhythmbox3", "rhythmbox"), "org.gnome.Rhythmbox3");
    EXPECT_EQ(PlayerIds::bundleIdFor("", "vlc.instance1234"), "vlc");
}

TEST(PlayerIdentity, RunningPlayersAreNamedThroughTheirBusIdentity) {
    EXPECT_EQ(PlayerIds::bundleIdFor("", "org.mpris.MediaPlayer2.vlc.instance7"), "vlc");
    EXPECT_EQ(PlayerIds::bundleIdFor("", "org.mpris.MediaPlayer2.qqmusic"),
              "com.tencent.QQMusicMac");
    RunningApps::setProviderForTests([] {
        // The first entry has no identifier of its own and can be matched to "vlc" just through
        // its bus name, once prefix and instance suffix are removed.
        return QList<RunningApplication>{
            {"", "VLC media player", "org.mpris.MediaPlayer2.vlc.instance7"},
            {"netease-cloud-music", "NetEase", "org.mpris.MediaPlayer2.netease"}};
    });
    EXPECT_EQ(sourceDisplayName("vlc"), "VLC media player");
    // The fixed name goes before the "NetEase" that the running player reports.
    EXPECT_EQ(sourceDisplayName("com.netease.163music"), "网易云音乐");
    RunningApps::setProviderForTests({});
}
