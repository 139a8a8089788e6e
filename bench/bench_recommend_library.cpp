// The recommendation library's costs that grow with its size, each measured against a floor taken
// in the same run: finding the canonical key of an album (against hashing every entry's album
// key), start-up maintenance against a long seed list (against normalising every seed item and
// entry once), and an import with a catalogue that answers at once (per album, against a short
// import).
#include "BenchSummary.h"
#include "base/JsonFile.h"
#include "cloud/CloudService.h"
#include "cloud/NetHealth.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/ITunesText.h"
#include "covers/CoverService.h"
#include "recommend/RecommendService.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Seed items, library entries and the long import all use this count; importedLibrary() and the
// benchmarks pair them by index.
constexpr int librarySize = 2000;

// Every service made by makeService() reaches the cover cache through this pointer, so main sets
// it before the benchmarks run and it must outlive those services.
std::shared_ptr<CoverService> covers;
QString poolPath;

// The last run's figures, judged once all have run.
struct {
    // Benchmark functions return nothing, so they leave their averages here for main. The library
    // may call a function several times while settling its iteration count, and each call
    // overwrites the last. A benchmark left out by a filter leaves its figures at 0.
    double lookupUs = 0, keysUs = 0, startMs = 0, normaliseMs = 0;
    double perAlbumLongUs = 0, perAlbumShortUs = 0;
} figures;

