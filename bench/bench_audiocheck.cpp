// Analysis cost of the audio check: one minute of 44.1 kHz stereo FLAC analysed, against the
// plain FFmpeg decode of the same file in the same run.
#include "BenchSummary.h"
#include "audiocheck/AnalysisAccumulator.h"
#include "audiocheck/AudioAnalyzer.h"
#include "audiocheck/FftwFramePower.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "ffmpeg/AudioFileReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Set by main before the benchmarks run, since they read it without checking that the file is
// there.
QString minuteOfFlac;

// The last run of the side-by-side measurement, judged once all have run.
double analysisMs = 0, decodeMs = 0;

// A minute of pink noise whose level swells and falls, as music does.
bool makeMinute(const QString& path) {
    // The wait has no time limit. It returns false if ffmpeg can't be started, so a machine
    // without it ends in the same failure as a bad exit code.
    QProcess ffmpeg;
    // The seed fixes the noise. The volume swings between 0.05 and 0.65 every 7 seconds, and
    // eval=frame is what makes the filter work it out again as t advances.
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
         QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("anoisesrc=color=pink:sample_rate=44100:amplitude=0.5:seed=11:"
                        "duration=60"),
         QStringLiteral("-af"), QStringLiteral("volume='0.35+0.3*sin(2*PI*t/7)':eval=frame"),
         QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("flac"),
         path});
    return ffmpeg.waitForFinished(-1) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0 && QFile::exists(path);
}

// Demux and decode every packet, the samples left as the decoder gives them.
qint64 plainDecode(const QString& path) {
    AVFormatContext* format = nullptr;
    const QByteArray name = QFile::encodeName(path);
    // On failure FFmpeg frees the context itself, so this early return has nothing to release.
    if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0) return -1;
    qint64 frames = -1;
    const AVCodec* codec = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int stream = avformat_find_stream_info(format, nullptr) < 0
                           ? -1
                           : av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // The chain stops at the first step that fails, leaving frames at -1 and going straight to the
    // cleanup.
    if (stream >= 0 && (decoder = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        frames = 0;
        auto drain = [&] {
            // Ends when the decoder wants more input or has been emptied; one packet may yield no
            // frame or several.
            while (avcodec_receive_frame(decoder, frame) == 0) {
                frames += frame->nb_samples;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) >= 0)
                drain();
            // Packets of other streams are skipped but still own data, so each one is released
            // here.
            av_packet_unref(packet);
        }
        // A null packet tells the decoder that the input is over, and the second drain collects
        // the frames it still held back.
        avcodec_send_packet(decoder, nullptr);
        drain();
    }
    // These calls accept pointers that are still null, so a setup that failed halfway takes the
    // same way out.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return frames;
}

void BM_PlainDecodePerMinute(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plainDecode(minuteOfFlac));
}
BENCHMARK(BM_PlainDecodePerMinute)->Unit(benchmark::kMillisecond);

void BM_AnalysisPerMinute(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(minuteOfFlac);
    for (auto _ : state)
        benchmark::DoNotOptimize(AudioAnalyzer::analyzeSync(url));
}
BENCHMARK(BM_AnalysisPerMinute)->Unit(benchmark::kMillisecond);

// The parts of the analysis: reading (decode and conversion to planar float), then the pass
// over the samples with its transforms, then one transform alone.
void BM_ReadPerMinute(benchmark::State& state) {
    // One block serves all reads and iterations, while the file is opened anew each time and that
    // cost is included.
    AudioBlock block;
    for (auto _ : state) {
        auto reader = AudioFileReader::open(minuteOfFlac);
        // An error reads as 0 frames and ends the loop just as the end of the file does; a file
        // that didn't open skips it.
        while (reader && reader.value()->read(block).valueOr(0) > 0) {
        }
    }
}
BENCHMARK(BM_ReadPerMinute)->Unit(benchmark::kMillisecond);

