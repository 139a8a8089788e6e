#pragma once

#include <QString>

// Small text rules shared by every subsystem.
namespace Text {

// Trims the Unicode white-space and line-break characters at both ends.
QString trimmedWhitespaceAndNewlines(const QString& text);
// Trims spaces (any space separator) and tabs at both ends; line breaks stay.
QString trimmedSpacesAndTabs(const QString& text);
// The first `count` user-perceived characters.
QString leftCharacters(const QString& text, qsizetype count);
// The form under which a name is used as a key of an in-memory table (canonical composition).
QString canonicalKey(const QString& text);

} // namespace Text
