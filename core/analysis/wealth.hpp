// Statistics of a cumulative-return curve, one column at a time.
//
//   max_drawdown(c, step, n)            the largest fall from a preceding peak, as a fraction of that
//                                       peak, of the wealth W = 1 + c (c: cumulative returns
//                                       compounded from the first date).  The wealth before the first
//                                       date is not part of the curve, so a loss on the first date
//                                       alone is no drawdown.  NaN for a column without a valid value.
//   returns_from_cumulative(c, step, n, out)
//                                       out: n per-date returns that compound into c: the first valid
//                                       value is its own return (the wealth starts at 1), every later
//                                       valid value relates to the latest valid one before it.
//
// A missing value (NaN) has no wealth: it gives a NaN return, is skipped by the running peak and
// never ends the measurement.  Inputs are only read; steps are in elements; no allocation, no global
// state, safe without the GIL.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/common/is_nan.hpp"

namespace kestrium::analysis {

using common::is_nan;

inline double max_drawdown(const double* c, std::ptrdiff_t step, std::ptrdiff_t n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double peak = nan;
    double worst = nan;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = c[i * step];
        if (is_nan(x)) continue;
        const double wealth = 1.0 + x;
        if (!(wealth <= peak)) peak = wealth;  // also takes the first valid wealth
        const double drawdown = (peak - wealth) / peak;
        if (drawdown == drawdown && !(drawdown <= worst)) worst = drawdown;
    }
    return worst;
}

inline void returns_from_cumulative(const double* c, std::ptrdiff_t step, std::ptrdiff_t n, double* out) {
    bool first = true;
    double previous = 1.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = c[i * step];
        if (is_nan(x)) {
            out[i] = x;
            continue;
        }
        const double wealth = 1.0 + x;
        // The first return is the value itself, exactly (1 + x - 1 may differ in the last bit).
        out[i] = first ? x : wealth / previous - 1.0;
        first = false;
        previous = wealth;
    }
}

}  // namespace kestrium::analysis
