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

#include "core/common/is_nan.hpp"
#include "core/rolling/window.hpp"

namespace kestrium::rolling {

namespace detail {

#if KESTRIUM_AVX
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
#if KESTRIUM_AVX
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

// Whether the newer of two values holds the window's extreme over the older: NaN first, then
// the larger (Max) or smaller value, the older on ties.  The choice is associative, so usable in
// any grouping.
template <bool Max, class T>
inline bool newer_wins(T older, T newer) {
    const bool beyond = Max ? newer > older : newer < older;
    if constexpr (std::is_floating_point_v<T>)
        return !common::is_nan(older) && (common::is_nan(newer) || beyond);
    else
        return beyond;
}

#if defined(__SSE2__)
// The prefix and suffix extremes of window_argextremes for float64 values without NaN.  The
// choice is then the strict comparison maxsd / minsd make (the first operand when it is beyond
// the second, else the second), so each step is a few instructions without a branch whose
// outcome follows the data; the forward and the backward chain of a block run side by side.
template <bool Max>
void block_extremes_without_nan(const double* v, index span, index window, double* prefix, double* prefix_at,
                                double* suffix, double* suffix_at) {
    auto beyond = [](__m128d a, __m128d b) { return Max ? _mm_cmpgt_sd(a, b) : _mm_cmplt_sd(a, b); };
    auto extreme = [](__m128d a, __m128d b) { return Max ? _mm_max_sd(a, b) : _mm_min_sd(a, b); };
    auto select = [](__m128d mask, __m128d yes, __m128d no) {
        return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
    };
    for (index start = 0; start < span; start += window) {
        const index end = std::min(start + window, span);
        __m128d first = _mm_load_sd(v + start), last = _mm_load_sd(v + end - 1);
        __m128d first_at = _mm_set_sd((double)start), last_at = _mm_set_sd((double)(end - 1));
        _mm_store_sd(prefix + start, first);
        _mm_store_sd(prefix_at + start, first_at);
        _mm_store_sd(suffix + end - 1, last);
        _mm_store_sd(suffix_at + end - 1, last_at);
        for (index i = start + 1, r = end - 2; i < end; ++i, --r) {
            const __m128d x = _mm_load_sd(v + i), y = _mm_load_sd(v + r);
            first_at = select(beyond(x, first), _mm_set_sd((double)i), first_at);  // the newer only if beyond
            first = extreme(x, first);
            last_at = select(beyond(last, y), last_at, _mm_set_sd((double)r));  // the older unless the newer is beyond
            last = extreme(last, y);
            _mm_store_sd(prefix + i, first);
            _mm_store_sd(prefix_at + i, first_at);
            _mm_store_sd(suffix + r, last);
            _mm_store_sd(suffix_at + r, last_at);
        }
    }
}
#endif

// Positions of the extremes of `count` windows of v, with prefix and suffix extremes per block of
// `window` elements (see window_extremes).  Positions are kept as doubles (whole numbers far
// below 2^53: exact), the type of the result.
template <bool Max, class T>
void window_argextremes(const T* v, index count, index window, double* out) {
    if (window == 1) {
        std::fill(out, out + count, 0.0);
        return;
    }
    const index span = count + window - 1;
    Buffer<T> prefix(span), suffix(span);
    Buffer<double> prefix_at(span), suffix_at(span);
    bool any_nan = false;
    if constexpr (std::is_floating_point_v<T>)
        for (index i = 0; i < span; ++i) any_nan |= common::is_nan(v[i]);
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>)
        if (!any_nan) {
            block_extremes_without_nan<Max>(v, span, window, prefix.data(), prefix_at.data(), suffix.data(),
                                            suffix_at.data());
            for (index p = 0; p < count; ++p) {
                const index q = p + window - 1;
                const bool newer = Max ? prefix[q] > suffix[p] : prefix[q] < suffix[p];
                out[p] = (newer ? prefix_at[q] : suffix_at[p]) - (double)p;
            }
            return;
        }
#endif
    for (index start = 0; start < span; start += window) {
        const index end = std::min(start + window, span);
        prefix[start] = v[start];
        prefix_at[start] = (double)start;
        for (index i = start + 1; i < end; ++i) {
            const bool take = newer_wins<Max>(prefix[i - 1], v[i]);
            prefix[i] = take ? v[i] : prefix[i - 1];
            prefix_at[i] = take ? (double)i : prefix_at[i - 1];
        }
        suffix[end - 1] = v[end - 1];
        suffix_at[end - 1] = (double)(end - 1);
        for (index i = end - 2; i >= start; --i) {
            const bool keep = newer_wins<Max>(v[i], suffix[i + 1]);
            suffix[i] = keep ? suffix[i + 1] : v[i];
            suffix_at[i] = keep ? suffix_at[i + 1] : (double)i;
        }
    }
    for (index p = 0; p < count; ++p) {
        const index q = p + window - 1;
        out[p] = (newer_wins<Max>(suffix[p], prefix[q]) ? prefix_at[q] : suffix_at[p]) - (double)p;
    }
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
