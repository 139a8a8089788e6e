// The album wall's costs: a settled frame (one bitmap composited) against drawing one view-sized
// image, an entrance frame (tiles), a frame whose covers are not decoded yet (decoding happens
// off the drawing thread), the wall render, and what a stopped wall still spends, also held
// against one view-sized image drawn. Times are the drawing thread's CPU time, so other work on
// the machine does not count against the wall.
#include "BenchSummary.h"
#include "wall/ManualWallClock.h"
#include "wall/MurvaleWallView.h"
#include "wall/SystemWallClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>

namespace {

const QSizeF viewSize(1920, 1080);
constexpr int coverCount = 200;

QTemporaryDir* coversHome = nullptr;

QString coversRoot() {
    return coversHome->path() + QStringLiteral("/covers");
}

// 200 covers of 600 x 600 pixels, as the cover cache stores them.
void writeCovers() {
    QDir().mkpath(coversRoot() + QStringLiteral("/played"));
    for (int i = 0; i < coverCount; ++i) {
        QImage image(600, 600, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 600, 600);
        gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 200, 220));
        gradient.setColorAt(1, QColor::fromHsv((i * 37 + 120) % 360, 180, 90));
        painter.fillRect(image.rect(), gradient);
        painter.end();
        image.save(coversRoot() + QStringLiteral("/played/%1-%2.jpg")
                                      .arg(i, 16, 16, QChar(u'0'))
                                      .arg(i + 1000, 16, 16, QChar(u'0')),
                   "JPEG", 90);
    }
}

double cpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double processCpuMs() {
    return cpuMs(CLOCK_PROCESS_CPUTIME_ID);
}

double threadCpuMs() {
    return cpuMs(CLOCK_THREAD_CPUTIME_ID);
}

// The yardstick: one view-sized image of the wall bitmap's format drawn onto a window-like target.
double imageDrawMs(QImage& target) {
    QImage image(viewSize.toSize(), QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    constexpr int rounds = 200;
    const double started = threadCpuMs();
    for (int i = 0; i < rounds; ++i) {
        QPainter painter(&target);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPointF(0, 0), image);
    }
    return (threadCpuMs() - started) / rounds;
}

// The last run's figures, judged once all have run.
struct {
    double frameMs = 0, imageMs = 0;
    double stoppedCpuMs = 0, stoppedImageMs = 0;
    int timersLeft = -1;
} figures;

// A wall on a manual clock, driven as a window would drive it.
struct Wall {
    ManualWallClock clock;
    std::unique_ptr<MurvaleWallView> view;
    bool wantsFrame = false;
    // What a window's backing store holds on X11 at depth 24.
    QImage target{viewSize.toSize(), QImage::Format_RGB32};

    explicit Wall(WallClock* over = nullptr) {
        WallViewEnvironment environment;
        environment.clock = over ? over : &clock;
        environment.log = [](const QString&) {};
        environment.coverRoots = QStringList{coversRoot()};
        view =
            std::make_unique<MurvaleWallView>(QRectF(QPointF(0, 0), viewSize), false, environment);
        view->onNeedsDisplay = [this] { wantsFrame = true; };
        view->setWindow(true, 1);
    }

    void warm() {
        for (const QString& path : view->coverFiles())
            view->thumbCG(path);
    }

    void pump() {
        for (int i = 0; i < 20; ++i) {
            view->prefetchQueue().waitIdle();
            view->renderQueue().waitIdle();
            QCoreApplication::sendPostedEvents();
            if (!view->wallState().renderInFlight && view->renderQueue().pending() == 0) return;
        }
    }

    void draw() {
        QPainter painter(&target);
        view->draw(painter);
    }

    void tick() {
        clock.advance(1.0 / 30);
        pump();
        if (wantsFrame) {
            wantsFrame = false;
            draw();
        }
    }

    bool settle() {
        for (int i = 0; i < 30 * 20; ++i) {
            tick();
            if (view->entranceSettled() && !view->wallState().image.isNull()) return true;
        }
        return false;
    }
};

