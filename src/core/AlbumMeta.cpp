/*
 * Turns album metadata into a JSON object and back; reading refuses a malformed object as a whole
 * instead of filling the gaps.
 */
#include "core/AlbumMeta.h"

#include "base/JsonFields.h"

#include <QJsonValue>

QJsonObject AlbumMeta::toJson() const {
    QJsonObject object{
        {"artist", artist},
        {"album", album},
        {"year", year},
        {"trackCount", trackCount},
    };
    // An unset link gets no key at all rather than a null; fromJson accepts either.
    if (artwork600) object.insert(QStringLiteral("artwork600"), *artwork600);
    if (amURL) object.insert(QStringLiteral("amURL"), *amURL);
    return object;
}

std::optional<AlbumMeta> AlbumMeta::fromJson(const QJsonObject& object) {
    const QJsonValue artist = object.value(QStringLiteral("artist"));
    const QJsonValue album = object.value(QStringLiteral("album"));
    const QJsonValue year = object.value(QStringLiteral("year"));
    const QJsonValue count = object.value(QStringLiteral("trackCount"));
    if (!artist.isString() || !album.isString() || !year.isString()) return std::nullopt;
    const std::optional<qint64> n = JsonFields::integer(count);
    constexpr qint64 limit = 9'000'000'000'000'000;
    // A count whose integer form differs from the stored number is refused, and so is one beyond
    // 9e15, just under 2^53, up to which a double holds each integer exactly.
    if (!n || double(*n) != count.toDouble() || *n > limit || *n < -limit) return std::nullopt;

    const QJsonValue artwork = object.value(QStringLiteral("artwork600"));
    const QJsonValue page = object.value(QStringLiteral("amURL"));
    auto absentOrText = [](const QJsonValue& v) {
        return v.isUndefined() || v.isNull() || v.isString();
    };
    // An optional key of another type, such as a number, fails the whole object.
    if (!absentOrText(artwork) || !absentOrText(page)) return std::nullopt;
    AlbumMeta meta;
    meta.artist = artist.toString();
    meta.album = album.toString();
    meta.year = year.toString();
    meta.trackCount = *n;
    meta.artwork600 = JsonFields::optionalText(artwork);
    meta.amURL = JsonFields::optionalText(page);
    return meta;
}
