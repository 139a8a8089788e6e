#pragma once

#include "base/Result.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// Planar 32-bit float samples: one vector per channel, of which the first `frames` are valid.
struct AudioBlock {
    int frames = 0;
    std::vector<std::vector<float>> channels;
};

// A local audio file decoded with FFmpeg at its own rate and channel count; only the sample
// format is converted. Reading goes on to the end of the stream, whatever length the container
// claims. One reader belongs to one thread at a time.
class AudioFileReader {
public:
    static constexpr const char* errorDomain = "AudioFileReader";
    enum Code {
        CannotOpen = 1,
        NoAudioStream = 2,
        NoDecoder = 3,
        ReadFailed = 4,
        UnusableFormat = 5,
    };
    static constexpr int maxBlockFrames = 65536;

    // Only the "file" protocol and the demuxers of audio files are admitted, so a playlist or a
    // concatenation script under an audio name cannot make FFmpeg open anything else.
    static Result<std::unique_ptr<AudioFileReader>> open(const QString& path);
    // The last attached picture of at most `maxBytes` in the file at `path`, read from its header
    // alone (nothing is decoded); empty when it has none.
    static Result<QByteArray> attachedPicture(const QString& path, qint64 maxBytes);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // As the container states them; the analysis refuses values it cannot work with.
    double sampleRate() const;
    int channelCount() const;
    // The container's length in frames: an estimate for some formats, 0 when it gives none.
    qint64 lengthFrames() const;
    // Frames delivered so far.
    qint64 framePosition() const;

    // Up to `maxFrames` frames into `block` (its vectors are sized here); 0 frames at the end of
    // the stream. A packet the decoder rejects is skipped, as players do; only a failing read of
    // the file is an error.
    Result<int> read(AudioBlock& block, int maxFrames = maxBlockFrames);

    // The data of the file's last attached picture; empty when it has none.
    const QByteArray& embeddedCover() const;

    struct State;

private:
    explicit AudioFileReader(std::unique_ptr<State> state);
    std::unique_ptr<State> d;
};
