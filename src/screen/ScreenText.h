#pragma once

#include <QString>

// Small text helpers of the cover display link.
namespace ScreenText {

// Without leading and trailing spaces and tabs; newlines stay.
QString trimSpacesAndTabs(const QString& text);
// Fit for one log line: cut at `maxLength` characters when that is not negative, control
// characters written as \xNN.
QString loggable(const QString& text, qsizetype maxLength = -1);

} // namespace ScreenText
