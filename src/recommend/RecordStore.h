#pragma once

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/FailedWrites.h"
#include "base/Result.h"
#include "recommend/IRecordStore.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One album of the listening history, as "records.json" stores it.
struct AlbumRecord {
    // As the report that created the record spelled them; never changed afterwards.
    QString artist;
    QString album;
    qint64 playCount = 0;
    // Every distinct non-empty title, in the order first heard.
    QStringList trackTitles;
    // 0: unknown.
    qint64 totalTracks = 0;
    double lastPlayed = 0;
    std::optional<double> completedAt;
    std::optional<QHash<QString, double>> trackHeardAt;

    bool operator==(const AlbumRecord&) const = default;

    QJsonObject toJson() const;
    // Nothing when a required key is missing or any value has the wrong type.
    static std::optional<AlbumRecord> fromJson(const QJsonValue& value);
};

// The listening history: per album key, how often it was entered, which titles were heard and
// when, and whether it was heard whole within a week. Changes come from the main thread and
// return at once; the file is written on the store's serial queue, one write at a time, each
// starting as soon as the one before ends and holding everything changed until then. A write that
// fails leaves the history pending: it is tried again at once on the next change, otherwise after
// a growing delay, and its failure is told once. Readers may be on any thread.
class RecordStore final : public IRecordStore {
public:
    // One album as the taste text and the style swap read it.
    struct RecentAlbum {
        QString key;
        QString artist;
        QString album;

        bool operator==(const RecentAlbum&) const = default;
    };

    // Writes the encoded history over the file. The program's writer replaces the file
    // atomically; tests put one in its place that fails or watches.
    using Writer = std::function<Result<void>(const QString& path, const QByteArray& bytes)>;

    enum class Load {
        // In the constructor, on the calling thread.
        now,
        // On the store's queue, once loadInBackground() is called.
        later,
    };

    static constexpr double week = 604800;
    // Changes that arrive before the history is loaded wait for it, up to this many.
    static constexpr qsizetype pendingCap = 10000;

    // A history of its own over `path` (tests, benchmarks).
    explicit RecordStore(QString path, Writer writer = {}, Load load = Load::now);
    ~RecordStore() override;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    void recordTrack(const TrackInfo& track) override;
    void resetSession() override;
    void setTotalTracks(const QString& key, qint64 count) override;
    std::pair<qint64, qint64> weeklyStats() override;

    void loadInBackground() override;
    bool isLoaded();
    // Runs `work` once the history is loaded: at once on the calling thread when it is,
    // otherwise on the store's queue right after the load.
    void whenLoaded(std::function<void()> work);
    // Blocks until the history is loaded, starting the load if nobody has. Never on the main
    // thread.
    void waitUntilLoaded();
    // Blocks until the load and every write asked for so far have ended (tests).
    void flush();
    // At quit: what this run changed reaches the disk, merged with the history on the disk, the
    // load run to its end first when it is still under way (and started when nobody has). A write
    // that failed is tried once more now. Waits at most `seconds`; whether everything got there.
    // Returns at once when nothing is waiting to be written.
    bool flushAtQuit(double seconds);
    // False while a write failed and the changes it held are not on the disk yet.
    bool saved();

    // Most recently heard first, at most `limit` of them. Any thread.
    QList<RecentAlbum> recentAlbums(qint64 limit);
    qint64 heardAlbumCount();
    // A copy of the whole history, decoded. Any thread.
    QHash<QString, AlbumRecord> records();

    // The file's content decoded as a whole; nothing when any record is malformed.
    static std::optional<QHash<QString, AlbumRecord>> decode(const QJsonObject& root);

private:
    // One album as the file holds it: `"key":{...}`, ready to be joined into the file, with the
    // few figures the readers scan kept beside it. Kept encoded only, so memory stays close to
    // the file's size.
    struct Entry {
        QString key;
        QByteArray line;
        qsizetype recordOffset = 0;
        double lastPlayed = 0;
        std::optional<double> completedAt;
        qint64 totalTracks = 0;

        static Entry of(const QString& key, const AlbumRecord& record);
        std::optional<AlbumRecord> record() const;
    };
    // A change, applied under the lock; says whether it changed the history.
    using Change = std::function<bool()>;

    // Applies `change` now, or after the load when the history is not there yet.
    void submit(Change change);
    // The one path by which a record changes (lock held). `change` gets the key's record
    // (nothing when the history has none) and says whether it changed it; an emptied record
    // removes the key.
    bool applyLocked(const QString& key,
                     const std::function<bool(std::optional<AlbumRecord>&)>& change);
    void scheduleWriteLocked();
    // Under the lock: the waiters of flushAtQuit, once no load or write is under way.
    std::vector<std::shared_ptr<TimedWait>> takeIdleWaitersLocked();
    void writeLoop();
    // The completion rule; whether it stamped.
    static bool stampCompletion(AlbumRecord& record, double now);
    void load();
    // Builds the entries from the file's object; false when any record is malformed.
    static bool readEntries(const QJsonObject& root, std::deque<Entry>& entries,
                            QHash<QString, qsizetype>& index);
    enum class TextRead { ok, notAnObject, malformed };
    // The same from the file's text, one record at a time; the text is let go before the
    // entries are sorted.
    static TextRead readEntries(QByteArray text, std::deque<Entry>& entries,
                                QHash<QString, qsizetype>& index);
    static void addEntry(const QString& key, const AlbumRecord& record, std::deque<Entry>& entries,
                         QHash<QString, qsizetype>& index);

    const QString path_;
    const Writer writer_;
    std::mutex recordsLock;
    std::condition_variable loadedChanged;
    bool loaded_ = false;
    bool loading_ = false;
    bool writing_ = false;
    bool dirty_ = false;
    bool droppedPending_ = false;
    // The last write failed; the retry waiting for its time.
    bool held_ = false;
    WorkItemPtr retry_;
    FailedWrites failures_;
    // A deque: a new album never moves the others (a long history would stall the change).
    std::deque<Entry> entries_;
    QHash<QString, qsizetype> index_;
    qsizetype lineBytes_ = 0;
    std::vector<Change> pending_;
    std::vector<std::function<void()>> whenLoaded_;
    std::vector<std::shared_ptr<TimedWait>> idleWaiters_;
    QString lastAlbumKey;
    // Main-queue work checks it before touching the store.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last member: destroyed first, so a write under way ends before the rest goes.
    SerialQueue queue_{QStringLiteral("murvale.records")};
};
