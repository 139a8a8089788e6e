/*
 * Converts seed-list albums to and from JSON. decodeList() parses the bytes and passes each
 * element to fromJson(), and the first failure at either level discards everything read so far, so
 * a list is never returned in part.
 */
#include "recommend/PoolItem.h"

#include "recommend/StrictJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

QJsonObject PoolItem::toJson() const {
    return QJsonObject{{"artist", artist},
                       {"artistSearch", artistSearch},
                       {"album", album},
                       {"albumAlt", albumAlt},
                       {"year", year}};
}

std::optional<PoolItem> PoolItem::fromJson(const QJsonObject& object) {
    using StrictJson::requiredText;
    PoolItem item;
    // The chain stops at the first key that fails, and the partly filled item is dropped with it.
    if (!requiredText(object, "artist", item.artist) ||
        !requiredText(object, "artistSearch", item.artistSearch) ||
        !requiredText(object, "album", item.album) ||
        !requiredText(object, "albumAlt", item.albumAlt) ||
        !requiredText(object, "year", item.year))
        return std::nullopt;
    return item;
}

std::optional<QList<PoolItem>> PoolItem::decodeList(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON may still be an object, so both tests are needed. The text "[]" passes and gives
    // an empty list, which differs from nothing.
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    QList<PoolItem> items;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) return std::nullopt;
        const auto item = fromJson(element.toObject());
        if (!item) return std::nullopt;
        items.append(*item);
    }
    return items;
}
