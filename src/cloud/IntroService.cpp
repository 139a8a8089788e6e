/*
 * Answers requests for album introductions from a cache backed by a JSON file, and fetches what
 * the cache cannot answer. A request moves to the serial queue, where serve looks it up and either
 * completes it or starts a fetch; the reply moves back to the queue, where finish stores what may
 * be kept and completes. The cached entries and their encoded copies must change together, since a
 * save writes only the encoded ones. The cache has to be loaded before it is read or stored into,
 * which serve and source see to.
 */
#include "cloud/IntroService.h"

#include "base/Clock.h"
#include "base/JsonFile.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/Text.h"

#include <QJsonValue>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <cmath>
#include <limits>

namespace {

// A cached text that opens with this counts as complete even when it is shorter than
// minCompleteCharacters.
const QString honestPrefix = QStringLiteral("这张专辑暂时查不到可靠资料");

// Only these full-width marks count, so a text that ends in an ASCII full stop is taken as
// unfinished.
bool isSentenceEnd(QChar c) {
    return c == u'。' || c == u'！' || c == u'？';
}

QString named(const QString& artist, const QString& album) {
    return artist + QStringLiteral("《") + album + QStringLiteral("》");
}

// Strict reading of an optional field: absent or null is nothing, a value of another type fails
// the whole entry.
template <class T> struct Field {
    // Test this before value: an absent field and one of the wrong type both leave value empty,
    // and only ok tells them apart.
    bool ok = true;
    std::optional<T> value;
};

Field<bool> boolField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isBool()) return {false, {}};
    return {true, value.toBool()};
}

Field<double> doubleField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isDouble()) return {false, {}};
    return {true, value.toDouble()};
}

Field<qint64> intField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isDouble()) return {false, {}};
    const double number = value.toDouble();
    // Only whole numbers that an integer holds exactly.
    if (std::floor(number) != number || std::fabs(number) > 9007199254740992.0) return {false, {}};
    // The checks above make this cast exact and keep it inside the range of qint64. 7.0 becomes 7,
    // while 7.5 has already failed.
    return {true, qint64(number)};
}

Field<QString> stringField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isString()) return {false, {}};
    return {true, value.toString()};
}

} // namespace

// Only promptHash and text must be present; the other fields may be absent or null and then stay
// unset. Unknown keys do not fail the entry, but load encodes again what was decoded here, so they
// are gone from the file after the next save.
std::optional<IntroService::Entry> IntroService::Entry::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue promptHash = object.value(QStringLiteral("promptHash"));
    const QJsonValue text = object.value(QStringLiteral("text"));
    if (!promptHash.isString() || !text.isString()) return std::nullopt;
    const auto unverified = boolField(object, "unverified");
    const auto sv = intField(object, "sv");
    const auto singlePara = boolField(object, "singlePara");
    const auto blocked = boolField(object, "blocked");
    const auto blockedAt = doubleField(object, "blockedAt");
    const auto source = stringField(object, "source");
    const auto storedAt = doubleField(object, "storedAt");
    if (!unverified.ok || !sv.ok || !singlePara.ok || !blocked.ok || !blockedAt.ok || !source.ok ||
        !storedAt.ok) {
        return std::nullopt;
    }
    // The values are matched to the fields by position. Several neighbours share a type, so a
    // changed field order in Entry would still compile and mix them up.
    return Entry{promptHash.toString(), text.toString(), unverified.value, sv.value,
                 singlePara.value,      blocked.value,   blockedAt.value,  source.value,
                 storedAt.value};
}

