#include "nowplaying/NowPlayingMonitor.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/JsonFields.h"
#include "base/StreamProcess.h"
#include "base/ToolPaths.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "core/PlayerText.h"
#include "core/Text.h"
#include "core/Utf8.h"
#include "desktop/RunningApps.h"
#include "nowplaying/AppleScript.h"
#include "nowplaying/ReportMailbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// Artwork travels base64 on a single line, so a line may be large; anything beyond this without
// a line feed is not a line of the protocol.
constexpr qsizetype maxLineBytes = 16 * 1024 * 1024;
// Output read but not yet parsed, past which the pipe is left alone until the parse queue catches
// up: the adapter then waits in its writes instead of the backlog growing without end.
constexpr qint64 maxQueuedBytes = 2 * maxLineBytes;
constexpr double scriptTimeLimit = 3.0;

struct MusicMeta {
    QString year;
    QString albumArtist;
};

QString stringMember(const QJsonObject& object, const QString& key) {
    return JsonFields::text(object, key);
}

const QString artworkKey = QStringLiteral("artworkData");
// The fields the helper had to cut, named by it.
const QString textCutKey = QStringLiteral("textCut");

// The cover's bytes from the payload member: a non-empty string in standard base64, else none.
std::optional<QByteArray> decodedArtwork(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QString artwork = value.toString();
    if (artwork.isEmpty() || artwork.size() % 4 != 0) return std::nullopt;
    // Padding is required and any character outside the alphabet fails the whole decoding.
    auto decoded =
        QByteArray::fromBase64Encoding(artwork.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

double backoffDelay(qint64 retryCount) {
    if (retryCount >= 5) return 60;
    return std::min(60.0, 3.0 * std::pow(2.0, double(retryCount)));
}

} // namespace

struct NowPlayingMonitor::Impl : std::enable_shared_from_this<NowPlayingMonitor::Impl> {
    NowPlayingMonitor* owner = nullptr;

    // Main queue.
    bool running = false;
    bool usingFallback = false;
    std::shared_ptr<StreamProcess> process;
    WorkItemPtr reconnectWork;
    qint64 streamRetryCount = 0;
    std::optional<double> streamStartedAt;
    std::unique_ptr<RepeatingTimer> fallbackTimer;

    // Any thread: bytes handed to the parse queue and not yet parsed; whether the reading of the
    // pipe waits for the parse queue.
    std::atomic<qint64> queuedBytes{0};
    std::atomic<bool> readingHeld{false};
    // Cleared by stop(): output still waiting on the parse queue is dropped instead of parsed, so
    // that ending the monitor never waits for a backlog.
    std::atomic<bool> parsing{false};

    // Parse queue.
    QByteArray lineBuffer;
    bool discardingLine = false;
    // Every member but the cover, which is kept decoded.
    QJsonObject mergedPayload;
    std::optional<QByteArray> mergedArtwork;
    QString lastSignature;
    bool loggedUnknownLine = false;
    // Players whose over-long text was logged: once each.
    QSet<QString> loggedLongText;
    QHash<QString, MusicMeta> musicMetaCache;
    QSet<QString> musicMetaPending;

    SerialQueue parseQueue{QStringLiteral("murvale.adapter")};

    ReportMailbox mailbox;

    std::weak_ptr<Impl> weak() { return weak_from_this(); }

    void launchStream();
    void exitFollowUp(const std::shared_ptr<StreamProcess>& ended, int status);
    void scheduleRelaunch(double delay);
    void queueOutput(StreamProcess& from, const QByteArray& chunk);
    void consume(const QByteArray& chunk);
    void handleRawLine(const QByteArray& bytes);
    void handleLine(QByteArrayView line);
    void merge(const QJsonObject& payload, bool diff);
    void logLongText(const QStringList& fields);
    std::optional<TrackInfo> buildTrack();
    void emitTrack(const std::optional<TrackInfo>& track);
    void deliver();
    void startFallback();
    void pollMusic();
    void enrichMusicMeta(const QString& key);
};

NowPlayingMonitor::NowPlayingMonitor() : d(std::make_shared<Impl>()) {
    d->owner = this;
}

NowPlayingMonitor::~NowPlayingMonitor() {
    stop();
    d->owner = nullptr;
}

bool NowPlayingMonitor::running() const {
    return d->running;
}

bool NowPlayingMonitor::usingFallback() const {
    return d->usingFallback;
}

namespace {

class AppleMusicProbe final : public IMusicProbe {
public:
    bool musicRunning() override { return NowPlayingMonitor::musicRunning(); }
    std::optional<bool> fetchMusicPlayingViaAppleScript() override {
        return NowPlayingMonitor::fetchMusicPlayingViaAppleScript();
    }
    std::optional<TrackInfo> fetchMusicViaAppleScript() override {
        return NowPlayingMonitor::fetchMusicViaAppleScript();
    }
    std::optional<QByteArray> fetchMusicArtworkData(const QString& album) override {
        return NowPlayingMonitor::fetchMusicArtworkData(album);
    }
};

} // namespace

std::shared_ptr<IMusicProbe> NowPlayingMonitor::musicProbe() {
    static const auto probe = std::make_shared<AppleMusicProbe>();
    return probe;
}

QString NowPlayingMonitor::adapterResourceDir() {
    const QString overridden = qEnvironmentVariable("MURVALE_ADAPTER_DIR");
    if (!overridden.isEmpty()) return overridden;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../share/murvale"));
}

std::optional<NowPlayingMonitor::AdapterPaths> NowPlayingMonitor::adapterPaths() {
    // Only the program's own copy is ever run: a script found anywhere else would be
    // downloaded code started unchecked.
    const QString dir = adapterResourceDir();
    AdapterPaths paths{dir + QStringLiteral("/mediaremote-adapter.pl"),
                       dir + QStringLiteral("/MediaRemoteAdapter.framework")};
    if (QFileInfo::exists(paths.pl) && QFileInfo::exists(paths.framework)) return paths;
    return std::nullopt;
}

void NowPlayingMonitor::start() {
    if (d->running) return;
    d->running = true;
    d->parsing = true;
    // Reset on the parse queue, behind anything an earlier stream left there, so the first
    // report of this run is always delivered.
    d->parseQueue.async([self = d->weak()] {
        if (auto d = self.lock()) {
            d->lastSignature.clear();
            d->mergedPayload = QJsonObject();
            d->mergedArtwork.reset();
        }
    });
    if (adapterPaths()) {
        d->usingFallback = false;
        d->launchStream();
    } else {
        d->usingFallback = true;
        Log::info(
            QStringLiteral("未找到 mediaremote-adapter，启用 AppleScript 兜底（仅 Apple Music）"));
        d->startFallback();
    }
}

void NowPlayingMonitor::stop() {
    d->running = false;
    d->parsing = false;
    if (d->reconnectWork) {
        d->reconnectWork->cancel();
        d->reconnectWork.reset();
    }
    d->fallbackTimer.reset();
    if (d->process) {
        d->process->onFinished = nullptr;
        d->process->onOutput = nullptr;
        d->process->terminate();
        d->process.reset();
    }
    d->streamStartedAt.reset();
}

void NowPlayingMonitor::restartAdapterStream() {
    if (!d->running || d->usingFallback || !d->process) return;
    d->streamRetryCount = 0;
    std::shared_ptr<StreamProcess> current = d->process;
    current->terminate();
    // Holding the process (not its bare id) means a recycled id can never be hit.
    MainQueue::after(2.0, [current] {
        if (current->isRunning()) current->kill();
    });
}

void NowPlayingMonitor::Impl::launchStream() {
    if (!running) return;
    const auto paths = NowPlayingMonitor::adapterPaths();
    if (!paths) return;

    // A line cut off by the end of the previous process must not prefix the first line of the
    // next one.
    parseQueue.async([self = weak()] {
        if (auto d = self.lock()) {
            d->lineBuffer.clear();
            d->discardingLine = false;
        }
    });

    auto proc = std::make_shared<StreamProcess>(
        ToolPaths::path(QStringLiteral("perl")),
        QStringList{paths->pl, paths->framework, QStringLiteral("stream")});
    std::weak_ptr<Impl> self = weak();
    std::weak_ptr<StreamProcess> weakProc = proc;
    proc->onOutput = [self, weakProc](const QByteArray& chunk) {
        auto d = self.lock();
        auto from = weakProc.lock();
        if (d && from) d->queueOutput(*from, chunk);
    };
    proc->onFinished = [self, weakProc](int status) {
        auto d = self.lock();
        auto ended = weakProc.lock();
        if (!d || !ended) return;
        // The follow-up keeps the monitor and the ended process alive until it has run.
        MainQueue::async([d, ended, status] { d->exitFollowUp(ended, status); });
    };

    QString error;
    if (proc->start(&error)) {
        process = proc;
        streamStartedAt = Clock::monotonic();
        Log::info(QStringLiteral("适配器 stream 已启动"));
        return;
    }
    proc->onFinished = nullptr;
    Log::info(QStringLiteral("适配器 stream 启动失败：") + error);
    process.reset();
    streamStartedAt.reset();
    const double delay = backoffDelay(streamRetryCount);
    ++streamRetryCount;
    scheduleRelaunch(delay);
}

void NowPlayingMonitor::Impl::exitFollowUp(const std::shared_ptr<StreamProcess>& ended,
                                           int status) {
    if (!running) return;
    // An exit reported after the monitor moved on to another process is stale.
    if (process != ended) return;
    if (streamStartedAt && Clock::monotonic() - *streamStartedAt > 10.0) streamRetryCount = 0;
    streamStartedAt.reset();
    const double delay = backoffDelay(streamRetryCount);
    ++streamRetryCount;
    Log::info(QStringLiteral("适配器 stream 已退出（状态码 ") + QString::number(status) +
              QStringLiteral("），") + QString::number(qint64(delay)) +
              QStringLiteral(" 秒后重连"));
    process.reset();
    scheduleRelaunch(delay);
}

void NowPlayingMonitor::Impl::scheduleRelaunch(double delay) {
    std::weak_ptr<Impl> self = weak();
    if (reconnectWork) reconnectWork->cancel();
    reconnectWork = MainQueue::after(delay, [self] {
        if (auto d = self.lock()) d->launchStream();
    });
}

void NowPlayingMonitor::Impl::queueOutput(StreamProcess& from, const QByteArray& chunk) {
    const qint64 size = chunk.size();
    // Held before the chunk is queued, so that parsing it is sure to see the hold and lift it.
    if (queuedBytes.fetch_add(size) + size > maxQueuedBytes && !from.outputPaused()) {
        readingHeld = true;
        from.pauseOutput();
    }
    std::weak_ptr<Impl> self = weak();
    parseQueue.async([self, chunk] {
        auto d = self.lock();
        if (!d) return;
        if (d->parsing) d->consume(chunk);
        const qint64 left = d->queuedBytes.fetch_sub(chunk.size()) - chunk.size();
        if (left <= maxQueuedBytes && d->readingHeld.exchange(false)) {
            MainQueue::async([self] {
                auto d = self.lock();
                if (d && d->process) d->process->resumeOutput();
            });
        }
    });
}

void NowPlayingMonitor::Impl::consume(const QByteArray& chunk) {
    if (chunk.isEmpty()) return;
    // Lines are cut on raw bytes so that a character split between two reads survives.
    qsizetype from = 0;
    for (;;) {
        const qsizetype feed = chunk.indexOf('\n', from);
        if (feed < 0) break;
        if (discardingLine) {
            discardingLine = false;
        } else {
            lineBuffer.append(chunk.constData() + from, feed - from);
            const QByteArray line = std::exchange(lineBuffer, QByteArray());
            handleRawLine(line);
        }
        from = feed + 1;
    }
    if (from < chunk.size() && !discardingLine) {
        lineBuffer.append(chunk.constData() + from, chunk.size() - from);
        if (lineBuffer.size() > maxLineBytes) {
            // A tail of a runaway line would only parse as garbage: drop it all up to the next
            // line feed.
            lineBuffer.clear();
            lineBuffer.squeeze();
            discardingLine = true;
        }
    }
}

void NowPlayingMonitor::Impl::handleRawLine(const QByteArray& bytes) {
    // Checked and trimmed as bytes: an artwork line runs to megabytes, and its text is only
    // wanted for a log line.
    if (!Utf8::isValid(bytes)) return;
    QByteArrayView line(bytes);
    // As a decoder would, a leading byte-order mark is dropped before trimming.
    if (line.startsWith("\xEF\xBB\xBF")) line = line.sliced(3);
    handleLine(Utf8::trimmedSpacesAndTabs(line));
}

void NowPlayingMonitor::Impl::handleLine(QByteArrayView line) {
    if (line.isEmpty()) return;
    QJsonParseError error;
    // The bytes are only read during the call.
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        if (!loggedUnknownLine) {
            loggedUnknownLine = true;
            Log::info(QStringLiteral("适配器有一行非 JSON 输出（已忽略）：") +
                      Text::leftCharacters(QString::fromUtf8(line), 120));
        }
        return;
    }
    const QJsonObject object = document.object();
    const QString type = stringMember(object, QStringLiteral("type"));
    if (type != QStringLiteral("data")) {
        Log::info(QStringLiteral("适配器输出 type=") + type + QStringLiteral("（已忽略）"));
        return;
    }
    const QJsonValue diffValue = object.value(QStringLiteral("diff"));
    const bool diff = diffValue.isBool() && diffValue.toBool();
    const QJsonValue payloadValue = object.value(QStringLiteral("payload"));
    const QJsonObject payload = payloadValue.isObject() ? payloadValue.toObject() : QJsonObject();
    merge(payload, diff);
    emitTrack(buildTrack());
}

