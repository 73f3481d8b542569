// Two-series window statistics and the slope against time (conventions in window.hpp; both series
// have `length` elements and end on the same day).  Every window's means and sums are numpy's,
// computed afresh from its own values; d stands for a window's deviations from its own mean
// (da = a - mean(a) ...).
//
//   covariance<A, B>(a, sa, b, sb, length, window, double* out)
//       mean(da db)                                                (population, two-pass)
//   correlation<A, B>(a, sa, b, sb, length, window, double* out)
//       c / (std(a) * std(b)) held to [-1, 1], with c = mean(ab) - mean(a) * mean(b) where that
//       one-pass form holds (see below), else mean(da db); NaN where either window is constant
//   regression<X, Y>(x, sx, y, sy, length, window, double* out)
//       least-squares slope of y on x: (sum(xy) - (mean(x) mean(y)) window) /
//       (sum(xx) - (mean(x) mean(x)) window) where that one-pass form holds, else
//       sum(dx dy) / sum(dx dx); NaN where the x window is constant
//   slope<T>(y, stride, length, window, double* out)
//       sum(dy c) / sum(c c), c = j - (window - 1) / 2 for j = 0 .. window - 1
//
// The one-pass forms subtract products of means from means of products: where a window's spread is
// small against its mean (prices equal but for their last bits, volumes of 2e7 that move by units)
// they cancel to noise, which gave correlations in the thousands.  Deviations from the window's mean
// are exact differences of close values, so sums of them keep the precision of the spread itself;
// they cost a pass over every window's values, where the one-pass sums are shared between
// neighbouring windows.  Correlation and regression therefore keep the one-pass value where a bound
// on its rounding error shows it within 1e-10 of the statistic's scale, and sum the other windows
// from their deviations; covariance, the cheapest, always does.
//
// Element types are double, int64_t or bool (converted to float64 first); results are float64.
// NaN propagates and zero denominators follow IEEE rules, with one exception: over a constant window
// (all values equal) the deviations are rounding residue of the mean, which gives arbitrary values,
// so correlation and the regression slope are NaN there.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/rolling/window.hpp"

namespace kestrium::rolling {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// constant[p] = whether the `window` values v[p .. p + window) are all equal, for p in [0, count).
// With changed[i] = whether v[i + 1] differs from v[i] (NaN differs from all), a window is constant
// when none of its window - 1 flags is set: flags are ORed over spans of 1, 2, 4 ... flags in place,
// and two overlapping spans cover a window's flags.  Every pass runs over bytes without a branch,
// many at a time (equal neighbours are frequent in prices: a branch on them would guess wrong
// often).
inline void constant_windows(const double* v, index count, index window, bool* constant) {
    const index flags = window - 1;  // per window
    if (flags == 0) {
        std::fill(constant, constant + count, true);
        return;
    }
    const index n = count + flags - 1;
    Buffer<unsigned char> changed(n);
    unsigned char* c = changed.data();
    index i = 0;
#if defined(__SSE2__)
    // Four flags from two vector comparisons (unordered: NaN differs), stored as four bytes.
    static constexpr std::uint32_t kBytes[16] = {0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001,
                                                 0x00010100, 0x00010101, 0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                                 0x01010000, 0x01010001, 0x01010100, 0x01010101};
    for (; i + 4 <= n; i += 4) {
        const int low = _mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(v + i + 1), _mm_loadu_pd(v + i)));
        const int high = _mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(v + i + 3), _mm_loadu_pd(v + i + 2)));
        std::memcpy(c + i, &kBytes[low | high << 2], 4);
    }
#endif
    for (; i < n; ++i) c[i] = v[i + 1] != v[i];
    // Each pass doubles `covered`: c[k] is then the OR of flags k .. k + covered - 1 (of those
    // that exist).
    index covered = 1;
    for (; 2 * covered <= flags; covered *= 2)
        for (index k = 0; k + covered < n; ++k) c[k] |= c[k + covered];
    const index second = flags - covered;  // where the second span of a window starts
    for (index p = 0; p < count; ++p) constant[p] = !(c[p] | c[p + second]);
}

