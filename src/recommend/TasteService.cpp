/*
 * Makes, keeps and announces the taste text. Two evaluations, at an opening and at a new record,
 * decide whether a text is due; both go through generate, which lets one generation at a time onto
 * the serial queue. That run blocks for the web service's reply, cleans and saves it, announces it
 * on the main queue and hands it to the style swap. _state is guarded by stateLock, which save
 * takes itself, so callers must have released it first.
 */
#include "recommend/TasteService.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/JsonFile.h"
#include "cloud/CloudService.h"
#include "cloud/TasteWire.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/Text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <cmath>

namespace {

constexpr int shortTextCharacters = 50;

// The offsets where the user-perceived characters of `text` begin, and its end.
QList<qsizetype> characterBoundaries(const QString& text) {
    // Starts with 0 and ends with the text's length, so n characters give n + 1 offsets: "ab"
    // gives 0, 1, 2 and an empty text gives just 0. That is why the callers subtract one to count.
    QList<qsizetype> boundaries{0};
    if (text.isEmpty()) return boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary())
        boundaries.append(at);
    return boundaries;
}

bool isWrappingQuote(QChar c) {
    return c == QChar(0x300C) || c == QChar(0x300D) || c == QChar(0x201C) || c == QChar(0x201D) ||
           c == u'"';
}

} // namespace

QJsonObject TasteState::toJson() const {
    return QJsonObject{
        {QStringLiteral("text"), text},
        {QStringLiteral("albumKeys"), QJsonArray::fromStringList(albumKeys)},
        {QStringLiteral("coldStartUsed"), coldStartUsed},
        {QStringLiteral("lastEvalDay"), lastEvalDay},
    };
}

std::optional<TasteState> TasteState::fromJson(const QJsonObject& object) {
    const QJsonValue text = object.value(QStringLiteral("text"));
    const QJsonValue keys = object.value(QStringLiteral("albumKeys"));
    const QJsonValue coldStartUsed = object.value(QStringLiteral("coldStartUsed"));
    const QJsonValue lastEvalDay = object.value(QStringLiteral("lastEvalDay"));
    // A missing key reads as Undefined and fails its type test here.
    if (!text.isString() || !keys.isArray() || !coldStartUsed.isBool() || !lastEvalDay.isString())
        return std::nullopt;
    TasteState state;
    state.text = text.toString();
    state.coldStartUsed = coldStartUsed.toBool();
    state.lastEvalDay = lastEvalDay.toString();
    for (const QJsonValue& key : keys.toArray()) {
        // One bad key rejects the whole state; a shortened list would later be compared with the
        // recent albums as if it were complete.
        if (!key.isString()) return std::nullopt;
        state.albumKeys.append(key.toString());
    }
    return state;
}

TasteService::TasteService(QString path, RecordStore& records, CloudService& cloud, Writer writer)
    : path_(std::move(path)), records_(records), cloud_(cloud),
      writer_(
          QStringLiteral("偏好描述"), QStringLiteral("murvale.taste.writer"),
          writer ? std::move(writer)
                 : [](const QString& file,
                      const QByteArray& bytes) { return AtomicFile::write(file, bytes); },
          &Log::info) {
    // Called from the body because it locks stateLock, which is constructed after the members
    // initialised above.
    load();
}

TasteService::~TasteService() = default;

void TasteService::load() {
    const JsonFile file(path_);
    const Result<QJsonObject> loaded = file.load();
    // With nothing loaded the state keeps its defaults: no text, no day, cold start unused. They
    // also stand when the file loads but does not fit and is set aside.
    if (!loaded) return;
    auto state = TasteState::fromJson(loaded.value());
    if (!state) {
        file.setAside();
        return;
    }
    std::lock_guard lock(stateLock);
    _state = std::move(*state);
}

