// The listening history's peak resident memory while it loads: a process of its own loads a
// 100-album and a 50,000-album "records.json", and the larger load's peak may exceed the smaller
// one's by at most three times the file's size. The memory each keeps once loaded is reported
// beside it.
#include "BenchSummary.h"

#include "recommend/RecordStore.h"
#include "support/recommend/HistoryText.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {

constexpr int titlesPerAlbum = 12;

// A figure of /proc/self/status in MB ("VmHWM:", "VmRSS:").
double statusMB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)))
                       .trimmed()
                       .split(' ')
                       .value(0)
                       .toDouble() /
                   1024;
    }
    return 0;
}

// In the child: loads the history and prints "<peak MB> <resident MB>".
int loadAndReport(const QString& path) {
    {
        RecordStore store(path);
        std::printf("%.1f %.1f\n", statusMB("VmHWM:"), statusMB("VmRSS:"));
        std::printf("albums %lld\n", static_cast<long long>(store.heardAlbumCount()));
    }
    std::fflush(stdout);
    return 0;
}

struct Load {
    double fileMB = 0, peakMB = 0, residentMB = 0;
    qint64 albums = 0;
};

Load measure(const QString& folder, int albums) {
    Load load;
    const QString path = folder + QStringLiteral("/records-%1.json").arg(albums);
    {
        const QByteArray text = historyText(albums, titlesPerAlbum);
        load.fileMB = double(text.size()) / (1024 * 1024);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) return load;
    }
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--load"), path});
    if (!child.waitForFinished(300000)) {
        child.kill();
        child.waitForFinished();
        return load;
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    const QList<QByteArray> figures = lines.value(0).split(' ');
    load.peakMB = figures.value(0).toDouble();
    load.residentMB = figures.value(1).toDouble();
    load.albums = lines.value(1).mid(7).toLongLong();
    return load;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0)
        return loadAndReport(QString::fromLocal8Bit(argv[2]));

    const char* bench = "recommend_history_memory";
    QTemporaryDir dir;
    const Load small = measure(dir.path(), 100);
    const Load large = measure(dir.path(), 50000);
    for (const Load& l : {small, large}) {
        std::printf("%6lld albums: records.json %.1f MB, peak %.1f MB during the load, %.1f MB "
                    "resident after it\n",
                    static_cast<long long>(l.albums), l.fileMB, l.peakMB, l.residentMB);
    }
    if (small.albums != 100 || large.albums != 50000) {
        std::printf("a load did not read every album\n");
        return 1;
    }
    BenchSummary::check(bench, "peak MB of a 50,000-album load beyond the 100-album one",
                        large.peakMB - small.peakMB, "records.json MB", large.fileMB, 3.0);
    BenchSummary::report(bench, "peak MB, 100 albums", small.peakMB);
    BenchSummary::report(bench, "peak MB, 50,000 albums", large.peakMB);
    BenchSummary::report(bench, "resident MB after the load, 50,000 albums", large.residentMB);
    return BenchSummary::exitCode();
}
