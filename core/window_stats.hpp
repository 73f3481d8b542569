// Window statistics of one series (conventions in window.hpp: x/stride/length in, output_length(length,
// window) values out, out[i] for the window ending at input element i + window - 1).
//
//   count<T>(x, stride, length, window, int64_t* out)    number of elements != 0 (NaN counts)
//   sum<T>(x, stride, length, window, SumType<T>* out)   float64 for double input (numpy's pairwise
//                                                        order); int64 for int64 and bool input
//                                                        (wrapping like numpy's int64 sum)
//   ma<T>(..., double* out)                              sum / window, float64 for every input type
//   var<T>, stddev<T>(..., double* out)                  population (divisor window), two-pass:
//                                                        mean first, then squared deviations
//   ts_min<T>, ts_max<T>(..., T* out)                    the input's type; NaN in a window gives NaN
//   product<T>(..., SumType<T>* out)                     float64: x0 * x1 * ... in order; int64 for
//                                                        int64 and bool input (wrapping)
//   avedev<T>(..., double* out)                          mean of |x - window mean|
//   zscore<T>(..., double* out)                          (newest - mean) / population std
//
// T is double, int64_t or bool.  Every float64 result equals numpy's reduction over
// rolling_window(x, window) bit for bit; NaN anywhere in a window gives NaN (count excepted), with no
// skipping and no running update from window to window.
#pragma once

#include "window.hpp"

namespace kestrium::rolling {

template <class T>
using SumType = std::conditional_t<std::is_same_v<T, double>, double, int64_t>;

template <class T>
void count(const T* x, index stride, index length, index window, int64_t* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    int64_t running = 0;
    for (index i = 0; i < window; ++i) running += (x[i * stride] != T(0));
    out[0] = running;
    for (index p = 1; p < n_out; ++p) {
        running += (x[(p + window - 1) * stride] != T(0));
        running -= (x[(p - 1) * stride] != T(0));
        out[p] = running;
    }
}

template <class T>
void sum(const T* x, index stride, index length, index window, SumType<T>* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    if constexpr (std::is_same_v<T, double>) {
        DoubleSeries s(x, stride, length);
        window_sums(s.data(), length, window, out);
    } else {
        // Integer sums are exact in any order; unsigned arithmetic wraps as numpy's int64 does.
        uint64_t running = 0;
        for (index i = 0; i < window; ++i) running += static_cast<uint64_t>(x[i * stride]);
        out[0] = static_cast<int64_t>(running);
        for (index p = 1; p < n_out; ++p) {
            running += static_cast<uint64_t>(x[(p + window - 1) * stride]);
            running -= static_cast<uint64_t>(x[(p - 1) * stride]);
            out[p] = static_cast<int64_t>(running);
        }
    }
}

template <class T>
void ma(const T* x, index stride, index length, index window, double* out) {
    if (output_length(length, window) == 0) return;
    DoubleSeries s(x, stride, length);
    window_means(s.data(), length, window, out);
}

template <class T>
void var(const T* x, index stride, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries s(x, stride, length);
    std::vector<double> mean(static_cast<size_t>(n_out));
    window_means(s.data(), length, window, mean.data());
    window_squared_deviations(s.data(), n_out, window, mean.data(), out);
    const double n = static_cast<double>(window);
    for (index p = 0; p < n_out; ++p) out[p] = out[p] / n;
}

template <class T>
void stddev(const T* x, index stride, index length, index window, double* out) {
    var(x, stride, length, window, out);
    const index n_out = output_length(length, window);
    for (index p = 0; p < n_out; ++p) out[p] = std::sqrt(out[p]);
}

namespace detail {

// Picks the minimum (Max = false) or maximum of an older value a and a newer value b; NaN wins over
// every number.  The choice is associative, so it can be applied in any grouping.
template <bool Max, class T>
inline T pick_extreme(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (a != a) return a;
        if (b != b) return b;
    }
    if constexpr (Max) return b >= a ? b : a;
    else return b <= a ? b : a;
}

// Extremes of every window in O(length) (van Herk / Gil-Werman): the series is cut into blocks of
// `window` elements; a window covers the tail of one block and the head of the next, so its extreme
// combines a suffix extreme and a prefix extreme.
template <bool Max, class T>
void window_extremes(const T* x, index length, index window, T* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    if (window == 1) {
        std::copy(x, x + n_out, out);
        return;
    }
    Buffer<T> prefix(length), suffix(length);
    for (index start = 0; start < length; start += window) {
        const index end = std::min(start + window, length);
        prefix[start] = x[start];
        for (index i = start + 1; i < end; ++i) prefix[i] = pick_extreme<Max>(prefix[i - 1], x[i]);
        suffix[end - 1] = x[end - 1];
        for (index i = end - 2; i >= start; --i) suffix[i] = pick_extreme<Max>(x[i], suffix[i + 1]);
    }
    for (index p = 0; p < n_out; ++p) out[p] = pick_extreme<Max>(suffix[p], prefix[p + window - 1]);
}

}  // namespace detail

