/*
 * Reads typed fields out of a JSON object by testing the value's JSON type before converting it,
 * so Qt's silent defaults never reach a caller. The readers look the key up through valueOf and
 * return before touching the output when the type is wrong. Integers also pass through
 * exactInteger, which turns down fractions.
 */
#include "recommend/StrictJson.h"

#include <QJsonValue>

namespace StrictJson {

namespace {

QJsonValue valueOf(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key));
}

// QJsonObject::value gives Undefined for a missing key and Null for a written null.
bool absent(const QJsonValue& value) {
    return value.isUndefined() || value.isNull();
}

} // namespace

std::optional<qint64> exactInteger(const QJsonValue& value) {
    // A string such as "12" is not converted. For 2.5 the two calls below give 0 and 1, so nothing
    // is returned; for 7 both give 7.
    if (!value.isDouble()) return std::nullopt;
    // toInteger falls back to its argument unless the number is whole and in range: two
    // different fallbacks tell that case apart.
    const qint64 first = value.toInteger(0);
    if (first != value.toInteger(1)) return std::nullopt;
    return first;
}

bool requiredText(const QJsonObject& object, const char* key, QString& out) {
    const QJsonValue value = valueOf(object, key);
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

bool requiredNumber(const QJsonObject& object, const char* key, double& out) {
    const QJsonValue value = valueOf(object, key);
    if (!value.isDouble()) return false;
    out = value.toDouble();
    return true;
}

bool requiredInteger(const QJsonObject& object, const char* key, qint64& out) {
    const auto number = exactInteger(valueOf(object, key));
    if (!number) return false;
    out = *number;
    return true;
}

bool requiredBool(const QJsonObject& object, const char* key, bool& out) {
    const QJsonValue value = valueOf(object, key);
    if (!value.isBool()) return false;
    out = value.toBool();
    return true;
}

bool optionalText(const QJsonObject& object, const char* key, std::optional<QString>& out) {
    const QJsonValue value = valueOf(object, key);
    // Absence is a success that clears the output, so a value left from an earlier read cannot
    // pass for this one.
    if (absent(value)) {
        out.reset();
        return true;
    }
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

bool optionalNumber(const QJsonObject& object, const char* key, std::optional<double>& out) {
    const QJsonValue value = valueOf(object, key);
    if (absent(value)) {
        out.reset();
        return true;
    }
    if (!value.isDouble()) return false;
    out = value.toDouble();
    return true;
}

} // namespace StrictJson
