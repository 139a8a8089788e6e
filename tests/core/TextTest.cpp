/*
 * Checks that text is cut and trimmed without splitting what a reader sees as one character.
 * Text::leftCharacters takes a number of such characters, while PlayerText::bounded takes a limit
 * in code units and steps back to a character boundary where there is one.
 */
#include "core/Text.h"
#include "core/PlayerText.h"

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
    // "heavy" is 41 code units but one character, so three characters here span 43 units.
    EXPECT_EQ(Text::leftCharacters("xy" + heavy + "z", 3), "xy" + heavy);
    // A huge line is cut without trouble.
    const QString huge(4 * 1024 * 1024, QChar('w'));
    EXPECT_EQ(Text::leftCharacters(huge, 120), QString(120, QChar('w')));
}

TEST(Text, TrimSets) {
    EXPECT_EQ(Text::trimmedWhitespaceAndNewlines(" \t\n x y \u3000\n"), "x y");
    // The ideographic and no-break spaces count as spaces here; a newline does not, and stays in
    // the next check.
    EXPECT_EQ(Text::trimmedSpacesAndTabs(" \t\u3000x y\u00a0 "), "x y");
    EXPECT_EQ(Text::trimmedSpacesAndTabs("x\n"), "x\n");
}

TEST(Text, PlayerTextIsCutOnACharacterBoundary) {
    const QString a1023(1023, u'a');
    const QString clef = QString::fromUcs4(U"\U0001D11E");
    const QString eAcute = QStringLiteral("e\u0301");
    struct Case {
        const char* name;
        QString text;
        QString kept;
    };
    // The limit is 1024 code units. 1023 letters and the two-unit clef make 1025, so the clef is
    // dropped whole and 1023 remain. The last case is a single cluster of 3001 units with no
    // boundary to step back to, so it keeps the first 1024 units.
    const Case cases[] = {
        {"short text stays", QStringLiteral("Abbey Road"), QStringLiteral("Abbey Road")},
        {"exactly the limit stays", QString(1024, u'x'), QString(1024, u'x')},
        {"long text is cut at the limit", QString(5000, u'x'), QString(1024, u'x')},
        {"a surrogate pair across the limit goes whole", a1023 + clef + QStringLiteral("b"), a1023},
        {"a combining mark stays with its letter", a1023 + eAcute, a1023},
        {"one endless cluster is cut between code points",
         QStringLiteral("e") + QString(3000, QChar(0x0301)),
         QStringLiteral("e") + QString(1023, QChar(0x0301))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlayerText::bounded(c.text), c.kept) << c.name;
}