namespace detail {

// Where the one-pass forms are kept.  A sum of n terms in numpy's order is off by at most about 40
// roundings of the sum of the terms' magnitudes (at most 16 additions per accumulator, three to
// combine them, seven for the tail, one per halving above 128 terms), so mean(ab) - mean(a) mean(b)
// is off by at most 124 u sqrt(E[a^2] E[b^2]), u = 2^-53, and sum(xx) - n mean(x)^2 by 124 u sum(xx).
// The guards below keep a one-pass value only where that bound is below 1e-10 of the statistic's
// scale (sd(a) sd(b) for a covariance, the value itself for a slope), a tenth of the precision
// promised; everywhere else (NaN and infinities included: the comparisons fail) the window is summed
// again from its deviations.  The one-pass form is the common case: it needs no second pass over
// every window, only sums that neighbouring windows share.
inline constexpr double kOnePassRatio = 1e7;   // (E[a^2] / var a) (E[b^2] / var b), at most
inline constexpr double kOnePassSpread = 3e3;  // E[x^2] / var x for a slope, at most
// Below these the products of the guards could underflow (and sums of subnormal products lose
// their digits); such windows are summed again.  A product that overflows fails its guard, and where
// the right-hand side overflows the left one, finite, is within the ratio.
inline constexpr double kSmallestSpread = 1e-150;  // sd(a) sd(b), |slope numerator|
inline constexpr double kSmallestSum = 1e-290;     // slope denominator
inline constexpr double kLargest = std::numeric_limits<double>::max();

// out[p] = mean(ab) - mean(a) mean(b) (out holding mean(ab)) where that holds, NaN for a window to be
// summed again.  With E[a^2] = mean^2 + sd^2 the bound holds where (ma^2 + sa^2)(mb^2 + sb^2) <=
// kOnePassRatio (sa sb)^2.
[[gnu::always_inline]] inline void one_pass_covariances(const double* mean_a, const double* std_a, const double* mean_b,
                                                        const double* std_b, index count, double* out) {
    for (index p = 0; p < count; ++p) {
        const double ma = mean_a[p], sa = std_a[p], mb = mean_b[p], sb = std_b[p];
        const double spread = sa * sb, moments = (ma * ma + sa * sa) * (mb * mb + sb * sb);
        const double covariance = out[p] - ma * mb;
        const bool holds =
            std::isgreaterequal(spread, kSmallestSpread) & std::islessequal(moments, kOnePassRatio * (spread * spread));
        out[p] = holds ? covariance : kNaN;
    }
}

// The one-pass sums of a slope, each where it holds, NaN where it is to be summed again: on entry
// numerator[p] = sum(xy), denominator[p] = sum(xx); on return sum(xy) - (mean(x) mean(y)) n, held
// within 1e-10 of itself where sum(xx) sum(yy) <= kOnePassRatio numerator^2, and sum(xx) - (mean(x)
// mean(x)) n, held where sum(xx) <= kOnePassSpread denominator.
[[gnu::always_inline]] inline void one_pass_slope_sums(const double* mean_x, const double* mean_y, const double* sum_y2,
                                                       double n, index count, double* numerator, double* denominator) {
    for (index p = 0; p < count; ++p) {
        const double sum_x2 = denominator[p];
        const double num = numerator[p] - (mean_x[p] * mean_y[p]) * n;
        const double den = sum_x2 - (mean_x[p] * mean_x[p]) * n;
        numerator[p] = std::isgreaterequal(std::fabs(num), kSmallestSpread) &
                               std::islessequal(sum_x2 * sum_y2[p], kOnePassRatio * (num * num))
                           ? num
                           : kNaN;
        denominator[p] = std::isgreaterequal(den, kSmallestSum) & std::islessequal(den, kLargest) &
                                 std::islessequal(sum_x2, kOnePassSpread * den)
                             ? den
                             : kNaN;
    }
}

// out[p] = out[p] / (std_a[p] * std_b[p]), held to [-1, 1] (NaN stays NaN): the quotient of
// sums rounded on their own can pass 1 by an ulp where the series are proportional.
[[gnu::always_inline]] inline void correlations(const double* std_a, const double* std_b, index count, double* out) {
    for (index p = 0; p < count; ++p) {
        const double r = out[p] / (std_a[p] * std_b[p]);
        out[p] = r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
    }
}

// out[p] = out[p] / denominator[p].
[[gnu::always_inline]] inline void quotients(const double* denominator, index count, double* out) {
    for (index p = 0; p < count; ++p) out[p] = out[p] / denominator[p];
}

// The loops above four windows at a time where the processor has 256-bit vectors: the same
// operations (the compiler keeps the comparisons of the loops above as branches).
#if KESTRIUM_ROLLING_AVX
// value where holds (all bits set), NaN elsewhere.  In bitwise operations: the compiler makes a
// blend of a comparison into a branch per element.
KESTRIUM_AVX_TARGET inline __m256d kept_or_nan(__m256d value, __m256d holds) {
    return _mm256_or_pd(_mm256_and_pd(holds, value), _mm256_andnot_pd(holds, _mm256_set1_pd(kNaN)));
}
KESTRIUM_AVX_TARGET inline void one_pass_covariances_avx(const double* mean_a, const double* std_a,
                                                         const double* mean_b, const double* std_b, index count,
                                                         double* out) {
    const __m256d ratio = _mm256_set1_pd(kOnePassRatio), smallest = _mm256_set1_pd(kSmallestSpread);
    index p = 0;
    for (; p + 4 <= count; p += 4) {
        const __m256d ma = _mm256_loadu_pd(mean_a + p), sa = _mm256_loadu_pd(std_a + p);
        const __m256d mb = _mm256_loadu_pd(mean_b + p), sb = _mm256_loadu_pd(std_b + p);
        const __m256d spread = _mm256_mul_pd(sa, sb);
        const __m256d moments = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(ma, ma), _mm256_mul_pd(sa, sa)),
                                              _mm256_add_pd(_mm256_mul_pd(mb, mb), _mm256_mul_pd(sb, sb)));
        const __m256d covariance = _mm256_sub_pd(_mm256_loadu_pd(out + p), _mm256_mul_pd(ma, mb));
        const __m256d holds =
            _mm256_and_pd(_mm256_cmp_pd(spread, smallest, _CMP_GE_OQ),
                          _mm256_cmp_pd(moments, _mm256_mul_pd(ratio, _mm256_mul_pd(spread, spread)), _CMP_LE_OQ));
        _mm256_storeu_pd(out + p, kept_or_nan(covariance, holds));
    }
    one_pass_covariances(mean_a + p, std_a + p, mean_b + p, std_b + p, count - p, out + p);
}
KESTRIUM_AVX_TARGET inline void one_pass_slope_sums_avx(const double* mean_x, const double* mean_y,
                                                        const double* sum_y2, double n, index count, double* numerator,
                                                        double* denominator) {
    const __m256d width = _mm256_set1_pd(n), spread_limit = _mm256_set1_pd(kOnePassSpread);
    const __m256d ratio = _mm256_set1_pd(kOnePassRatio), smallest_spread = _mm256_set1_pd(kSmallestSpread);
    const __m256d smallest_sum = _mm256_set1_pd(kSmallestSum), largest = _mm256_set1_pd(kLargest);
    const __m256d sign = _mm256_set1_pd(-0.0);
    index p = 0;
    for (; p + 4 <= count; p += 4) {
        const __m256d mx = _mm256_loadu_pd(mean_x + p), my = _mm256_loadu_pd(mean_y + p);
        const __m256d sx2 = _mm256_loadu_pd(denominator + p), sy2 = _mm256_loadu_pd(sum_y2 + p);
        const __m256d num = _mm256_sub_pd(_mm256_loadu_pd(numerator + p), _mm256_mul_pd(_mm256_mul_pd(mx, my), width));
        const __m256d den = _mm256_sub_pd(sx2, _mm256_mul_pd(_mm256_mul_pd(mx, mx), width));
        const __m256d num_holds = _mm256_and_pd(
            _mm256_cmp_pd(_mm256_andnot_pd(sign, num), smallest_spread, _CMP_GE_OQ),
            _mm256_cmp_pd(_mm256_mul_pd(sx2, sy2), _mm256_mul_pd(ratio, _mm256_mul_pd(num, num)), _CMP_LE_OQ));
        const __m256d den_holds = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(den, smallest_sum, _CMP_GE_OQ), _mm256_cmp_pd(den, largest, _CMP_LE_OQ)),
            _mm256_cmp_pd(sx2, _mm256_mul_pd(spread_limit, den), _CMP_LE_OQ));
        _mm256_storeu_pd(numerator + p, kept_or_nan(num, num_holds));
        _mm256_storeu_pd(denominator + p, kept_or_nan(den, den_holds));
    }
    one_pass_slope_sums(mean_x + p, mean_y + p, sum_y2 + p, n, count - p, numerator + p, denominator + p);
}
KESTRIUM_AVX_TARGET inline void quotients_avx(const double* denominator, index count, double* out) {
    quotients(denominator, count, out);
}
KESTRIUM_AVX_TARGET inline void correlations_avx(const double* std_a, const double* std_b, index count, double* out) {
    correlations(std_a, std_b, count, out);
}
#define KESTRIUM_WIDEST(function, ...) \
    (detail::avx_available() ? detail::function##_avx(__VA_ARGS__) : detail::function(__VA_ARGS__))
#else
#define KESTRIUM_WIDEST(function, ...) detail::function(__VA_ARGS__)
#endif

// redo[0 ..) = the windows p < count whose out[p] is NaN, in order; returns how many.
inline index windows_left(const double* out, index count, index* redo) {
    index listed = 0, p = 0;
#if defined(__SSE2__)
    for (; p + 2 <= count; p += 2) {  // few are left: two at a time, a look at both
        const __m128d v = _mm_loadu_pd(out + p);
        if (_mm_movemask_pd(_mm_cmpunord_pd(v, v)) == 0) continue;
        redo[listed] = p;
        listed += out[p] != out[p];
        redo[listed] = p + 1;
        listed += out[p + 1] != out[p + 1];
    }
#endif
    for (; p < count; ++p) {
        redo[listed] = p;
        listed += out[p] != out[p];
    }
    return listed;
}

// Window means of both series and the sums of the products of their deviations (finish applied).
template <class Finish>
void centred_cross_sums(const double* a, const double* b, index count, index window, double* mean_a, double* mean_b,
                        double* out, const Finish& finish) {
    const index span = count + window - 1;
    window_means(a, span, window, mean_a);
    window_means(b, span, window, mean_b);
    pairwise_terms(count, window, CrossDeviations{a, mean_a, b, mean_b}, out, finish);
}

}  // namespace detail

