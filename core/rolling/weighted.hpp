// Fixed-weight averages of every window (conventions in window.hpp).  Column j of a window is its
// j-th oldest value; the result is the sum over j of value * weight[j] in numpy's pairwise order.
//
//   ema<T>(x, stride, length, window, double* out)   weight[j] = (1 - a)^(window - 1 - j) * a with
//                                                    a = 2.0 / (window + 1); not normalised (the
//                                                    weights sum to 1 - (1 - a)^window)
//   wma<T>(x, stride, length, window, double* out)   weight[j] = 2 (j + 1) / (window (window + 1))
//
// T is double, int64_t or bool (true weighs as 1); results are float64; a NaN in a window gives NaN.
#pragma once

#include "core/rolling/window.hpp"

namespace kestrium::rolling {

inline std::vector<double> ema_weights(index window) {
    const double alpha = 2.0 / static_cast<double>(window + 1);
    const double base = 1.0 - alpha;
    std::vector<double> weight(static_cast<size_t>(window));
    for (index j = 0; j < window; ++j) weight[j] = std::pow(base, static_cast<double>(window - 1 - j)) * alpha;
    return weight;
}

inline std::vector<double> wma_weights(index window) {
    const double denominator = static_cast<double>(static_cast<__int128>(window) * (window + 1));
    std::vector<double> weight(static_cast<size_t>(window));
    for (index j = 0; j < window; ++j) weight[j] = static_cast<double>(2 * (j + 1)) / denominator;
    return weight;
}

// out[p] = sum over j of x[p + j] * weight[j], numpy's order.
template <class T>
void weighted_window_sums(const T* x, index stride, index length, index window, const double* weight, double* out) {
    for_each_chunk<double>(x, stride, length, window, out, [window, weight](const double* v, index count, double* o) {
        pairwise_terms(count, window, detail::WeightedTerms{v, weight}, o);
    });
}

template <class T>
void ema(const T* x, index stride, index length, index window, double* out) {
    if (output_length(length, window) == 0) return;
    const std::vector<double> weight = ema_weights(window);
    weighted_window_sums(x, stride, length, window, weight.data(), out);
}

template <class T>
void wma(const T* x, index stride, index length, index window, double* out) {
    if (output_length(length, window) == 0) return;
    const std::vector<double> weight = wma_weights(window);
    weighted_window_sums(x, stride, length, window, weight.data(), out);
}

}  // namespace kestrium::rolling
