// Kernels that look back along one instrument's series.
//
//   ref_length(n, lookback)                     the number of values a reference keeps: the first
//                                               max(n - lookback, 0) elements of its input (a prefix
//                                               of the input itself, nothing is copied).
//   cross<A, B>(s1, step1, s2, step2, n, out)   out: max(n - 1, 0) bools, where n is the input
//                                               length; out[i] = s1[i] <= s2[i] && s1[i+1] > s2[i+1].
//                                               A comparison with NaN is false.  A step of 0
//                                               broadcasts a plain number operand.
// Inputs are only read; no allocation, no global state.
#pragma once

#include <cstddef>

namespace kestrium::func {

constexpr std::ptrdiff_t ref_length(std::ptrdiff_t n, std::ptrdiff_t lookback) {
    return n > lookback ? n - lookback : 0;
}

template <class A, class B>
inline void cross(const A* s1, std::ptrdiff_t step1, const B* s2, std::ptrdiff_t step2, std::ptrdiff_t n, bool* out) {
    if (n < 2) return;
    bool was_below = s1[0] <= s2[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const A x = s1[i * step1];
        const B y = s2[i * step2];
        out[i - 1] = was_below && x > y;
        was_below = x <= y;
    }
}

}  // namespace kestrium::func
