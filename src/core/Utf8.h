#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// UTF-8 at the edges, where outside programs hand us bytes.
namespace Utf8 {

// The text when all of the bytes are well-formed UTF-8 (a leading byte-order mark is dropped);
// nothing when any of them is not.
std::optional<QString> decodeStrict(const QByteArray& bytes);
// Whether the bytes are well-formed UTF-8, without decoding them.
bool isValid(QByteArrayView bytes);
// Spaces (any space separator) and tabs trimmed at both ends of valid UTF-8, as
// Text::trimmedSpacesAndTabs trims text; line breaks stay.
QByteArrayView trimmedSpacesAndTabs(QByteArrayView bytes);

} // namespace Utf8