void NowPlayingMonitor::Impl::merge(const QJsonObject& payload, bool diff) {
    // Built afresh rather than edited: an object keeps the storage of every value replaced in it,
    // which over a stream of track changes grows without end. The cover stays out of it, decoded
    // once, so that it is not copied at every merge.
    QJsonObject next;
    if (diff) {
        for (auto it = mergedPayload.begin(); it != mergedPayload.end(); ++it)
            if (!payload.contains(it.key())) next.insert(it.key(), it.value());
    } else {
        mergedArtwork.reset();
    }
    QStringList cut;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (it.key() == artworkKey) {
            mergedArtwork = decodedArtwork(it.value());
        } else if (it.key() == textCutKey) {
            // The helper cut these before they were sent.
            for (const QJsonValue& field : it.value().toArray())
                if (field.isString() && !cut.contains(field.toString()))
                    cut.append(field.toString());
        } else if (it.value().isString()) {
            const QString text = it.value().toString();
            const QString kept = PlayerText::bounded(text);
            if (kept.size() != text.size()) cut.append(it.key());
            next.insert(it.key(), kept);
        } else if (!diff || !it.value().isNull()) {
            next.insert(it.key(), it.value());
        }
    }
    mergedPayload = next;
    if (!cut.isEmpty()) {
        cut.sort();
        logLongText(cut);
    }
}

