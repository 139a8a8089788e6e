/*
 * Keeps the listening history in memory as ready-encoded JSON pieces, one per album, with index_
 * mapping each key to its position in entries_. Changes enter through submit(), wait in pending_
 * until load() has published the history, then run under recordsLock, where applyLocked() decodes
 * one record, lets the change edit it and encodes it again. A change that reports true sets dirty_
 * and gets writeLoop() going on the serial queue, which joins the pieces and writes the whole
 * file. Readers scan or copy entries under the same lock. The flags loading_, writing_ and dirty_
 * tell flush() and flushAtQuit() when work has ended and whether it reached the disk.
 */
#include "recommend/RecordStore.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/JsonFile.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/Text.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <limits>
#include <vector>

#include <malloc.h>

namespace {

// A whole number, read strictly: 3 and 3.0 are, 3.5 and "3" are not.
std::optional<qint64> integral(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    // toInteger() returns its default when the number is not whole, so asking with two different
    // defaults exposes that: 3.5 gives the minimum and then the maximum, while 3 gives 3 both
    // times.
    const qint64 low = value.toInteger(std::numeric_limits<qint64>::min());
    const qint64 high = value.toInteger(std::numeric_limits<qint64>::max());
    if (low != high) return std::nullopt;
    return low;
}

// A key as JSON text, quoted and escaped.
QByteArray encodedKey(const QString& key) {
    // A JSON document needs an array or object at its top, so the key is wrapped in an array and
    // the brackets cut off: ["a"] has 5 bytes, and the 3 from offset 1 are "a" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Walks the members of the file's top-level object as text, each member's key and value found
// without parsing them, so that the load parses one record at a time instead of building the
// whole document beside what it keeps.
class MemberScanner {
public:
    // Holds bare pointers into `text`, as do the views next() hands out, so the array must stay
    // alive and unchanged while either is in use.
    explicit MemberScanner(const QByteArray& text)
        : p_(text.constData()), end_(text.constData() + text.size()) {}

    // The next member as JSON text; false at the end of the object or at a fault, which
    // failed() then tells.
    bool next(QByteArrayView& key, QByteArrayView& value) {
        if (state_ == State::start) {
            skipSpace();
            if (!take('{')) return fail();
            skipSpace();
            state_ = State::first;
        }
        if (state_ == State::done || state_ == State::failed) return false;
        // A closing brace is accepted here for an empty object, but not after a comma: in {"a":1,}
        // the brace stands where a key must start, and skipString() fails on it.
        if (state_ == State::first && take('}')) return finish();
        if (state_ == State::more) {
            skipSpace();
            if (take('}')) return finish();
            if (!take(',')) return fail();
            skipSpace();
        }
        state_ = State::more;
        const char* keyStart = p_;
        if (!skipString()) return fail();
        key = QByteArrayView(keyStart, p_ - keyStart);
        skipSpace();
        if (!take(':')) return fail();
        skipSpace();
        const char* valueStart = p_;
        // Braces and brackets share one count, so a mismatch such as [} passes as a value here and
        // is left for the JSON parser to reject.
        int depth = 0;
        while (p_ < end_) {
            const char c = *p_;
            // Strings are passed whole, so a comma or brace inside one, as in "a,b}", neither ends
            // the value nor changes the depth.
            if (c == '"') {
                if (!skipString()) return fail();
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // At depth 0 this bracket belongs to the enclosing object. It is left unread for
                // the next call, which finishes on a brace and fails on a bracket.
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++p_;
        }
        const char* valueEnd = p_;
        while (valueEnd > valueStart && isSpace(valueEnd[-1]))
            --valueEnd;
        // Running out of text means the object's closing brace is missing, so even a
        // complete-looking last value is refused. An empty value comes from text such as
        // {"a":,"b":1}.
        if (p_ >= end_ || valueEnd == valueStart) return fail();
        value = QByteArrayView(valueStart, valueEnd - valueStart);
        return true;
    }

    bool failed() const { return state_ == State::failed; }

private:
    enum class State { start, first, more, done, failed };

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace() {
        while (p_ < end_ && isSpace(*p_))
            ++p_;
    }
    bool take(char c) {
        if (p_ >= end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // Past a string and its closing quote; what lies inside is judged by the parse.
    bool skipString() {
        if (!take('"')) return false;
        while (p_ < end_) {
            const char c = *p_++;
            // The character after a backslash is skipped unseen, so \" does not close the string,
            // while in \\" the second backslash is consumed and the quote does close it.
            if (c == '\\') {
                if (p_ >= end_) return false;
                ++p_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    bool finish() {
        skipSpace();
        // Anything but white space after the closing brace is a fault. Both outcomes return false,
        // which is why callers have to ask failed() once the loop ends.
        state_ = p_ == end_ ? State::done : State::failed;
        return false;
    }
    bool fail() {
        state_ = State::failed;
        return false;
    }

    const char* p_;
    const char* end_;
    State state_ = State::start;
};

} // namespace

QJsonObject AlbumRecord::toJson() const {
    QJsonObject object{
        {QStringLiteral("artist"), artist},
        {QStringLiteral("album"), album},
        {QStringLiteral("playCount"), playCount},
        {QStringLiteral("trackTitles"), QJsonArray::fromStringList(trackTitles)},
        {QStringLiteral("totalTracks"), totalTracks},
        {QStringLiteral("lastPlayed"), lastPlayed},
    };
    if (completedAt) object.insert(QStringLiteral("completedAt"), *completedAt);
    // An absent map is left out while an empty one is written as {}, so fromJson() brings back the
    // same distinction.
    if (trackHeardAt) {
        QJsonObject heard;
        for (auto it = trackHeardAt->cbegin(); it != trackHeardAt->cend(); ++it)
            heard.insert(it.key(), it.value());
        object.insert(QStringLiteral("trackHeardAt"), heard);
    }
    return object;
}

std::optional<AlbumRecord> AlbumRecord::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue artist = object.value(QStringLiteral("artist"));
    const QJsonValue album = object.value(QStringLiteral("album"));
    const QJsonValue titles = object.value(QStringLiteral("trackTitles"));
    const QJsonValue lastPlayed = object.value(QStringLiteral("lastPlayed"));
    const auto playCount = integral(object.value(QStringLiteral("playCount")));
    const auto totalTracks = integral(object.value(QStringLiteral("totalTracks")));
    // A missing key reads as undefined, which fails these type tests too, so one check covers both
    // absent and mistyped values. The two counts must be whole numbers; lastPlayed may have a
    // fraction.
    if (!artist.isString() || !album.isString() || !titles.isArray() || !lastPlayed.isDouble() ||
        !playCount || !totalTracks)
        return std::nullopt;

    AlbumRecord record;
    record.artist = artist.toString();
    record.album = album.toString();
    record.playCount = *playCount;
    record.totalTracks = *totalTracks;
    record.lastPlayed = lastPlayed.toDouble();
    for (const QJsonValue& title : titles.toArray()) {
        // One title that is not a string rejects the whole record, rather than dropping the title
        // and changing the history unnoticed.
        if (!title.isString()) return std::nullopt;
        record.trackTitles.append(title.toString());
    }
    // An optional key may also stand as null, which reads as absent.
    const QJsonValue completedAt = object.value(QStringLiteral("completedAt"));
    if (completedAt.isDouble()) {
        record.completedAt = completedAt.toDouble();
    } else if (!completedAt.isUndefined() && !completedAt.isNull()) {
        return std::nullopt;
    }
    const QJsonValue heardAt = object.value(QStringLiteral("trackHeardAt"));
    if (heardAt.isObject()) {
        const QJsonObject heard = heardAt.toObject();
        QHash<QString, double> times;
        times.reserve(heard.size());
        for (auto it = heard.constBegin(); it != heard.constEnd(); ++it) {
            if (!it.value().isDouble()) return std::nullopt;
            times.insert(it.key(), it.value().toDouble());
        }
        record.trackHeardAt = std::move(times);
    } else if (!heardAt.isUndefined() && !heardAt.isNull()) {
        return std::nullopt;
    }
    return record;
}

RecordStore::RecordStore(QString path, Writer writer, Load load)
    : path_(std::move(path)),
      writer_(writer ? std::move(writer)
                     : [](const QString& file,
                          const QByteArray& bytes) { return AtomicFile::write(file, bytes); }),
      failures_(QStringLiteral("听歌记录"), &Log::info) {
    // Runs after all members are built, since load() uses most of them. No other thread knows the
    // store yet, so the flag is set without the lock.
    if (load == Load::now) {
        loading_ = true;
        this->load();
    }
}

RecordStore::~RecordStore() {
    {
        // The retry's callback uses the store, so it is cancelled first. The lock is released
        // before the drain because load() and writeLoop() need it to come to their end.
        std::lock_guard lock(recordsLock);
        if (retry_) retry_->cancel();
    }
    // Ends the load and the writes under way while every member is still there.
    queue_.drain();
}

// For the key ab the line starts with "ab": and the record begins at offset 5. The figures beside
// the line are copies, so a changed record needs a whole new Entry, not an edit of one field.
RecordStore::Entry RecordStore::Entry::of(const QString& key, const AlbumRecord& record) {
    Entry entry;
    entry.key = key;
    const QByteArray name = encodedKey(key);
    const QByteArray json = QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact);
    entry.line.reserve(name.size() + 1 + json.size());
    entry.line.append(name).append(':').append(json);
    entry.recordOffset = name.size() + 1;
    entry.lastPlayed = record.lastPlayed;
    entry.completedAt = record.completedAt;
    entry.totalTracks = record.totalTracks;
    return entry;
}

std::optional<AlbumRecord> RecordStore::Entry::record() const {
    // Borrows the bytes of `line` without copying them, which holds because the array is gone
    // before this method returns and `line` stays put meanwhile.
    const QByteArray json =
        QByteArray::fromRawData(line.constData() + recordOffset, line.size() - recordOffset);
    return AlbumRecord::fromJson(QJsonDocument::fromJson(json).object());
}

// Goes through readEntries(), so keys are folded as in a load and the result can have fewer
// records than the object has members.
std::optional<QHash<QString, AlbumRecord>> RecordStore::decode(const QJsonObject& root) {
    std::deque<Entry> entries;
    QHash<QString, qsizetype> index;
    if (!readEntries(root, entries, index)) return std::nullopt;
    QHash<QString, AlbumRecord> records;
    records.reserve(qsizetype(entries.size()));
    for (const Entry& entry : entries)
        records.insert(entry.key, *entry.record());
    return records;
}

void RecordStore::addEntry(const QString& key, const AlbumRecord& record,
                           std::deque<Entry>& entries, QHash<QString, qsizetype>& index) {
    // Keys are compared in composed form; two spellings of one key keep the later record.
    const auto existing = index.constFind(key);
    // The comparison is strict, so with equal times the record met first stays. A replacement
    // keeps its position, and the index needs no update.
    if (existing == index.constEnd()) {
        index.insert(key, qsizetype(entries.size()));
        entries.push_back(Entry::of(key, record));
    } else if (entries[size_t(*existing)].lastPlayed < record.lastPlayed) {
        entries[size_t(*existing)] = Entry::of(key, record);
    }
}

bool RecordStore::readEntries(const QJsonObject& root, std::deque<Entry>& entries,
                              QHash<QString, qsizetype>& index) {
    index.reserve(root.size());
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        const auto record = AlbumRecord::fromJson(it.value());
        // Entries added before the bad record stay in the containers, so a caller that gets false
        // must discard them.
        if (!record) return false;
        addEntry(Text::canonicalKey(it.key()), *record, entries, index);
    }
    return true;
}

void RecordStore::loadInBackground() {
    {
        std::lock_guard lock(recordsLock);
        // The test and the setting of loading_ share one lock, so two callers at the same moment
        // queue a single load.
        if (loaded_ || loading_) return;
        loading_ = true;
    }
    queue_.async([this] { load(); });
}

RecordStore::TextRead RecordStore::readEntries(QByteArray text, std::deque<Entry>& entries,
                                               QHash<QString, qsizetype>& index) {
    MemberScanner scanner(text);
    QByteArrayView key, value;
    QByteArray member;
    while (scanner.next(key, value)) {
        // Key and value parsed together as a pair, one record at a time.
        member.clear();
        // The member "a":{...} becomes the text ["a",{...}], which lets the parser unescape the
        // key and judge the value in one go.
        member.append('[').append(key.data(), key.size()).append(',');
        member.append(value.data(), value.size()).append(']');
        QJsonParseError parse{};
        const QJsonArray pair = QJsonDocument::fromJson(member, &parse).array();
        // Broken JSON inside a member counts as a fault of the file's text; valid JSON of the
        // wrong shape is reported as malformed below.
        if (parse.error != QJsonParseError::NoError || pair.size() != 2)
            return TextRead::notAnObject;
        const auto record = AlbumRecord::fromJson(pair.at(1));
        if (!record) return TextRead::malformed;
        addEntry(Text::canonicalKey(pair.at(0).toString()), *record, entries, index);
    }
    // next() also returns false at a fault, so without this test a file cut off after some good
    // records would pass as a shorter history.
    if (scanner.failed()) return TextRead::notAnObject;
    // The text goes before the entries are put in order.
    text = QByteArray();
    // In the order a parsed object lists its keys, as the file has always been written.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Sorting moved the entries, so the positions noted by addEntry() are stale. The keys are
    // already in the index, so this overwrites values and adds none.
    for (size_t i = 0; i < entries.size(); ++i)
        index[entries[i].key] = qsizetype(i);
    return TextRead::ok;
}

// Runs on the constructing thread or on the queue. Reading and parsing fill local containers
// without the lock, so readers and new changes are not held up by a long file.
void RecordStore::load() {
    std::deque<Entry> entries;
    QHash<QString, qsizetype> index;
    {
        // The inner block ends the life of the file object and its text before the trim below,
        // which could not give back memory still in use.
        const JsonFile file(path_);
        // A missing or unreadable file starts an empty history. The text is parsed record by
        // record: the whole document parsed at once would hold several times the file beside
        // what the history keeps of it. A file that holds no JSON object, or one malformed
        // record, spoils the file: it is kept for the user before a save replaces it.
        Result<QByteArray> text = file.loadText();
        if (text && readEntries(std::move(text.value()), entries, index) != TextRead::ok) {
            // A failed read can leave some entries behind; they are dropped so that part of a
            // history is not taken for the whole.
            entries.clear();
            index.clear();
            file.setAside();
        }
    }
    // The parsed file was several times the size of what is kept: hand it back to the system.
    malloc_trim(0);
    qsizetype bytes = 0;
    for (const Entry& entry : entries)
        bytes += entry.line.size();

    std::vector<std::function<void()>> waiting;
    std::vector<std::shared_ptr<TimedWait>> idle;
    {
        // The history, the loaded_ flag and the waiting changes are settled under one lock. A
        // reader that sees loaded_ thus sees those changes too, and a new change cannot overtake
        // the older ones.
        std::lock_guard lock(recordsLock);
        entries_ = std::move(entries);
        index_ = std::move(index);
        lineBytes_ = bytes;
        loaded_ = true;
        loading_ = false;
        bool changed = false;
        // change() stands before the ||, so it runs even when an earlier one already returned
        // true. The other order would skip the rest of the waiting changes.
        for (const Change& change : pending_)
            changed = change() || changed;
        pending_.clear();
        if (changed) scheduleWriteLocked();
        // The callbacks are taken out and run after the unlock, because they may call methods of
        // the store that lock the same non-recursive mutex.
        waiting.swap(whenLoaded_);
        // When the waiting changes scheduled a write, writing_ is set by now and this returns
        // nothing; those waiters are signalled by writeLoop() instead.
        idle = takeIdleWaitersLocked();
    }
    loadedChanged.notify_all();
    for (const auto& waiter : idle)
        waiter->signal();
    for (const auto& work : waiting)
        work();
    // The store may be gone when the main queue gets here. alive_ goes with it, the weak pointer
    // then locks to null, and `this` is left untouched.
    MainQueue::async([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock() && onLoaded) onLoaded();
    });
}

bool RecordStore::isLoaded() {
    std::lock_guard lock(recordsLock);
    return loaded_;
}

void RecordStore::whenLoaded(std::function<void()> work) {
    {
        // Testing loaded_ and storing the work under one lock keeps load() from finishing in
        // between, which would leave the work in the list with nobody to run it.
        std::lock_guard lock(recordsLock);
        if (!loaded_) {
            whenLoaded_.push_back(std::move(work));
            return;
        }
    }
    work();
}

void RecordStore::waitUntilLoaded() {
    // A reader that cannot go on without the history does not wait for someone else to start it.
    loadInBackground();
    std::unique_lock lock(recordsLock);
    loadedChanged.wait(lock, [this] { return loaded_; });
}

void RecordStore::flush() {
    // A load can schedule a write, and a change can arrive after the drain, so the flags are
    // checked and the drain repeated. A failed write waiting for its retry has writing_ false and
    // is not waited for.
    for (;;) {
        queue_.drain();
        std::lock_guard lock(recordsLock);
        if (!loading_ && !writing_) return;
    }
}

bool RecordStore::flushAtQuit(double seconds) {
    // Shared with idleWaiters_, so that a signal arriving after the wait has timed out still finds
    // a live object.
    auto done = std::make_shared<TimedWait>(seconds);
    qsizetype arrived = 0;
    {
        std::lock_guard lock(recordsLock);
        if (!loaded_) {
            // Nothing arrived while the history was read: the file is the whole history.
            if (pending_.empty()) return true;
            arrived = qsizetype(pending_.size());
        } else if (!writing_ && !dirty_) {
            return true;
        }
        // Registered under the lock that covered the checks above, so a write cannot end unnoticed
        // between the check and the wait.
        idleWaiters_.push_back(done);
        // What a failed write held is tried once more now rather than at its retry's time.
        if (loaded_ && !writing_) scheduleWriteLocked();
    }
    // Outside the lock, because loadInBackground() takes it. When a load is already under way the
    // call returns at once and the waiter rides on that one.
    if (arrived > 0) {
        Log::info(QStringLiteral("退出时听歌记录仍在读入：读完后并入这次收到的 %1 条变化再写入")
                      .arg(arrived));
        loadInBackground();
    }
    if (done->wait()) {
        std::lock_guard lock(recordsLock);
        // A signal says that work has ended, not that it succeeded: writeLoop() sets dirty_ again
        // after a failed write, before it signals.
        if (!dirty_) return true;
        Log::info(QStringLiteral("听歌记录退出前仍未能写入磁盘，这次的变化未保存"));
        return false;
    }
    Log::info(QStringLiteral("听歌记录没能在退出前写完，这次的变化未保存"));
    return false;
}

bool RecordStore::saved() {
    std::lock_guard lock(recordsLock);
    // Changes still waiting for their first write do not count here; held_ is updated when
    // writeLoop() ends and stays set during a retry.
    return !held_;
}

// The exchange empties the list, so a waiter is handed out once. Callers signal after releasing
// the lock.
std::vector<std::shared_ptr<TimedWait>> RecordStore::takeIdleWaitersLocked() {
    if (writing_ || loading_) return {};
    return std::exchange(idleWaiters_, {});
}

void RecordStore::submit(Change change) {
    std::lock_guard lock(recordsLock);
    if (!loaded_) {
        // With 10000 changes waiting the next one is dropped, and droppedPending_ keeps the log to
        // a single line however many follow.
        if (qsizetype(pending_.size()) < pendingCap) {
            pending_.push_back(std::move(change));
        } else if (!droppedPending_) {
            droppedPending_ = true;
            Log::info(QStringLiteral("听歌记录尚未读完，新报告过多，多出的不再记录"));
        }
        return;
    }
    // Runs on the caller's thread with recordsLock held, so a change must not call a method that
    // takes the lock again.
    if (change()) scheduleWriteLocked();
}

bool RecordStore::applyLocked(const QString& key,
                              const std::function<bool(std::optional<AlbumRecord>&)>& change) {
    const auto found = index_.constFind(key);
    std::optional<AlbumRecord> record;
    if (found != index_.constEnd()) record = entries_[size_t(*found)].record();
    // `record` is a decoded copy, so returning false discards whatever the change did to it and
    // leaves the entry and the byte count as they were.
    if (!change(record)) return false;
    if (record) {
        Entry entry = Entry::of(key, *record);
        // lineBytes_ is kept as a running sum so that writeLoop() need not add up the lines:
        // replacing a line of 200 bytes by one of 230 adds 230 and takes off 200.
        lineBytes_ += entry.line.size();
        if (found != index_.constEnd()) {
            Entry& slot = entries_[size_t(*found)];
            lineBytes_ -= slot.line.size();
            slot = std::move(entry);
        } else {
            // The size before the push is the new entry's position: with 5 entries it becomes
            // number 5, counted from 0.
            index_.insert(key, qsizetype(entries_.size()));
            entries_.push_back(std::move(entry));
        }
    } else if (found != index_.constEnd()) {
        // Copied out because erasing from the index invalidates the iterator.
        const qsizetype at = *found;
        lineBytes_ -= entries_[size_t(at)].line.size();
        index_.erase(found);
        // The last entry fills the gap so that one position changes instead of all the later ones:
        // removing 1 of 5 entries moves entry 4 to 1 and updates its index. If the removed entry
        // is the last, nothing moves.
        if (size_t(at) != entries_.size() - 1) {
            entries_[size_t(at)] = std::move(entries_.back());
            index_.insert(entries_[size_t(at)].key, at);
        }
        entries_.pop_back();
    }
    return true;
}

void RecordStore::scheduleWriteLocked() {
    // Set before the writing_ test: a loop already under way finds it after its current write and
    // goes round again, so no second loop is queued.
    dirty_ = true;
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    if (writing_) return;
    writing_ = true;
    queue_.async([this] { writeLoop(); });
}

void RecordStore::writeLoop() {
    for (;;) {
        // The lines are shared, not copied: the lock is held only to take the references.
        std::vector<QByteArray> lines;
        qsizetype size = 0;
        {
            // dirty_ is cleared together with taking the snapshot, so a later change sets it anew.
            // Such a change puts a new array in its entry and leaves the bytes referenced here as
            // they were.
            std::lock_guard lock(recordsLock);
            dirty_ = false;
            lines.reserve(entries_.size());
            for (const Entry& entry : entries_)
                lines.push_back(entry.line);
            size = lineBytes_;
        }
        QByteArray bytes;
        // Room for the lines, their commas and two braces, so that appending need not reallocate.
        // Three lines of 100 bytes reserve 305 and use 304, as the last has no comma.
        bytes.reserve(size + qsizetype(lines.size()) + 2);
        bytes.append('{');
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) bytes.append(',');
            bytes.append(lines[i]);
        }
        bytes.append('}');
        lines.clear();
        // One the next start would set aside is not written at all.
        const Result<void> written =
            bytes.size() > JsonFile::defaultMaxBytes
                ? Result<void>(Error{
                      QString::fromLatin1(JsonFile::errorDomain), JsonFile::TooLarge,
                      QStringLiteral("超过 %1 字节上限，未写入").arg(JsonFile::defaultMaxBytes)})
                : writer_(path_, bytes);
        // A value is the delay before the next attempt; none means nothing is left to retry. The
        // size refusal above passes through here like any failed write.
        const std::optional<double> retry = failures_.attempted(written);
        // The whole file was encoded in one buffer, which the allocator tends to keep: give it
        // back, or the process would hold about twice the file between writes.
        bytes = QByteArray();
        malloc_trim(0);
        std::vector<std::shared_ptr<TimedWait>> idle;
        {
            std::lock_guard lock(recordsLock);
            // Something changed during the write, so another pass follows with writing_ still set.
            // This attempt's retry delay is dropped, since the new pass writes the full history
            // anyway.
            if (dirty_) continue;
            writing_ = false;
            held_ = retry.has_value();
            if (retry) {
                // The history in memory stays pending until a write of it succeeds.
                dirty_ = true;
                retry_ = queue_.after(*retry, [this] {
                    std::lock_guard again(recordsLock);
                    // The handle is cleared first, so that scheduleWriteLocked() does not cancel
                    // the item that is running.
                    retry_.reset();
                    if (dirty_) scheduleWriteLocked();
                });
            }
            idle = takeIdleWaitersLocked();
        }
        for (const auto& waiter : idle)
            waiter->signal();
        return;
    }
}

bool RecordStore::stampCompletion(AlbumRecord& record, double now) {
    if (record.totalTracks <= 0) return false;
    // A stamp within the last week blocks a new one. With now at 1000000 the cutoff is 395200: a
    // stamp at 400000 returns here, one at 390000 lets the album complete again.
    const double cutoff = now - week;
    if (record.completedAt && *record.completedAt >= cutoff) return false;
    qint64 heard = 0;
    if (record.trackHeardAt) {
        for (const double at : *record.trackHeardAt) {
            if (at >= cutoff) ++heard;
        }
    }
    // Distinct titles heard inside the week are counted, not plays. Of 3 tracks heard at 394000,
    // 500000 and 1000000, with that same cutoff, two count and the album is not complete.
    if (heard < record.totalTracks) return false;
    record.completedAt = now;
    return true;
}

void RecordStore::recordTrack(const TrackInfo& track) {
    if (track.album.isEmpty()) return;
    const QString key = Text::canonicalKey(albumKey(track.artist, track.album));
    // One title under canonical equivalence, however the player composed it.
    const QString title = Text::canonicalKey(track.title);
    // Taken when the report arrives, not when the change runs, so a report that waits for the load
    // keeps its own time.
    const double now = Clock::now();
    submit([this, key, title, now, artist = track.artist, album = track.album] {
        return applyLocked(key, [&](std::optional<AlbumRecord>& record) {
            if (!record) {
                record = AlbumRecord{};
                record->artist = artist;
                record->album = album;
            }
            // Counts entries into an album, not tracks: the reports A, A, B, A give A a playCount
            // of 2 and B one of 1.
            if (key != lastAlbumKey) {
                ++record->playCount;
                lastAlbumKey = key;
            }
            if (!title.isEmpty()) {
                if (!record->trackTitles.contains(title)) record->trackTitles.append(title);
                if (!record->trackHeardAt) record->trackHeardAt.emplace();
                // Replaces the title's earlier time, so a track heard again moves back into the
                // week's window.
                record->trackHeardAt->insert(title, now);
            }
            record->lastPlayed = now;
            // Comes after the title's time is stored, so the track just reported counts towards
            // completion.
            stampCompletion(*record, now);
            return true;
        });
    });
}

void RecordStore::resetSession() {
    // In order with the reports that wait for the load.
    submit([this] {
        // The next report counts as a new entry even for the same album. The key is not part of
        // the file, so false is returned and no write follows.
        lastAlbumKey.clear();
        return false;
    });
}

void RecordStore::setTotalTracks(const QString& key, qint64 count) {
    // Zero stands for unknown, so such a count is ignored rather than wiping out a known total.
    if (count <= 0) return;
    const double now = Clock::now();
    submit([this, key = Text::canonicalKey(key), count, now] {
        return applyLocked(key, [&](std::optional<AlbumRecord>& record) {
            if (!record || record->totalTracks == count) return false;
            record->totalTracks = count;
            // A total can arrive after the listening: with 10 titles heard this week and the total
            // still 0, setting it to 10 stamps the album now.
            stampCompletion(*record, now);
            return true;
        });
    });
}

std::pair<qint64, qint64> RecordStore::weeklyStats() {
    const double cutoff = Clock::now() - week;
    qint64 appreciated = 0;
    qint64 completed = 0;
    std::lock_guard lock(recordsLock);
    for (const Entry& entry : entries_) {
        // An album known to have one track counts in neither figure; one with an unknown total, 0,
        // can still count as appreciated. The figures kept in the entries suffice, so no JSON is
        // decoded under the lock.
        if (entry.totalTracks == 1) continue;
        if (entry.lastPlayed >= cutoff) ++appreciated;
        if (entry.completedAt && *entry.completedAt >= cutoff) ++completed;
    }
    return {appreciated, completed};
}

QList<RecordStore::RecentAlbum> RecordStore::recentAlbums(qint64 limit) {
    if (limit <= 0) return {};
    std::vector<Entry> chosen;
    {
        std::lock_guard lock(recordsLock);
        // Pairs of time and position are sorted in place of the entries, whose order index_ relies
        // on. Only the first `count` pairs are put in order.
        std::vector<std::pair<double, size_t>> all;
        all.reserve(entries_.size());
        for (size_t i = 0; i < entries_.size(); ++i)
            all.push_back({entries_[i].lastPlayed, i});
        const auto count = size_t(std::min<qint64>(limit, qint64(all.size())));
        // Ties go by key, so that equal times come out the same way every time.
        std::partial_sort(all.begin(), all.begin() + qsizetype(count), all.end(),
                          [this](const auto& a, const auto& b) {
                              return a.first != b.first
                                         ? a.first > b.first
                                         : entries_[a.second].key < entries_[b.second].key;
                          });
        chosen.reserve(count);
        for (size_t i = 0; i < count; ++i)
            chosen.push_back(entries_[all[i].second]);
    }
    // Decoded outside the lock: a long list does not hold up the changes.
    QList<RecentAlbum> recent;
    recent.reserve(qsizetype(chosen.size()));
    for (const Entry& entry : chosen) {
        const auto record = entry.record();
        if (record) recent.append({entry.key, record->artist, record->album});
    }
    return recent;
}

qint64 RecordStore::heardAlbumCount() {
    std::lock_guard lock(recordsLock);
    return qint64(entries_.size());
}

QHash<QString, AlbumRecord> RecordStore::records() {
    std::vector<Entry> copy;
    {
        // Copying an entry shares its encoded bytes, so the lock is held briefly and the costly
        // decoding happens after it is released.
        std::lock_guard lock(recordsLock);
        copy.assign(entries_.cbegin(), entries_.cend());
    }
    QHash<QString, AlbumRecord> records;
    records.reserve(qsizetype(copy.size()));
    for (const Entry& entry : copy) {
        if (auto record = entry.record()) records.insert(entry.key, std::move(*record));
    }
    return records;
}
