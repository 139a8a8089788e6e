#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// Reading fields of JSON that came from outside (a reply, a store file): a value of the wrong
// type reads as missing, and no value, however large, leads to an undefined conversion.
namespace JsonFields {

// The text of a string value; an empty text for any other value.
QString text(const QJsonValue& value);
QString text(const QJsonObject& object, const QString& key);
// The text of a string value; nothing for any other value.
std::optional<QString> optionalText(const QJsonValue& value);
// The integer value of a JSON number: exact for whole numbers of the 64-bit range, truncated
// toward zero for fractions; nothing for another type or a number outside that range.
std::optional<qint64> integer(const QJsonValue& value);

} // namespace JsonFields