void NowPlayingMonitor::Impl::logLongText(const QStringList& fields) {
    const QString player = stringMember(mergedPayload, QStringLiteral("bundleIdentifier"));
    if (loggedLongText.contains(player)) return;
    loggedLongText.insert(player);
    Log::info(QStringLiteral("播放器 ") + (player.isEmpty() ? QStringLiteral("?") : player) +
              QStringLiteral(" 报来的文字过长（") + fields.join(QStringLiteral("、")) +
              QStringLiteral("），已截到 ") + QString::number(PlayerText::maxFieldLength) +
              QStringLiteral(" 字符以内"));
}

std::optional<TrackInfo> NowPlayingMonitor::Impl::buildTrack() {
    const QJsonObject& payload = mergedPayload;
    TrackInfo track;
    track.title = stringMember(payload, QStringLiteral("title"));
    track.album = stringMember(payload, QStringLiteral("album"));
    if (track.title.isEmpty() && track.album.isEmpty()) return std::nullopt;
    track.artist = stringMember(payload, QStringLiteral("artist"));
    track.albumArtist = stringMember(payload, QStringLiteral("albumArtist"));
    track.bundleId = stringMember(payload, QStringLiteral("bundleIdentifier"));

    const QJsonValue playing = payload.value(QStringLiteral("playing"));
    if (playing.isBool())
        track.playing = playing.toBool();
    else if (playing.isDouble())
        track.playing = playing.toDouble() != 0;

    track.artworkData = mergedArtwork;

    if (track.bundleId == PlayerIds::appleMusic) {
        const QString key = albumKey(track.artist, track.album);
        const auto cached = musicMetaCache.constFind(key);
        if (cached != musicMetaCache.constEnd()) {
            track.year = cached->year;
            if (track.albumArtist.isEmpty()) track.albumArtist = cached->albumArtist;
        } else {
            enrichMusicMeta(key);
        }
    } else {
        // Our Linux helper reads a player's year (a local file's date) into the line itself.
        track.year = ITunesService::sanitizedYear(stringMember(payload, QStringLiteral("year")));
    }
    return track;
}