double secondsOf(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

QByteArray smallJpeg() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// A store that knows every album in "HK" and answers at once.
RecommendService::Catalogue instantCatalogue() {
    // Being static, the image is encoded once and the captureless lambda below can still use it.
    static const QByteArray cover = smallJpeg();
    RecommendService::Catalogue c;
    c.cnShelfMeta = [](const QString&, const QString&, const QString&, const QString&, double,
                       bool) { return std::optional<AlbumMeta>(); };
    c.searchAlbum = [](const QString& artist, const QString& album, const QString& country, double,
                       const QString& year, const QString&, bool) {
        // Every other country misses at once, so a search that tries several costs only the calls
        // themselves.
        if (country != u"HK") return std::optional<AlbumMeta>();
        AlbumMeta meta;
        meta.artist = artist;
        meta.album = album;
        meta.year = year;
        // The ".invalid" domain is reserved and never resolves. The address is only a token here,
        // since fetchData ignores it and hands back the small cover.
        meta.artwork600 = QStringLiteral("https://store.invalid/600x600bb.jpg");
        meta.amURL = QStringLiteral("https://store.invalid/album");
        return std::optional<AlbumMeta>(meta);
    };
    c.fetchData = [](const QUrl&, double) { return std::optional<QByteArray>(cover); };
    c.fetchDataPaced = [](const QUrl&, double, double) { return std::optional<QByteArray>(); };
    c.releaseGroupExists = [](const QString&, const QString&) { return true; };
    c.coverArtArchiveData = [](const QString&, const QString&) {
        return std::optional<QByteArray>();
    };
    // An empty list inside the optional means an answer with no groups, which is different from no
    // answer at all.
    c.fetchReleaseGroups = [](const QString&) {
        return std::optional<QList<QJsonObject>>(QList<QJsonObject>());
    };
    return c;
}

std::shared_ptr<RecommendService> makeService() {
    RecommendService::Dependencies d;
    d.settings = std::make_shared<AppSettings>();
    d.covers = []() -> CoverService& { return *covers; };
    // The lambda below returns a reference, so the object is static to outlive every service that
    // holds the lambda.
    static const CloudService cloud(std::make_shared<NetHealth>());
    d.cloud = []() -> const CloudService& { return cloud; };
    d.poolPath = poolPath;
    // A fixed seed gives each service the same starting point for its random choices, which keeps
    // runs comparable.
    d.seed = 1;
    d.catalogue = instantCatalogue();
    return RecommendService::create(std::move(d));
}

// Item 301 is "Artist 1", "The Album, No. 301 (Live)", 1971: artists repeat every 300 and years
// every 70, but the album number keeps each item distinct.
PoolItem seedItem(int i) {
    return PoolItem{QStringLiteral("Artist %1").arg(i % 300),
                    QStringLiteral("Artist %1").arg(i % 300),
                    QStringLiteral("The Album, No. %1 (Live)").arg(i), QString(),
                    QString::number(1950 + i % 70)};
}

void writeSeedList(int count) {
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(seedItem(i).toJson());
    QFile file(poolPath);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// An imported library of active albums, spelled as the store would: every one matches a seed
// item once normalised, none has its search name yet.
LibraryState importedLibrary() {
    LibraryState state;
    for (int i = 0; i < librarySize; ++i) {
        const PoolItem item = seedItem(i);
        LibraryEntry e;
        e.artist = item.artist;
        // This is the seed title without its capitals, comma, full stop and brackets: "The Album,
        // No. 5 (Live)" becomes "the album no 5 live". The two agree only after normalising, so
        // start-up cannot match them by plain comparison.
        e.album = QStringLiteral("the album no %1 live").arg(i);
        e.key = albumKey(e.artist, e.album);
        e.coverKey = e.key;
        e.year = item.year;
        e.status = LibraryEntry::active;
        state.entries.append(e);
        state.queue.append(e.key);
    }
    state.imported = true;
    return state;
}

QString libraryPath() {
    return AppPaths::supportDir() + QStringLiteral("/library.json");
}

void BM_CanonicalKeyAgainstAlbumKeys(benchmark::State& state) {
    const LibraryState library = importedLibrary();
    // The library goes to disk before the service is made, so that the service has it to load.
    JsonFile(libraryPath()).save(library.toJson());
    const auto service = makeService();
    // The first call builds the index the later ones use.
    service->canonicalKey(QStringLiteral("x"), QStringLiteral("y"), QString());
    double lookups = 0;
    double floor = 0;
    int i = 0;
    for (auto _ : state) {
        const LibraryEntry& e = library.entries[i++ % librarySize];
        lookups += secondsOf([&] {
            // The added " Band" makes the artist differ from every stored spelling, so the lookup
            // has to resolve a variant name rather than repeat a stored one.
            benchmark::DoNotOptimize(
                service->canonicalKey(e.artist + QStringLiteral(" Band"), e.album, e.year));
        });
        // The floor is taken with secondsOf's own timer while the benchmark's clock is paused. The
        // reported time therefore covers the lookup alone, and both figures still come from the
        // same moments of the run.
        state.PauseTiming();
        floor += secondsOf([&] {
            for (const LibraryEntry& entry : library.entries)
                benchmark::DoNotOptimize(albumKey(entry.artist, entry.album));
        });
        state.ResumeTiming();
    }
    // The allowed factor is already divided out, so 1 is the limit: 30 us of lookup against a 20
    // us floor gives 30 / (2 * 20) = 0.75. Main passes the same factor 2 with the undivided
    // figures, so the two must change together.
    state.counters["ratio"] = lookups / (2 * floor);
    figures.lookupUs = 1e6 * lookups / double(state.iterations());
    figures.keysUs = 1e6 * floor / double(state.iterations());
}
BENCHMARK(BM_CanonicalKeyAgainstAlbumKeys)->Unit(benchmark::kMicrosecond);

void BM_StartAgainstASeedListOf2000(benchmark::State& state) {
    writeSeedList(librarySize);
    const LibraryState library = importedLibrary();
    const QByteArray stored = QJsonDocument(library.toJson()).toJson(QJsonDocument::Compact);
    QList<QString> texts;
    // Two titles per index, one from each list, make 4,000 normalisations the floor for one start.
    for (int i = 0; i < librarySize; ++i)
        texts << seedItem(i).album << library.entries[i].album;
    double starts = 0;
    double floor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The stored bytes are put back before each start, so every iteration meets the same
        // library whatever the previous service saved. Writing the file and making the service
        // stay outside the timing; only start() is counted.
        QFile file(libraryPath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(stored);
        file.close();
        auto service = makeService();
        state.ResumeTiming();
        starts += secondsOf([&] { service->start(); });
        state.PauseTiming();
        // Gone before its queued warm-up can run.
        service.reset();
        floor += secondsOf([&] {
            for (const QString& text : texts)
                benchmark::DoNotOptimize(ITunesService::normalize(text));
        });
        state.ResumeTiming();
    }
    // Events the discarded services left queued are handled here, and the cover work is waited
    // for, so neither runs into the next benchmark.
    QCoreApplication::processEvents();
    covers->waitUntilIdle();
    state.counters["ratio"] = starts / (5 * floor);
    figures.startMs = 1e3 * starts / double(state.iterations());
    figures.normaliseMs = 1e3 * floor / double(state.iterations());
}
BENCHMARK(BM_StartAgainstASeedListOf2000)->Unit(benchmark::kMillisecond)->Iterations(5);

double timeImport(int count) {
    // Without this the library of an earlier import could be loaded, and its albums would no
    // longer be new to this one.
    QFile::remove(libraryPath());
    QList<PoolItem> items;
    for (int i = 0; i < count; ++i)
        items.append(seedItem(i));
    auto service = makeService();
    const double seconds = secondsOf([&] {
        service->importPool(items);
        // The import advances through the event loop, so the loop must keep running until
        // generating() turns false. WaitForMoreEvents sleeps between events instead of spinning.
        while (service->generating())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    });
    // The service goes first, so that it cannot hand more covers to the cache while that is being
    // drained and cleared.
    service.reset();
    // The cover cache's own work stays out of the next measurement.
    covers->waitUntilIdle();
    covers->clearCacheAndWait();
    return seconds;
}

void BM_ImportPerAlbum2000Against200(benchmark::State& state) {
    double shortRun = 0;
    double longRun = 0;
    for (auto _ : state) {
        // Short and long imports alternate, so a slow spell of the machine is less likely to fall
        // on one size alone.
        shortRun += timeImport(200);
        longRun += timeImport(librarySize);
    }
    // These are sums over all rounds, so the ratio needs no division by the iterations, but the
    // per-album figures do. With two rounds, 0.4 s of short imports gives 0.4 / 200 / 2 = 1,000 us
    // per album. A cost that grows linearly keeps the ratio near 1.
    const double perShort = shortRun / 200;
    const double perLong = longRun / librarySize;
    state.counters["us_per_album_200"] = 1e6 * perShort / double(state.iterations());
    state.counters["us_per_album_2000"] = 1e6 * perLong / double(state.iterations());
    state.counters["ratio"] = perLong / perShort;
    figures.perAlbumLongUs = 1e6 * perLong / double(state.iterations());
    figures.perAlbumShortUs = 1e6 * perShort / double(state.iterations());
}
BENCHMARK(BM_ImportPerAlbum2000Against200)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // The paths must point into the temporary folder before ensureDirs() and the cover service use
    // them, or the benchmark would work in the user's own data.
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    AppPaths::ensureDirs();
    poolPath = home.path() + QStringLiteral("/pool.json");
    covers = CoverService::create(std::make_shared<AppSettings>());
    covers->waitUntilIdle();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // This is a file-scope pointer, so without the reset the service would be destroyed only after
    // main had returned, when the application object and the temporary folder are already gone.
    covers.reset();
    BenchSummary::check("recommend_library", "canonical key lookup us", figures.lookupUs,
                        "album key per entry", figures.keysUs, 2);
    BenchSummary::check("recommend_library", "start with 2000 seeds ms", figures.startMs,
                        "normalise per item", figures.normaliseMs, 5);
    BenchSummary::check("recommend_library", "import us per album of 2000", figures.perAlbumLongUs,
                        "per album of 200", figures.perAlbumShortUs, 1.5);
    return BenchSummary::exitCode();
}
