#include "ffmpeg/AudioFileReader.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// The demuxers of the file types the program takes (FLAC, MP3, WAV, AIFF, MP4 audio, ADTS AAC,
// CAF). Every other demuxer stays shut: the playlist and script ones open further inputs.
constexpr const char* audioDemuxers = "flac,mp3,wav,aiff,mov,aac,caf";

// Reads that fail without a reason given, in a row, after which the stream counts as ended.
constexpr int maxSilentFailures = 64;

QString ffmpegText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

void quietLibraries() {
    static std::once_flag once;
    // FFmpeg reports every damaged packet on stderr; the caller hears of real failures.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

} // namespace

struct AudioFileReader::State {
    QString path;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* converter = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    int rate = 0;
    int channels = 0;
    qint64 length = 0;
    qint64 position = 0;
    QByteArray cover;

    // What the converter was set up for.
    int convertedFormat = -1;
    AVChannelLayout convertedLayout{};

    // Decoded frames not yet handed out, planar, from `pendingStart`.
    std::vector<std::vector<float>> pending;
    int pendingStart = 0;
    int pendingFrames = 0;
    bool draining = false;
    bool ended = false;

    ~State() {
        av_channel_layout_uninit(&convertedLayout);
        swr_free(&converter);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    Error error(Code code, const QString& why) const {
        return Error{QString::fromLatin1(errorDomain), code, path + QStringLiteral(": ") + why};
    }

    Result<void> openDecoder(const AVCodec* codec);
    // Decodes until at least `wanted` frames are pending or the stream ends.
    Result<void> decodeUntil(int wanted);
    void take(const AVFrame* decoded);
};

AudioFileReader::AudioFileReader(std::unique_ptr<State> state) : d(std::move(state)) {}

AudioFileReader::~AudioFileReader() = default;

Result<std::unique_ptr<AudioFileReader>> AudioFileReader::open(const QString& path) {
    quietLibraries();
    auto state = std::make_unique<State>();
    state->path = path;
    if (path.isEmpty()) return state->error(CannotOpen, QStringLiteral("not a local file"));

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", audioDemuxers, 0);
    // The explicit protocol keeps a name such as "concat:a|b" a plain file name.
    const QByteArray url = "file:" + QFile::encodeName(path);
    int rc = avformat_open_input(&state->format, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        state->format = nullptr;
        return state->error(CannotOpen, QStringLiteral("cannot open: ") + ffmpegText(rc));
    }
    rc = avformat_find_stream_info(state->format, nullptr);
    if (rc < 0) return state->error(CannotOpen, QStringLiteral("unreadable: ") + ffmpegText(rc));

    for (unsigned i = 0; i < state->format->nb_streams; ++i) {
        const AVStream* stream = state->format->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0) {
            state->cover = QByteArray(reinterpret_cast<const char*>(stream->attached_pic.data),
                                      stream->attached_pic.size);
        }
    }

    const AVCodec* codec = nullptr;
    rc = av_find_best_stream(state->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (rc == AVERROR_STREAM_NOT_FOUND) {
        // FFmpeg passes over a stream that lacks a rate or channels. One whose header states the
        // other is still the file's audio, and the caller decides what such a format is worth;
        // one that states neither is a guess from the file name.
        for (unsigned i = 0; i < state->format->nb_streams; ++i) {
            const AVStream* stream = state->format->streams[i];
            const AVCodecParameters* par = stream->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
                (par->sample_rate > 0 || par->ch_layout.nb_channels > 0) &&
                !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                rc = int(i);
                codec = avcodec_find_decoder(par->codec_id);
                break;
            }
        }
    }
    if (rc == AVERROR_DECODER_NOT_FOUND)
        return state->error(NoDecoder, QStringLiteral("no decoder for its audio"));
    if (rc < 0) return state->error(NoAudioStream, QStringLiteral("no audio stream"));
    state->stream = rc;

    const AVStream* stream = state->format->streams[state->stream];
    state->rate = stream->codecpar->sample_rate;
    state->channels = stream->codecpar->ch_layout.nb_channels;
    if (state->rate > 0) {
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            state->length = av_rescale_q(stream->duration, stream->time_base, {1, state->rate});
        } else if (state->format->duration != AV_NOPTS_VALUE && state->format->duration > 0) {
            state->length = av_rescale(state->format->duration, state->rate, AV_TIME_BASE);
        }
    }
    // A format no caller can use is reported as it is; reads refuse it.
    if (state->rate > 0 && state->channels > 0 && state->channels <= 64) {
        if (!codec) return state->error(NoDecoder, QStringLiteral("no decoder for its audio"));
        if (Result<void> opened = state->openDecoder(codec); !opened) return opened.error();
    }
    return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(state)));
}

Result<QByteArray> AudioFileReader::attachedPicture(const QString& path, qint64 maxBytes) {
    quietLibraries();
    const auto fail = [&](const QString& why) {
        return Error{QString::fromLatin1(errorDomain), CannotOpen,
                     path + QStringLiteral(": ") + why};
    };
    if (path.isEmpty()) return fail(QStringLiteral("not a local file"));
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", audioDemuxers, 0);
    const QByteArray url = "file:" + QFile::encodeName(path);
    AVFormatContext* format = nullptr;
    // The demuxers take the pictures in while reading the header; no stream needs probing.
    const int rc = avformat_open_input(&format, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return fail(QStringLiteral("cannot open: ") + ffmpegText(rc));
    QByteArray picture;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0 &&
            stream->attached_pic.size <= maxBytes) {
            picture = QByteArray(reinterpret_cast<const char*>(stream->attached_pic.data),
                                 stream->attached_pic.size);
        }
    }
    avformat_close_input(&format);
    return picture;
}