// Unset fields are left out instead of written as null. promptHash and text are written even when
// empty, because decode refuses an entry without them, and finish leaves promptHash empty.
QJsonObject IntroService::Entry::encode() const {
    QJsonObject object{{"promptHash", promptHash}, {"text", text}};
    if (unverified) object.insert(QStringLiteral("unverified"), *unverified);
    if (sv) object.insert(QStringLiteral("sv"), *sv);
    if (singlePara) object.insert(QStringLiteral("singlePara"), *singlePara);
    if (blocked) object.insert(QStringLiteral("blocked"), *blocked);
    if (blockedAt) object.insert(QStringLiteral("blockedAt"), *blockedAt);
    if (source) object.insert(QStringLiteral("source"), *source);
    if (storedAt) object.insert(QStringLiteral("storedAt"), *storedAt);
    return object;
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr because intro and clearCacheAsync call shared_from_this.
std::shared_ptr<IntroService> IntroService::create(Fetch fetch) {
    return std::shared_ptr<IntroService>(new IntroService(
        std::move(fetch), AppPaths::supportDir() + u'/' + QLatin1String(fileName)));
}

IntroService::IntroService(Fetch fetch, QString path)
    : fetch_(std::move(fetch)), path_(std::move(path)),
      writer_(
          QStringLiteral("简介缓存"), QStringLiteral("murvale.intro.writer"),
          [](const QString& file, const QByteArray& bytes) {
              return bytes.isEmpty() ? JsonFile(file).remove() : JsonFile(file).saveEncoded(bytes);
          },
          &Log::info),
      queue_(QStringLiteral("murvale.intro")) {}

IntroService::~IntroService() = default;

void IntroService::load() {
    // Read at the first use, on the queue: the service is made before launching moves an older
    // data folder into place.
    if (loaded_) return;
    // Set before the read, so a missing or spoilt file leaves an empty cache and is not read again
    // at every request.
    loaded_ = true;
    const JsonFile file(path_);
    // A file that holds no JSON object is set aside by the load itself.
    const Result<QJsonObject> object = file.load();
    if (!object) return;
    // Both copies are built aside and put in place only once every entry has decoded, so a bad
    // entry cannot leave them half filled or different from each other.
    QHash<QString, Entry> entries;
    QJsonObject encoded;
    for (auto it = object.value().begin(); it != object.value().end(); ++it) {
        auto entry = Entry::decode(it.value());
        if (!entry) {
            // One bad entry spoils the file: start empty, but keep the file for a look.
            file.setAside();
            return;
        }
        encoded.insert(it.key(), entry->encode());
        entries.insert(it.key(), std::move(*entry));
    }
    cache_ = std::move(entries);
    encoded_ = std::move(encoded);
}

void IntroService::intro(const QString& artist, const QString& album, const QString& year,
                         bool existenceTrusted, PartialHandler onPartial, Completion completion) {
    if (!completion) completion = [](const CloudResult<QString>&) {};
    queue_.async([self = shared_from_this(), artist, album, year, existenceTrusted,
                  onPartial = std::move(onPartial), completion = std::move(completion)] {
        self->serve(artist, album, year, existenceTrusted, onPartial, completion);
    });
}

void IntroService::serve(const QString& artist, const QString& album, const QString& year,
                         bool trusted, PartialHandler onPartial, Completion completion) {
    load();
    // Worked out once and passed on to finish, so the reply is stored under the key that was
    // looked up even if the key source changes during the fetch.
    const QString key = cacheKey(artist, album, year);
    const auto found = cache_.constFind(key);
    // An entry with no sv, or with another one, counts as a miss. It stays in the cache until a
    // new reply replaces it or store evicts it.
    if (found != cache_.constEnd() && found->sv == schemaVersion) {
        const Entry& entry = *found;
        bool cached = true;
        if (entry.blocked.value_or(false)) {
            // With blockedAt at 1000, a request at 87399 still gets the empty answer and one at
            // 87400 does not. An expired entry goes on to the text checks, which the empty text
            // stored by finish cannot pass, so it is fetched again.
            if (Clock::now() - entry.blockedAt.value_or(0) < blockedMemorySeconds) {
                completion(QString());
                return;
            }
            Log::info(QStringLiteral("简介留空备忘到期，向云端重试：") + named(artist, album));
        }
        if (entry.unverified.value_or(false)) cached = false;
        if (cached) {
            // Trimmed on reading as well as on storing, so the checks below judge the very text
            // that would be shown.
            const QString text = normalizeParagraphs(trimToParagraphs(entry.text, trimCharacters));
            // A single paragraph needs only a sentence end. A text of 120 characters ending in "。"
            // is served with this flag, but fetched again without it unless it opens with
            // honestPrefix.
            if (entry.singlePara.value_or(false)) {
                if (!text.isEmpty() && endsWithSentence(text)) {
                    Log::info(QStringLiteral("简介走缓存（单段定稿）：") + named(artist, album));
                    completion(text);
                    return;
                }
            } else if ((characterCount(text) >= minCompleteCharacters && endsWithSentence(text)) ||
                       text.startsWith(honestPrefix)) {
                Log::info(QStringLiteral("简介走缓存：") + named(artist, album));
                completion(text);
                return;
            }
            Log::info(QStringLiteral("简介缓存残缺（") + QString::number(characterCount(text)) +
                      QStringLiteral(" 字），向云端重取：") + named(artist, album));
        }
    }

    // Asked after the cache checks, so a closed gate fails only what the cache could not answer.
    // An incomplete cached text is not used as a fallback.
    if (cloudGate && !cloudGate()) {
        completion(CloudError{{QString::fromLatin1(gateDomain), 1, QStringLiteral("网络退避中")},
                              std::nullopt});
        return;
    }

    // The queue stays free while the job runs; its result comes back to the queue.
    fetch_(
        artist, album, year, trusted,
        [onPartial](const QString& partial) {
            if (onPartial) onPartial(partial);
        },
        [self = shared_from_this(), artist, album, key,
         completion](const CloudResult<Payload>& result) {
            // finish touches the cache, so it has to run on the queue. The result is copied
            // because the reference need not outlive this callback.
            self->queue_.async([self, artist, album, key, completion, result] {
                self->finish(artist, album, key, result, completion);
            });
        });
}

// An error is passed on and nothing is stored, so an older entry under the key stays as it was.
void IntroService::finish(const QString& artist, const QString& album, const QString& key,
                          const CloudResult<Payload>& result, const Completion& completion) {
    if (!result) {
        completion(result.error());
        return;
    }
    const Payload& payload = result.value();
    if (payload.blocked) {
        // The withheld answer replaces any text held under the key. The completion gets an empty
        // text, not an error.
        Entry entry;
        entry.sv = schemaVersion;
        entry.blocked = true;
        entry.blockedAt = Clock::now();
        entry.source = QStringLiteral("none");
        store(std::move(entry), key);
        Log::info(QStringLiteral("简介被云端审核口径整段留空：") + named(artist, album));
        completion(QString());
        return;
    }
    const QString text = normalizeParagraphs(trimToParagraphs(payload.text, trimCharacters));
    // Must come before the store below: an uncached answer means the next request asks the web
    // service again.
    if (payload.source == u"none") {
        Log::info(QStringLiteral("简介诚实文案（不缓存）：") + named(artist, album));
        completion(text);
        return;
    }
    // Stored even when too short or unfinished, since serve judges that at the next request. A
    // plain text of 150 characters is shown now and fetched again next time.
    Entry entry;
    entry.text = text;
    entry.sv = schemaVersion;
    if (payload.singlePara) entry.singlePara = true;
    entry.source = payload.source;
    store(std::move(entry), key);
    Log::info(QStringLiteral("简介走云端：") + named(artist, album) + QStringLiteral("（") +
              payload.source + QStringLiteral("，") + QString::number(characterCount(text)) +
              QStringLiteral(" 字）"));
    completion(text);
}

void IntroService::store(Entry entry, const QString& key) {
    // Replacing a known key evicts nothing. A new key in a full cache pushes out the entry with
    // the smallest storedAt, and one without a time counts as 0 and goes first.
    if (!cache_.contains(key) && cache_.size() >= maxEntries) {
        auto oldest = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (oldest == cache_.end() || it->storedAt.value_or(0) < oldest->storedAt.value_or(0)) {
                oldest = it;
            }
        }
        // Comes before the erase, which invalidates the iterator that supplies the key.
        encoded_.remove(oldest.key());
        cache_.erase(oldest);
    }
    entry.storedAt = Clock::now();
    // Encoded after the time is stamped, so both copies agree, and before the move below empties
    // the entry.
    encoded_.insert(key, entry.encode());
    cache_.insert(key, std::move(entry));
    save();
}

