// Cover cache and palette costs: storing a cover (write, index save), reading one back (exact and
// fuzzy, with decoding), and extracting a palette from a cover-sized image.
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "covers/CoverColor.h"
#include "covers/CoverService.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// The ellipse fills the middle half of the square: with a side of 600 it spans 150 to 450 both
// ways. With the three gradient stops it gives palette extraction several distinct hues to
// separate.
QImage sampleCover(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, side, side);
    gradient.setColorAt(0, QColor(180, 40, 30));
    gradient.setColorAt(0.6, QColor(30, 60, 160));
    gradient.setColorAt(1, QColor(230, 220, 200));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(240, 200, 20));
    painter.drawEllipse(QRect(side / 4, side / 4, side / 2, side / 2));
    return image;
}

QByteArray jpeg(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// The album number is unique for each i, while artists repeat every 97 and the year keeps two
// digits after "19", from 10 to 99. So meta(100) is "Artist 3", "Album 100", 1920.
AlbumMeta meta(int i) {
    AlbumMeta m;
    m.artist = QStringLiteral("Artist %1").arg(i % 97);
    m.album = QStringLiteral("Album %1").arg(i);
    m.year = QStringLiteral("19%1").arg(i % 90 + 10);
    return m;
}

// A service over a cache already holding `count` covers.
std::shared_ptr<CoverService> filledService(int count, const QByteArray& bytes) {
    auto service = CoverService::create(std::make_shared<AppSettings>());
    for (int i = 0; i < count; ++i)
        service->storeCoverData(bytes, meta(i));
    // The fill has to be finished here, or its queued work would run into the caller's timed loop.
    service->waitUntilIdle();
    return service;
}

void BM_StoreCover(benchmark::State& state) {
    const QByteArray bytes = jpeg(sampleCover(600));
    auto service = filledService(int(state.range(0)), bytes);
    int i = 0;
    for (auto _ : state) {
        // Numbers from 100000 up lie outside the filled range, and cycling through 50 of them adds
        // at most 50 albums, so the cache stays near the size the argument names however many
        // iterations run.
        service->storeCoverData(bytes, meta(100000 + (i++ % 50)));
        // Waiting inside the loop counts the background work of a store, not just the handing
        // over.
        service->waitUntilIdle();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    // The benchmarks share one data folder for the whole process, so covers left here would
    // enlarge the next one's cache.
    service->clearCacheAndWait();
}
BENCHMARK(BM_StoreCover)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_CachedImage(benchmark::State& state) {
    auto service = filledService(200, jpeg(sampleCover(600)));
    int i = 0;
    for (auto _ : state) {
        const AlbumMeta m = meta(i++ % 200);
        benchmark::DoNotOptimize(service->cachedImage(albumKey(m.artist, m.album), false));
    }
    service->clearCacheAndWait();
}
BENCHMARK(BM_CachedImage)->Unit(benchmark::kMicrosecond);

void BM_FuzzyLookup(benchmark::State& state) {
    auto service = filledService(int(state.range(0)), jpeg(sampleCover(64)));
    int i = 0;
    for (auto _ : state) {
        // The modulus equals the number of covers filled in, so each query names a stored album.
        const AlbumMeta m = meta(i++ % int(state.range(0)));
        benchmark::DoNotOptimize(service->cachedImageForAlbum(m.album, m.year, m.artist));
    }
    service->waitUntilIdle();
    service->clearCacheAndWait();
}
BENCHMARK(BM_FuzzyLookup)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ExtractPalette(benchmark::State& state) {
    const QImage image = sampleCover(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CoverColor::extract(image));
}
BENCHMARK(BM_ExtractPalette)->Arg(600)->Arg(1200)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    // Qt picks its platform plugin while QGuiApplication is constructed, so this has to come
    // first. A platform already chosen in the environment is kept.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    AppPaths::ensureDirs();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
