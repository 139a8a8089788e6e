#pragma once

#include <QString>

// Text a player reports (title, artist, album...) is cut to a length no real tag reaches before
// anything else reads it: the text conversions and label layouts downstream take time in
// proportion to it, and a player may send megabytes.
namespace PlayerText {

// UTF-16 code units.
constexpr qsizetype maxFieldLength = 1024;

// `text` when it is short enough; else its longest start of at most maxFieldLength units that
// ends on a character boundary.
QString bounded(const QString& text);

} // namespace PlayerText
