// The cost of recording one report into a long listening history: the whole history is encoded
// and written again each time. Measured against the floor, encoding a history held ready as a
// QJsonObject and writing it atomically, in the same run; a report may take at most twice that.
#include "core/TrackInfo.h"
#include "platform/AtomicFile.h"
#include "platform/JsonFile.h"
#include "recommend/RecordStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int albums = 5000;
constexpr int titlesPerAlbum = 12;

QJsonObject history() {
    QJsonObject root;
    for (int a = 0; a < albums; ++a) {
        QJsonArray names;
        QJsonObject heard;
        for (int t = 0; t < titlesPerAlbum; ++t) {
            const QString title = QStringLiteral("Track %1 of album number %2").arg(t).arg(a);
            names.append(title);
            heard.insert(title, 1690000000.25 + a * 60 + t);
        }
        const QString artist = QStringLiteral("Artist %1").arg(a % 400);
        const QString album = QStringLiteral("Album %1").arg(a);
        root.insert(artist.toLower() + "|" + album.toLower(),
                    QJsonObject{{"artist", artist},
                                {"album", album},
                                {"playCount", 1 + a % 7},
                                {"trackTitles", names},
                                {"totalTracks", titlesPerAlbum},
                                {"lastPlayed", 1690000000.5 + a * 60},
                                {"trackHeardAt", heard}});
    }
    return root;
}

double secondsOf(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Reports alternate with plain writes of the same history, so that both meet the same disk.
void BM_RecordTrackInALongHistory(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/records.json";
    const QString floorPath = dir.path() + "/floor.json";
    const QJsonObject held = history();
    if (!JsonFile(path).save(held)) {
        state.SkipWithError("cannot write the history");
        return;
    }
    RecordStore store(path);
    double reports = 0;
    double floor = 0;
    int i = 0;
    for (auto _ : state) {
        TrackInfo track;
        track.artist = QStringLiteral("Artist %1").arg(i % 400);
        track.album = QStringLiteral("Album %1").arg(i % albums);
        track.title = QStringLiteral("Track %1 of album number %2").arg(i % titlesPerAlbum).arg(i);
        ++i;
        reports += secondsOf([&] { store.recordTrack(track); });
        state.PauseTiming();
        floor += secondsOf([&] {
            AtomicFile::write(floorPath, QJsonDocument(held).toJson(QJsonDocument::Compact));
        });
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["ms_per_report"] = 1000 * reports / n;
    state.counters["ms_encode_and_write"] = 1000 * floor / n;
    state.counters["ratio"] = reports / floor;
    if (reports > 2 * floor) state.SkipWithError("a report takes more than twice a plain write");
}
void BM_LoadALongHistory(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/records.json";
    JsonFile(path).save(history());
    for (auto _ : state) {
        RecordStore store(path);
        benchmark::DoNotOptimize(store.heardAlbumCount());
    }
}
BENCHMARK(BM_LoadALongHistory)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RecordTrackInALongHistory)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
