#pragma once

#include "audio/EqBand.h"

#include <QList>
#include <QString>

#include <variant>

// The user's own correction, "correction.txt" in the data folder: filter bands per channel in
// plain text, always added to the template in use.
namespace LocalCorrection {

constexpr const char* fileName = "correction.txt";
constexpr int maxBandsPerChannel = 10;

struct Loaded {
    QList<EqBand> l;
    QList<EqBand> r;
    bool operator==(const Loaded&) const = default;
};
struct Invalid {
    QString message;
    bool operator==(const Invalid&) const = default;
};
// No band in the file (or not read yet).
struct Unset {
    bool operator==(const Unset&) const = default;
};
using Load = std::variant<Unset, Loaded, Invalid>;

QString path();
// The text a new file gets: 42 comment lines explaining the format, each ending in a line feed,
// so that a line a user appends (`echo ... >> correction.txt`) starts a line of its own.
QString helpText();
// Writes the help text when there is no file; never touches an existing one.
void ensureFile();
// One band a line: "L|R frequency gain Q peak|lowshelf|highshelf". The first bad line makes the
// whole text invalid.
Load parse(const QString& text);

// A band glued to the end of a comment line, as happens when a line is appended to a file that
// does not end in a line feed: the whole line is a comment, so the band does nothing.
struct StrandedBand {
    int line; // counted from 1
    QString band;
    bool operator==(const StrandedBand&) const = default;
};
QList<StrandedBand> strandedBands(const QString& text);

} // namespace LocalCorrection
