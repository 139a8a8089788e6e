#include "base/UserDefaults.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts the files renamed into a folder: each atomic write of a store ends with one.
class RenameCounter {
public:
    explicit RenameCounter(const QString& folder) : fd_(::inotify_init1(IN_NONBLOCK)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_MOVED_TO);
    }
    ~RenameCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    int renamesOf(const QString& name) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && QString::fromUtf8(event->name) == name) ++count_;
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

} // namespace

using UserDefaultsTest = TempHomeTest;

// The standard domain as the next process reads it from the disk.
static std::shared_ptr<UserDefaults> nextLaunch() {
    return std::make_shared<UserDefaults>(UserDefaults::standardDomain());
}

TEST_F(UserDefaultsTest, TypesSurviveAReload) {
    auto& d = UserDefaults::standard();
    d.setBool("b", true);
    d.setInteger("i", 9007199254740993LL); // beyond a double's exact range
    d.setDouble("d", 2.5);
    d.setString("s", "周");
    d.setString("empty", "");
    d.setStringList("list", {"a", "", "b"});
    d.setDictionary("dict", QJsonObject{{"k", 1}});

    d.synchronize();
    const auto reread = nextLaunch();
    EXPECT_TRUE(reread->value("b").isBool());
    EXPECT_TRUE(reread->boolValue("b"));
    EXPECT_EQ(reread->integer("i"), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(reread->doubleValue("d"), 2.5);
    EXPECT_EQ(reread->string("s"), "周");
    EXPECT_TRUE(reread->hasStoredValue("empty"));
    EXPECT_FALSE(reread->string("empty").isNull());
    EXPECT_EQ(reread->string("empty"), "");
    EXPECT_EQ(reread->stringList("list"), (QStringList{"a", "", "b"}));
    EXPECT_EQ(reread->dictionary("dict").value("k").toInt(), 1);
    EXPECT_TRUE(reread->string("absent").isNull());

    // Numbers that are not integers read as their whole part, or 0 beyond the integer range.
    d.setDouble("fraction", -7.9);
    d.setDouble("huge", 1e300);
    EXPECT_EQ(d.integer("fraction"), -7);
    EXPECT_EQ(d.integer("huge"), 0);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreNeverWritten) {
    auto& d = UserDefaults::standard();
    d.registerDefaults(QJsonObject{{"flag", true}, {"count", 5}});
    EXPECT_TRUE(d.boolValue("flag"));
    EXPECT_EQ(d.integer("count"), 5);
    EXPECT_FALSE(d.hasStoredValue("flag"));
    d.setInteger("count", 7);
    d.synchronize();
    const QByteArray onDisk = readFile(d.filePath());
    EXPECT_TRUE(onDisk.contains("count"));
    EXPECT_FALSE(onDisk.contains("flag"));
    d.remove("count");
    EXPECT_EQ(d.integer("count"), 5);
}

TEST_F(UserDefaultsTest, SuitesAreSeparateFilesAndCanBeRemoved) {
    auto suite = UserDefaults::suite("com.example.old");
    ASSERT_TRUE(suite);
    EXPECT_FALSE(suite->exists());
    suite->setString("k", "v");
    EXPECT_TRUE(suite->exists());
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue("k"));
    suite->removePersistentDomain();
    EXPECT_FALSE(suite->exists());
    EXPECT_TRUE(suite->persistentDomain().isEmpty());

    EXPECT_FALSE(UserDefaults::suite("../escape"));
    EXPECT_FALSE(UserDefaults::suite(""));
}

TEST_F(UserDefaultsTest, UnreadableStoreIsKeptAsideAndReadAsEmpty) {
    const QString path = UserDefaults::standard().filePath();
    ASSERT_TRUE(writeFile(path, "{ \"truncated\": tr"));
    const auto reread = nextLaunch();
    EXPECT_TRUE(reread->persistentDomain().isEmpty());
    EXPECT_EQ(readFile(path + ".bad"), "{ \"truncated\": tr");
    reread->setBool("after", true);
    EXPECT_EQ(readFile(path + ".bad"), "{ \"truncated\": tr");
}

