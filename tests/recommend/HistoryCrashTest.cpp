// The history and the taste state survive a kill -9 at any moment: the test starts this
// executable again in a writer mode (the disabled test below), lets it record and save, and kills
// it at random points, before, inside and at the end of its writes. The history's writes run on
// its own queue, beside the reports that keep coming.
#include "HistoryFixture.h"

#include "base/AtomicFile.h"
#include "base/JsonFile.h"
#include "cloud/CloudService.h"
#include "core/AlbumKey.h"
#include "recommend/RecordStore.h"
#include "recommend/TasteService.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <random>

#include <unistd.h>

namespace {

constexpr const char* writerDirVariable = "MURVALE_HISTORY_WRITER_DIR";
constexpr const char* writerSeedVariable = "MURVALE_HISTORY_WRITER_SEED";
// How many kills a run makes: 200 unless set (1000 for a long run).
constexpr const char* roundsVariable = "MURVALE_HISTORY_CRASH_ROUNDS";

QByteArray digest(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// Straight to the pipe, so that a line written is a line the parent reads, kill or not.
void report(const QByteArray& line) {
    const QByteArray out = "@" + line + "\n";
    for (qsizetype done = 0; done < out.size();) {
        const ssize_t n = ::write(1, out.constData() + done, size_t(out.size() - done));
        if (n <= 0) return;
        done += n;
    }
}

// A history of `albums` albums with `titles` titles each, as the file holds it.
QJsonObject largeHistory(int albums, int titles) {
    QJsonObject root;
    for (int a = 0; a < albums; ++a) {
        QJsonArray names;
        QJsonObject heard;
        for (int t = 0; t < titles; ++t) {
            const QString title = QStringLiteral("Track %1 of album number %2").arg(t).arg(a);
            names.append(title);
            heard.insert(title, 1690000000.25 + a * 60 + t);
        }
        const QString artist = QStringLiteral("Seed Artist %1").arg(a % 400);
        const QString album = QStringLiteral("Seed Album %1").arg(a);
        root.insert(artist.toLower() + "|" + album.toLower(),
                    QJsonObject{{"artist", artist},
                                {"album", album},
                                {"playCount", 1 + a % 7},
                                {"trackTitles", names},
                                {"totalTracks", titles},
                                {"lastPlayed", 1690000000.5 + a * 60},
                                {"trackHeardAt", heard}});
    }
    return root;
}

} // namespace

// The writer: records reports, track counts and session ends into "records.json" and stamps
// days into "taste.json", announcing each write before it begins ("@records <n> <sha1>",
// "@taste <day>") and after it ended ("@records-saved <n>", "@taste-saved <day>"). The history
// loads in the background as the program's does, and the first reports come before it is read.
TEST(HistoryWriter, DISABLED_Run) {
    const QString dir = qEnvironmentVariable(writerDirVariable);
    ASSERT_FALSE(dir.isEmpty());
    const unsigned seed = qEnvironmentVariable(writerSeedVariable).toUInt();
    auto clock = VirtualClock::install(1700000000.0 + seed * 1000.0);
    const pid_t parent = ::getppid();

    // Only the store's queue writes.
    int writes = 0;
    RecordStore store(
        dir + "/records.json",
        [&](const QString& path, const QByteArray& bytes) {
            ++writes;
            report("records " + QByteArray::number(writes) + " " + digest(bytes));
            const Result<void> written = AtomicFile::write(path, bytes);
            if (written) report("records-saved " + QByteArray::number(writes));
            return written;
        },
        RecordStore::Load::later);
    store.loadInBackground();
    store.recordTrack(track("Writer", "Before the load", "One"));
    store.recordTrack(track("Writer", "Before the load", "Two"));
    store.waitUntilLoaded();
    // The taste service reads a history of its own, too short for a new text: each opening on a
    // new day only stamps the day.
    RecordStore tasteHistory(dir + "/taste-records.json");
    CloudService cloud(std::make_shared<NetHealth>());
    QString announcedDay;
    TasteService taste(dir + "/taste.json", tasteHistory, cloud,
                       [&](const QString& path, const QByteArray& bytes) {
                           const Result<void> written = AtomicFile::write(path, bytes);
                           if (written) report("taste-saved " + announcedDay.toUtf8());
                           return written;
                       });

    std::mt19937 random(seed);
    QList<std::pair<QString, QString>> known;
    for (const AlbumRecord& record : store.records())
        known.append({record.artist, record.album});
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    std::pair<QString, QString> current{"Writer", "First"};

    for (int step = 0; step < 100000 && ::getppid() == parent; ++step) {
        clock->advance(1 + pick(600));
        const int kind = pick(100);
        if (kind < 20 || known.isEmpty()) {
            current = {QStringLiteral("Writer %1").arg(pick(50)),
                       QStringLiteral("Album %1-%2").arg(seed).arg(step)};
            known.append(current);
        } else if (kind < 35) {
            current = known.at(pick(int(known.size())));
        }
        if (kind < 80) {
            store.recordTrack(
                track(current.first, current.second, QStringLiteral("Track %1").arg(1 + pick(14))));
        } else if (kind < 92) {
            const auto& album = known.at(pick(int(known.size())));
            store.setTotalTracks(albumKey(album.first, album.second), 1 + pick(14));
        } else {
            store.resetSession();
        }
        if (step % 4 == 3) {
            clock->advance(86400);
            announcedDay = TasteService::dayStamp();
            report("taste " + announcedDay.toUtf8());
            taste.evaluateOnPopoverOpen();
        }
    }
    VirtualClock::uninstall();
}

namespace {

class HistoryCrashTest : public ::testing::Test {
protected:
    struct Folder {
        QString path;
        // What "records.json" held when the writer started, by digest ("" for no file).
        QByteArray recordsDigest;
        QString tasteDay;
    };