template <class A, class B>
void covariance(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    for_each_chunk(a, sa, b, sb, length, window, out,
                   [window](const double* va, const double* vb, index count, double* o) {
                       Buffer<double> mean_a(count), mean_b(count);
                       const double n = static_cast<double>(window);
                       detail::centred_cross_sums(va, vb, count, window, mean_a.data(), mean_b.data(), o,
                                                  [n](double sum) { return sum / n; });
                   });
}

template <class A, class B>
void correlation(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    for_each_chunk(
        a, sa, b, sb, length, window, out, [window](const double* va, const double* vb, index count, double* o) {
            const index span = count + window - 1;
            Buffer<double> ab(span), mean_a(count), mean_b(count), std_a(count), std_b(count);
            for (index i = 0; i < span; ++i) ab[i] = va[i] * vb[i];
            window_means(ab.data(), span, window, o);
            window_means(va, span, window, mean_a.data());
            window_means(vb, span, window, mean_b.data());
            window_stddevs(va, count, window, mean_a.data(), std_a.data());
            window_stddevs(vb, count, window, mean_b.data(), std_b.data());
            KESTRIUM_WIDEST(one_pass_covariances, mean_a.data(), std_a.data(), mean_b.data(), std_b.data(), count, o);
            Buffer<index> redo(count);
            const index redone = detail::windows_left(o, count, redo.data());
            const double n = static_cast<double>(window);
            pairwise_terms_at(redo.data(), redone, count, window,
                              detail::CrossDeviations{va, mean_a.data(), vb, mean_b.data()}, o,
                              [n](double sum) { return sum / n; });
            KESTRIUM_WIDEST(correlations, std_a.data(), std_b.data(), count, o);
            Buffer<bool> constant_a(count), constant_b(count);
            constant_windows(va, count, window, constant_a.data());
            constant_windows(vb, count, window, constant_b.data());
            for (index p = 0; p < count; ++p)
                if (constant_a[p] | constant_b[p]) o[p] = kNaN;
        });
}