QString NowPlayingMonitor::signature(const std::optional<TrackInfo>& track) {
    if (!track) return QStringLiteral("<none>");
    const QString bytes =
        track->artworkData ? QString::number(track->artworkData->size()) : QStringLiteral("-1");
    return QStringList{track->title,
                       track->artist,
                       track->album,
                       track->bundleId,
                       track->playing ? QStringLiteral("true") : QStringLiteral("false"),
                       bytes,
                       track->year,
                       track->albumArtist}
        .join(u'|');
}

void NowPlayingMonitor::Impl::emitTrack(const std::optional<TrackInfo>& track) {
    const QString sig = NowPlayingMonitor::signature(track);
    if (sig == lastSignature) return;
    const bool firstOfRun = lastSignature.isEmpty();
    lastSignature = sig;
    if (!mailbox.put(track, firstOfRun)) return;
    MainQueue::async([self = weak()] {
        if (auto d = self.lock()) d->deliver();
    });
}

void NowPlayingMonitor::Impl::deliver() {
    auto taken = mailbox.take();
    if (!taken || !owner || !owner->onTrack) return;
    owner->onTrack(*taken);
}

void NowPlayingMonitor::Impl::startFallback() {
    std::weak_ptr<Impl> self = weak();
    fallbackTimer = std::make_unique<RepeatingTimer>(5.0, [self] {
        if (auto d = self.lock()) d->pollMusic();
    });
    fallbackTimer->start();
    pollMusic();
}

