#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QStringList>

namespace {

// The string literals of a C++ source, comments and character literals skipped; a raw string
// counts as one literal.
QStringList literals(const QString& source) {
    QStringList found;
    const qsizetype n = source.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = source[i];
        if (source.mid(i, 2) == u"//") {
            while (i < n && source[i] != u'\n')
                ++i;
        } else if (source.mid(i, 2) == u"/*") {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == u'R' && i + 1 < n && source[i + 1] == u'"') {
            const qsizetype open = source.indexOf(u'(', i);
            const QString close = u')' + source.mid(i + 2, open - i - 2) + u'"';
            const qsizetype end = source.indexOf(close, open);
            if (open < 0 || end < 0) break;
            found << source.mid(open + 1, end - open - 1);
            i = end + close.size();
        } else if (c == u'"' || c == u'\'') {
            QString text;
            ++i;
            while (i < n && source[i] != c) {
                if (source[i] == u'\\' && i + 1 < n) text += source[i++];
                text += source[i++];
            }
            ++i;
            if (c == u'"') found << text;
        } else if (c.isLetterOrNumber() || c == u'_') {
            // A whole identifier, so that an R inside one never starts a raw string.
            while (i < n && (source[i].isLetterOrNumber() || source[i] == u'_'))
                ++i;
        } else {
            ++i;
        }
    }
    return found;
}

} // namespace

TEST(ProgramText, TheLiteralReaderSkipsCommentsAndReadsRawStrings) {
    const QString source = QStringLiteral(
        "// \"Mac\" in a comment\n/* \"Dock\" */ char q = '\"'; auto a = \"one \\\" two\";\n"
        "auto r = R\"x(raw \"three\")x\"; auto BR = QStringLiteral(\"four\");");
    EXPECT_EQ(literals(source),
              (QStringList{QStringLiteral("one \\\" two"), QStringLiteral("raw \"three\""),
                           QStringLiteral("four")}));
}

// Every text of the program (messages, log lines, the page's texts) speaks of this desktop.
// The only literals allowed to hold such a word are names the user never reads.
TEST(ProgramText, NoTextOfTheProgramSpeaksOfAMac) {
    const QStringList foreign{"Mac", "Dock", "菜单栏", "⌘", "⌥", "⌃", "系统设置", "macOS"};
    const QStringList names{
        // A player's bundle identifier and a settings key.
        QStringLiteral("com.tencent.QQMusicMac"),
        QStringLiteral("showDockIcon"),
    };
    int files = 0;
    QDirIterator it(QStringLiteral(MURVALE_SOURCE_DIR "/src"),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        ++files;
        for (const QString& text : literals(QString::fromUtf8(file.readAll()))) {
            if (names.contains(text)) continue;
            for (const QString& word : foreign)
                EXPECT_FALSE(text.contains(word))
                    << file.fileName().toStdString() << ": " << text.toStdString();
        }
    }
    EXPECT_GT(files, 100);
}