template <class T>
void ts_min(const T* x, index stride, index length, index window, T* out) {
    ContiguousSeries<T> s(x, stride, length);
    detail::window_extremes<false>(s.data(), length, window, out);
}

template <class T>
void ts_max(const T* x, index stride, index length, index window, T* out) {
    ContiguousSeries<T> s(x, stride, length);
    detail::window_extremes<true>(s.data(), length, window, out);
}

template <class T>
void product(const T* x, index stride, index length, index window, SumType<T>* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    if constexpr (std::is_same_v<T, double>) {
        // numpy multiplies a row's elements one after the other; every window keeps that order,
        // the loop runs across windows.
        DoubleSeries s(x, stride, length);
        const double* v = s.data();
        for (index p = 0; p < n_out; ++p) out[p] = v[p];
        for (index j = 1; j < window; ++j)
            for (index p = 0; p < n_out; ++p) out[p] *= v[p + j];
    } else {
        // Wrapping integer products are associative: prefix and suffix products per block.
        std::vector<uint64_t> v(static_cast<size_t>(length));
        for (index i = 0; i < length; ++i) v[i] = static_cast<uint64_t>(static_cast<int64_t>(x[i * stride]));
        std::vector<uint64_t> prefix(v.size()), suffix(v.size());
        for (index start = 0; start < length; start += window) {
            const index end = std::min(start + window, length);
            prefix[start] = v[start];
            for (index i = start + 1; i < end; ++i) prefix[i] = prefix[i - 1] * v[i];
            suffix[end - 1] = v[end - 1];
            for (index i = end - 2; i >= start; --i) suffix[i] = v[i] * suffix[i + 1];
        }
        for (index p = 0; p < n_out; ++p) {
            // A window starting on a block boundary is one whole block.
            out[p] = static_cast<int64_t>(p % window == 0 ? suffix[p] : suffix[p] * prefix[p + window - 1]);
        }
    }
}

template <class T>
void avedev(const T* x, index stride, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries s(x, stride, length);
    const double* v = s.data();
    std::vector<double> mean(static_cast<size_t>(n_out));
    window_means(v, length, window, mean.data());
    const double* m = mean.data();
    pairwise_terms(n_out, window, [v, m](index p, index j) { return std::fabs(v[p + j] - m[p]); }, out);
    const double n = static_cast<double>(window);
    for (index p = 0; p < n_out; ++p) out[p] = out[p] / n;
}

template <class T>
void zscore(const T* x, index stride, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries s(x, stride, length);
    const double* v = s.data();
    std::vector<double> mean(static_cast<size_t>(n_out));
    window_means(v, length, window, mean.data());
    window_stddevs(v, n_out, window, mean.data(), out);
    const double* newest = v + window - 1;
    for (index p = 0; p < n_out; ++p) out[p] = (newest[p] - mean[p]) / out[p];
}

}  // namespace kestrium::rolling
