#pragma once

#include "platform/Result.h"
#include "recommend/IRecordStore.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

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
// when, and whether it was heard whole within a week. Changes come from the main thread;
// readers may be on any thread.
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

    static constexpr double week = 604800;

    // "records.json" in the data folder, loaded on first use.
    static RecordStore& shared();
    // A history of its own over `path` (tests, benchmarks); loads the file at once.
    explicit RecordStore(QString path, Writer writer = {});
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    void recordTrack(const TrackInfo& track) override;
    void resetSession() override;
    void setTotalTracks(const QString& key, qint64 count) override;
    std::pair<qint64, qint64> weeklyStats() override;

    // Most recently heard first, at most `limit` of them. Any thread.
    QList<RecentAlbum> recentAlbums(qint64 limit);
    qint64 heardAlbumCount();
    // A copy of the whole history. Any thread.
    QHash<QString, AlbumRecord> records();

    // The file's content decoded as a whole; nothing when any record is malformed.
    static std::optional<QHash<QString, AlbumRecord>> decode(const QJsonObject& root);

private:
    // The one path by which the history changes. `change` gets the key's record (nothing when
    // the history has none) and says whether it changed it; an emptied record removes the key.
    void mutateRecord(const QString& key,
                      const std::function<bool(std::optional<AlbumRecord>&)>& change);
    // The completion rule; whether it stamped.
    static bool stampCompletion(AlbumRecord& record, double now);
    void load();

    const QString path_;
    const Writer writer_;
    std::mutex recordsLock;
    QHash<QString, AlbumRecord> _records;
    // The history as the file holds it, kept in step with _records so that a report re-encodes
    // one record, not all of them.
    QJsonObject encoded_;
    QString lastAlbumKey;
};
