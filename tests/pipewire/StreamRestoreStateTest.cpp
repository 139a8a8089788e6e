/*
 * Checks how a stream's properties become the key the session manager files it under, and how the
 * target saved under such a key is read from the state file. Both functions work on values passed
 * in, so neither a session manager nor a file on disk is needed.
 */
#include "pipewire/StreamRestoreState.h"

#include <gtest/gtest.h>

namespace {

// As WirePlumber 0.4.13 wrote it for a stream moved with pactl, and one with a role holding a
// space and an equals sign.
const QByteArray stateFile = "[restore-stream]\n"
                             "Output/Audio:media.role:Music:volume=1.0\n"
                             "Output/Audio:media.role:Music:target=usb-headphones\n"
                             "Output/Audio:media.role:My\\sRole\\ex:target=speakers\n"
                             "Output/Audio:application.name:mpv:target=\n"
                             "[other]\n"
                             "Output/Audio:media.role:Game:target=elsewhere\n";

// Role beats application name, application name beats media and node name, and application id
// beats node name. The class loses its leading "Stream/". Without a class, or with nothing but a
// class, the key is empty.
TEST(StreamRestoreStateTest, TheKeyIsTheFirstPropertyTheSessionManagerLooksFor) {
    using P = StreamRestoreState::Properties;
    const struct {
        P props;
        const char* key;
    } cases[] = {
        {{{"media.class", "Stream/Output/Audio"},
          {"media.role", "Music"},
          {"application.name", "mpv"}},
         "Output/Audio:media.role:Music"},
        {{{"media.class", "Stream/Output/Audio"},
          {"application.name", "mpv"},
          {"media.name", "song"},
          {"node.name", "mpv"}},
         "Output/Audio:application.name:mpv"},
        {{{"media.class", "Stream/Output/Audio"}, {"application.id", "org.x"}, {"node.name", "n"}},
         "Output/Audio:application.id:org.x"},
        {{{"media.class", "Stream/Output/Audio"}, {"node.name", "pw-play"}},
         "Output/Audio:node.name:pw-play"},
        {{{"media.class", "Stream/Output/Audio"}}, ""},
        {{{"media.role", "Music"}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StreamRestoreState::keyFor(c.props), QString::fromUtf8(c.key)) << c.key;
}

// Keys are compared after unescaping: My\sRole\ex in the file has to match "My Role=x". Music also
// has a volume line, which must not be taken for its target.
TEST(StreamRestoreStateTest, ReadsTheSavedTargetOfAKey) {
    const struct {
        const char* key;
        std::optional<QString> target;
    } cases[] = {
        {"Output/Audio:media.role:Music", QStringLiteral("usb-headphones")},
        {"Output/Audio:media.role:My Role=x", QStringLiteral("speakers")},
        // An empty value, another group, an unknown key, no key: nothing saved.
        {"Output/Audio:application.name:mpv", std::nullopt},
        {"Output/Audio:media.role:Game", std::nullopt},
        {"Output/Audio:media.role:Movie", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StreamRestoreState::savedTarget(stateFile, QString::fromUtf8(c.key)), c.target)
            << c.key;
    // Text that holds no group at all gives no target either.
    EXPECT_EQ(StreamRestoreState::savedTarget("not a key file", QStringLiteral("x")), std::nullopt);
}

} // namespace
