/*
 * Reads JSON values that may be of the wrong type and settles for a default instead of failing,
 * with booleans standing in for 1 and 0.
 */
#include "cloud/CloudFields.h"

#include "base/JsonFields.h"

#include <cmath>
#include <limits>

namespace CloudFields {

bool isNumber(const QJsonValue& value) {
    return value.isDouble() || value.isBool();
}

double number(const QJsonValue& value) {
    if (value.isBool()) return value.toBool() ? 1 : 0;
    return value.isDouble() ? value.toDouble() : 0;
}

qint64 integer(const QJsonValue& value) {
    if (value.isBool()) return value.toBool() ? 1 : 0;
    if (!value.isDouble()) return 0;
    if (const auto whole = JsonFields::integer(value)) return *whole;
    // Reached when JsonFields::integer gives nothing. The sign then picks the limit, so 1e300
    // becomes the largest qint64; NaN has no usable sign and becomes 0.
    const double d = value.toDouble();
    if (std::isnan(d)) return 0;
    return d > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

std::optional<bool> flag(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) return value.toDouble() != 0;
    return std::nullopt;
}

} // namespace CloudFields
