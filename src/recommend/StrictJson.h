#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Reading the library's own files strictly: a value of the wrong type is an error, never a
// default. Each reader returns false on an error and leaves `out` alone then. A null counts as
// absent, as a decoder of optional fields reads it.
namespace StrictJson {

bool requiredText(const QJsonObject& object, const char* key, QString& out);
bool requiredNumber(const QJsonObject& object, const char* key, double& out);
// A whole number of the 64-bit range.
bool requiredInteger(const QJsonObject& object, const char* key, qint64& out);
bool requiredBool(const QJsonObject& object, const char* key, bool& out);
bool optionalText(const QJsonObject& object, const char* key, std::optional<QString>& out);
bool optionalNumber(const QJsonObject& object, const char* key, std::optional<double>& out);

// The integer a JSON number holds exactly, within the 64-bit range.
std::optional<qint64> exactInteger(const QJsonValue& value);

} // namespace StrictJson