TEST_F(UserDefaultsTest, ChangesAreWrittenOffTheCallerFoldedTogetherAndFlushed) {
    auto& d = UserDefaults::standard();
    QDir().mkpath(UserDefaults::storeDirectory());
    RenameCounter renames(UserDefaults::storeDirectory());
    const int changes = 500;
    for (int n = 1; n <= changes; ++n)
        d.setInteger("n", n);
    d.setString("last", "yes");
    // Everything is readable at once, before any write.
    EXPECT_EQ(d.integer("n"), changes);
    ASSERT_TRUE(UserDefaults::flushAll(10));
    const QJsonObject onDisk = QJsonDocument::fromJson(readFile(d.filePath())).object();
    EXPECT_EQ(onDisk.value("n").toInt(), changes);
    EXPECT_EQ(onDisk.value("last"), "yes");
    // Changes made while a write was under way went into the next one, not one write each.
    const int writes = renames.renamesOf(QFileInfo(d.filePath()).fileName());
    EXPECT_GE(writes, 1);
    EXPECT_LT(writes, changes / 10);

    // A removed domain takes values again afterwards; the later values are what stays.
    auto suite = UserDefaults::suite("com.example.scratch");
    suite->setString("a", "1");
    suite->removePersistentDomain();
    suite->setString("b", "2");
    suite->synchronize();
    EXPECT_EQ(QJsonDocument::fromJson(readFile(suite->filePath())).object(),
              (QJsonObject{{"b", "2"}}));
    suite->removePersistentDomain();
    EXPECT_FALSE(suite->exists());
}

TEST_F(UserDefaultsTest, StoreFarLargerThanAnyRealOneIsSetAsideUnread) {
    const QString path = UserDefaults::standard().filePath();
    std::shared_ptr<UserDefaults> reread;
    struct Case {
        qint64 size;
        bool kept;
    };
    for (const Case& c :
         {Case{UserDefaults::maxFileBytes, true}, Case{UserDefaults::maxFileBytes + 1, false}}) {
        // Valid JSON either way: only the size decides.
        const QByteArray head = R"({"keep":true,"pad":")";
        const QByteArray tail = R"("})";
        const QByteArray bytes = head + QByteArray(c.size - head.size() - tail.size(), 'x') + tail;
        QFile::remove(path + ".bad");
        ASSERT_TRUE(writeFile(path, bytes));
        reread = nextLaunch();
        EXPECT_EQ(reread->boolValue("keep"), c.kept) << c.size;
        EXPECT_EQ(QFileInfo(path + ".bad").size(), c.kept ? 0 : c.size) << c.size;
        EXPECT_EQ(QFileInfo::exists(path), c.kept) << c.size;
    }
    // The program goes on with defaults, and its first change starts a new store.
    reread->setBool("after", true);
    reread->synchronize();
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object(), (QJsonObject{{"after", true}}));
}

// The file is written compact, and a change that would take it past the limit is refused with a
// log line: the next start reads every setting, and nothing is set aside.
TEST_F(UserDefaultsTest, AStoreNearTheLimitIsNeverWrittenPastIt) {
    const QString path = UserDefaults::standard().filePath();
    // Members whose encoding differs from their text in a file (escapes, numbers, nesting), then
    // padding up to one byte under the limit.
    QJsonObject content{{"recommendEnabled", true},
                        {"quoted", "\"周\"\\/\n\t"},
                        {"numbers", QJsonArray{2.5, 1e300, -0.0, 9007199254740993LL}},
                        {"nested", QJsonObject{{"a", QJsonArray{}}, {"b", QJsonObject{}}}}};
    for (int i = 0; i < 2000; ++i)
        content.insert(QStringLiteral("key%1").arg(i),
                       i % 3 == 0 ? QJsonValue(i) : QJsonValue("v"));
    const qint64 without = QJsonDocument(content).toJson(QJsonDocument::Compact).size();
    const qint64 padMember = QByteArray(R"(,"pad":"")").size();
    content.insert("pad", QString(UserDefaults::maxFileBytes - 1 - without - padMember, u'x'));
    const QByteArray compact = QJsonDocument(content).toJson(QJsonDocument::Compact);
    ASSERT_EQ(compact.size(), UserDefaults::maxFileBytes - 1);
    ASSERT_TRUE(writeFile(path, compact));

    auto running = nextLaunch();
    // One byte more: exactly the limit, which is still read.
    EXPECT_TRUE(running->setBool("recommendEnabled", false));
    home.clearSystemLog();
    // A new key would not fit: refused, in memory as on the disk.
    EXPECT_FALSE(running->setBool("hotkeyEnabled", false));
    EXPECT_FALSE(running->hasStoredValue("hotkeyEnabled"));
    EXPECT_FALSE(running->setString("pad", QString(content.value("pad").toString()) + u'x'));
    ASSERT_EQ(home.systemLog().size(), 2);
    EXPECT_TRUE(home.systemLog()[0].contains("hotkeyEnabled"));
    running->synchronize();
    EXPECT_EQ(QFileInfo(path).size(), UserDefaults::maxFileBytes);

    // A removal makes room again.
    running->remove("key1");
    running->remove("nested");
    EXPECT_TRUE(running->setBool("hotkeyEnabled", false));
    running->synchronize();
    EXPECT_LE(QFileInfo(path).size(), UserDefaults::maxFileBytes);

    const auto next = nextLaunch();
    EXPECT_FALSE(QFileInfo::exists(path + ".bad"));
    QJsonObject expected = content;
    expected.insert("recommendEnabled", false);
    expected.remove("key1");
    expected.remove("nested");
    expected.insert("hotkeyEnabled", false);
    EXPECT_EQ(next->persistentDomain(), expected);
    EXPECT_EQ(readFile(path), QJsonDocument(expected).toJson(QJsonDocument::Compact));
}