    // Where the kill comes: 0 between writes (or wherever the next one has got to), 1 as soon as
    // a write begins, 2 half way through its data, 3 once all of it is written. Each folder
    // meets every moment in turn.
    static int moment(int round) { return (round / 3) % 4; }

    static QByteArray fileDigest(const QString& path) {
        return QFile::exists(path) ? digest(readFile(path)) : QByteArray();
    }

    static bool hasTemporary(const QString& dir) {
        for (const QString& entry : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
            if (AtomicFile::isTemporaryOf(entry, "records.json")) return true;
        }
        return false;
    }
    static qint64 temporarySize(const QString& dir) {
        for (const QFileInfo& entry : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden)) {
            if (AtomicFile::isTemporaryOf(entry.fileName(), "records.json")) return entry.size();
        }
        return -1;
    }

    void prepare(Folder& folder, const QJsonObject& history) {
        QDir().mkpath(folder.path);
        if (!history.isEmpty()) {
            ASSERT_TRUE(JsonFile(folder.path + "/records.json").save(history));
        }
        TasteState state;
        state.text = "口味";
        state.coldStartUsed = true;
        ASSERT_TRUE(JsonFile(folder.path + "/taste.json").save(state.toJson()));
        RecordStore tasteHistory(folder.path + "/taste-records.json");
        tasteHistory.recordTrack(track("A", "One", "t"));
        tasteHistory.recordTrack(track("A", "Two", "t"));
        folder.recordsDigest = fileDigest(folder.path + "/records.json");
    }

    // One writer, killed at the moment the round asks for; false when that moment never came
    // before the writer had saved plenty (a small history writes too fast to catch it inside).
    bool runAndKill(const Folder& folder, int round, unsigned seed, QByteArray& output) {
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(writerDirVariable, folder.path);
        env.insert(writerSeedVariable, QString::number(seed));
        writer.setProcessEnvironment(env);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(
            QCoreApplication::applicationFilePath(),
            {"--gtest_filter=HistoryWriter.DISABLED_Run", "--gtest_also_run_disabled_tests"});
        EXPECT_TRUE(writer.waitForStarted());

        const qint64 fileSize = QFileInfo(folder.path + "/records.json").size();
        const int moment = HistoryCrashTest::moment(round);
        const int savesFirst = int(seed % 3);
        bool caught = false;
        QElapsedTimer guard;
        guard.start();
        while (!caught && guard.elapsed() < 20000) {
            writer.waitForReadyRead(1);
            output += writer.readAllStandardOutput();
            const int saves = int(output.count("@records-saved "));
            if (saves < savesFirst) continue;
            switch (moment) {
            case 0:
                caught = saves >= savesFirst + 1;
                break;
            case 1:
                caught = hasTemporary(folder.path);
                break;
            default: {
                const qint64 wanted = moment == 2 ? fileSize / 2 : fileSize;
                caught = temporarySize(folder.path) >= std::max<qint64>(wanted, 1);
            }
            }
            if (!caught && saves > savesFirst + 40) break;
        }
        writer.kill();
        EXPECT_TRUE(writer.waitForFinished(10000));
        output += writer.readAllStandardOutput();
        return caught;
    }

