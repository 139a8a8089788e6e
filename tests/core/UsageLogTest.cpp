/*
 * Checks the usage file, which holds one JSON object per line. start() and samplePerf() add
 * records, while net() only raises counters that the next sample reports. Writing may still be
 * under way when these calls return, so tests wait for the log to be idle before they look at the
 * file.
 */
#include "core/UsageLog.h"
#include "core/AppPaths.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

class UsageLogTest : public TempHomeTest {
protected:
    // The log drops records when the data folder is missing, so it has to exist before a test
    // takes its first sample.
    void SetUp() override { AppPaths::ensureDirs(); }
    QString file() const { return AppPaths::supportDir() + "/usage.jsonl"; }
    QList<QJsonObject> records() {
        usage.waitUntilIdle();
        QList<QJsonObject> out;
        for (const QByteArray& line : readFile(file()).split('\n')) {
            // The newline at the end of the file leaves an empty last piece. A line that is not
            // valid JSON still counts, as an empty object, so size checks notice it.
            if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

    UsageLog usage;
};

} // namespace

TEST_F(UsageLogTest, StartThenFirstSampleWithoutCpuFigure) {
    QCoreApplication::setApplicationVersion("");
    usage.start();
    usage.samplePerf();
    const auto all = records();
    // samplePerf() adds a single record, so start() accounts for two: its own and a first sample.
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].value("type").toString(), "start");
    EXPECT_EQ(all[0].value("version").toString(), "?");
    EXPECT_EQ(all[1].value("type").toString(), "perf");
    // With no earlier sample to measure from, the figure is -1 rather than 0, which would read as
    // an idle process.
    EXPECT_EQ(all[1].value("cpu_pct").toDouble(), -1);
    EXPECT_GT(all[1].value("mem_mb").toDouble(), 0);
    EXPECT_EQ(all[1].value("net_in").toInt(), 0);
    EXPECT_TRUE(all[1].value("hosts_in").isObject());
    EXPECT_TRUE(all[1].value("hosts_in").toObject().isEmpty());
    EXPECT_EQ(all[1].value("tok_prompt").toInt(), 0);
    const QRegularExpression ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
    for (const auto& r : all)
        EXPECT_TRUE(ts.match(r.value("ts").toString()).hasMatch());
    // Each line is compact JSON.
    EXPECT_FALSE(readFile(file()).contains(": "));
}

TEST_F(UsageLogTest, LaterSampleMeasuresCpuOverTheInterval) {
    auto clock = VirtualClock::install();
    usage.samplePerf();
    clock->advance(60);
    usage.samplePerf();
    const auto all = records();
    // Comes before the assertions: a failed ASSERT leaves the test at once and would keep the
    // virtual clock installed for later tests.
    VirtualClock::uninstall();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].value("cpu_pct").toDouble(), -1);
    EXPECT_GE(all[1].value("cpu_pct").toDouble(), 0);
}

TEST_F(UsageLogTest, NetworkCountersAddUpPerHost) {
    const QString itunesUrl = "https://itunes.apple.com/search?term=a";
    usage.net("itunes.apple.com", 1000, itunesUrl.toUtf8().size());
    usage.net("itunes.apple.com", 2000, itunesUrl.toUtf8().size());
    usage.net("musicbrainz.org", 500, 0);
    // Nothing was received from this host, so it is missing from hosts_in, yet its 7 bytes still
    // count in net_out.
    usage.net("empty.example", 0, 7);
    usage.samplePerf();
    const auto perf = records().last();
    EXPECT_EQ(perf.value("net_in").toInt(), 3500);
    EXPECT_EQ(perf.value("net_out").toInt(), 2 * itunesUrl.size() + 7);
    const QJsonObject hosts = perf.value("hosts_in").toObject();
    EXPECT_EQ(hosts.size(), 2);
    EXPECT_EQ(hosts.value("itunes.apple.com").toInt(), 3000);
    EXPECT_EQ(hosts.value("musicbrainz.org").toInt(), 500);
}

TEST_F(UsageLogTest, DeletedFileComesBackAndLargeFileRotates) {
    usage.samplePerf();
    // Called for its wait: the first record must be on disk before the file is deleted.
    records();
    QFile::remove(file());
    usage.samplePerf();
    EXPECT_EQ(records().size(), 1);

    const QString older = AppPaths::supportDir() + "/usage.1.jsonl";
    // A file exactly at the limit is still appended to. One byte more and it becomes the older
    // file, replacing the previous one, and the new record starts a fresh file.
    for (const qint64 size : {UsageLog::rotateAbove, UsageLog::rotateAbove + 1}) {
        writeFile(older, "old\n");
        writeFile(file(), QByteArray(size - 1, 'x') + '\n');
        usage.samplePerf();
        usage.waitUntilIdle();
        if (size == UsageLog::rotateAbove) {
            EXPECT_GT(QFileInfo(file()).size(), size);
            EXPECT_EQ(readFile(older), "old\n");
        } else {
            EXPECT_EQ(QFileInfo(older).size(), size);
            EXPECT_EQ(records().size(), 1);
        }
    }
}

// A deleted file is created again, but a deleted folder is not: the record is lost without
// bringing the folder back.
TEST_F(UsageLogTest, WithoutTheDataFolderRecordsAreDropped) {
    QDir(AppPaths::supportDir()).removeRecursively();
    usage.samplePerf();
    usage.waitUntilIdle();
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_FALSE(QDir(AppPaths::supportDir()).exists());
}
