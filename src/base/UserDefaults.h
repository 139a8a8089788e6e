#pragma once

#include "base/Dispatch.h"
#include "base/FailedWrites.h"
#include "base/Result.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class JsonFile;

// A per-user key-value store of typed values: one JSON file per domain under
// $XDG_CONFIG_HOME/Murvale/, plus an in-memory layer of registered defaults that is never written.
// A change is in memory at once; the file is rewritten atomically on a writer queue, which starts
// right after the change and folds the changes made meanwhile into its next write. A write that
// fails keeps the changes pending and is tried again, at once on the next change, otherwise after a
// growing delay; the failure is told once (see FailedWrites). Safe to use from any thread.
class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
public:
    // The application's own domain.
    static UserDefaults& standard();
    // A named domain; nullptr when the name cannot name a store file. A domain whose store folder
    // has moved since it was read (a new home) is read again from there, its registrations
    // forgotten.
    static std::shared_ptr<UserDefaults> suite(const QString& name);
    static QString storeDirectory();
    static QString standardDomain() { return QStringLiteral("com.murvale.app"); }
    // A store file larger than this is not read: it is set aside like an undecodable one. The
    // file is written compact, and a change that would take it past this size is refused (with
    // a line in the system log): the store never writes what it would refuse to read.
    static constexpr qint64 maxFileBytes = 4 * 1024 * 1024;
    static constexpr const char* errorDomain = "UserDefaults";
    // The codes of a refused change.
    enum Code { TooLarge = 1, NotAFile = 2 };
    // At quit: makes one more attempt at every change held after a failed write, and waits until
    // every change made so far in any domain is on the disk, at most `seconds`. Whether it got
    // there; when not, says so in the log.
    static bool flushAll(double seconds);
    // Where the lines about failed writes go besides the system log's default: the program's own
    // log, which copies them to the system log. Any thread.
    static void tellFailuresThrough(void (*tell)(const QString&));

    const QString& domain() const { return domain_; }
    QString filePath() const;

    // A stored value, else the registered default, else undefined.
    QJsonValue value(const QString& key) const;
    // Only whether a value is stored, registrations aside.
    bool hasStoredValue(const QString& key) const;

    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;
    // Null when nothing is stored or registered; a stored empty text stays empty, not null.
    QString string(const QString& key) const;
    QStringList stringList(const QString& key) const;
    QJsonObject dictionary(const QString& key) const;

    // Refused, changing nothing, when the domain would no longer fit in its file, or while a
    // directory stands at the file's name (found by a failed write).
    Result<void> change(const QString& key, const QJsonValue& value);
    // False when the change was refused.
    bool set(const QString& key, const QJsonValue& value) { return change(key, value).ok(); }
    bool setBool(const QString& key, bool value) { return set(key, value); }
    bool setInteger(const QString& key, qint64 value) { return set(key, value); }
    bool setDouble(const QString& key, double value) { return set(key, value); }
    bool setString(const QString& key, const QString& value) { return set(key, value); }
    bool setStringList(const QString& key, const QStringList& value);
    bool setDictionary(const QString& key, const QJsonObject& value) { return set(key, value); }
    void remove(const QString& key);

    void registerDefaults(const QJsonObject& defaults);
    // Every stored key and value of this domain (registrations not included).
    QJsonObject persistentDomain() const;
    // Whether the domain has a store file at all, once the changes made so far are written.
    bool exists();
    // Puts the changes made so far to this domain on the disk before it returns: for a record that
    // must survive a crash that follows right after it.
    void synchronize();
    // Deletes every stored value and the store file.
    void removePersistentDomain();
    // False while a write failed and the changes it held are not on the disk yet.
    bool saved() const;
    // How many changes were refused so far, and why the latest was: a caller that acts through
    // others (a service that sets what it owns) learns by comparing counts whether all was taken.
    quint64 refusedChanges() const;
    QString lastRefusal() const;

    // Made by suite(), or by make_shared to read a domain's file afresh (as the next process
    // would): the writer queue holds domains by shared pointer.
    explicit UserDefaults(const QString& domain);

private:
    JsonFile file() const;
    void load();
    // Under mutex_: the size of stored_ encoded compact, from the sizes of its members.
    qint64 encodedBytesLocked() const;
    void followStore(const QString& folder);
    // Under mutex_: has the writer queue write the domain as it is by the time the write starts.
    void scheduleWrite();
    // Under mutex_: queues a write of what is pending, now, in place of a retry that waits.
    void queueWriteLocked();
    void write();
    Result<void> writeFile(const QJsonObject& snapshot, const QString& path, bool removeFile);

    QString domain_;
    mutable std::mutex mutex_;
    QJsonObject stored_;
    // Under mutex_: per stored key, the bytes of `"key":value` in the compact file, and their sum;
    // a change is measured by encoding only its own value.
    QHash<QString, qint64> memberBytes_;
    qint64 memberBytesTotal_ = 0;
    QJsonObject registered_;
    // Under mutex_: a write is waiting on the writer queue; stored_ changed since the last write
    // took its copy; the file it goes to (the store folder may move, in tests); whether the
    // domain was removed since the last write.
    bool writeQueued_ = false;
    bool dirty_ = false;
    QString writePath_;
    bool removeFile_ = false;
    // Under mutex_: the store folder stored_ was read from.
    QString loadedFrom_;
    // Under mutex_: the last write failed, and what it held is still to be written; the retry
    // waiting for its time; why changes are refused (empty: they are not).
    bool held_ = false;
    WorkItemPtr retry_;
    QString refusal_;
    // Under mutex_: the changes refused so far, and why the latest was.
    quint64 refusedChanges_ = 0;
    QString lastRefusal_;
    FailedWrites failures_;
    std::mutex writeMutex_;
};
