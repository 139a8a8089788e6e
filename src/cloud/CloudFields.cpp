#include "cloud/CloudFields.h"

#include <QVariant>

#include <cmath>
#include <limits>

namespace CloudFields {

QString text(const QJsonValue& value) {
    return value.isString() ? value.toString() : QStringLiteral("");
}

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
    // Whole numbers keep their exact 64-bit value; others are truncated.
    const QVariant exact = value.toVariant();
    if (exact.typeId() == QMetaType::LongLong) return exact.toLongLong();
    const double d = std::trunc(value.toDouble());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
    return qint64(d);
}

std::optional<bool> flag(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) return value.toDouble() != 0;
    return std::nullopt;
}

} // namespace CloudFields
