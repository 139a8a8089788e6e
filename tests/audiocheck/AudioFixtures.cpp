/*
 * Makes audio files on demand for the tests and remembers which ones worked. path() looks a name
 * up in the table from makers(), runs that maker once and records the outcome; a maker calls
 * ffmpeg() or writes raw bytes, in one shared temporary folder. A maker that builds on another
 * fixture asks path() for it first, so a first request for t128.flac makes source.flac, then
 * t128.mp3, then the FLAC. Noise and random bytes use fixed seeds, so their content does not vary
 * by chance between runs.
 */
#include "AudioFixtures.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

QString at(const QString& name) {
    return folder().path() + u'/' + name;
}

bool writeBytes(const QString& name, const QByteArray& bytes) {
    QFile file(at(name));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString& name) {
    QFile file(at(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString noise(const QString& color, int rate, double seconds, int seed = 7) {
    return QStringLiteral("anoisesrc=color=%1:sample_rate=%2:amplitude=0.5:seed=%3:duration=%4")
        .arg(color)
        .arg(rate)
        .arg(seed)
        .arg(seconds);
}

// Puts a generated source in the input position. `rest` follows the -i, so its options apply to
// the output, and the output path has to be its last element.
bool lavfi(const QString& source, const QStringList& rest) {
    return AudioFixtures::ffmpeg(
        QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source} +
        rest);
}

// Mixes a 1 kHz tone with noise, then filters the mix. Two poles fall by about 12 dB an octave
// above the cutoff, so the highs fade gradually instead of stopping at a wall.
bool lowPassed(const QString& name, int cutoff) {
    return AudioFixtures::ffmpeg(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("sine=frequency=1000:sample_rate=44100:duration=8"), QStringLiteral("-f"),
         QStringLiteral("lavfi"), QStringLiteral("-i"), noise(QStringLiteral("pink"), 44100, 8, 3),
         QStringLiteral("-filter_complex"),
         QStringLiteral("[0][1]amix=inputs=2,lowpass=f=%1:poles=2").arg(cutoff),
         QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
}

// base.wav with the header's rate or channel count replaced.
bool patchedWave(const QString& name, int rate, int channels) {
    // base.wav is read directly, not through path(), so callers must have had it made before. A
    // negative argument leaves its field as it is, because 0 is itself a value to write.
    QByteArray bytes = readBytes(QStringLiteral("base.wav"));
    const qsizetype fmt = bytes.indexOf("fmt ");
    if (fmt < 0) return false;
    // The chunk id and the chunk size take 4 bytes each, so the body starts at +8; in it the
    // channel count is at +2 and the rate at +4. With "fmt " at 12 the body is at 20, the channels
    // at 22 and the rate at 24.
    char* header = bytes.data() + fmt + 8;
    if (channels >= 0) qToLittleEndian<quint16>(quint16(channels), header + 2);
    if (rate >= 0) qToLittleEndian<quint32>(quint32(rate), header + 4);
    return writeBytes(name, bytes);
}

const std::map<QString, std::function<bool(const QString&)>>& makers() {
    using namespace AudioFixtures;
    // The key is also the name the maker is handed and must write to. Makers may call path() for
    // other fixtures but not in a circle: a name is recorded only after its maker returns, so a
    // cycle would recurse without end.
    static const std::map<QString, std::function<bool(const QString&)>> table{
        {QStringLiteral("source.flac"),
         [](const QString& name) {
             // The gain swings between 0.05 and 0.65 with a period of 5 s, which is 2.4 swings in
             // 12 s. eval=frame has it recomputed as t moves on; evaluated once, it would stay at
             // a single level.
             return lavfi(noise(QStringLiteral("pink"), 44100, 12),
                          {QStringLiteral("-af"),
                           QStringLiteral("volume='0.35+0.3*sin(2*PI*t/5)':eval=frame"),
                           QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                           QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("t128.mp3"),
         [](const QString& name) {
             return ffmpeg({QStringLiteral("-i"), path(QStringLiteral("source.flac")),
                            QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                            QStringLiteral("-b:a"), QStringLiteral("128k"), at(name)});
         }},
        {QStringLiteral("t320.mp3"),
         [](const QString& name) {
             return ffmpeg({QStringLiteral("-i"), path(QStringLiteral("source.flac")),
                            QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                            QStringLiteral("-b:a"), QStringLiteral("320k"), at(name)});
         }},
        {QStringLiteral("t128.flac"),
         [](const QString& name) {
             return ffmpeg({QStringLiteral("-i"), path(QStringLiteral("t128.mp3")),
                            QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("t320.flac"),
         [](const QString& name) {
             return ffmpeg({QStringLiteral("-i"), path(QStringLiteral("t320.mp3")),
                            QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("lp8k.flac"), [](const QString& name) { return lowPassed(name, 8000); }},
        {QStringLiteral("lp12k.flac"), [](const QString& name) { return lowPassed(name, 12000); }},
        {QStringLiteral("lp16k.flac"), [](const QString& name) { return lowPassed(name, 16000); }},
        {QStringLiteral("r48000.flac"),
         [](const QString& name) {
             return lavfi(noise(QStringLiteral("pink"), 48000, 4),
                          {QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("r88200.flac"),
         [](const QString& name) {
             return lavfi(noise(QStringLiteral("pink"), 88200, 4),
                          {QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("r96000.flac"),
         [](const QString& name) {
             return lavfi(noise(QStringLiteral("pink"), 96000, 4),
                          {QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("clipped.wav"),
         [](const QString& name) {
             // Noise of amplitude 0.5 times 6 goes up to about 3, where full scale is 1; the
             // conversion to 16-bit samples flattens what is beyond.
             return lavfi(noise(QStringLiteral("pink"), 44100, 4),
                          {QStringLiteral("-af"), QStringLiteral("volume=6"),
                           QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), at(name)});
         }},
        {QStringLiteral("silent.flac"),
         [](const QString& name) {
             // anullsrc has no end of its own, so -t 3 is what lets ffmpeg finish; ffmpeg() waits
             // without a limit.
             return lavfi(QStringLiteral("anullsrc=r=44100:cl=stereo"),
                          {QStringLiteral("-t"), QStringLiteral("3"), QStringLiteral("-c:a"),
                           QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("short.flac"),
         [](const QString& name) {
             return lavfi(noise(QStringLiteral("white"), 44100, 0.1),
                          {QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("one.flac"),
         [](const QString& name) {
             return lavfi(noise(QStringLiteral("pink"), 44100, 1),
                          {QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("base.wav"),
         [](const QString& name) {
             return lavfi(noise(QStringLiteral("pink"), 44100, 1),
                          {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), at(name)});
         }},
        {QStringLiteral("truncated.flac"),
         [](const QString& name) {
             const QByteArray whole =
                 readBytes(QFileInfo(path(QStringLiteral("source.flac"))).fileName());
             // Keeps the first two fifths, 400 bytes of 1000, so the start of the file is intact
             // and the audio breaks off. The isEmpty() test keeps a failed read from passing as a
             // made, empty fixture.
             return !whole.isEmpty() && writeBytes(name, whole.left(whole.size() * 2 / 5));
         }},
        {QStringLiteral("huge.wav"),
         [](const QString& name) {
             QByteArray bytes = readBytes(QFileInfo(path(QStringLiteral("base.wav"))).fileName());
             const qsizetype data = bytes.indexOf("data");
             if (data < 0) return false;
             qToLittleEndian<quint32>(0x7ff00000u, bytes.data() + data + 4);
             // The RIFF size at offset 4 counts the file without its first 8 bytes. Samples start
             // at data + 8, so the claimed file is data + 8 + 0x7ff00000 long, and less 8 that
             // leaves 0x7ff00000 + data; the two sizes agree with each other.
             qToLittleEndian<quint32>(quint32(0x7ff00000u + data), bytes.data() + 4);
             return writeBytes(name, bytes);
         }},
        {QStringLiteral("random.flac"),
         [](const QString& name) {
             QRandomGenerator random(17);
             QByteArray bytes(20000, Qt::Uninitialized);
             for (char& byte : bytes)
                 byte = char(random.bounded(256));
             return writeBytes(name, bytes);
         }},
        {QStringLiteral("text.wav"),
         [](const QString& name) {
             return writeBytes(name, "These are not the samples you are looking for.\n");
         }},
        {QStringLiteral("empty.flac"),
         [](const QString& name) { return writeBytes(name, QByteArray()); }},
        {QStringLiteral("rate0.wav"),
         [](const QString& name) {
             // Called for its effect only: patchedWave() reads base.wav from the folder and would
             // find nothing if it had not been made.
             path(QStringLiteral("base.wav"));
             return patchedWave(name, 0, -1);
         }},
        {QStringLiteral("channels0.wav"),
         [](const QString& name) {
             path(QStringLiteral("base.wav"));
             return patchedWave(name, -1, 0);
         }},
        {QStringLiteral("channels99.wav"),
         [](const QString& name) {
             path(QStringLiteral("base.wav"));
             return patchedWave(name, -1, 99);
         }},
        {QStringLiteral("rate0.caf"),
         [](const QString& name) {
             if (!ffmpeg({QStringLiteral("-i"), path(QStringLiteral("base.wav")),
                          QStringLiteral("-c:a"), QStringLiteral("pcm_s16be"),
                          at(QStringLiteral("base.caf"))}))
                 return false;
             QByteArray bytes = readBytes(QStringLiteral("base.caf"));
             // The rate is the first field of the "desc" chunk, a big-endian double.
             const qsizetype desc = bytes.indexOf("desc");
             if (desc < 0) return false;
             // In CAF a 4-byte type and an 8-byte size precede the chunk body, hence 12. Eight
             // zero bytes are 0.0 as a double, and replacing 8 with 8 keeps the later offsets.
             bytes.replace(desc + 12, 8, QByteArray(8, '\0'));
             return writeBytes(name, bytes);
         }},
        {QStringLiteral("playlist.mp3"),
         [](const QString& name) {
             path(QStringLiteral("base.wav"));
             return writeBytes(name, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n"
                                     "base.wav\n#EXT-X-ENDLIST\n");
         }},
        {QStringLiteral("concat.mp3"),
         [](const QString& name) {
             path(QStringLiteral("base.wav"));
             return writeBytes(name, "ffconcat version 1.0\nfile 'base.wav'\n");
         }},
        {QStringLiteral("cover.flac"),
         [](const QString& name) {
             QImage cover(64, 64, QImage::Format_RGB32);
             cover.fill(QColor(170, 40, 30));
             // The temporary painter is gone at the end of this statement, so painting has ended
             // before save() reads the image.
             QPainter(&cover).fillRect(8, 8, 20, 20, QColor(220, 90, 40));
             if (!cover.save(at(QStringLiteral("cover.png")))) return false;
             return ffmpeg(
                 {QStringLiteral("-i"), path(QStringLiteral("source.flac")), QStringLiteral("-i"),
                  at(QStringLiteral("cover.png")), QStringLiteral("-map"), QStringLiteral("0:a"),
                  QStringLiteral("-map"), QStringLiteral("1"), QStringLiteral("-c:a"),
                  QStringLiteral("copy"), QStringLiteral("-c:v"), QStringLiteral("png"),
                  QStringLiteral("-disposition:v"), QStringLiteral("attached_pic"), at(name)});
         }},
        {QStringLiteral("minute8k.flac"),
         [](const QString& name) {
             return lavfi(QStringLiteral("sine=frequency=440:sample_rate=8000:duration=60"),
                          {QStringLiteral("-af"), QStringLiteral("volume=0.3"),
                           QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
        {QStringLiteral("tenMinutes8k.flac"),
         [](const QString& name) {
             return lavfi(QStringLiteral("sine=frequency=440:sample_rate=8000:duration=600"),
                          {QStringLiteral("-af"), QStringLiteral("volume=0.3"),
                           QStringLiteral("-c:a"), QStringLiteral("flac"), at(name)});
         }},
    };
    return table;
}

} // namespace

namespace AudioFixtures {

// `arguments` must keep ffmpeg's own order, with the output path last. -y overwrites an existing
// file without asking, and error messages go to the test program's error output. The result is
// also false when the program cannot be started, as waitForFinished() then fails, or when it
// crashed.
bool ffmpeg(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ffmpeg"),
                  QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                              QStringLiteral("error"), QStringLiteral("-y")} +
                      arguments);
    // A child that makes a file, not a time limit under test.
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Returns the path even when making failed; the expectation then fails the running test. Failure
// is remembered too, so a later request fails at once without another ffmpeg run, and an unknown
// name counts as a failure. The static map has no lock, so call it from one thread at a time.
QString path(const QString& name) {
    static std::map<QString, bool> made;
    const QString file = at(name);
    auto known = made.find(name);
    if (known == made.end()) {
        auto maker = makers().find(name);
        const bool ok = maker != makers().end() && folder().isValid() && maker->second(name) &&
                        QFile::exists(file);
        // The maker may have added entries of its own through nested path() calls. `known` still
        // holds end() at this point, so it is set from emplace() before use.
        known = made.emplace(name, ok).first;
    }
    EXPECT_TRUE(known->second) << "the fixture " << name.toStdString() << " could not be made";
    return file;
}

} // namespace AudioFixtures
