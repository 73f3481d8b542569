// Rank and position of values within every window (conventions in window.hpp).
//
//   ts_rank<T>(x, stride, length, window, double* out)    rank of the newest value among its window,
//       0-based, divided by the window: the number of older values of the window that sort before
//       or equal to it.  Ties rank by age (a stable sort: the newest of equal values ranks last);
//       NaN sorts after every number and equals NaN, so a NaN newest value ranks window - 1.
//   ts_argmax<T>, ts_argmin<T>(..., double* out)          position of the window's largest /
//       smallest value, 0 = oldest; the oldest of equal extremes; a window holding NaN gives the
//       position of its oldest NaN.
//
// T is double, int64_t or bool; results are float64 and never NaN.
#pragma once

#include "core/rolling/window.hpp"

namespace kestrium::rolling {

namespace detail {

#if KESTRIUM_ROLLING_AVX
// ts_rank of float64 windows eight at a time in 256-bit vectors; returns how many windows it did
// (a multiple of 8).  The same comparisons, counts and divisions as the one-window loop.
KESTRIUM_AVX_TARGET inline index ts_rank_octets(const double* v, index count, index window, double* o) {
    const double* newest = v + window - 1;
    const __m256d n = _mm256_set1_pd(static_cast<double>(window));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d nan_rank = _mm256_set1_pd(static_cast<double>(window - 1));
    index p = 0;
    for (; p + 8 <= count; p += 8) {
        const __m256d last0 = _mm256_loadu_pd(newest + p), last1 = _mm256_loadu_pd(newest + p + 4);
        __m256d below0 = _mm256_setzero_pd(), below1 = _mm256_setzero_pd();
        for (index j = 0; j + 1 < window; ++j) {
            // ordered comparisons: a NaN compares false and is never counted
            below0 =
                _mm256_add_pd(below0, _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + p + j), last0, _CMP_LE_OQ), one));
            below1 = _mm256_add_pd(
                below1, _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + p + j + 4), last1, _CMP_LE_OQ), one));
        }
        // a NaN newest value ranks window - 1
        below0 = _mm256_blendv_pd(below0, nan_rank, _mm256_cmp_pd(last0, last0, _CMP_UNORD_Q));
        below1 = _mm256_blendv_pd(below1, nan_rank, _mm256_cmp_pd(last1, last1, _CMP_UNORD_Q));
        _mm256_storeu_pd(o + p, _mm256_div_pd(below0, n));
        _mm256_storeu_pd(o + p + 4, _mm256_div_pd(below1, n));
    }
    return p;
}
#endif

}  // namespace detail

template <class T>
void ts_rank(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, double* o) {
        const T* newest = v + window - 1;
        const double n = static_cast<double>(window);
        // The count of older values at most the newest, kept as a double (a whole number, exact)
        // so that the comparisons, the counting and the division all vectorise.
        auto finish = [&](index p, double below) {
            if constexpr (std::is_floating_point_v<T>) {
                if (newest[p] != newest[p]) below = static_cast<double>(window - 1);
            }
            o[p] = below / n;
        };
        // Windows taken kBlock at a time: their counts stay in registers over the window.
        constexpr index kBlock = 8;
        index p = 0;
#if KESTRIUM_ROLLING_AVX
        if constexpr (std::is_same_v<T, double>)
            if (detail::avx_available()) p = detail::ts_rank_octets(v, count, window, o);
#endif
        for (; p + kBlock <= count; p += kBlock) {
            T last[kBlock];
            double below[kBlock];
            for (index t = 0; t < kBlock; ++t) {
                last[t] = newest[p + t];
                below[t] = 0.0;
            }
            // a NaN compares false and is never counted
            for (index j = 0; j + 1 < window; ++j)
#pragma GCC unroll 8
                for (index t = 0; t < kBlock; ++t) below[t] += v[p + t + j] <= last[t] ? 1.0 : 0.0;
            for (index t = 0; t < kBlock; ++t) finish(p + t, below[t]);
        }
        for (; p < count; ++p) {
            double below = 0.0;
            for (index j = 0; j + 1 < window; ++j) below += v[p + j] <= newest[p] ? 1.0 : 0.0;
            finish(p, below);
        }
    });
}

namespace detail {

// A value with its position, for the position-of-extreme kernels.
template <class T>
struct Located {
    T value;
    index at;
};

// The older a or the newer b, whichever holds the extreme: NaN first, then the larger (Max) or
// smaller value, the older on ties.  Associative, so usable in any grouping.
template <bool Max, class T>
inline Located<T> pick_located(const Located<T>& a, const Located<T>& b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (a.value != a.value) return a;
        if (b.value != b.value) return b;
    }
    if constexpr (Max)
        return b.value > a.value ? b : a;
    else
        return b.value < a.value ? b : a;
}

// Positions of the extremes of `count` windows of v, with prefix and suffix extremes per block of
// `window` elements (see window_extremes).
template <bool Max, class T>
void window_argextremes(const T* v, index count, index window, double* out) {
    if (window == 1) {
        std::fill(out, out + count, 0.0);
        return;
    }
    const index span = count + window - 1;
    Buffer<Located<T>> prefix(span), suffix(span);
    for (index start = 0; start < span; start += window) {
        const index end = std::min(start + window, span);
        prefix[start] = {v[start], start};
        for (index i = start + 1; i < end; ++i) prefix[i] = pick_located<Max>(prefix[i - 1], Located<T>{v[i], i});
        suffix[end - 1] = {v[end - 1], end - 1};
        for (index i = end - 2; i >= start; --i) suffix[i] = pick_located<Max>(Located<T>{v[i], i}, suffix[i + 1]);
    }
    for (index p = 0; p < count; ++p)
        out[p] = static_cast<double>(pick_located<Max>(suffix[p], prefix[p + window - 1]).at - p);
}

}  // namespace detail

template <class T>
void ts_argmax(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, double* o) {
        detail::window_argextremes<true>(v, count, window, o);
    });
}

template <class T>
void ts_argmin(const T* x, index stride, index length, index window, double* out) {
    for_each_chunk<T>(x, stride, length, window, out, [window](const T* v, index count, double* o) {
        detail::window_argextremes<false>(v, count, window, o);
    });
}

}  // namespace kestrium::rolling
