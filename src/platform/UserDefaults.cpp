/*
 * Keeps one shared instance per domain name in a process-wide registry, each with its stored
 * values and registered defaults in memory. Reads go through value(), which prefers a stored entry
 * to a registered one, and the typed getters convert what it returns. Changes go through set() or
 * remove(), which update the stored object and write the whole of it to the domain's file under
 * the instance's mutex.
 */
#include "platform/UserDefaults.h"

#include "platform/JsonFields.h"
#include "platform/JsonFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>

#include <map>

namespace {

std::mutex registryMutex;

std::map<QString, std::shared_ptr<UserDefaults>>& registry() {
    // Never deleted, so open domains can still be reached while static objects are destroyed at
    // exit.
    static auto* domains = new std::map<QString, std::shared_ptr<UserDefaults>>;
    return *domains;
}

bool usableDomainName(const QString& name) {
    // The name becomes part of a file name, so separators that would lead out of the store folder
    // are refused, as is a leading dot, which covers ".." too.
    return !name.isEmpty() && !name.startsWith(u'.') && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

} // namespace

UserDefaults& UserDefaults::standard() {
    return *suite(standardDomain());
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const QString& name) {
    if (!usableDomainName(name)) return nullptr;
    // Held through lookup and creation, so two threads asking for one name get the same instance;
    // two instances would overwrite each other's changes in the file.
    std::lock_guard lock(registryMutex);
    auto& domains = registry();
    auto found = domains.find(name);
    if (found != domains.end()) return found->second;
    auto created = std::make_shared<UserDefaults>(name);
    domains.emplace(name, created);
    return created;
}

QString UserDefaults::storeDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Murvale");
}

void UserDefaults::resetForTests() {
    std::lock_guard lock(registryMutex);
    for (auto& [name, defaults] : registry()) {
        // The registry lock comes first, then the domain's; no method here takes them the other
        // way round.
        std::lock_guard inner(defaults->mutex_);
        defaults->registered_ = {};
        defaults->load();
    }
}

UserDefaults::UserDefaults(const QString& domain) : domain_(domain) {
    load();
}

QString UserDefaults::filePath() const {
    return storeDirectory() + u'/' + domain_ + QStringLiteral(".json");
}

JsonFile UserDefaults::file() const {
    return JsonFile(filePath(), QJsonDocument::Indented);
}

void UserDefaults::load() {
    // Takes no lock itself: the constructor runs before the object is shared, and resetForTests()
    // already holds mutex_.
    stored_ = file().load().valueOr({});
}

void UserDefaults::save() {
    QDir().mkpath(storeDirectory());
    // A failed write keeps the change in memory; the next change writes the whole domain again.
    file().save(stored_);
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
        // "Yes" and "2" give true; "0", "on" and an empty text give false, because toInt() yields
        // 0 for what it cannot parse.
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
        // One item that is not a string discards the whole list.
        if (!item.isString()) return {};
        out.append(item.toString());
    }
    return out;
}

QJsonObject UserDefaults::dictionary(const QString& key) const {
    return value(key).toObject();
}

void UserDefaults::set(const QString& key, const QJsonValue& value) {
    if (value.isUndefined() || value.isNull()) {
        // Called before locking, because remove() locks the same non-recursive mutex.
        remove(key);
        return;
    }
    std::lock_guard lock(mutex_);
    stored_.insert(key, value);
    save();
}

void UserDefaults::setStringList(const QString& key, const QStringList& value) {
    set(key, QJsonArray::fromStringList(value));
}

void UserDefaults::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    if (!stored_.contains(key)) return;
    stored_.remove(key);
    save();
}

void UserDefaults::registerDefaults(const QJsonObject& defaults) {
    std::lock_guard lock(mutex_);
    // Merges key by key: a repeated key takes the new default, the others stay.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        registered_.insert(it.key(), *it);
}

QJsonObject UserDefaults::persistentDomain() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

bool UserDefaults::exists() const {
    return QFile::exists(filePath());
}

void UserDefaults::removePersistentDomain() {
    std::lock_guard lock(mutex_);
    // Registered defaults stay, so value() falls back to them afterwards.
    stored_ = {};
    QFile::remove(filePath());
}