void TasteService::save() {
    // The copy is taken and handed over inside the lock: a save that started later never hands
    // over an older copy after a newer one.
    std::lock_guard saving(saveLock);
    // stateLock is held for the copy alone, so readers do not wait for the encoding.
    TasteState copy;
    {
        std::lock_guard lock(stateLock);
        copy = _state;
    }
    writer_.put(path_, QJsonDocument(copy.toJson()).toJson(QJsonDocument::Compact));
}

QString TasteService::currentText() {
    std::lock_guard lock(stateLock);
    return _state.text;
}

TasteState TasteService::state() {
    std::lock_guard lock(stateLock);
    return _state;
}

void TasteService::setStyleSwap(StyleSwap swap) {
    std::lock_guard lock(swapLock);
    styleSwap_ = std::move(swap);
}

QString TasteService::dayStamp() {
    // Rounded down to whole milliseconds, so the last instant of a day does not slip into the
    // next.
    const auto msecs = qint64(std::floor(Clock::now() * 1000));
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("yyyy-MM-dd"));
}

qsizetype TasteService::characterCount(const QString& text) {
    return characterBoundaries(text).size() - 1;
}

QString TasteService::cleanedText(const QString& reply) {
    QString text = Text::trimmedWhitespaceAndNewlines(reply);
    // White space is trimmed first, so white space just inside the quotes stays.
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Whole runs of quotes go from either end, whether or not they match. The bounds tests stop
    // the two loops from crossing in a text of nothing but quotes, which comes out empty.
    while (begin < end && isWrappingQuote(text[begin]))
        ++begin;
    while (end > begin && isWrappingQuote(text[end - 1]))
        --end;
    text = text.mid(begin, end - begin);
    if (text.isEmpty()) return {};
    // Lines are joined with nothing put between them.
    text.remove(u'\n');

    const QList<qsizetype> bounds = characterBoundaries(text);
    const qsizetype count = bounds.size() - 1;
    if (count <= shortTextCharacters) return text;
    // Looks from the 51st character on for the end of a sentence. In a text of 80 whose 63rd
    // character is a full stop, i is 62 and the first 63 are kept; with no such mark all 80 stay
    // and a full stop is added.
    for (qsizetype i = shortTextCharacters; i < count; ++i) {
        const QStringView character = QStringView(text).mid(bounds[i], bounds[i + 1] - bounds[i]);
        if (character == u"\u3002" || character == u"\uFF01" || character == u"\uFF1F")
            return text.left(bounds[i + 1]);
    }
    return text + QChar(0x3002);
}

void TasteService::evaluateOnPopoverOpen() {
    // Judged on the whole history, never on the part read so far.
    if (deferUntilLoaded(&TasteService::evaluateOnPopoverOpen)) return;
    const QString today = dayStamp();
    QString text;
    QStringList keys;
    {
        std::lock_guard lock(stateLock);
        if (_state.lastEvalDay == today) return;
        text = _state.text;
        keys = _state.albumKeys;
    }
    const QList<RecordStore::RecentAlbum> recent = records_.recentAlbums(recentCount);
    if (!text.isEmpty()) {
        QStringList recentKeys;
        for (const auto& album : recent)
            recentKeys.append(album.key);
        // A text is renewed only for a full ten albums whose keys differ from the stored ones. The
        // lists are compared in order, so the same ten in another order count as different.
        if (recent.size() == recentCount && recentKeys != keys) {
            // The day is stamped only when the generation stores a text: a failure retries at
            // the next opening.
            generate(recent);
            return;
        }
    } else if (recent.size() >= coldStartAlbums) {
        // Without a text, three or more albums are enough at an opening, whether or not the cold
        // start has been used.
        generate(recent);
        return;
    }
    {
        // Nothing was due, so the day is settled without a request and later openings today return
        // early.
        std::lock_guard lock(stateLock);
        _state.lastEvalDay = today;
    }
    save();
}

