#include "base/UserDefaults.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/JsonFields.h"
#include "base/JsonFile.h"
#include "base/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace {

std::mutex registryMutex;

std::map<QString, std::shared_ptr<UserDefaults>>& registry() {
    static auto* domains = new std::map<QString, std::shared_ptr<UserDefaults>>;
    return *domains;
}

// One writer for every domain; never destroyed, so that a change made while the program ends
// still finds it.
SerialQueue& writer() {
    static auto* queue = new SerialQueue(QStringLiteral("murvale.defaults"));
    return *queue;
}

// The bytes one member takes in the compact file: `"key":value`, as the encoder writes it.
qint64 memberBytes(const QString& key, const QJsonValue& value) {
    const QByteArray pair = QJsonDocument(QJsonArray{key, value}).toJson(QJsonDocument::Compact);
    // `["key",value]` holds the same text with two brackets for the braces' place.
    return pair.size() - 2;
}

std::atomic<void (*)(const QString&)> failureLog{nullptr};

void tellFailure(const QString& line) {
    if (auto* tell = failureLog.load()) {
        tell(line);
    } else {
        SystemLog::info(line);
    }
}

bool usableDomainName(const QString& name) {
    return !name.isEmpty() && !name.startsWith(u'.') && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

} // namespace

UserDefaults& UserDefaults::standard() {
    return *suite(standardDomain());
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const QString& name) {
    if (!usableDomainName(name)) return nullptr;
    const QString folder = storeDirectory();
    std::shared_ptr<UserDefaults> found;
    {
        std::lock_guard lock(registryMutex);
        auto& domains = registry();
        auto existing = domains.find(name);
        if (existing == domains.end()) {
            auto created = std::make_shared<UserDefaults>(name);
            domains.emplace(name, created);
            return created;
        }
        found = existing->second;
    }
    found->followStore(folder);
    return found;
}

void UserDefaults::followStore(const QString& folder) {
    {
        std::lock_guard lock(mutex_);
        if (loadedFrom_ == folder) return;
    }
    // A store folder at another place (a new home) is read as a new process would read it, once
    // the writes meant for the previous folder have landed there.
    writer().drain();
    std::lock_guard lock(mutex_);
    if (loadedFrom_ == folder) return;
    registered_ = {};
    load();
}

QString UserDefaults::storeDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Murvale");
}

void UserDefaults::tellFailuresThrough(void (*tell)(const QString&)) {
    failureLog = tell;
}

bool UserDefaults::flushAll(double seconds) {
    std::vector<std::shared_ptr<UserDefaults>> domains;
    {
        std::lock_guard lock(registryMutex);
        for (const auto& [name, domain] : registry())
            domains.push_back(domain);
    }
    // What a failed write held is tried once more now rather than at its retry's time.
    for (const auto& domain : domains) {
        std::lock_guard lock(domain->mutex_);
        if (domain->dirty_) domain->queueWriteLocked();
    }
    // Ends once every write queued so far has run, or at the limit.
    auto written = std::make_shared<TimedWait>(seconds);
    writer().async([written] { written->signal(); });
    const bool ran = written->wait();
    QStringList unsaved;
    for (const auto& domain : domains) {
        std::lock_guard lock(domain->mutex_);
        if (domain->dirty_ || domain->held_) unsaved.append(domain->domain_);
    }
    if (ran && unsaved.isEmpty()) return true;
    tellFailure(
        (ran ? QStringLiteral("退出前设置仍未能写入磁盘，这些改动未保存：")
             : QStringLiteral("设置没能在 %1 秒内写入磁盘，退出时放弃，未保存：").arg(seconds)) +
        (unsaved.isEmpty() ? QStringLiteral("写入中的改动") : unsaved.join(QStringLiteral("、"))));
    return false;
}

UserDefaults::UserDefaults(const QString& domain)
    : domain_(domain), failures_(QStringLiteral("设置（%1）").arg(domain),
                                 [](const QString& line) { tellFailure(line); }) {
    load();
}

QString UserDefaults::filePath() const {
    return storeDirectory() + u'/' + domain_ + QStringLiteral(".json");
}

JsonFile UserDefaults::file() const {
    return JsonFile(filePath(), QJsonDocument::Compact, maxFileBytes);
}