void IntroService::save() {
    // Returns at once: the queue never waits on the disk, and a failed write is kept and retried.
    writer_.put(path_, JsonFile(path_).encode(encoded_));
}

// Fetches on their way are not cancelled, so a reply that arrives after the clear is stored in the
// emptied cache.
void IntroService::performClear() {
    // Without this, a later load could read the file before the writer has removed it and bring
    // the entries back.
    loaded_ = true;
    cache_.clear();
    encoded_ = QJsonObject();
    // Through the writer, behind any write still held there, which would otherwise bring the
    // cleared entries back.
    writer_.put(path_, QByteArray());
    Log::info(QStringLiteral("简介缓存已清理"));
}

// Looks at neither schema nor completeness, so an entry that serve would refuse still reports its
// source. An unknown key and an entry without a source both give nothing.
std::optional<QString> IntroService::source(const QString& key) {
    std::optional<QString> found;
    queue_.sync([&] {
        load();
        const auto it = cache_.constFind(key);
        if (it != cache_.constEnd()) found = it->source;
    });
    return found;
}

void IntroService::clearCacheAsync(std::function<void()> completion) {
    queue_.async([self = shared_from_this(), completion = std::move(completion)] {
        self->performClear();
        if (completion) completion();
    });
}

void IntroService::clearCache() {
    clearCacheAsync({});
}

