// Skewness and excess kurtosis of every window (conventions in window.hpp).  The association of every
// operation is fixed and kept (compile without FMA contraction); means and sums are numpy's.
//
//   skew<T>(s, stride, length, window, double* out)
//       with r = s - mean(s) per window, m3 = sum((r r) r) / n, sd = population std (two-pass):
//       g = m3 / ((sd sd) sd); for window > 2 the result is c * g with
//       c = sqrt-by-pow(window (window - 1)) / (window - 2), else g.  The third moment from
//       deviations, not from the raw cubes (mean(s^3) - 3 u sd^2 - u^3 cancels to noise where the
//       spread is small against the mean).
//   kurt<T>(s, stride, length, window, double* out)
//       windows 1, 2, 3: the constants -3.0, -2.0, -1.5 for every output, whatever the values;
//       otherwise, with r = s - mean(s) per window, m2 = sum(r^2) / n, m4 = sum((r^2)^2) / n:
//       k * ((a m4) / (m2 m2) - b), k = 1.0 / ((n - 2)(n - 3)), a = n^2 - 1.0, b = 3 (n - 1)^2.
//
// T is double, int64_t or bool (converted to float64 first); results are float64.
#pragma once

#include "core/rolling/window.hpp"

namespace kestrium::rolling {

namespace detail {

#if KESTRIUM_AVX
// The sums of d^2 and of (d d) d over elements offset .. offset + len of windows p .. p + 3, d their
// deviations from the window's mean, each in the order pairwise_terms_block adds a window's terms.
KESTRIUM_AVX_TARGET inline void deviation_powers_avx(const double* x, __m256d mean, index j, __m256d& square,
                                                     __m256d& cube) {
    const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(x + j), mean);
    square = _mm256_mul_pd(d, d);
    cube = _mm256_mul_pd(square, d);
}
KESTRIUM_AVX_TARGET inline void deviation_power_sums_avx(const double* x, __m256d mean, index offset, index len,
                                                         __m256d& squares, __m256d& cubes) {
    if (len > PAIRWISE_BLOCK) {
        const index left = pairwise_split(len);
        __m256d right_squares, right_cubes;
        deviation_power_sums_avx(x, mean, offset, left, squares, cubes);
        deviation_power_sums_avx(x, mean, offset + left, len - left, right_squares, right_cubes);
        squares = _mm256_add_pd(squares, right_squares);
        cubes = _mm256_add_pd(cubes, right_cubes);
        return;
    }
    index rest = 1;
    if (len < LANES) {
        deviation_powers_avx(x, mean, offset, squares, cubes);
    } else {
        // The 8 accumulators of each sum in two halves of 4 (all 16 at once would not stay in
        // registers); each accumulator adds its terms in the same order either way.
        const index body = len - len % LANES;
        __m256d r2[LANES], r3[LANES];
#pragma GCC unroll 2
        for (index half = 0; half < LANES; half += LANES / 2) {
#pragma GCC unroll 4
            for (index j = half; j < half + LANES / 2; ++j) deviation_powers_avx(x, mean, offset + j, r2[j], r3[j]);
            for (index i = LANES; i < body; i += LANES)
#pragma GCC unroll 4
                for (index j = half; j < half + LANES / 2; ++j) {
                    __m256d square, cube;
                    deviation_powers_avx(x, mean, offset + i + j, square, cube);
                    r2[j] = _mm256_add_pd(r2[j], square);
                    r3[j] = _mm256_add_pd(r3[j], cube);
                }
        }
        squares = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(r2[0], r2[1]), _mm256_add_pd(r2[2], r2[3])),
                                _mm256_add_pd(_mm256_add_pd(r2[4], r2[5]), _mm256_add_pd(r2[6], r2[7])));
        cubes = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(r3[0], r3[1]), _mm256_add_pd(r3[2], r3[3])),
                              _mm256_add_pd(_mm256_add_pd(r3[4], r3[5]), _mm256_add_pd(r3[6], r3[7])));
        rest = body;
    }
    for (index i = rest; i < len; ++i) {
        __m256d square, cube;
        deviation_powers_avx(x, mean, offset + i, square, cube);
        squares = _mm256_add_pd(squares, square);
        cubes = _mm256_add_pd(cubes, cube);
    }
}

