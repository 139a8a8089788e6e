/*
 * Turns the library into a JSON object and back. Reading fills a fresh state piece by piece and
 * hands it over only after the last check, so a caller gets a complete library or nothing. Entries
 * convert themselves, and two helpers carry the string lists in each direction.
 */
#include "recommend/LibraryState.h"

#include "recommend/StrictJson.h"

#include <QJsonArray>

namespace {

// An empty array gives an empty list, which is a valid result; nothing comes back only for a
// non-array or for an array with a non-string element.
std::optional<QStringList> textArray(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QStringList list;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString()) return std::nullopt;
        list.append(element.toString());
    }
    return list;
}

QJsonArray jsonArray(const QStringList& list) {
    QJsonArray array;
    for (const QString& text : list)
        array.append(text);
    return array;
}

} // namespace

QJsonObject LibraryState::toJson() const {
    QJsonArray list;
    for (const LibraryEntry& entry : entries)
        list.append(entry.toJson());
    QJsonObject object{{"entries", list},
                       {"queue", jsonArray(queue)},
                       {"lastSwapDate", lastSwapDate},
                       {"lastProfileStamp", lastProfileStamp},
                       {"imported", imported}};
    // The two optional members are written only when set. An empty list is stored as [] and read
    // back as an empty list, while an unset one leaves no key at all.
    if (releasedCold) object.insert(QStringLiteral("releasedCold"), jsonArray(*releasedCold));
    if (coldCounts) {
        QJsonObject counts;
        for (auto it = coldCounts->begin(); it != coldCounts->end(); ++it)
            counts.insert(it.key(), it.value());
        object.insert(QStringLiteral("coldCounts"), counts);
    }
    return object;
}

std::optional<LibraryState> LibraryState::fromJson(const QJsonObject& object) {
    using namespace StrictJson;
    LibraryState state;
    // A missing key yields an undefined value, which is no array either, so the one test below
    // covers both cases.
    const QJsonValue entries = object.value(QStringLiteral("entries"));
    if (!entries.isArray()) return std::nullopt;
    for (const QJsonValue& element : entries.toArray()) {
        if (!element.isObject()) return std::nullopt;
        const auto entry = LibraryEntry::fromJson(element.toObject());
        if (!entry) return std::nullopt;
        state.entries.append(*entry);
    }
    const auto queue = textArray(object.value(QStringLiteral("queue")));
    if (!queue) return std::nullopt;
    state.queue = *queue;
    if (!requiredText(object, "lastSwapDate", state.lastSwapDate) ||
        !requiredText(object, "lastProfileStamp", state.lastProfileStamp) ||
        !requiredBool(object, "imported", state.imported))
        return std::nullopt;

    const QJsonValue released = object.value(QStringLiteral("releasedCold"));
    // Missing and null both mean unset. A null therefore does not survive: the next save leaves
    // the key out.
    if (!released.isUndefined() && !released.isNull()) {
        state.releasedCold = textArray(released);
        // An unset result here means a malformed list, not an absent one, and must not pass for
        // the latter.
        if (!state.releasedCold) return std::nullopt;
    }
    const QJsonValue counts = object.value(QStringLiteral("coldCounts"));
    if (!counts.isUndefined() && !counts.isNull()) {
        if (!counts.isObject()) return std::nullopt;
        QMap<QString, qint64> map;
        const QJsonObject countObject = counts.toObject();
        for (auto it = countObject.begin(); it != countObject.end(); ++it) {
            const auto count = exactInteger(it.value());
            // One count that is refused rejects the whole library; dropping just that token would
            // silently lose its history.
            if (!count) return std::nullopt;
            map.insert(it.key(), *count);
        }
        state.coldCounts = map;
    }
    return state;
}
