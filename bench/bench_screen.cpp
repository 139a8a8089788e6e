// Cover display costs on a 1200 x 1200 cover: the fingerprint taken on every sync, and the
// 720-pixel JPEG made when a cover is new to the display, beside a plain copy of the image as the
// baseline of the same machine and run. The fingerprint reads every byte once, so it should stay
// within 60 times the copy; the program's exit code says whether it did.
#include "BenchSummary.h"
#include "screen/ScreenService.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

QImage sampleCover() {
    QImage image(1200, 1200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1200, 1200);
    gradient.setColorAt(0, QColor(180, 40, 30));
    gradient.setColorAt(1, QColor(30, 60, 160));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(240, 200, 20));
    painter.drawEllipse(QRect(300, 300, 600, 600));
    return image;
}

const QImage& cover() {
    static const QImage image = sampleCover();
    return image;
}

void BM_CopyBaseline(benchmark::State& state) {
    for (auto _ : state) {
        QImage copy = cover().copy();
        benchmark::DoNotOptimize(copy.constBits());
    }
    state.SetBytesProcessed(state.iterations() * cover().sizeInBytes());
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond);

void BM_Fingerprint(benchmark::State& state) {
    const std::optional<QImage> image = cover();
    for (auto _ : state)
        benchmark::DoNotOptimize(ScreenService::coverFingerprint(QStringLiteral("a|b"), image));
    state.SetBytesProcessed(state.iterations() * cover().sizeInBytes());
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMicrosecond);

void BM_Encode720(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ScreenService::downscaledJPEG(cover(), 720));
}
BENCHMARK(BM_Encode720)->Unit(benchmark::kMillisecond);

// Best of several rounds, in seconds per run.
template <class F> double bestOf(F run) {
    double best = 1e9;
    for (int round = 0; round < 15; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const std::optional<QImage> image = cover();
    const double copy = bestOf([] {
        QImage c = cover().copy();
        benchmark::DoNotOptimize(c.constBits());
    });
    const double fingerprint = bestOf([&] {
        benchmark::DoNotOptimize(ScreenService::coverFingerprint(QStringLiteral("a|b"), image));
    });
    BenchSummary::check("screen", "cover fingerprint us", 1e6 * fingerprint, "plain image copy",
                        1e6 * copy, 60);
    return BenchSummary::exitCode();
}
