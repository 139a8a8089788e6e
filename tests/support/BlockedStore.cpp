/*
 * Checks that a store whose file cannot be written keeps its changes, retries until the disk
 * accepts them, and logs the failure and the recovery once each.
 */
#include "support/BlockedStore.h"

#include "base/FailedWrites.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

void expectKeptRetriedAndToldOnce(const BlockedStore& blocked, VirtualClock& clock,
                                  const TempHome& home) {
    SCOPED_TRACE(blocked.store.toStdString());
    const QString failed = blocked.store + QStringLiteral("写入失败：");
    const QString again = blocked.store + QStringLiteral("又能写入磁盘了");
    const auto told = [&](const QString& start) {
        qsizetype lines = 0;
        for (const QString& line : home.systemLog())
            lines += line.startsWith(start) ? 1 : 0;
        return lines;
    };
    // A folder in the file's place makes writes fail. An existing file has to go first, or mkpath
    // could not create it.
    QFile::remove(blocked.path);
    ASSERT_TRUE(QDir().mkpath(blocked.path));

    // The second change arrives while writing still fails and must not add another log line.
    for (int round = 1; round <= 2; ++round) {
        blocked.change(round);
        clock.settle();
        // Retries after 1, 2 and 4 seconds fail as well.
        clock.advance(8);
    }
    EXPECT_EQ(told(failed), 1);
    EXPECT_EQ(told(again), 0);
    EXPECT_TRUE(QFileInfo(blocked.path).isDir());

    ASSERT_TRUE(QDir(blocked.path).removeRecursively());
    // No further change is made, so only a retry can have written the file.
    clock.advance(FailedWrites::longestDelay);
    clock.settle();
    EXPECT_TRUE(blocked.holdsAll(readFile(blocked.path)));
    EXPECT_EQ(told(failed), 1);
    EXPECT_EQ(told(again), 1);
}