void UserDefaults::load() {
    // What was on its way to the disk is there now: the file is the whole truth again.
    dirty_ = false;
    removeFile_ = false;
    held_ = false;
    refusal_.clear();
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    loadedFrom_ = storeDirectory();
    // No real settings come near the size limit; reading and decoding such a file would hold up
    // the start for a long time, so the file is set aside unread.
    stored_ = file().load().valueOr({});
    memberBytes_.clear();
    memberBytesTotal_ = 0;
    memberBytes_.reserve(stored_.size());
    for (auto it = stored_.constBegin(); it != stored_.constEnd(); ++it) {
        const qint64 bytes = memberBytes(it.key(), it.value());
        memberBytes_.insert(it.key(), bytes);
        memberBytesTotal_ += bytes;
    }
}

qint64 UserDefaults::encodedBytesLocked() const {
    // The braces, and a comma between two members.
    return 2 + memberBytesTotal_ + std::max<qint64>(0, memberBytes_.size() - 1);
}

void UserDefaults::scheduleWrite() {
    writePath_ = filePath();
    dirty_ = true;
    queueWriteLocked();
}

void UserDefaults::queueWriteLocked() {
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    if (writeQueued_) return;
    writeQueued_ = true;
    writer().async([self = weak_from_this()] {
        auto domain = self.lock();
        if (!domain) return;
        {
            std::lock_guard lock(domain->mutex_);
            domain->writeQueued_ = false;
        }
        domain->write();
    });
}

void UserDefaults::write() {
    // One write of the domain at a time, each with the content as it is when that write starts:
    // the last write to finish always holds the latest content.
    std::lock_guard writing(writeMutex_);
    QJsonObject snapshot;
    QString path;
    bool removeFile = false;
    {
        std::lock_guard lock(mutex_);
        if (!dirty_) return;
        dirty_ = false;
        snapshot = stored_;
        path = writePath_.isEmpty() ? filePath() : writePath_;
        removeFile = std::exchange(removeFile_, false);
    }
    const Result<void> written = writeFile(snapshot, path, removeFile);
    // Looked at only once a write failed, on the writer's thread: a folder in the file's place
    // takes every later change too, so those are refused until it is gone.
    const bool blocked = !written && QFileInfo(path).isDir();
    const std::optional<double> retry = failures_.attempted(written);
    std::lock_guard lock(mutex_);
    refusal_ = blocked ? QStringLiteral("设置文件的位置被一个文件夹占着：") + path : QString();
    if (!retry) {
        held_ = false;
        return;
    }
    // Kept pending: the next attempt writes the domain as it is by then.
    held_ = true;
    dirty_ = true;
    if (removeFile) removeFile_ = true;
    if (writeQueued_) return;
    retry_ = writer().after(*retry, [self = weak_from_this()] {
        auto domain = self.lock();
        if (!domain) return;
        std::lock_guard again(domain->mutex_);
        domain->retry_.reset();
        if (domain->dirty_) domain->queueWriteLocked();
    });
}

Result<void> UserDefaults::writeFile(const QJsonObject& snapshot, const QString& path,
                                     bool removeFile) {
    if (removeFile && snapshot.isEmpty()) {
        if (QFile::remove(path) || !QFileInfo::exists(path)) return {};
        return Error{QString::fromLatin1(errorDomain), NotAFile,
                     path + QStringLiteral(": cannot remove")};
    }
    if (!removeFile && snapshot.isEmpty() && !QFileInfo::exists(path)) return {};
    QDir().mkpath(QFileInfo(path).absolutePath());
    // One over the limit (a file read in that grew when encoded) leaves the file as it was.
    const Result<void> saved = JsonFile(path, QJsonDocument::Compact, maxFileBytes).save(snapshot);
    if (!saved && saved.error().code == JsonFile::TooLarge)
        SystemLog::info(QStringLiteral("设置未写入：") + saved.error().message);
    return saved;
}

void UserDefaults::synchronize() {
    // Written here rather than waited for on the writer queue: a caller on another queue then
    // never blocks on a queue it cannot see.
    write();
}

QJsonValue UserDefaults::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    auto found = stored_.constFind(key);
    if (found != stored_.constEnd()) return *found;
    return registered_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
    std::lock_guard lock(mutex_);
    return stored_.contains(key);
}

