// NaN-filling kernels along one instrument's float64 series.
//
//   any_nan(s, step, n)                          true when one of the n values is NaN.
//   fillna_value(s, step, n, v, out)             out: n values; v where s is NaN, s elsewhere.
//   fillna_forward(s, step, n, limit, out)       out: n values; a NaN at most `limit` positions after
//                                                the latest valid value takes that value; leading
//                                                NaNs (no valid value before them) stay NaN.
//   fillna_mean(s, step, n, window, out)         out: n values; a NaN at position p >= window - 1
//                                                takes the mean of the valid values among
//                                                s[p - window + 1 .. p] (input values, never filled
//                                                ones), summed in numpy's order (np.nanmean of the
//                                                window rows); the first window - 1 positions are
//                                                copied.  window >= 1.  Returns true when some filled
//                                                window held no valid value (its mean is NaN; numpy
//                                                warns "Mean of empty slice" then).
// Callers that return the input itself when there is nothing to fill test any_nan first
// (for fillna_mean over positions window - 1 onwards).  Inputs are only read; steps are in
// elements; no allocation, no global state.
#pragma once

#include <cstddef>

#include "core/common/is_nan.hpp"
#include "core/common/numpy_sum.hpp"

namespace kestrium::func {

using common::is_nan;
using common::numpy_pairwise_sum;

inline bool any_nan(const double* s, std::ptrdiff_t step, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = s[i * step];
        if (is_nan(v)) return true;
    }
    return false;
}

inline void fillna_value(const double* s, std::ptrdiff_t step, std::ptrdiff_t n, double v, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = s[i * step];
        out[i] = is_nan(x) ? v : x;
    }
}

inline void fillna_forward(const double* s, std::ptrdiff_t step, std::ptrdiff_t n, double limit, double* out) {
    // Position of the latest valid value; 0 before the first one, so leading NaNs within the
    // limit copy s[0], itself a NaN, exactly as the vectorised formulation does.
    std::ptrdiff_t latest = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = s[i * step];
        if (!is_nan(x)) {
            latest = i;
            out[i] = x;
        } else {
            out[i] = static_cast<double>(i - latest) <= limit ? s[latest * step] : x;
        }
    }
}

inline bool fillna_mean(const double* s, std::ptrdiff_t step, std::ptrdiff_t n, std::ptrdiff_t window, double* out) {
    bool empty_window = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = s[i * step];
    for (std::ptrdiff_t p = window - 1; p < n; ++p) {
        const double x = s[p * step];
        if (!is_nan(x)) continue;
        const double* first = s + (p - window + 1) * step;
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t j = 0; j < window; ++j) {
            const double v = first[j * step];
            count += !is_nan(v);
        }
        const double total = numpy_pairwise_sum(
            [first, step](std::ptrdiff_t j) {
                const double v = first[j * step];
                return is_nan(v) ? 0.0 : v;
            },
            window);
        if (count == 0) empty_window = true;
        out[p] = total / static_cast<double>(count);
    }
    return empty_window;
}

}  // namespace kestrium::func
