#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One candidate album of a seed list (the built-in one or the web service's pool).
struct PoolItem {
    QString artist;
    // The name the store lists the album under; may be another spelling than `artist`.
    QString artistSearch;
    QString album;
    // Another title of the same album, "" for none.
    QString albumAlt;
    // "" when unknown.
    QString year;

    QJsonObject toJson() const;
    static std::optional<PoolItem> fromJson(const QJsonObject& object);
    // A JSON array of items, every key required and a string; nothing when any element fails.
    static std::optional<QList<PoolItem>> decodeList(const QByteArray& json);

    bool operator==(const PoolItem&) const = default;
};
