#include "base/JsonFile.h"
#include "base/AtomicFile.h"
#include "base/SystemLog.h"
#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class JsonFileTest : public ::testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("store.json")) const {
        return dir.path() + u'/' + name;
    }
    QStringList entries() const {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    QStringList temporaries() const {
        QStringList out;
        for (const QString& name : entries()) {
            if (AtomicFile::isTemporaryOf(name, QStringLiteral("store.json"))) out << name;
        }
        return out;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(JsonFileTest, ReadsAnObjectAndTellsWhyItCouldNot) {
    const JsonFile file(path());
    auto missing = file.load();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, "JsonFile");
    EXPECT_EQ(missing.error().code, JsonFile::Missing);

    QDir().mkpath(path());
    auto unreadable = file.load();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, JsonFile::Unreadable);
    EXPECT_TRUE(QFileInfo(path()).isDir()) << "what cannot be read is not set aside";
    QDir(path()).removeRecursively();

    ASSERT_TRUE(file.save(QJsonObject{{"k", "周"}, {"n", 2}}));
    const auto read = file.load();
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), (QJsonObject{{"k", "周"}, {"n", 2}}));
    EXPECT_EQ(entries(), QStringList{"store.json"});
}

TEST_F(JsonFileTest, ContentThatIsNoObjectIsSetAsideReplacingAnOlderCopy) {
    const JsonFile file(path());
    const QByteArray cases[] = {"{ \"truncated\": tr", "[1, 2]", "", "\"text\"", "\xff\xfe{}"};
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        writeFile(path(), bytes);
        EXPECT_EQ(file.read().error().code, JsonFile::NotAnObject);
        EXPECT_EQ(readFile(path()), bytes) << "reading alone changes nothing";
        EXPECT_EQ(file.load().error().code, JsonFile::NotAnObject);
        EXPECT_FALSE(QFile::exists(path()));
        EXPECT_EQ(readFile(file.badPath()), bytes);
    }
    ASSERT_TRUE(file.save(QJsonObject{{"fresh", true}}));
    EXPECT_EQ(readFile(file.badPath()), cases[std::size(cases) - 1]);
}

