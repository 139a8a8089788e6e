#pragma once

#include <QString>

// One filter of an equaliser curve: `freq` in Hz, `gain` in dB, quality `q`; `type` "lowshelf" or
// "highshelf" makes a shelf, anything else a peak.
struct EqBand {
    double freq = 0;
    double gain = 0;
    double q = 0;
    QString type;
    bool operator==(const EqBand&) const = default;
};