    // The file is one state the writer produced, no older than its last reported save, and a
    // fresh store takes all of it.
    void verify(Folder& folder, const QByteArray& output) {
        QByteArray lastSaved = folder.recordsDigest;
        QByteArray next;
        bool pending = false;
        QString tasteSaved = folder.tasteDay;
        QString tasteNext;
        QHash<int, QByteArray> announced;
        for (const QByteArray& line : output.split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.first() == "@records" && parts.size() == 3) {
                announced.insert(parts[1].toInt(), parts[2]);
                next = parts[2];
                pending = true;
            } else if (parts.first() == "@records-saved" && parts.size() == 2) {
                lastSaved = announced.value(parts[1].toInt());
                pending = false;
            } else if (parts.first() == "@taste" && parts.size() == 2) {
                tasteNext = QString::fromUtf8(parts[1]);
            } else if (parts.first() == "@taste-saved" && parts.size() == 2) {
                tasteSaved = QString::fromUtf8(parts[1]);
            }
        }

        const QString records = folder.path + "/records.json";
        const QByteArray onDisk = fileDigest(records);
        EXPECT_TRUE(onDisk == lastSaved || (pending && onDisk == next))
            << "records.json matches neither the last save nor the one under way";
        qsizetype albums = 0;
        if (QFile::exists(records)) {
            const auto read = JsonFile(records).read();
            ASSERT_TRUE(read) << read.error().message.toStdString();
            albums = read.value().size();
        }
        // The next start decodes it strictly and takes all of it (a file it cannot use would be
        // set aside), and sweeps what the killed write left.
        RecordStore fresh(records);
        EXPECT_EQ(fresh.heardAlbumCount(), albums);
        EXPECT_FALSE(hasTemporary(folder.path));

        const auto taste = JsonFile(folder.path + "/taste.json").read();
        ASSERT_TRUE(taste) << taste.error().message.toStdString();
        const auto state = TasteState::fromJson(taste.value());
        ASSERT_TRUE(state.has_value());
        EXPECT_TRUE(state->lastEvalDay == tasteSaved || state->lastEvalDay == tasteNext)
            << state->lastEvalDay.toStdString() << " after " << tasteSaved.toStdString();
        EXPECT_EQ(state->text, "口味");

        for (const char* name : {"/records.json.bad", "/taste.json.bad"})
            EXPECT_FALSE(QFile::exists(folder.path + name)) << name;
        folder.recordsDigest = onDisk;
        folder.tasteDay = state->lastEvalDay;
    }
};

TEST_F(HistoryCrashTest, AKillAtAnyMomentLeavesAWholeHistoryAndTaste) {
    const int rounds = qEnvironmentVariableIsSet(roundsVariable)
                           ? qEnvironmentVariableIntValue(roundsVariable)
                           : 200;
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // One round in three takes a history of 5,000 albums, the others one that starts empty;
    // each continues from where the last kill left it.
    Folder small{home.path() + "/small", {}, {}};
    Folder large{home.path() + "/large", {}, {}};
    prepare(small, {});
    prepare(large, largeHistory(5000, 12));

    std::mt19937 random(20231114);
    int killedInsideLargeWrites = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const bool isLarge = round % 3 == 1;
        Folder& folder = isLarge ? large : small;
        QByteArray output;
        const bool caught = runAndKill(folder, round, unsigned(random()), output);
        if (caught && isLarge && moment(round) != 0) ++killedInsideLargeWrites;
        verify(folder, output);
        if (HasFatalFailure()) return;
    }
    // Most kills in the large history land inside a write, where a torn file would show.
    EXPECT_GE(killedInsideLargeWrites, rounds / 5);
}

} // namespace