// window_deviation_powers four windows at a time; returns how many windows it did.
KESTRIUM_AVX_TARGET inline index window_deviation_powers_avx(const double* x, index count, index window,
                                                             const double* mean, double* squares, double* cubes) {
    index p = 0;
    for (; p + 4 <= count; p += 4) {
        __m256d s2, s3;
        deviation_power_sums_avx(x + p, _mm256_loadu_pd(mean + p), 0, window, s2, s3);
        _mm256_storeu_pd(squares + p, _mm256_add_pd(_mm256_setzero_pd(), s2));
        _mm256_storeu_pd(cubes + p, _mm256_add_pd(_mm256_setzero_pd(), s3));
    }
    return p;
}
#endif

}  // namespace detail

// squares[p], cubes[p] = the sums of d^2 and of (d d) d over window p, d = x[p + j] - mean[p], as
// pairwise_terms gives them for SquaredDeviations and CubedDeviations (with no finish): where the
// processor has 256-bit vectors, in one pass that forms every deviation once for both sums.
inline void window_deviation_powers(const double* x, index count, index window, const double* mean, double* squares,
                                    double* cubes) {
    index p = 0;
#if KESTRIUM_AVX
    if (detail::avx_available()) p = detail::window_deviation_powers_avx(x, count, window, mean, squares, cubes);
#endif
    if (p == count) return;
    pairwise_terms(count - p, window, detail::SquaredDeviations{x + p, mean + p}, squares + p);
    pairwise_terms(count - p, window, detail::CubedDeviations{x + p, mean + p}, cubes + p);
}

template <class T>
void skew(const T* x, index stride, index length, index window, double* out) {
    double c = 1.0;
    if (window > 2) {
        const __int128 pairs = static_cast<__int128>(window) * (window - 1);
        c = std::pow(static_cast<double>(pairs), 0.5) / static_cast<double>(window - 2);
    }
    for_each_chunk<double>(x, stride, length, window, out, [window, c](const double* v, index count, double* o) {
        Buffer<double> mean(count), sd(count);
        window_means(v, count + window - 1, window, mean.data());
        window_deviation_powers(v, count, window, mean.data(), sd.data(), o);
        const double n = static_cast<double>(window);
        for (index p = 0; p < count; ++p) sd[p] = sd[p] / n;
        sqrt_each(sd.data(), count);
        for (index p = 0; p < count; ++p) o[p] = (o[p] / n) / ((sd[p] * sd[p]) * sd[p]);
        if (window > 2)
            for (index p = 0; p < count; ++p) o[p] = c * o[p];
    });
}

template <class T>
void kurt(const T* x, index stride, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    if (window <= 3) {
        const double constant = window == 1 ? -3.0 : window == 2 ? -2.0 : -1.5;
        std::fill(out, out + n_out, constant);
        return;
    }
    const __int128 w = window;
    const double k = 1.0 / static_cast<double>((w - 2) * (w - 3));
    const double a = static_cast<double>(w * w) - 1.0;
    const double b = static_cast<double>(3 * (w - 1) * (w - 1));
    for_each_chunk<double>(x, stride, length, window, out, [=](const double* v, index count, double* o) {
        Buffer<double> mean(count), m4(count);
        window_means(v, count + window - 1, window, mean.data());
        const double* m = mean.data();
        const double n = static_cast<double>(window);
        auto per_element = [n](double sum) { return sum / n; };
        window_squared_deviations(v, count, window, m, o, per_element);
        pairwise_terms(
            count, window,
            [v, m](index p, index j) {
                const double d = v[p + j] - m[p];
                const double d2 = d * d;
                return d2 * d2;
            },
            m4.data(), per_element);
        for (index p = 0; p < count; ++p) {
            const double m2 = o[p];
            o[p] = k * ((a * m4[p]) / (m2 * m2) - b);
        }
    });
}

}  // namespace kestrium::rolling
