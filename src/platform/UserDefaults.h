#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class JsonFile;

// A per-user key-value store of typed values: one JSON file per domain under
// $XDG_CONFIG_HOME/Murvale/, written atomically on every change, plus an in-memory layer of
// registered defaults that is never written. Safe to use from any thread.
class UserDefaults {
public:
    // The application's own domain.
    static UserDefaults& standard();
    // A named domain; nullptr when the name cannot name a store file.
    static std::shared_ptr<UserDefaults> suite(const QString& name);
    static QString storeDirectory();
    static QString standardDomain() { return QStringLiteral("com.murvale.app"); }
    // Re-reads every open domain from the current store folder and forgets registrations.
    static void resetForTests();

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

    void set(const QString& key, const QJsonValue& value);
    void setBool(const QString& key, bool value) { set(key, value); }
    void setInteger(const QString& key, qint64 value) { set(key, value); }
    void setDouble(const QString& key, double value) { set(key, value); }
    void setString(const QString& key, const QString& value) { set(key, value); }
    void setStringList(const QString& key, const QStringList& value);
    void setDictionary(const QString& key, const QJsonObject& value) { set(key, value); }
    void remove(const QString& key);

    void registerDefaults(const QJsonObject& defaults);
    // Every stored key and value of this domain (registrations not included).
    QJsonObject persistentDomain() const;
    // Whether the domain has a store file at all.
    bool exists() const;
    // Deletes every stored value and the store file.
    void removePersistentDomain();

    explicit UserDefaults(const QString& domain);

private:
    JsonFile file() const;
    void load();
    void save();

    QString domain_;
    mutable std::mutex mutex_;
    QJsonObject stored_;
    QJsonObject registered_;
};