void NowPlayingMonitor::Impl::pollMusic() {
    std::weak_ptr<Impl> self = weak();
    GlobalQueue::async(QoS::Utility, [self] {
        const auto track = NowPlayingMonitor::fetchMusicViaAppleScript();
        auto d = self.lock();
        if (!d) return;
        d->parseQueue.async([self, track] {
            if (auto d = self.lock()) d->emitTrack(track);
        });
    });
}

void NowPlayingMonitor::Impl::enrichMusicMeta(const QString& key) {
    if (musicMetaPending.contains(key)) return;
    musicMetaPending.insert(key);
    std::weak_ptr<Impl> self = weak();
    GlobalQueue::async(QoS::Utility, [self, key] {
        const auto track = NowPlayingMonitor::fetchMusicViaAppleScript();
        auto d = self.lock();
        if (!d) return;
        d->parseQueue.async([self, key, track] {
            auto d = self.lock();
            if (!d) return;
            d->musicMetaPending.remove(key);
            if (!track || albumKey(track->artist, track->album) != key) return;
            if (track->year.isEmpty() && track->albumArtist.isEmpty()) return;
            d->musicMetaCache.insert(key, {track->year, track->albumArtist});
            d->emitTrack(d->buildTrack());
        });
    });
}

std::optional<TrackInfo> NowPlayingMonitor::fetchMusicViaAppleScript() {
    const auto reply = runOsascript(AppleScript::trackQuery(), scriptTimeLimit);
    if (!reply) return std::nullopt;
    const QString trimmed = Text::trimmedWhitespaceAndNewlines(*reply);
    if (trimmed.isEmpty()) return std::nullopt;
    QStringList fields = trimmed.split(u'\t');
    if (fields.size() < 3) return std::nullopt;
    for (QString& field : fields)
        field = PlayerText::bounded(field);

    TrackInfo track;
    track.title = fields[0];
    track.artist = fields[1];
    track.bundleId = PlayerIds::appleMusic;
    if (fields.size() >= 5) {
        const QString albumArtist = Text::trimmedSpacesAndTabs(fields[2]);
        track.albumArtist =
            albumArtist == QStringLiteral("missing value") ? QString() : albumArtist;
        track.album = fields[3];
        track.year = ITunesService::sanitizedYear(fields[4]);
        track.playing = fields.size() == 5 ||
                        Text::trimmedSpacesAndTabs(fields[5]) == QStringLiteral("playing");
    } else {
        track.album = fields[2];
        track.playing = true;
        if (fields.size() == 4) track.year = ITunesService::sanitizedYear(fields[3]);
    }
    return track;
}

