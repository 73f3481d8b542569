// Building blocks of the rolling-window kernels (the other headers of core/rolling/).
//
// Conventions shared by every window kernel:
//   * input: `length` elements read at x[0], x[stride], ...; strided and read-only input is fine,
//     it is never written;
//   * output: `output_length(length, window)` = length - window + 1 values (none when the series is
//     shorter than the window), written contiguously to `out`; out[i] belongs to the window that ends
//     at input element i + window - 1;
//   * window >= 1 (callers check); no Python types, no global state, re-entrant (safe from worker
//     threads without the GIL); temporaries are allocated per chunk of CHUNK windows (see
//     for_each_chunk), never per window.
//
// Sums reproduce numpy's float64 add-reduction bit for bit (core/common/numpy_sum.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/common/avx.hpp"
#include "core/common/numpy_sum.hpp"
#include "core/common/scratch_buffer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__FAST_MATH__)
#error "the window kernels rely on IEEE NaN handling and a fixed order of operations: no -ffast-math"
#endif

namespace kestrium::rolling {

using index = std::ptrdiff_t;

inline index output_length(index length, index window) { return common::window_count(length, window); }

// The scratch arrays and numpy-order sums the window kernels build on.
using common::Buffer;
using common::pairwise_terms;
using common::pairwise_terms_at;
using common::window_sums;

namespace detail {
#if KESTRIUM_AVX
using common::avx_available;
using common::detail::four_accumulators_avx;
#endif
using common::detail::KeepSum;
using common::detail::LANES;
using common::detail::PAIRWISE_BLOCK;
using common::detail::pairwise_split;
using common::detail::pairwise_terms_block;
}  // namespace detail

// ---------------------------------------------------------------- contiguous input

// Windows are computed in chunks of at most CHUNK consecutive windows.  Every output depends on its
// own window only, so chunking changes no value; it keeps the temporaries of a call small and in
// cache (whole-series temporaries are returned to the system after every call and fault back in).
inline constexpr index CHUNK = 1024;

// Calls body(v, count, out + first) for consecutive chunks of windows, where v points at the `count +
// window - 1` input elements of windows first .. first + count - 1 as a contiguous array of U: the
// input itself when it already is one, otherwise a converted copy (bool -> 0/1, int64 -> double ...).
template <class U, class T, class Out, class Body>
void for_each_chunk(const T* x, index stride, index length, index window, Out* out, const Body& body) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    const bool direct = std::is_same_v<T, U> && stride == 1;
    Buffer<U> converted(direct ? 0 : std::min(CHUNK, n_out) + window - 1);
    for (index first = 0; first < n_out; first += CHUNK) {
        const index count = std::min(CHUNK, n_out - first);
        const U* v = nullptr;
        if constexpr (std::is_same_v<T, U>) {
            if (direct) v = x + first;
        }
        if (!direct) {
            const index span = count + window - 1;
            const T* from = x + first * stride;
            for (index i = 0; i < span; ++i) converted[i] = static_cast<U>(from[i * stride]);
            v = converted.data();
        }
        body(v, count, out + first);
    }
}

// The same over two series of equal length: body(a, b, count, out + first), both as float64.
template <class A, class B, class Body>
void for_each_chunk(const A* a, index sa, const B* b, index sb, index length, index window, double* out,
                    const Body& body) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    const bool direct_a = std::is_same_v<A, double> && sa == 1;
    const bool direct_b = std::is_same_v<B, double> && sb == 1;
    const index span_max = std::min(CHUNK, n_out) + window - 1;
    Buffer<double> copy_a(direct_a ? 0 : span_max), copy_b(direct_b ? 0 : span_max);
    for (index first = 0; first < n_out; first += CHUNK) {
        const index count = std::min(CHUNK, n_out - first);
        const index span = count + window - 1;
        auto chunk_of = [&](const auto* x, index stride, bool direct, Buffer<double>& copy) -> const double* {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
            if constexpr (std::is_same_v<T, double>) {
                if (direct) return x + first;
            }
            const T* from = x + first * stride;
            for (index i = 0; i < span; ++i) copy[i] = static_cast<double>(from[i * stride]);
            return copy.data();
        };
        body(chunk_of(a, sa, direct_a, copy_a), chunk_of(b, sb, direct_b, copy_b), count, out + first);
    }
}

// Window means as numpy's mean along a window view gives them: the sum divided by the window.
inline void window_means(const double* x, index length, index window, double* out) {
    const double n = static_cast<double>(window);
    window_sums(x, length, window, out, [n](double sum) { return sum / n; });
}

namespace detail {
#if KESTRIUM_AVX
// sqrt_each four at a time (the narrower instruction takes twice as long per value); returns
// how many it did.
KESTRIUM_AVX_TARGET inline index sqrt_quads(double* v, index n) {
    index i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_sqrt_pd(_mm256_loadu_pd(v + i)));
    return i;
}
#endif
}  // namespace detail

// v[i] = sqrt(v[i]) (IEEE square root).  std::sqrt may set errno, which keeps the compiler from
// vectorising a loop of it; the SSE2 instruction is the same correctly rounded operation.
inline void sqrt_each(double* v, index n) {
    index i = 0;
#if KESTRIUM_AVX
    if (detail::avx_available()) i = detail::sqrt_quads(v, n);
#endif
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(v + i, _mm_sqrt_pd(_mm_loadu_pd(v + i)));
#endif
    for (; i < n; ++i) v[i] = std::sqrt(v[i]);
}

