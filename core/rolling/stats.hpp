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
//   ts_min<T>, ts_max<T>(..., T* out)                    the input's type; NaN in a window gives NaN;
//                                                        a tie of +0.0 and -0.0 keeps the zero
//                                                        numpy's reduction keeps (see
//                                                        numpy_reduction_lanes)
//   product<T>(..., SumType<T>* out)                     float64: x0 * x1 * ... in order; int64 for
//                                                        int64 and bool input (wrapping)
//   avedev<T>(..., double* out)                          mean of |x - window mean|
//   zscore<T>(..., double* out)                          (newest - mean) / population std
//
// T is double, int64_t or bool.  Every float64 result equals numpy's reduction over
// rolling_window(x, window) bit for bit; NaN anywhere in a window gives NaN (count excepted), with no
// skipping and no running update from window to window.
#pragma once

#include "core/common/is_nan.hpp"
#include "core/rolling/window.hpp"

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
        if (common::is_nan(a)) return a;
        if (common::is_nan(b)) return b;
    }
    if constexpr (Max)
        return b >= a ? b : a;
    else
        return b <= a ? b : a;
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

// Which of +0.0 and -0.0 numpy's float64 maximum (minimum) reduction of a row returns when both are
// its extreme depends on the order in which its loop folds the elements, and that depends on the
// width of the vectors of the loop numpy dispatched to on this machine: `lanes` float64 values, or
// 0 for an element-by-element loop.  The module that binds the kernels finds the width from numpy
// itself when it is imported (0 until then); per shared object, as every module has its own copy.
inline int numpy_reduction_lanes = 0;
inline constexpr int kMaxReductionLanes = 16;

namespace detail {

// numpy's fold of a maximum (minimum) reduction: the left operand stays only when it is greater
// (less) or NaN, so of two equal values the right one stays.
template <bool Max>
inline double numpy_fold(double a, double b) {
    if (a != a) return a;
    return (Max ? a > b : a < b) ? a : b;
}

// numpy's reduction of n >= 1 values: the first value starts the result; the others are folded into
// `lanes` accumulators starting from it, eight vectors at a time ((v0 v1)(v2 v3))((v4 v5)(v6 v7)),
// then one vector at a time; the accumulators are folded in halves (lane i with lane i + half),
// then the elements left over one by one.
template <bool Max>
double numpy_reduction(const double* v, index n, int lanes) {
    double result = v[0];
    const double* p = v + 1;
    index left = n - 1;
    if (lanes <= 0 || left < 1) {
        for (; left > 0; --left, ++p) result = numpy_fold<Max>(result, *p);
        return result;
    }
    double acc[kMaxReductionLanes];
    for (int l = 0; l < lanes; ++l) acc[l] = result;
    for (const index wide = 8 * lanes; left >= wide; left -= wide, p += wide) {
        for (int l = 0; l < lanes; ++l) {
            auto at = [&](int k) { return p[k * lanes + l]; };
            const double r01 = numpy_fold<Max>(at(0), at(1)), r23 = numpy_fold<Max>(at(2), at(3));
            const double r45 = numpy_fold<Max>(at(4), at(5)), r67 = numpy_fold<Max>(at(6), at(7));
            acc[l] = numpy_fold<Max>(acc[l], numpy_fold<Max>(numpy_fold<Max>(r01, r23), numpy_fold<Max>(r45, r67)));
        }
    }
    for (; left >= lanes; left -= lanes, p += lanes)
        for (int l = 0; l < lanes; ++l) acc[l] = numpy_fold<Max>(acc[l], p[l]);
    for (int half = lanes / 2; half >= 1; half /= 2)
        for (int l = 0; l < half; ++l) acc[l] = numpy_fold<Max>(acc[l], acc[l + half]);
    result = acc[0];
    for (; left > 0; --left, ++p) result = numpy_fold<Max>(result, *p);
    return result;
}

// Extremes of float64 windows, with the zero numpy keeps where a window's extreme is a zero and
// the window holds zeros of both signs (found by counting them as the window slides).
template <bool Max>
void window_extremes_as_numpy(const double* v, index count, index window, double* out, int lanes) {
    window_extremes<Max>(v, count, window, out);
    bool zero_extreme = false;  // the common case, no window whose extreme is a zero, costs one scan
    for (index p = 0; p < count; ++p) zero_extreme |= out[p] == 0.0;
    if (!zero_extreme) return;
    index positive = 0, negative = 0;
    auto tally = [&](double x, index step) {
        const bool zero = x == 0.0, sign = std::signbit(x);
        negative += (zero & sign) * step;
        positive += (zero & !sign) * step;
    };
    for (index i = 0; i < window - 1; ++i) tally(v[i], 1);
    for (index p = 0; p < count; ++p) {
        tally(v[p + window - 1], 1);
        if (out[p] == 0.0 && positive > 0 && negative > 0) out[p] = numpy_reduction<Max>(v + p, window, lanes);
        tally(v[p], -1);
    }
}

template <bool Max, class T>
void window_extremes_of(const T* v, index count, index window, T* out) {
    if constexpr (std::is_same_v<T, double>) {
        window_extremes_as_numpy<Max>(v, count, window, out, numpy_reduction_lanes);
    } else {
        window_extremes<Max>(v, count, window, out);
    }
}

}  // namespace detail

template <class T>
void ts_min(const T* x, index stride, index length, index window, T* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, T* o) {
        detail::window_extremes_of<false>(v, count, window, o);
    });
}

template <class T>
void ts_max(const T* x, index stride, index length, index window, T* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, T* o) {
        detail::window_extremes_of<true>(v, count, window, o);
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
        pairwise_terms(count, window, detail::AbsoluteDeviations{v, m}, o, [n](double sum) { return sum / n; });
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