bool NowPlayingMonitor::musicRunning() {
    return musicRunning(RunningApps::list());
}

bool NowPlayingMonitor::musicRunning(const QList<RunningApplication>& running) {
    return std::any_of(running.begin(), running.end(), [](const RunningApplication& a) {
        return PlayerIds::bundleIdFor(a) == PlayerIds::appleMusic;
    });
}

std::optional<bool> NowPlayingMonitor::fetchMusicPlayingViaAppleScript() {
    return fetchMusicPlayingViaAppleScript(RunningApps::list());
}

std::optional<bool>
NowPlayingMonitor::fetchMusicPlayingViaAppleScript(const QList<RunningApplication>& running) {
    if (!musicRunning(running)) return std::nullopt;
    const auto reply = runOsascript(AppleScript::playingQuery(), scriptTimeLimit);
    if (!reply) return std::nullopt;
    const QString answer = Text::trimmedWhitespaceAndNewlines(*reply);
    if (answer == QStringLiteral("true")) return true;
    if (answer == QStringLiteral("false")) return false;
    return std::nullopt;
}

std::optional<QByteArray> NowPlayingMonitor::fetchMusicArtworkData(const QString& album) {
    QString tempDir = QDir::tempPath();
    if (!tempDir.endsWith(u'/')) tempDir += u'/';
    const QString path = tempDir + QStringLiteral("murvale-artwork-fetch-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                         QStringLiteral(".bin");
    const auto reply = runOsascript(AppleScript::artworkQuery(album, path), scriptTimeLimit);
    // A failed or timed-out run may still have written the file.
    QByteArray bytes;
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    }
    QFile::remove(path);
    if (!reply || Text::trimmedWhitespaceAndNewlines(*reply) != QStringLiteral("ok"))
        return std::nullopt;
    if (bytes.isEmpty()) return std::nullopt;
    return bytes;
}
