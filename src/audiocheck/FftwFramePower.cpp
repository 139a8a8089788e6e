#include "audiocheck/FftwFramePower.h"

#include <mutex>
#include <new>

namespace {

// The planner is not thread-safe; executing one plan on other buffers of the same alignment
// is. fftw_malloc gives every buffer the alignment the plan was made for.
fftw_plan sharedPlan() {
    static std::once_flag once;
    static fftw_plan plan = nullptr;
    std::call_once(once, [] {
        double* in = fftw_alloc_real(FramePower::size);
        fftw_complex* out = fftw_alloc_complex(FramePower::bins);
        // Estimated, not measured: the same plan on every run, made at once.
        plan = fftw_plan_dft_r2c_1d(FramePower::size, in, out, FFTW_ESTIMATE);
        fftw_free(in);
        fftw_free(out);
    });
    return plan;
}

} // namespace

FftwFramePower::FftwFramePower() : in_(fftw_alloc_real(size)), out_(fftw_alloc_complex(bins)) {
    if (!in_ || !out_) throw std::bad_alloc();
}

FftwFramePower::~FftwFramePower() {
    fftw_free(in_);
    fftw_free(out_);
}

void FftwFramePower::transform(double* power) {
    fftw_execute_dft_r2c(sharedPlan(), in_, out_);
    for (int k = 0; k < bins; ++k)
        power[k] = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
}
