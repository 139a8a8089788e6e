#pragma once

// The power of one frame of samples through a real 8192-point transform, bins 0 to 4096,
// re² + im² without any scaling.
class FramePower {
public:
    static constexpr int size = 8192;
    static constexpr int bins = size / 2 + 1;

    virtual ~FramePower() = default;
    // Where the caller puts the `size` samples of the next frame.
    virtual double* input() = 0;
    // Transforms the input (which it may overwrite) into `bins` powers.
    virtual void transform(double* power) = 0;
};
