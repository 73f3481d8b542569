// Recursive (exponential) smoothing kernels.
//
//   dma(s, s_step, n, alpha, out)                       out: n float64 values
//   dma_array(s, s_step, alpha, alpha_step, n, out)     out: n float64 values
//
// out[0] = s[0]; for i >= 1, in this order and rounding each step to float64:
//   dma:       out[i] = (out[i-1] * (1 - alpha)) + (alpha * s[i])        (1 - alpha computed once)
//   dma_array: out[i] = ((1 - alpha[i]) * out[i-1]) + (alpha[i] * s[i])  (alpha[0] is never read)
// The operation order is part of the result: compile without fused multiply-add contraction.
// Weights are used as given (any sign, infinities, NaN); a NaN in s (or in alpha from position 1
// on) makes that element and every later one NaN.  Steps are in elements and may be negative
// (reversed views); inputs are only read.  No allocation, no global state: safe on any thread.
#pragma once

#include <cstddef>

namespace kestrium::func {

inline void dma(const double* s, std::ptrdiff_t s_step, std::ptrdiff_t n, double alpha, double* out) {
    if (n < 1) return;
    const double m_alpha = 1.0 - alpha;
    double previous = s[0];
    out[0] = previous;
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        previous = (previous * m_alpha) + (alpha * s[i * s_step]);
        out[i] = previous;
    }
}

inline void dma_array(const double* s, std::ptrdiff_t s_step, const double* alpha, std::ptrdiff_t alpha_step,
                      std::ptrdiff_t n, double* out) {
    if (n < 1) return;
    double previous = s[0];
    out[0] = previous;
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double weight = alpha[i * alpha_step];
        previous = ((1.0 - weight) * previous) + (weight * s[i * s_step]);
        out[i] = previous;
    }
}

}  // namespace kestrium::func