template <class X, class Y>
void regression(const X* x, index sx, const Y* y, index sy, index length, index window, double* out) {
    for_each_chunk(x, sx, y, sy, length, window, out,
                   [window](const double* vx, const double* vy, index count, double* o) {
                       const index span = count + window - 1;
                       Buffer<double> xy(span), x2(span), y2(span), mean_x(count), mean_y(count), denominator(count),
                           sum_y2(count);
                       for (index i = 0; i < span; ++i) {
                           xy[i] = vx[i] * vy[i];
                           x2[i] = vx[i] * vx[i];
                           y2[i] = vy[i] * vy[i];
                       }
                       window_means(vx, span, window, mean_x.data());
                       window_means(vy, span, window, mean_y.data());
                       window_sums(xy.data(), span, window, o);
                       window_sums(x2.data(), span, window, denominator.data());
                       window_sums(y2.data(), span, window, sum_y2.data());
                       KESTRIUM_WIDEST(one_pass_slope_sums, mean_x.data(), mean_y.data(), sum_y2.data(),
                                       static_cast<double>(window), count, o, denominator.data());
                       Buffer<index> redo(count);
                       index redone = detail::windows_left(o, count, redo.data());
                       pairwise_terms_at(redo.data(), redone, count, window,
                                         detail::CrossDeviations{vx, mean_x.data(), vy, mean_y.data()}, o);
                       redone = detail::windows_left(denominator.data(), count, redo.data());
                       pairwise_terms_at(redo.data(), redone, count, window,
                                         detail::SquaredDeviations{vx, mean_x.data()}, denominator.data());
                       Buffer<bool> constant_x(count);
                       constant_windows(vx, count, window, constant_x.data());
                       KESTRIUM_WIDEST(quotients, denominator.data(), count, o);
                       for (index p = 0; p < count; ++p)
                           if (constant_x[p]) o[p] = kNaN;
                   });
}

template <class T>
void slope(const T* y, index stride, index length, index window, double* out) {
    // No window fits a shorter series; a window beyond it could also overflow the sums below.
    if (output_length(length, window) == 0) return;
    // Positions centred on the middle of the window, j - (window - 1) / 2: halves and whole numbers,
    // exact, as is the sum of their squares, window (window^2 - 1) / 12 (a third of an integer is
    // an integer here, a quarter of one a binary fraction).
    Buffer<double> centred(window);
    const double middle = static_cast<double>(window - 1) / 2.0;
    for (index j = 0; j < window; ++j) centred[j] = static_cast<double>(j) - middle;
    const __int128 w = window;
    const double spread = static_cast<double>(w * (w * w - 1) / 3) / 4.0;
    for_each_chunk<double>(y, stride, length, window, out, [&](const double* v, index count, double* o) {
        Buffer<double> mean(count);
        window_means(v, count + window - 1, window, mean.data());
        pairwise_terms(count, window, detail::CentredWeightedTerms{v, mean.data(), centred.data()}, o,
                       [spread](double sum) { return sum / spread; });
    });
}

}  // namespace kestrium::rolling

#undef KESTRIUM_WIDEST
