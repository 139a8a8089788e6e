#pragma once

#include "recommend/LibraryEntry.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The whole recommendation library: the content of "library.json".
struct LibraryState {
    QList<LibraryEntry> entries;
    // Keys of active entries; the head is the album recommended now.
    QStringList queue;
    // Kept as read and written back unchanged.
    QString lastSwapDate;
    QString lastProfileStamp;
    bool imported = false;
    // Tokens of albums whose cold storage ended.
    std::optional<QStringList> releasedCold;
    // Per token, how many times the album went cold.
    std::optional<QMap<QString, qint64>> coldCounts;

    QJsonObject toJson() const;
    // Strict: one missing required key or one value of the wrong type anywhere rejects the whole
    // object.
    static std::optional<LibraryState> fromJson(const QJsonObject& object);

    bool operator==(const LibraryState&) const = default;
};