void TasteService::evaluateOnNewRecord() {
    if (deferUntilLoaded(&TasteService::evaluateOnNewRecord)) return;
    {
        std::lock_guard lock(stateLock);
        if (!_state.text.isEmpty() || _state.coldStartUsed) return;
    }
    // Equality, not a minimum: a count already past three, say 5, starts nothing here and is left
    // to the openings.
    if (records_.heardAlbumCount() != coldStartAlbums) return;
    // Used up before anything can fail: the cold start is never tried twice.
    {
        std::lock_guard lock(stateLock);
        _state.coldStartUsed = true;
    }
    save();
    const QList<RecordStore::RecentAlbum> recent = records_.recentAlbums(recentCount);
    if (recent.size() >= coldStartAlbums) generate(recent);
}

bool TasteService::deferUntilLoaded(void (TasteService::*evaluation)()) {
    if (records_.isLoaded()) return false;
    // The evaluation runs again from its top, on the main queue. alive_ is tested there, just
    // before the call, so a service destroyed in the meantime is not touched.
    records_.whenLoaded([this, evaluation, alive = std::weak_ptr<int>(alive_)] {
        MainQueue::async([this, evaluation, alive] {
            if (alive.lock()) (this->*evaluation)();
        });
    });
    return true;
}

void TasteService::generate(const QList<RecordStore::RecentAlbum>& recent) {
    bool idle = false;
    // Only the caller that turns the flag from false to true goes on; a request during a running
    // generation is dropped, not queued. runGeneration clears the flag at both of its ends.
    if (!generating.compare_exchange_strong(idle, true)) return;
    QStringList keys;
    for (const auto& album : recent)
        keys.append(album.key);
    queue.async([this, recent, keys] { runGeneration(recent, keys); });
}

void TasteService::runGeneration(const QList<RecordStore::RecentAlbum>& recent,
                                 const QStringList& keys) {
    QList<AlbumPair> albums;
    for (const auto& album : recent)
        albums.append({album.artist, album.album});

    struct Slot {
        std::mutex mutex;
        std::optional<QString> text;
    };
    // Owned by the callback too, because it can run after the wait has given up and this call has
    // returned.
    auto slot = std::make_shared<Slot>();
    TimedWait wait(replyWaitSeconds);
    cloud_.fetchTaste(albums, [slot, wait](const CloudResult<QString>& result) mutable {
        if (result.ok()) {
            std::lock_guard lock(slot->mutex);
            slot->text = result.value();
        }
        // Past the limit nobody reads the slot any more: a late reply is dropped.
        wait.signal();
    });
    std::optional<QString> reply;
    if (wait.wait()) {
        std::lock_guard lock(slot->mutex);
        reply = slot->text;
    }
    // No reply, a failed one and one that cleans to nothing all give an empty text; the stored
    // text, keys and day then stay as they were.
    const QString text = reply ? cleanedText(*reply) : QString();
    if (text.isEmpty()) {
        Log::info(QStringLiteral("偏好描述：AI 无回话或为空，这次不生成"));
        generating = false;
        return;
    }

    {
        // Set under one lock, so state() never returns a new text with old keys. The keys are
        // those the request was made from, even if more albums were heard during the wait.
        std::lock_guard lock(stateLock);
        _state.text = text;
        _state.albumKeys = keys;
        _state.lastEvalDay = dayStamp();
    }
    save();
    // Off the main thread here: the new text is on the disk before anyone hears of it, unless the
    // disk fails or stalls, when it is kept and written later.
    writer_.flush(newTextWriteSeconds);
    Log::info(QStringLiteral("偏好描述已生成（") + QString::number(characterCount(text)) +
              QStringLiteral(" 字）：") + text);
    MainQueue::async([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock() && onTextUpdated) onTextUpdated();
    });
    StyleSwap swap;
    {
        // Copied out so that the swap runs without swapLock held and setStyleSwap need not wait
        // for it.
        std::lock_guard lock(swapLock);
        swap = styleSwap_;
    }
    // Called on this queue with generating still set, so no new generation starts until the call
    // returns.
    if (swap) swap(text);
    generating = false;
}
