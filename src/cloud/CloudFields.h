#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

// Lenient reading of reply fields, beyond JsonFields: a boolean counts as a number.
namespace CloudFields {

// A JSON number, or a boolean (which counts as 1 or 0).
bool isNumber(const QJsonValue& value);
// The number (a boolean as 1 or 0), else 0.
double number(const QJsonValue& value);
// The number's integer value (truncated toward zero, clamped to the 64-bit range), else 0.
qint64 integer(const QJsonValue& value);
// True for true or a non-zero number, false for false or zero; nothing for any other value.
std::optional<bool> flag(const QJsonValue& value);
// Whether the flag reads as true.
inline bool isTrue(const QJsonValue& value) {
    return flag(value).value_or(false);
}

} // namespace CloudFields
