#include "core/Log.h"
#include "core/AppPaths.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {
QByteArray logText() {
    return readFile(AppPaths::logFile());
}
} // namespace

using LogTest = TempHomeTest;

TEST_F(LogTest, LinesCarryOneTimestampAndTheMessageAsGiven) {
    Log::info("[状态] 开始");
    Log::info("first\nsecond");
    Log::info("");
    Log::info("100% %@ %d %s");
    Log::flush();
    const QStringList lines = QString::fromUtf8(logText()).split('\n');
    ASSERT_EQ(lines.size(), 6); // five lines and the empty tail
    const QRegularExpression stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch());
    EXPECT_TRUE(lines[0].endsWith("] [状态] 开始"));
    EXPECT_TRUE(lines[1].endsWith("] first"));
    EXPECT_EQ(lines[2], "second");
    EXPECT_TRUE(stamp.match(lines[3]).hasMatch());
    EXPECT_EQ(lines[3].size(), 22); // "[yyyy-MM-dd HH:mm:ss] "
    EXPECT_TRUE(lines[4].endsWith("] 100% %@ %d %s"));
    EXPECT_EQ(home.systemLog().last(), "100% %@ %d %s");
    EXPECT_TRUE(home.systemLog().contains("first\nsecond"));
}

TEST_F(LogTest, RotatesOnlyAboveTheLimit) {
    AppPaths::ensureDirs();
    const QString older = AppPaths::supportDir() + "/app.1.log";
    for (const qint64 size : {Log::rotateAbove, Log::rotateAbove + 1}) {
        Log::resetForTests();
        writeFile(older, "old generation\n");
        writeFile(AppPaths::logFile(), QByteArray(size, 'x'));
        Log::info("next");
        Log::flush();
        if (size == Log::rotateAbove) {
            EXPECT_EQ(QFileInfo(AppPaths::logFile()).size(), size + 27);
            EXPECT_EQ(readFile(older), "old generation\n");
        } else {
            EXPECT_EQ(QFileInfo(older).size(), size);
            EXPECT_TRUE(logText().endsWith("] next\n"));
            EXPECT_EQ(logText().size(), 27);
        }
    }
}

TEST_F(LogTest, DeletedFoldersAndFileComeBackWithTheNextLine) {
    Log::info("one");
    Log::flush();
    QDir(AppPaths::supportDir()).removeRecursively();
    Log::info("two");
    Log::flush();
    EXPECT_TRUE(logText().endsWith("] two\n"));
    EXPECT_FALSE(logText().contains("one"));
    EXPECT_TRUE(QDir(AppPaths::coversPoolDir()).exists());
    EXPECT_TRUE(QDir(AppPaths::coversPlayedDir()).exists());
    EXPECT_TRUE(QDir(AppPaths::promptsDir()).exists());
}
