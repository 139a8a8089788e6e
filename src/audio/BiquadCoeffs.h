#pragma once

// One biquad stage, already divided by a0:
//     y[n] = b0·x[n] + b1·x[n−1] + b2·x[n−2] − a1·y[n−1] − a2·y[n−2]
struct BiquadCoeffs {
    float b0 = 1;
    float b1 = 0;
    float b2 = 0;
    float a1 = 0;
    float a2 = 0;

    bool operator==(const BiquadCoeffs&) const = default;
};
