#include "core/Log.h"
#include "base/SystemLog.h"
#include "core/AppPaths.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QByteArray logText() {
    return readFile(AppPaths::logFile());
}

// "app.log" replaced by a named pipe that nobody reads yet: the next write blocks in its open,
// as on a disk that stopped answering. collect() reads what the log writes meanwhile.
class StuckLogFile {
public:
    StuckLogFile() {
        AppPaths::ensureDirs();
        QFile::remove(AppPaths::logFile());
        ok = mkfifo(QFile::encodeName(AppPaths::logFile()).constData(), 0600) == 0;
    }
    ~StuckLogFile() {
        collect();
        close(fd_);
        QFile::remove(AppPaths::logFile());
    }

    // Every line written so far, once the log has written all it was given.
    QStringList collect() {
        // Read and write ends in one: opening never blocks and reading never ends the pipe.
        if (fd_ < 0)
            fd_ = open(QFile::encodeName(AppPaths::logFile()).constData(), O_RDWR | O_NONBLOCK);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            char buffer[65536];
            for (;;) {
                const bool last = stop;
                pollfd ready{fd_, POLLIN, 0};
                poll(&ready, 1, 10);
                for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
                    read_.append(buffer, n);
                if (last) return;
            }
        });
        Log::flush();
        stop = true;
        reader.join();
        return QString::fromUtf8(read_).split('\n', Qt::SkipEmptyParts);
    }

    bool ok = false;

private:
    int fd_ = -1;
    QByteArray read_;
};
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

// A process that exits while other threads still log: the writer must not touch state that static
// destruction has already torn down (sanitizer builds report it; plain builds crash at times).
TEST_F(LogTest, ExitWhileThreadsLogIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it writes where the parent said.
    if (!qEnvironmentVariableIsSet("MURVALE_LOG_CHILD_DATA"))
        qputenv("MURVALE_LOG_CHILD_DATA", (home.path() + "/child").toUtf8());
    const QByteArray data = qgetenv("MURVALE_LOG_CHILD_DATA");
    auto floodAndExit = [] {
        qputenv("XDG_DATA_HOME", qgetenv("MURVALE_LOG_CHILD_DATA"));
        // Not destroyed: the process ends inside this scope.
        SystemLog::Capture quiet([](const QString&) {});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 5000; ++i)
                    Log::info(QStringLiteral("[测试] 线程 %1 第 %2 行").arg(t).arg(i));
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Most lines still wait for the disk.
        std::exit(0);
    };
    for (int run = 0; run < 5; ++run) {
        EXPECT_EXIT(floodAndExit(), ::testing::ExitedWithCode(0),
                    ::testing::Not(::testing::HasSubstr("Sanitizer")));
    }
    qunsetenv("MURVALE_LOG_CHILD_DATA");
    const QByteArray written = readFile(QString::fromUtf8(data) + "/Murvale/app.log");
    ASSERT_FALSE(written.isEmpty());
    const QRegularExpression line(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[测试\] 线程 \d 第 \d+ 行$)");
    for (const QString& entry : QString::fromUtf8(written).split('\n', Qt::SkipEmptyParts))
        ASSERT_TRUE(line.match(entry).hasMatch()) << entry.toStdString();
}

TEST_F(LogTest, AFloodBeyondTheBacklogIsDroppedAndCounted) {
    StuckLogFile stuck;
    ASSERT_TRUE(stuck.ok);
    Log::info("first");
    const int flood = 15000;
    for (int i = 0; i < flood; ++i)
        Log::info(QStringLiteral("flood %1").arg(i));
    const QStringList lines = stuck.collect();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines.first().endsWith("] first"));
    const QRegularExpression notice(
        QStringLiteral(R"(^\[[^]]+\] \[日志\] 积压过多，丢弃 (\d+) 行$)"));
    const auto match = notice.match(lines.last());
    ASSERT_TRUE(match.hasMatch()) << lines.last().toStdString();
    const int kept = int(lines.size()) - 2;
    EXPECT_GT(kept, 1000);
    EXPECT_EQ(kept + match.captured(1).toInt(), flood);
    // The lines kept are the oldest ones, in order.
    for (int i = 0; i < kept; ++i)
        ASSERT_TRUE(lines[i + 1].endsWith(QStringLiteral("] flood %1").arg(i))) << i;
    // The system log missed nothing.
    EXPECT_EQ(home.systemLog().size(), flood + 1);

    // Once the backlog has room, lines are taken again.
    Log::info("after");
    EXPECT_TRUE(stuck.collect().last().endsWith("] after"));
}

TEST_F(LogTest, WaitingForTheLogEndsAtItsLimit) {
    StuckLogFile stuck;
    ASSERT_TRUE(stuck.ok);
    Log::info("never written in time");
    auto clock = VirtualClock::install();
    std::promise<bool> flushed;
    auto result = flushed.get_future();
    std::thread waiter([&] { flushed.set_value(Log::flush(0.5)); });
    while (clock->scheduledCount() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(0.4);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(0.1);
    waiter.join();
    VirtualClock::uninstall();
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(stuck.collect().first().endsWith("] never written in time"));
}