TEST_F(JsonFileTest, WritesKeepPermissionsAndFollowALink) {
    const JsonFile file(path());
    ASSERT_TRUE(file.save({}));
    EXPECT_EQ(QFileInfo(path()).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ASSERT_TRUE(file.save(QJsonObject{{"a", 1}}));
    EXPECT_EQ(QFileInfo(path()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              0);

    // A store file kept elsewhere and linked in stays a link.
    QDir().mkpath(path("real"));
    ASSERT_TRUE(JsonFile(path("real/store.json")).save({}));
    ASSERT_TRUE(QFile::link(path("real/store.json"), path("linked.json")));
    ASSERT_TRUE(JsonFile(path("linked.json")).save(QJsonObject{{"via", "link"}}));
    EXPECT_TRUE(QFileInfo(path("linked.json")).isSymLink());
    EXPECT_EQ(JsonFile(path("real/store.json")).load().value(), (QJsonObject{{"via", "link"}}));

    const auto failed = JsonFile(path("no/such/folder.json")).save({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, "AtomicFile");
    EXPECT_TRUE(failed.error().message.contains("no/such/folder.json"));
}

TEST_F(JsonFileTest, SideFilesAreRecognisedByName) {
    const struct {
        const char* entry;
        bool side;
    } cases[] = {
        {"index.json.bad", true},
        {".index.json.Ab12Cd.tmp", true},
        {"index.json", false},
        {".index.json.Ab12C.tmp", false},
        {".index.json.Ab-2Cd.tmp", false},
        {".other.json.Ab12Cd.tmp", false},
        {"index.json.bad.bad", false},
        {"cover.jpg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonFile::isSideFile(c.entry, "index.json"), c.side) << c.entry;
}

TEST_F(JsonFileTest, LoadSweepsTemporariesOfDeadWritersOnly) {
    writeFile(path(".store.json.dead01.tmp"), "half");
    writeFile(path(".other.json.dead02.tmp"), "not ours");
    writeFile(path(".store.json.alive1.tmp"), "in progress");
    // A writer still running holds its temporary locked.
    const int held =
        ::open(QFile::encodeName(path(".store.json.alive1.tmp")).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(JsonFile(path()).load().error().code, JsonFile::Missing);
    EXPECT_EQ(temporaries(), QStringList{".store.json.alive1.tmp"});
    EXPECT_TRUE(QFile::exists(path(".other.json.dead02.tmp")));
    ::close(held);
    JsonFile(path()).load();
    EXPECT_EQ(temporaries(), QStringList{});
}

// A writer killed at any moment leaves the old file or the new one, and the next load leaves no
// temporary file behind. The kill comes between two writes, as soon as a write has begun, half
// way through the data, or once all of it is in the temporary file (syncing and renaming).
TEST_F(JsonFileTest, AKillDuringAWriteLeavesAWholeFile) {
    const qsizetype fillSize = 1 << 18;
    int killedMidWrite = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Each writer counts from 0 again: a writer killed before its first rename must find the
        // file as this round began, not as the previous writer left it.
        ASSERT_TRUE(JsonFile(path()).save(QJsonObject{{"generation", -1}, {"fill", ""}}));
        QProcess writer;
        writer.start(QStringLiteral(MURVALE_JSONFILE_REWRITER),
                     {path(), QString::number(fillSize)});
        ASSERT_TRUE(writer.waitForStarted());
        const int moment = round % 4;
        if (moment == 0) {
            ASSERT_TRUE(writer.waitForReadyRead(10000));
        } else {
            const qint64 wanted = moment == 1 ? 0 : moment == 2 ? fillSize / 2 : fillSize;
            QElapsedTimer guard;
            guard.start();
            for (bool due = false; !due;) {
                ASSERT_LT(guard.elapsed(), 10000) << "never saw a write reach " << wanted;
                const QStringList found = temporaries();
                due = !found.isEmpty() && QFileInfo(path(found.first())).size() >= wanted;
                if (!due) QThread::yieldCurrentThread();
            }
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());
        int printed = -1;
        for (const QByteArray& line : writer.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty()) printed = line.toInt();
        }
        if (!temporaries().isEmpty()) ++killedMidWrite;

        const auto loaded = JsonFile(path()).load();
        ASSERT_TRUE(loaded) << loaded.error().message.toStdString();
        const int generation = loaded.value().value("generation").toInt();
        // The write after the last one reported may have been renamed into place already.
        EXPECT_TRUE(generation == printed || generation == printed + 1)
            << generation << " after " << printed;
        EXPECT_EQ(loaded.value().value("fill").toString(),
                  QString(generation < 0 ? 0 : fillSize, QChar(u'a' + generation % 26)));
        EXPECT_EQ(temporaries(), QStringList{});
        EXPECT_FALSE(QFile::exists(JsonFile(path()).badPath()));
    }
    EXPECT_GE(killedMidWrite, 100) << killedMidWrite;
}

// A FIFO, a device, a socket or a link to one is never opened (a FIFO would block the read, a
// device could be read for ever): the load sets it aside with a log line, and the next save
// writes a regular file in its place.
TEST_F(JsonFileTest, WhatIsNoRegularFileIsSetAsideUnopened) {
    QStringList logged;
    SystemLog::Capture capture([&](const QString& line) { logged << line; });
    const JsonFile file(path());
    const QString fifo = dir.path() + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        const char* what;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"fifo", [&] { return ::mkfifo(QFile::encodeName(path()).constData(), 0600) == 0; }},
        {"link to /dev/zero", [&] { return QFile::link("/dev/zero", path()); }},
        {"link to a fifo", [&] { return QFile::link(fifo, path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        QFile::remove(path());
        ASSERT_TRUE(c.make());
        // Off this thread, so that a read that blocks fails the test instead of hanging it.
        std::atomic<int> code = 0;
        std::thread reader([&] {
            code = file.read().error().code;
            if (code == JsonFile::NotAFile) code = file.load().error().code;
        });
        const bool ended = waitForRealTime([&] { return code != 0; }, 20000);
        if (!ended) {
            // Unblocks a reader stuck on the FIFO before it is joined.
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        reader.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(code, JsonFile::NotAFile);
        EXPECT_FALSE(QFileInfo::exists(path()) || QFileInfo(path()).isSymLink());
        EXPECT_TRUE(QFileInfo(file.badPath()).exists() || QFileInfo(file.badPath()).isSymLink());
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged[0].contains(path())) << logged[0].toStdString();
        ASSERT_TRUE(file.save(QJsonObject{{"fresh", true}}));
        EXPECT_TRUE(QFileInfo(path()).isFile() && !QFileInfo(path()).isSymLink());
        EXPECT_EQ(file.load().value(), (QJsonObject{{"fresh", true}}));
    }
}

// The limit holds both ways: a larger file is read no further than the limit and set aside, and
// a save that would make one is refused, leaving the file as it was.
TEST_F(JsonFileTest, NothingLargerThanTheLimitIsReadOrWritten) {
    QStringList logged;
    SystemLog::Capture capture([&](const QString& line) { logged << line; });
    const qint64 limit = 64;
    const JsonFile file(path(), QJsonDocument::Compact, limit);
    const QByteArray head = R"({"pad":")";
    const QByteArray tail = R"("})";
    const auto sized = [&](qint64 size) {
        return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
    };

    ASSERT_TRUE(writeFile(path(), sized(limit)));
    EXPECT_TRUE(file.load());
    ASSERT_TRUE(writeFile(path(), sized(limit + 1)));
    EXPECT_EQ(file.read().error().code, JsonFile::TooLarge);
    EXPECT_EQ(file.load().error().code, JsonFile::TooLarge);
    EXPECT_EQ(readFile(file.badPath()), sized(limit + 1));
    EXPECT_EQ(logged.size(), 1);

    const QJsonObject fits{{"pad", QString(limit - head.size() - tail.size(), u'y')}};
    ASSERT_TRUE(file.save(fits));
    EXPECT_EQ(QFileInfo(path()).size(), limit);
    const QJsonObject over{{"pad", QString(limit - head.size() - tail.size() + 1, u'z')}};
    const Result<void> refused = file.save(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, JsonFile::TooLarge);
    EXPECT_EQ(file.load().value(), fits);
}
