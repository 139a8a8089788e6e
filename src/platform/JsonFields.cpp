#include "base/JsonFields.h"

#include <QVariant>

#include <cmath>

namespace JsonFields {

QString text(const QJsonValue& value) {
    return value.isString() ? value.toString() : QStringLiteral("");
}

QString text(const QJsonObject& object, const QString& key) {
    return text(object.value(key));
}

std::optional<QString> optionalText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    return std::nullopt;
}

std::optional<qint64> integer(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    // A number parsed as an integer keeps all 64 bits, which its double form may not.
    const QVariant exact = value.toVariant();
    if (exact.typeId() == QMetaType::LongLong) return exact.toLongLong();
    const double d = std::trunc(value.toDouble());
    // Converting a double outside the range (or NaN) would be undefined.
    const double limit = std::ldexp(1.0, 63);
    if (!(d >= -limit && d < limit)) return std::nullopt;
    return qint64(d);
}

} // namespace JsonFields