Result<void> AudioFileReader::State::openDecoder(const AVCodec* codec) {
    decoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!decoder || !packet || !frame) return error(NoDecoder, QStringLiteral("out of memory"));
    const AVStream* source = format->streams[stream];
    int rc = avcodec_parameters_to_context(decoder, source->codecpar);
    if (rc >= 0) {
        decoder->pkt_timebase = source->time_base;
        rc = avcodec_open2(decoder, codec, nullptr);
    }
    if (rc < 0) return error(NoDecoder, QStringLiteral("cannot decode: ") + ffmpegText(rc));
    pending.assign(size_t(channels), {});
    return {};
}

double AudioFileReader::sampleRate() const {
    return d->rate;
}

int AudioFileReader::channelCount() const {
    return d->channels;
}

qint64 AudioFileReader::lengthFrames() const {
    return d->length;
}

qint64 AudioFileReader::framePosition() const {
    return d->position;
}

const QByteArray& AudioFileReader::embeddedCover() const {
    return d->cover;
}

Result<int> AudioFileReader::read(AudioBlock& block, int maxFrames) {
    if (!d->decoder) return d->error(UnusableFormat, QStringLiteral("no usable sample format"));
    maxFrames = std::clamp(maxFrames, 1, maxBlockFrames);
    if (Result<void> decoded = d->decodeUntil(maxFrames); !decoded) return decoded.error();

    const int frames = std::min(maxFrames, d->pendingFrames);
    block.channels.resize(size_t(d->channels));
    for (int c = 0; c < d->channels; ++c) {
        std::vector<float>& out = block.channels[size_t(c)];
        if (out.size() < size_t(maxFrames)) out.resize(size_t(maxFrames));
        if (frames > 0)
            std::memcpy(out.data(), d->pending[size_t(c)].data() + d->pendingStart,
                        size_t(frames) * sizeof(float));
    }
    block.frames = frames;
    d->pendingStart += frames;
    d->pendingFrames -= frames;
    d->position += frames;
    return frames;
}

Result<void> AudioFileReader::State::decodeUntil(int wanted) {
    if (pendingFrames < wanted && pendingStart > 0) {
        // Move the remainder to the front before decoding more behind it.
        for (auto& plane : pending) {
            std::memmove(plane.data(), plane.data() + pendingStart,
                         size_t(pendingFrames) * sizeof(float));
        }
        pendingStart = 0;
    }
    int silentFailures = 0;
    while (pendingFrames < wanted && !ended) {
        int rc = avcodec_receive_frame(decoder, frame);
        if (rc == 0) {
            take(frame);
            av_frame_unref(frame);
            continue;
        }
        if (rc == AVERROR_EOF || draining) {
            // A decoder that has been drained and still reports errors has nothing more.
            ended = true;
            break;
        }
        // EAGAIN wants input; any other error was a packet it rejected, which is skipped.
        rc = av_read_frame(format, packet);
        if (rc == AVERROR(EAGAIN)) continue;
        if (rc < 0) {
            if (format->pb && format->pb->error < 0)
                return error(ReadFailed,
                             QStringLiteral("read failed: ") + ffmpegText(format->pb->error));
            if (rc == AVERROR_EOF || (format->pb && avio_feof(format->pb)) ||
                ++silentFailures > maxSilentFailures) {
                avcodec_send_packet(decoder, nullptr);
                draining = true;
            }
            continue;
        }
        silentFailures = 0;
        if (packet->stream_index == stream) avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
    }
    return {};
}

void AudioFileReader::State::take(const AVFrame* decoded) {
    const int count = decoded->nb_samples;
    // A frame that changes the channel count or the rate mid-stream does not fit what the
    // caller was told; it is dropped like a damaged one.
    if (count <= 0 || decoded->ch_layout.nb_channels != channels ||
        (decoded->sample_rate > 0 && decoded->sample_rate != rate))
        return;

    const size_t needed = size_t(pendingStart) + size_t(pendingFrames) + size_t(count);
    for (auto& plane : pending) {
        if (plane.size() < needed) plane.resize(std::max(needed, plane.size() * 2));
    }
    const size_t at = size_t(pendingStart) + size_t(pendingFrames);

    if (decoded->format == AV_SAMPLE_FMT_FLTP) {
        for (int c = 0; c < channels; ++c) {
            std::memcpy(pending[size_t(c)].data() + at, decoded->extended_data[c],
                        size_t(count) * sizeof(float));
        }
        pendingFrames += count;
        return;
    }

    if (!converter || convertedFormat != decoded->format ||
        av_channel_layout_compare(&convertedLayout, &decoded->ch_layout) != 0) {
        swr_free(&converter);
        av_channel_layout_uninit(&convertedLayout);
        convertedFormat = -1;
        if (av_channel_layout_copy(&convertedLayout, &decoded->ch_layout) < 0) return;
        // Same layout and rate on both sides: only the sample format changes.
        if (swr_alloc_set_opts2(&converter, &convertedLayout, AV_SAMPLE_FMT_FLTP, rate,
                                &convertedLayout, AVSampleFormat(decoded->format), rate, 0,
                                nullptr) < 0 ||
            swr_init(converter) < 0) {
            swr_free(&converter);
            return;
        }
        convertedFormat = decoded->format;
    }
    std::vector<uint8_t*> out(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c)
        out[size_t(c)] = reinterpret_cast<uint8_t*>(pending[size_t(c)].data() + at);
    const int converted = swr_convert(converter, out.data(), count,
                                      const_cast<const uint8_t**>(decoded->extended_data), count);
    if (converted > 0) pendingFrames += converted;
}