// A FIFO or a link to a device as the store file neither blocks nor floods the start: it is set
// aside, the settings read as their defaults, and the next change writes a regular file.
TEST_F(UserDefaultsTest, AStoreFileThatIsNoRegularFileIsSetAsideUnread) {
    const QString path = UserDefaults::standard().filePath();
    QDir().mkpath(UserDefaults::storeDirectory());
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
        QFile::remove(path);
        ASSERT_TRUE(fifo ? ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0
                         : QFile::link("/dev/zero", path));
        home.clearSystemLog();
        const auto reread = nextLaunch();
        EXPECT_TRUE(reread->persistentDomain().isEmpty());
        EXPECT_EQ(home.systemLog().size(), 1);
        EXPECT_FALSE(QFileInfo::exists(path) || QFileInfo(path).isSymLink());
        reread->setBool("after", true);
        reread->synchronize();
        EXPECT_TRUE(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        EXPECT_EQ(nextLaunch()->persistentDomain(), (QJsonObject{{"after", true}}));
    }
}

// A folder at the store file's name: the change that meets it stays in memory, not saved, and is
// told once; later changes are refused with the reason; the quit's last attempt says it gave up.
// Once the folder is gone, the retry writes what was held, without a new change.
TEST_F(UserDefaultsTest, AFailedWriteIsHeldRetriedAndLaterChangesRefusedWhileAFolderBlocksIt) {
    const auto clock = VirtualClock::install();
    auto& d = UserDefaults::standard();
    const QString path = d.filePath();
    ASSERT_TRUE(QDir().mkpath(path));
    EXPECT_TRUE(d.change("held", 1));
    EXPECT_FALSE(UserDefaults::flushAll(10));
    EXPECT_FALSE(d.saved());
    EXPECT_EQ(d.integer("held"), 1);

    const Result<void> refused = d.change("later", 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, UserDefaults::NotAFile);
    EXPECT_FALSE(d.hasStoredValue("later"));
    EXPECT_EQ(home.systemLog().filter("设置（com.murvale.app）写入失败").size(), 1);
    EXPECT_EQ(home.systemLog().filter("退出前设置仍未能写入磁盘").size(), 1);

    ASSERT_TRUE(QDir(path).removeRecursively());
    clock->advance(FailedWrites::longestDelay);
    EXPECT_TRUE(d.saved());
    // Only the test's own keys: the program's log, which heard of the failure, may store its own.
    EXPECT_EQ(nextLaunch()->value("held"), 1);
    EXPECT_FALSE(nextLaunch()->hasStoredValue("later"));
    EXPECT_EQ(home.systemLog().filter("设置（com.murvale.app）又能写入磁盘了").size(), 1);
    EXPECT_TRUE(d.change("later", 2));
    EXPECT_TRUE(UserDefaults::flushAll(10));
    EXPECT_EQ(nextLaunch()->value("held"), 1);
    EXPECT_EQ(nextLaunch()->value("later"), 2);
    EXPECT_EQ(home.systemLog().filter("写入失败").size(), 1);
    clock->settle();
    VirtualClock::uninstall();
}
