#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Album metadata as the catalogue lookups return it and the cover indexes store it.
struct AlbumMeta {
    QString artist;
    QString album;
    QString year;
    std::optional<QString> artwork600;
    std::optional<QString> amURL;
    qint64 trackCount = 0;

    QJsonObject toJson() const;
    // Fails when "artist", "album", "year" (text) or "trackCount" (an integer) is missing or of
    // another type.
    static std::optional<AlbumMeta> fromJson(const QJsonObject& object);
};