namespace detail {

// x[p + j] - mean[p]: element j's deviation from the mean of window p, also for windows p, p + 1
// (and p + 2, p + 3) at once; the terms below are built on it.
inline double deviation(const double* x, const double* mean, index p, index j) { return x[p + j] - mean[p]; }
#if defined(__SSE2__)
inline __m128d deviation_pair(const double* x, const double* mean, index p, index j) {
    return _mm_sub_pd(_mm_loadu_pd(x + p + j), _mm_loadu_pd(mean + p));
}
#endif
#if KESTRIUM_AVX
KESTRIUM_AVX_TARGET inline __m256d deviation_quad(const double* x, const double* mean, index p, index j) {
    return _mm256_sub_pd(_mm256_loadu_pd(x + p + j), _mm256_loadu_pd(mean + p));
}
#endif

// d * d (Power 2) or (d * d) * d (Power 3) with d = x[p + j] - mean[p].
template <int Power>
struct DeviationPowers {
    static_assert(Power == 2 || Power == 3);
    const double* x;
    const double* mean;
    double operator()(index p, index j) const {
        const double d = deviation(x, mean, p, j);
        return Power == 2 ? d * d : (d * d) * d;
    }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const {
        const __m128d d = deviation_pair(x, mean, p, j), square = _mm_mul_pd(d, d);
        return Power == 2 ? square : _mm_mul_pd(square, d);
    }
#endif
#if KESTRIUM_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        const __m256d d = deviation_quad(x, mean, p, j), square = _mm256_mul_pd(d, d);
        return Power == 2 ? square : _mm256_mul_pd(square, d);
    }
#endif
};
using SquaredDeviations = DeviationPowers<2>;
using CubedDeviations = DeviationPowers<3>;

// |x[p + j] - mean[p]| (the sign bit cleared, as fabs does).
struct AbsoluteDeviations {
    const double* x;
    const double* mean;
    double operator()(index p, index j) const { return std::fabs(deviation(x, mean, p, j)); }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const { return _mm_andnot_pd(_mm_set1_pd(-0.0), deviation_pair(x, mean, p, j)); }
#endif
#if KESTRIUM_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_andnot_pd(_mm256_set1_pd(-0.0), deviation_quad(x, mean, p, j));
    }
#endif
};

// x[p + j] * weight[j], also for windows p and p + 1 at once.
struct WeightedTerms {
    const double* x;
    const double* weight;
    double operator()(index p, index j) const { return x[p + j] * weight[j]; }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const { return _mm_mul_pd(_mm_loadu_pd(x + p + j), _mm_set1_pd(weight[j])); }
#endif
#if KESTRIUM_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_mul_pd(_mm256_loadu_pd(x + p + j), _mm256_set1_pd(weight[j]));
    }
#endif
};

// (x[p + j] - mean[p]) * weight[j].
struct CentredWeightedTerms {
    const double* x;
    const double* mean;
    const double* weight;
    double operator()(index p, index j) const { return deviation(x, mean, p, j) * weight[j]; }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const { return _mm_mul_pd(deviation_pair(x, mean, p, j), _mm_set1_pd(weight[j])); }
#endif
#if KESTRIUM_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_mul_pd(deviation_quad(x, mean, p, j), _mm256_set1_pd(weight[j]));
    }
#endif
};

// (a[p + j] - mean_a[p]) * (b[p + j] - mean_b[p]): products of deviations from each window's own
// means.
struct CrossDeviations {
    const double* a;
    const double* mean_a;
    const double* b;
    const double* mean_b;
    double operator()(index p, index j) const { return deviation(a, mean_a, p, j) * deviation(b, mean_b, p, j); }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const {
        return _mm_mul_pd(deviation_pair(a, mean_a, p, j), deviation_pair(b, mean_b, p, j));
    }
#endif
#if KESTRIUM_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_mul_pd(deviation_quad(a, mean_a, p, j), deviation_quad(b, mean_b, p, j));
    }
#endif
};

}  // namespace detail

// Sums of squared deviations of every window from its mean (numpy's two-pass variance before the
// division): finish(sum over j of (x[p + j] - mean[p])^2).
template <class Finish = detail::KeepSum>
void window_squared_deviations(const double* x, index count, index window, const double* mean, double* out,
                               const Finish& finish = {}) {
    pairwise_terms(count, window, detail::SquaredDeviations{x, mean}, out, finish);
}

// Population variances of every window (numpy's var with ddof 0) given the window means.
inline void window_variances(const double* x, index count, index window, const double* mean, double* out) {
    const double n = static_cast<double>(window);
    window_squared_deviations(x, count, window, mean, out, [n](double sum) { return sum / n; });
}

// Population standard deviations of every window (numpy's std with ddof 0) given the window means.
inline void window_stddevs(const double* x, index count, index window, const double* mean, double* out) {
    window_variances(x, count, window, mean, out);
    sqrt_each(out, count);
}

}  // namespace kestrium::rolling
