#pragma once

// A benchmark's checks, each a figure held against a reference measured in the same run, so a
// busy machine slows both sides alike. Every check prints its line whether or not it holds;
// `make bench` gathers the "summary:" lines into one table at the end.
#include <cstdio>

namespace BenchSummary {

// How many checks of this run did not hold; a benchmark's main returns exitCode().
inline int& failures() {
    static int count = 0;
    return count;
}

inline int exitCode() {
    return failures() == 0 ? 0 : 1;
}

// Prints "summary:\t<bench>\t<figure>\t<value>\t<reference>\t<reference value>\t<ratio>\t<goal>\t
// ok|FAIL" and returns whether value / reference stays within goal. Values are in one unit of the
// caller's choosing, named in the figure's text.
inline bool check(const char* bench, const char* figure, double value, const char* reference,
                  double referenceValue, double goal) {
    const double ratio = referenceValue > 0 ? value / referenceValue : 0;
    const bool holds = referenceValue > 0 && ratio <= goal;
    std::printf("summary:\t%s\t%s\t%.4g\t%s\t%.4g\t%.2fx\t<= %.2fx\t%s\n", bench, figure, value,
                reference, referenceValue, ratio, goal, holds ? "ok" : "FAIL");
    std::fflush(stdout);
    if (!holds) ++failures();
    return holds;
}

// A figure that must stay within a fixed limit, printed beside the same figure of a quiet run
// (its reference) measured in the same run, so a reader sees how much of it the load made.
inline bool within(const char* bench, const char* figure, double value, const char* reference,
                   double referenceValue, double limit) {
    const bool holds = value <= limit;
    std::printf("summary:\t%s\t%s\t%.4g\t%s\t%.4g\t%.2fx\t<= %.4g\t%s\n", bench, figure, value,
                reference, referenceValue, referenceValue > 0 ? value / referenceValue : 0, limit,
                holds ? "ok" : "FAIL");
    std::fflush(stdout);
    if (!holds) ++failures();
    return holds;
}

// A count that must stay within a limit whatever the machine's speed (allocations, timers left).
inline bool atMost(const char* bench, const char* figure, double value, double limit) {
    const bool holds = value <= limit;
    std::printf("summary:\t%s\t%s\t%.4g\t-\t-\t-\t<= %.4g\t%s\n", bench, figure, value, limit,
                holds ? "ok" : "FAIL");
    std::fflush(stdout);
    if (!holds) ++failures();
    return holds;
}

// A figure without a reference (reported beside the checks, never judged).
inline void report(const char* bench, const char* figure, double value) {
    std::printf("summary:\t%s\t%s\t%.4g\t-\t-\t-\t-\tinfo\n", bench, figure, value);
    std::fflush(stdout);
}

} // namespace BenchSummary