void IntroService::clearCacheAndWait() {
    queue_.sync([this] { performClear(); });
}

void IntroService::waitUntilIdle() {
    // The queue goes first, because its work may hand the writer new bytes. A fetch whose reply
    // has not reached the queue is not waited for.
    queue_.drain();
    writer_.flush(std::numeric_limits<double>::infinity());
}

void IntroService::setCanonicalKeySource(CanonicalKeySource source) {
    std::lock_guard lock(keySourceMutex_);
    canonicalKeySource_ = std::move(source);
}

QString IntroService::cacheKey(const QString& artist, const QString& album, const QString& year) {
    // Copied under the lock but called outside it, so a slow source does not hold up the setter
    // and one that calls back into this service does not deadlock.
    CanonicalKeySource source;
    {
        std::lock_guard lock(keySourceMutex_);
        source = canonicalKeySource_;
    }
    if (source) {
        if (const auto key = source(artist, album, year)) return *key;
    }
    return albumKey(artist, album);
}

QString IntroService::normalizeParagraphs(const QString& text) {
    QStringList kept;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = Text::trimmedSpacesAndTabs(line);
        if (!trimmed.isEmpty()) kept.append(trimmed);
    }
    return kept.join(u'\n');
}

QString IntroService::trimToParagraphs(const QString& text, qsizetype maxChars) {
    if (characterCount(text) <= maxChars) return text;

    QString result;
    qsizetype resultLength = 0;
    for (const QString& line : text.split(u'\n')) {
        const qsizetype lineLength = characterCount(line);
        // The line feed still to be added is not counted, so the result can be one over: with a
        // limit of 10, two lines of 5 give 11. Three lines of 4 give the first two, 9 in all.
        if (resultLength + lineLength > maxChars) break;
        if (!result.isEmpty()) {
            result += u'\n';
            ++resultLength;
        }
        result += line;
        resultLength += lineLength;
    }
    if (!result.isEmpty()) return result;

    // Nothing but empty lines came before a line too long: cut inside it at a sentence end.
    const QString head = Text::leftCharacters(text, maxChars);
    // Takes the last sentence end within the limit, else the first one beyond it, so the text may
    // run over rather than stop in mid-sentence. With a limit of 10, marks at 4 and 8 give 8
    // characters, and a single mark at 14 gives 14.
    for (qsizetype i = head.size() - 1; i >= 0; --i) {
        if (isSentenceEnd(head[i])) return head.left(i + 1);
    }
    for (qsizetype i = head.size(); i < text.size(); ++i) {
        if (isSentenceEnd(text[i])) return text.left(i + 1);
    }
    return head;
}

bool IntroService::endsWithSentence(const QString& text) {
    const QString trimmed = Text::trimmedWhitespaceAndNewlines(text);
    // Only the last character is looked at, so a closing quotation mark after "。" makes this
    // false.
    return !trimmed.isEmpty() && isSentenceEnd(trimmed.back());
}

// Counts grapheme clusters, so an emoji made of two UTF-16 units is 1 here and 2 in size(). The
// start is not counted as a boundary, and an empty text gives 0.
qsizetype IntroService::characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}
