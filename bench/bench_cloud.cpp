// Introduction cache costs: a store into a full cache against encoding and writing the same
// entries as one JSON object, which is the least any store of the whole file can cost.
#include "BenchSummary.h"
#include "base/JsonFile.h"
#include "cloud/IntroService.h"
#include "cloud/IntroWire.h"
#include "core/AppPaths.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr int fullCache = 3000;

// The last run of the side-by-side measurement, judged once all have run.
double storeMs = 0, writeMs = 0;

QString introText(int i) {
    // About the length of a real introduction: two paragraphs, a few hundred characters.
    const QString paragraph =
        QStringLiteral("这张专辑是乐队在录音室里最自由的一次尝试，编曲留白很多。");
    return QStringLiteral("第%1张。").arg(i) + paragraph.repeated(6) + u'\n' +
           paragraph.repeated(5);
}

QJsonObject entry(int i) {
    return {{"promptHash", ""},
            {"text", introText(i)},
            {"sv", 7},
            {"source", "ai"},
            {"storedAt", 1700000000.0 + i}};
}

QJsonObject fullEntries() {
    QJsonObject entries;
    for (int i = 0; i < fullCache; ++i)
        entries.insert(QStringLiteral("artist %1|album %1").arg(i), entry(i));
    return entries;
}

QString introsPath() {
    return AppPaths::supportDir() + QStringLiteral("/intros.json");
}

// A service over a full cache whose "web service" answers at once.
std::shared_ptr<IntroService> fullService() {
    JsonFile(introsPath()).save(fullEntries());
    return IntroService::create([](const QString&, const QString&, const QString&, bool,
                                   CloudService::IntroPartial,
                                   CloudService::IntroCompletion completion) {
        completion(IntroPayload{introText(7), QStringLiteral("ai"), false, false, QString()});
    });
}

// One request for an album not in the cache, waited for.
void storeOne(IntroService& service, int n) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    service.intro(QStringLiteral("new artist %1").arg(n), QStringLiteral("album"), QString(), false,
                  {}, [&](const CloudResult<QString>&) {
                      std::lock_guard lock(mutex);
                      done = true;
                      cv.notify_one();
                  });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

void plainWrite(const QJsonObject& entries, const QString& path) {
    JsonFile(path).save(entries);
}

void BM_StoreIntoFullCache(benchmark::State& state) {
    auto service = fullService();
    // The first request reads the file: keep that out of the timing.
    storeOne(*service, -1);
    int n = 0;
    for (auto _ : state)
        storeOne(*service, n++);
    service->clearCacheAndWait();
}
BENCHMARK(BM_StoreIntoFullCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeAndWriteFullCache(benchmark::State& state) {
    const QJsonObject entries = fullEntries();
    const QString path = AppPaths::supportDir() + QStringLiteral("/plain.json");
    for (auto _ : state)
        plainWrite(entries, path);
}
BENCHMARK(BM_EncodeAndWriteFullCache)->Unit(benchmark::kMillisecond);

// The target: a store costs at most twice the plain write, measured side by side.
void BM_StoreAgainstPlainWrite(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto service = fullService();
    storeOne(*service, -1);
    // Exactly what the store wrote.
    const QJsonObject entries = JsonFile(introsPath()).read().value();
    const QString path = AppPaths::supportDir() + QStringLiteral("/plain.json");
    double storeSeconds = 0, writeSeconds = 0;
    int n = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        storeOne(*service, n++);
        const auto t1 = Clock::now();
        plainWrite(entries, path);
        const auto t2 = Clock::now();
        storeSeconds += std::chrono::duration<double>(t1 - t0).count();
        writeSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double ratio = writeSeconds > 0 ? storeSeconds / writeSeconds : 0;
    state.counters["store_ms"] = 1000 * storeSeconds / double(state.iterations());
    state.counters["write_ms"] = 1000 * writeSeconds / double(state.iterations());
    state.counters["ratio"] = ratio;
    storeMs = 1000 * storeSeconds / double(state.iterations());
    writeMs = 1000 * writeSeconds / double(state.iterations());
    service->clearCacheAndWait();
}
BENCHMARK(BM_StoreAgainstPlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication app(argc, argv);
    QDir().mkpath(AppPaths::supportDir());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The store's log lines are written on the log's own thread: let them land before the
    // folder goes.
    Log::flush();
    BenchSummary::check("cloud", "store into full cache ms", storeMs, "plain encode-and-write",
                        writeMs, 2);
    return BenchSummary::exitCode();
}
