#include "core/AlbumMeta.h"

#include <QJsonValue>

#include <cmath>

QJsonObject AlbumMeta::toJson() const {
    QJsonObject object{
        {"artist", artist},
        {"album", album},
        {"year", year},
        {"trackCount", trackCount},
    };
    if (artwork600) object.insert(QStringLiteral("artwork600"), *artwork600);
    if (amURL) object.insert(QStringLiteral("amURL"), *amURL);
    return object;
}

std::optional<AlbumMeta> AlbumMeta::fromJson(const QJsonObject& object) {
    const QJsonValue artist = object.value(QStringLiteral("artist"));
    const QJsonValue album = object.value(QStringLiteral("album"));
    const QJsonValue year = object.value(QStringLiteral("year"));
    const QJsonValue count = object.value(QStringLiteral("trackCount"));
    if (!artist.isString() || !album.isString() || !year.isString() || !count.isDouble())
        return std::nullopt;
    const double n = count.toDouble();
    if (n != std::floor(n) || std::abs(n) > 9.0e15) return std::nullopt;

    const QJsonValue artwork = object.value(QStringLiteral("artwork600"));
    const QJsonValue page = object.value(QStringLiteral("amURL"));
    auto absentOrText = [](const QJsonValue& v) {
        return v.isUndefined() || v.isNull() || v.isString();
    };
    if (!absentOrText(artwork) || !absentOrText(page)) return std::nullopt;
    auto optionalText = [](const QJsonValue& v) -> std::optional<QString> {
        if (v.isString()) return v.toString();
        return std::nullopt;
    };
    AlbumMeta meta;
    meta.artist = artist.toString();
    meta.album = album.toString();
    meta.year = year.toString();
    meta.trackCount = count.toInteger(qint64(n));
    meta.artwork600 = optionalText(artwork);
    meta.amURL = optionalText(page);
    return meta;
}
