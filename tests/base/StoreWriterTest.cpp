#include "base/StoreWriter.h"
#include "support/VirtualTimeTest.h"

#include <QStringList>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace {

// A writer over a disk that fails while `full` is set, with what reached it and what was told.
class StoreWriterTest : public VirtualTimeTest {
protected:
    std::unique_ptr<StoreWriter> open() {
        return std::make_unique<StoreWriter>(
            QStringLiteral("测试存储"), QStringLiteral("murvale.test.writer"),
            [this](const QString& path, const QByteArray& bytes) -> Result<void> {
                ++attempts;
                if (full) return Error{"test", 28, "No space left on device"};
                std::lock_guard lock(mutex);
                written.append(path + u'=' + QString::fromUtf8(bytes));
                return {};
            },
            [this](const QString& line) {
                std::lock_guard lock(mutex);
                told.append(line);
            });
    }
    QStringList toldLines() {
        std::lock_guard lock(mutex);
        return told;
    }

    std::mutex mutex;
    QStringList written;
    QStringList told;
    std::atomic<int> attempts = 0;
    std::atomic<bool> full = true;
};

TEST_F(StoreWriterTest, AFailedWriteIsKeptRetriedLaterAtOnceOnNewContentAndToldOnce) {
    auto writer = open();
    writer->put("f", "one");
    clock->settle();
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(writer->saved());
    ASSERT_EQ(toldLines().size(), 1);
    EXPECT_TRUE(toldLines()[0].contains("测试存储"));
    EXPECT_TRUE(toldLines()[0].contains("No space left on device"));

    // With nothing new, the delay grows: 1 s, then 2 s.
    for (const auto& [wait, total] : {std::pair{0.9, 1}, {0.1, 2}, {1.9, 2}, {0.1, 3}}) {
        clock->advance(wait);
        EXPECT_EQ(attempts, total) << wait;
    }
    // New content is tried at once, in place of the held one.
    writer->put("f", "two");
    clock->settle();
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(toldLines().size(), 1);

    // The quit's last attempt fails: said at once, not at the limit.
    EXPECT_FALSE(writer->flush(30));
    EXPECT_EQ(attempts, 5);
    full = false;
    EXPECT_TRUE(writer->flush(30));
    EXPECT_EQ(attempts, 6);
    EXPECT_EQ(written, QStringList{"f=two"});
    EXPECT_TRUE(writer->saved());
    ASSERT_EQ(toldLines().size(), 2);
    EXPECT_TRUE(toldLines()[1].contains("测试存储"));

    // Nothing is left to retry.
    clock->advance(FailedWrites::longestDelay * 2);
    EXPECT_EQ(attempts, 6);
    EXPECT_TRUE(writer->flush(30));
}

TEST_F(StoreWriterTest, TheLatestContentWinsAndAFlushWithNothingHeldReturnsAtOnce) {
    full = false;
    auto writer = open();
    EXPECT_TRUE(writer->flush(0));
    for (const char* content : {"a", "b", "c"})
        writer->put("f", content);
    EXPECT_TRUE(writer->flush(30));
    // The first may have started before the others came; the last always lands last.
    ASSERT_FALSE(written.isEmpty());
    EXPECT_LE(written.size(), 3);
    EXPECT_EQ(written.last(), "f=c");
    EXPECT_TRUE(toldLines().isEmpty());
}

} // namespace