bool UserDefaults::boolValue(const QString& key) const {
    const QJsonValue v = value(key);
    if (v.isDouble()) return v.toDouble() != 0;
    if (v.isString()) {
        const QString s = v.toString().toLower();
        return s == u"true" || s == u"yes" || s.toInt() != 0;
    }
    return v.toBool(false);
}

qint64 UserDefaults::integer(const QString& key) const {
    const QJsonValue v = value(key);
    if (v.isBool()) return v.toBool() ? 1 : 0;
    if (v.isString()) return v.toString().toLongLong();
    // A stored fraction truncates; a number beyond the integer range reads as 0.
    return JsonFields::integer(v).value_or(0);
}

double UserDefaults::doubleValue(const QString& key) const {
    const QJsonValue v = value(key);
    if (v.isBool()) return v.toBool() ? 1 : 0;
    if (v.isString()) return v.toString().toDouble();
    return v.toDouble(0);
}

QString UserDefaults::string(const QString& key) const {
    const QJsonValue v = value(key);
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble());
    return QString();
}

QStringList UserDefaults::stringList(const QString& key) const {
    const QJsonValue v = value(key);
    QStringList out;
    if (!v.isArray()) return out;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString()) return {};
        out.append(item.toString());
    }
    return out;
}

QJsonObject UserDefaults::dictionary(const QString& key) const {
    return value(key).toObject();
}

Result<void> UserDefaults::change(const QString& key, const QJsonValue& value) {
    if (value.isUndefined() || value.isNull()) {
        remove(key);
        return {};
    }
    // Measured before the lock: only this value is encoded.
    const qint64 bytes = memberBytes(key, value);
    std::lock_guard lock(mutex_);
    if (!refusal_.isEmpty()) {
        SystemLog::info(QStringLiteral("设置未保存：%1 的新值没有收下，%2").arg(key, refusal_));
        ++refusedChanges_;
        lastRefusal_ = refusal_;
        return Error{QString::fromLatin1(errorDomain), NotAFile, refusal_};
    }
    const auto old = memberBytes_.constFind(key);
    const bool replaces = old != memberBytes_.constEnd();
    const qint64 after = encodedBytesLocked() + bytes - (replaces ? *old : 0) +
                         (!replaces && !memberBytes_.isEmpty() ? 1 : 0);
    if (after > maxFileBytes) {
        SystemLog::info(
            QStringLiteral("设置未保存：%1 的新值会让设置文件 %2 达到 %3 字节，超过上限 %4 字节")
                .arg(key, domain_)
                .arg(after)
                .arg(maxFileBytes));
        ++refusedChanges_;
        lastRefusal_ = QStringLiteral("设置文件已到 %1 字节的上限").arg(maxFileBytes);
        return Error{QString::fromLatin1(errorDomain), TooLarge, lastRefusal_};
    }
    memberBytesTotal_ += bytes - (replaces ? *old : 0);
    memberBytes_.insert(key, bytes);
    stored_.insert(key, value);
    scheduleWrite();
    return {};
}

bool UserDefaults::setStringList(const QString& key, const QStringList& value) {
    return set(key, QJsonArray::fromStringList(value));
}

void UserDefaults::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    if (!stored_.contains(key)) return;
    stored_.remove(key);
    memberBytesTotal_ -= memberBytes_.take(key);
    scheduleWrite();
}

void UserDefaults::registerDefaults(const QJsonObject& defaults) {
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        registered_.insert(it.key(), *it);
}

QJsonObject UserDefaults::persistentDomain() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

bool UserDefaults::exists() {
    synchronize();
    return QFile::exists(filePath());
}

bool UserDefaults::saved() const {
    std::lock_guard lock(mutex_);
    return !held_;
}

quint64 UserDefaults::refusedChanges() const {
    std::lock_guard lock(mutex_);
    return refusedChanges_;
}

QString UserDefaults::lastRefusal() const {
    std::lock_guard lock(mutex_);
    return lastRefusal_;
}

void UserDefaults::removePersistentDomain() {
    std::lock_guard lock(mutex_);
    stored_ = {};
    memberBytes_.clear();
    memberBytesTotal_ = 0;
    removeFile_ = true;
    scheduleWrite();
}
