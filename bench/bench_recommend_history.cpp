// What a track change costs the main thread as the listening history grows. The history is
// written on its own queue, so the caller's share of a change must not grow with the history:
// at 50,000 albums it may take at most twice what it takes at 100, measured in the same run. The
// queued write (which does grow with the file) and the load are reported beside it.
#include "BenchSummary.h"

#include "core/TrackInfo.h"
#include "recommend/RecordStore.h"
#include "support/recommend/HistoryText.h"

#include "base/AtomicFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr int titlesPerAlbum = 12;
constexpr int changes = 3000;

QByteArray history(int albums) {
    return historyText(albums, titlesPerAlbum);
}

struct Figures {
    double fileMB = 0;
    double loadMs = 0;
    double changeMs = 0;
    double changeMaxMs = 0;
    double writeMs = 0;
    int writes = 0;
};

Figures measure(int albums) {
    Figures figures;
    QTemporaryDir dir;
    const QString path = dir.path() + "/records.json";
    const QByteArray text = history(albums);
    figures.fileMB = double(text.size()) / 1e6;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) return figures;
    file.close();

    std::mutex writeLock;
    double writeSeconds = 0;
    int writes = 0;
    QElapsedTimer clock;
    clock.start();
    RecordStore store(path, [&](const QString& target, const QByteArray& bytes) {
        QElapsedTimer write;
        write.start();
        const Result<void> written = AtomicFile::write(target, bytes);
        std::lock_guard lock(writeLock);
        writeSeconds += double(write.nsecsElapsed()) / 1e9;
        ++writes;
        return written;
    });
    figures.loadMs = double(clock.nsecsElapsed()) / 1e6;

    // Mostly albums of the history, now and then a new one, as a listener goes.
    std::mt19937 random(20231114);
    double total = 0;
    double longest = 0;
    for (int i = 0; i < changes; ++i) {
        TrackInfo track;
        const int album = int(random() % unsigned(albums + albums / 10 + 1));
        track.artist = QStringLiteral("Artist %1").arg(album % 400);
        track.album = QStringLiteral("Album %1").arg(album);
        track.title = QStringLiteral("Track %1 of album number %2")
                          .arg(int(random() % titlesPerAlbum))
                          .arg(album);
        QElapsedTimer change;
        change.start();
        store.recordTrack(track);
        const double ms = double(change.nsecsElapsed()) / 1e6;
        total += ms;
        longest = std::max(longest, ms);
    }
    store.flush();
    figures.changeMs = total / changes;
    figures.changeMaxMs = longest;
    figures.writes = writes;
    figures.writeMs = writes > 0 ? 1000 * writeSeconds / writes : 0;
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* bench = "recommend_history";
    std::vector<std::pair<int, Figures>> runs;
    for (const int albums : {100, 5000, 50000}) {
        const Figures f = measure(albums);
        std::printf("%6d albums: %.1f MB, load %.0f ms, change %.4f ms (longest %.3f ms), "
                    "%d writes of %.1f ms each\n",
                    albums, f.fileMB, f.loadMs, f.changeMs, f.changeMaxMs, f.writes, f.writeMs);
        runs.push_back({albums, f});
    }
    const Figures& small = runs.front().second;
    bool holds = true;
    holds = BenchSummary::check(bench, "main-thread ms per change, 5,000 albums",
                                runs[1].second.changeMs, "100 albums", small.changeMs, 2.0) &&
            holds;
    holds = BenchSummary::check(bench, "main-thread ms per change, 50,000 albums",
                                runs[2].second.changeMs, "100 albums", small.changeMs, 2.0) &&
            holds;
    for (const auto& [albums, f] : runs) {
        const QByteArray n = QByteArray::number(albums);
        BenchSummary::report(bench, ("queued write ms, " + n + " albums").constData(), f.writeMs);
        BenchSummary::report(bench,
                             ("longest main-thread ms of a change, " + n + " albums").constData(),
                             f.changeMaxMs);
        BenchSummary::report(bench, ("load ms, " + n + " albums").constData(), f.loadMs);
    }
    return holds ? 0 : 1;
}