void BM_AccumulatePerMinute(benchmark::State& state) {
    AudioBlock block;
    // The same synthetic block is added again and again, which keeps file reading and decoding out
    // of this figure.
    block.frames = AudioFileReader::maxBlockFrames;
    block.channels.assign(2, std::vector<float>(size_t(block.frames)));
    for (int f = 0; f < block.frames; ++f) {
        block.channels[0][size_t(f)] = 0.3f * float(std::sin(f * 0.01));
        block.channels[1][size_t(f)] = 0.2f * float(std::sin(f * 0.013));
    }
    for (auto _ : state) {
        // Built inside the loop, so the cost of setting up the transform and the accumulator
        // counts too.
        FftwFramePower spectrum;
        AnalysisAccumulator accumulator(44100, 2, spectrum);
        // Runs until 60 * 44100 = 2,646,000 frames are reached, rounded up to whole blocks.
        for (int done = 0; done < 60 * 44100; done += block.frames)
            accumulator.add(block);
        accumulator.finish();
        benchmark::DoNotOptimize(accumulator.measurements().peak);
    }
}
BENCHMARK(BM_AccumulatePerMinute)->Unit(benchmark::kMillisecond);

void BM_Transform(benchmark::State& state) {
    FftwFramePower spectrum;
    std::vector<double> power(FramePower::bins);
    std::vector<double> frame(FramePower::size);
    for (int n = 0; n < FramePower::size; ++n)
        frame[size_t(n)] = std::sin(n * 0.1);
    for (auto _ : state) {
        // The input is filled again before each transform, so the copy is part of the time
        // measured.
        std::copy(frame.begin(), frame.end(), spectrum.input());
        spectrum.transform(power.data());
        benchmark::DoNotOptimize(power.data());
    }
}
BENCHMARK(BM_Transform)->Unit(benchmark::kMicrosecond);

// The target: the analysis takes at most twice the plain decode, measured side by side.
void BM_AnalysisAgainstDecode(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const QUrl url = QUrl::fromLocalFile(minuteOfFlac);
    double analysisSeconds = 0, decodeSeconds = 0;
    // Analysis and decode alternate within an iteration, so a slow spell of the machine tends to
    // fall on both.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const Result<AudioCheckResult> result = AudioAnalyzer::analyzeSync(url);
        const auto t1 = Clock::now();
        const qint64 frames = plainDecode(minuteOfFlac);
        const auto t2 = Clock::now();
        // Leaving here skips the assignments at the end. If no earlier call set them, decodeMs is
        // still 0 and the check in main fails.
        if (!result || frames <= 0) {
            state.SkipWithError("the minute of FLAC could not be analysed or decoded");
            return;
        }
        analysisSeconds += std::chrono::duration<double>(t1 - t0).count();
        decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double ratio = decodeSeconds > 0 ? analysisSeconds / decodeSeconds : 0;
    state.counters["analysis_ms"] = 1000 * analysisSeconds / double(state.iterations());
    state.counters["decode_ms"] = 1000 * decodeSeconds / double(state.iterations());
    state.counters["ratio"] = ratio;
    // Averages per iteration, and an iteration handles one minute of sound, so these are
    // milliseconds per minute.
    analysisMs = 1000 * analysisSeconds / double(state.iterations());
    decodeMs = 1000 * decodeSeconds / double(state.iterations());
}
// Real time also covers work done on other threads, which the main thread's processor time would
// miss. The 3 seconds include both sides.
BENCHMARK(BM_AnalysisAgainstDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // The data and config folders are redirected before AppPaths is first asked for one, so the
    // run leaves the user's own files alone.
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication app(argc, argv);
    QDir().mkpath(AppPaths::supportDir());
    minuteOfFlac = home.path() + QStringLiteral("/minute.flac");
    // Without the file there is nothing to measure, so the program ends before any benchmark
    // starts.
    if (!makeMinute(minuteOfFlac)) {
        std::fprintf(stderr, "bench_audiocheck: ffmpeg could not make the test file\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The temporary folder is removed when main returns, so pending log lines are written out
    // first.
    Log::flush();
    // With a decode of 160 ms, an analysis of 300 ms gives 1.88 and holds, while 330 ms gives 2.06
    // and fails.
    BenchSummary::check("audiocheck", "analysis ms per minute", analysisMs, "plain decode",
                        decodeMs, 2);
    return BenchSummary::exitCode();
}
