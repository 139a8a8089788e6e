// What the foundation costs on hot paths: every log line checks the data folders, and every
// cover file name hashes two strings.
#include "base/SystemLog.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/StableHash.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

static void BM_StableHash(benchmark::State& state) {
    const QString text = QStringLiteral("周杰伦|范特西 (Deluxe Edition)");
    for (auto _ : state)
        benchmark::DoNotOptimize(stableHashHex(text));
}
BENCHMARK(BM_StableHash);

static void BM_EnsureDirs(benchmark::State& state) {
    for (auto _ : state)
        AppPaths::ensureDirs();
}
BENCHMARK(BM_EnsureDirs);

// Lines written to the file, in batches that stay below the backlog limit.
static void BM_LogLine(benchmark::State& state) {
    constexpr int batch = 1000;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            Log::info(QStringLiteral("[状态] 《范特西》 bench line"));
        Log::flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LogLine);

// The file writer alone: with the system-log copy quieted, the caller outruns the writer.
static void BM_LogFileWriter(benchmark::State& state) {
    SystemLog::Capture quiet([](const QString&) {});
    BM_LogLine(state);
}
BENCHMARK(BM_LogFileWriter);

static void BM_FoldedAlbumKey(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            foldedAlbumKey(QStringLiteral("陳奕迅"), QStringLiteral("十年～實況")));
}
BENCHMARK(BM_FoldedAlbumKey);

static void BM_Normalize(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ITunesService::normalize(QStringLiteral("張學友 · 吻別 (Remastered)")));
}
BENCHMARK(BM_Normalize);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
