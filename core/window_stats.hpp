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

#include "is_nan.hpp"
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
    if constexpr (std::is_same_v<T, double>) {
        for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
            window_sums(v, count + window - 1, window, o);
        });
    } else {
        // Integer sums are exact in any order; unsigned arithmetic wraps as numpy's int64 does.
        const index n_out = output_length(length, window);
        if (n_out == 0) return;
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
    for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
        window_means(v, count + window - 1, window, o);
    });
}

template <class T>
void var(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
        Buffer<double> mean(count);
        window_means(v, count + window - 1, window, mean.data());
        window_variances(v, count, window, mean.data(), o);
    });
}

template <class T>
void stddev(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
        Buffer<double> mean(count);
        window_means(v, count + window - 1, window, mean.data());
        window_stddevs(v, count, window, mean.data(), o);
    });
}

namespace detail {

// Picks the minimum (Max = false) or maximum of an older value a and a newer value b; NaN wins over
// every number.  The choice is associative, so it can be applied in any grouping.
template <bool Max, class T>
inline T pick_extreme(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (core::is_nan(a)) return a;
        if (core::is_nan(b)) return b;
    }
    if constexpr (Max) return b >= a ? b : a;
    else return b <= a ? b : a;
}

// Extremes of `count` windows of v in O(count + window) (van Herk / Gil-Werman): the input is cut
// into blocks of `window` elements; a window covers the tail of one block and the head of the next,
// so its extreme combines a suffix extreme and a prefix extreme.
template <bool Max, class T>
void window_extremes(const T* v, index count, index window, T* out) {
    if (window == 1) {
        std::copy(v, v + count, out);
        return;
    }
    const index span = count + window - 1;
    Buffer<T> prefix(span), suffix(span);
    for (index start = 0; start < span; start += window) {
        const index end = std::min(start + window, span);
        prefix[start] = v[start];
        for (index i = start + 1; i < end; ++i) prefix[i] = pick_extreme<Max>(prefix[i - 1], v[i]);
        suffix[end - 1] = v[end - 1];
        for (index i = end - 2; i >= start; --i) suffix[i] = pick_extreme<Max>(v[i], suffix[i + 1]);
    }
    for (index p = 0; p < count; ++p) out[p] = pick_extreme<Max>(suffix[p], prefix[p + window - 1]);
}

}  // namespace detail

template <class T>
void ts_min(const T* x, index stride, index length, index window, T* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, T* o) {
        detail::window_extremes<false>(v, count, window, o);
    });
}

template <class T>
void ts_max(const T* x, index stride, index length, index window, T* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, T* o) {
        detail::window_extremes<true>(v, count, window, o);
    });
}

template <class T>
void product(const T* x, index stride, index length, index window, SumType<T>* out) {
    if constexpr (std::is_same_v<T, double>) {
        // numpy multiplies a row's elements one after the other; every window keeps that order,
        // the loop runs across windows.
        for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
            for (index p = 0; p < count; ++p) o[p] = v[p];
            for (index j = 1; j < window; ++j)
                for (index p = 0; p < count; ++p) o[p] *= v[p + j];
        });
    } else {
        // Wrapping integer products are associative: prefix and suffix products per block.
        for_each_chunk<uint64_t>(x, stride, length, window, out, [window](const uint64_t* v, index count, int64_t* o) {
            const index span = count + window - 1;
            Buffer<uint64_t> prefix(span), suffix(span);
            for (index start = 0; start < span; start += window) {
                const index end = std::min(start + window, span);
                prefix[start] = v[start];
                for (index i = start + 1; i < end; ++i) prefix[i] = prefix[i - 1] * v[i];
                suffix[end - 1] = v[end - 1];
                for (index i = end - 2; i >= start; --i) suffix[i] = v[i] * suffix[i + 1];
            }
            for (index p = 0; p < count; ++p) {
                // A window starting on a block boundary is one whole block.
                o[p] = static_cast<int64_t>(p % window == 0 ? suffix[p] : suffix[p] * prefix[p + window - 1]);
            }
        });
    }
}

template <class T>
void avedev(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
        Buffer<double> mean(count);
        window_means(v, count + window - 1, window, mean.data());
        const double* m = mean.data();
        const double n = static_cast<double>(window);
        pairwise_terms(count, window, [v, m](index p, index j) { return std::fabs(v[p + j] - m[p]); }, o,
                       [n](double sum) { return sum / n; });
    });
}

template <class T>
void zscore(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<double>(x, stride, length, window, out, [window](const double* v, index count, double* o) {
        Buffer<double> mean(count);
        window_means(v, count + window - 1, window, mean.data());
        window_stddevs(v, count, window, mean.data(), o);
        const double* newest = v + window - 1;
        for (index p = 0; p < count; ++p) o[p] = (newest[p] - mean[p]) / o[p];
    });
}

}  // namespace kestrium::rolling
