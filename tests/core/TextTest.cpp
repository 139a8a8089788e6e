#include "core/Text.h"

#include <gtest/gtest.h>

TEST(Text, LeftCharactersCountsUserPerceivedCharacters) {
    const QString flag = QStringLiteral("\U0001F1E8\U0001F1F3"); // one flag, four code units
    const QString accented = QStringLiteral("e\u0301");          // one character, two code points
    EXPECT_EQ(Text::leftCharacters("abcdef", 3), "abc");
    EXPECT_EQ(Text::leftCharacters("abc", 10), "abc");
    EXPECT_EQ(Text::leftCharacters("abc", 0), "");
    EXPECT_EQ(Text::leftCharacters(flag + flag + "x", 2), flag + flag);
    EXPECT_EQ(Text::leftCharacters(accented + "周杰伦", 2), accented + "周");

    // A long run of combining marks makes one character that reaches past the first look.
    const QString heavy = "a" + QString(40, QChar(0x0301));
    EXPECT_EQ(Text::leftCharacters("xy" + heavy + "z", 3), "xy" + heavy);
    // A huge line is cut without trouble.
    const QString huge(4 * 1024 * 1024, QChar('w'));
    EXPECT_EQ(Text::leftCharacters(huge, 120), QString(120, QChar('w')));
}

TEST(Text, TrimSets) {
    EXPECT_EQ(Text::trimmedWhitespaceAndNewlines(" \t\n x y \u3000\n"), "x y");
    EXPECT_EQ(Text::trimmedSpacesAndTabs(" \t\u3000x y\u00a0 "), "x y");
    EXPECT_EQ(Text::trimmedSpacesAndTabs("x\n"), "x\n");
}