void BM_SettledFrame(benchmark::State& state) {
    Wall wall;
    wall.view->startAnimation();
    wall.warm();
    if (!wall.settle()) {
        state.SkipWithError("the wall never settled");
        return;
    }

    const double imageMs = imageDrawMs(wall.target);
    long frames = 0;
    const double started = threadCpuMs();
    for (auto _ : state) {
        wall.draw();
        ++frames;
    }
    const double frameMs = (threadCpuMs() - started) / double(frames);
    state.counters["frame_ms"] = frameMs;
    state.counters["image_ms"] = imageMs;
    state.counters["ratio"] = frameMs / imageMs;
    figures.frameMs = frameMs;
    figures.imageMs = imageMs;
}
BENCHMARK(BM_SettledFrame)->Unit(benchmark::kMillisecond);

void BM_EntranceFrame(benchmark::State& state) {
    Wall wall;
    wall.view->startAnimation();
    wall.warm();
    // Half a second in: some covers are in, some coming, some not yet due.
    for (int i = 0; i < 16; ++i)
        wall.tick();
    for (auto _ : state)
        wall.draw();
    state.counters["covers_in"] = wall.view->appearedCount();
}
BENCHMARK(BM_EntranceFrame)->Unit(benchmark::kMillisecond);

void BM_FrameWithCoversNotDecoded(benchmark::State& state) {
    Wall wall;
    for (auto _ : state) {
        state.PauseTiming();
        wall.view->stopAnimation(); // empties the thumbnail cache
        wall.view->prefetchQueue().waitIdle();
        // Holds the decoding back so the frame finds no cover decoded.
        std::promise<void> release;
        wall.view->prefetchQueue().async([done = release.get_future().share()] { done.wait(); });
        wall.view->startAnimation();
        wall.clock.advance(1); // every entrance delay has passed
        state.ResumeTiming();
        wall.draw();
        state.PauseTiming();
        release.set_value();
        wall.view->prefetchQueue().waitIdle();
        state.ResumeTiming();
    }
    // For scale: what decoding one cover costs, which the frame above did not pay.
    const auto started = std::chrono::steady_clock::now();
    QImageReader reader(wall.view->coverFiles().value(0));
    reader.setScaledSize(QSize(480, 480));
    benchmark::DoNotOptimize(reader.read());
    state.counters["one_decode_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    wall.view->stopAnimation();
    wall.pump();
}
// Each round restarts the wall, which decodes its covers again outside the timing: a few rounds
// are enough and keep the whole benchmark within a minute.
BENCHMARK(BM_FrameWithCoversNotDecoded)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RenderWall(benchmark::State& state) {
    Wall wall;
    wall.warm();
    const double scale = double(state.range(0));
    const QStringList files = wall.view->coverFiles();
    qint64 bytes = 0;
    for (auto _ : state) {
        const auto result = wall.view->renderWall(wall.view->bounds(), 0, -864, files, scale);
        if (!result) {
            state.SkipWithError("no bitmap");
            return;
        }
        bytes = result->img.sizeInBytes();
    }
    state.counters["bitmap_bytes"] = double(bytes);
}
BENCHMARK(BM_RenderWall)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StoppedWallIdles(benchmark::State& state) {
    for (auto _ : state) {
        Wall wall(&SystemWallClock::shared());
        wall.view->startAnimation();
        QEventLoop loop;
        QTimer::singleShot(1500, &loop, &QEventLoop::quit);
        loop.exec(); // a second and a half of the wall running on real time
        wall.view->stopAnimation();

        const int timers = SystemWallClock::liveTimers();
        const double before = processCpuMs();
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        const double spent = processCpuMs() - before;
        state.counters["timers_left"] = timers;
        state.counters["cpu_ms_in_2s"] = spent;
        figures.timersLeft = timers;
        figures.stoppedCpuMs = spent;
        figures.stoppedImageMs = imageDrawMs(wall.target);
    }
}
BENCHMARK(BM_StoppedWallIdles)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir home;
    coversHome = &home;
    writeCovers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BenchSummary::check("wall", "settled frame ms", figures.frameMs, "plain image draw",
                        figures.imageMs, 2);
    BenchSummary::check("wall", "stopped wall CPU ms in 2 s", figures.stoppedCpuMs,
                        "plain image draw", figures.stoppedImageMs, 10);
    BenchSummary::atMost("wall", "timers left after a stop", figures.timersLeft, 0);
    return BenchSummary::exitCode();
}
