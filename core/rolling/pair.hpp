// Two-series window statistics and the slope against time (conventions in window.hpp; both series
// have `length` elements and end on the same day).  Every window's means and sums are numpy's,
// computed afresh from its own values; d stands for a window's deviations from its own mean
// (da = a - mean(a) ...).
//
//   covariance<A, B>(a, sa, b, sb, length, window, double* out)
//       (population) mean(ab) - mean(a) * mean(b) where that one-pass form holds (see below), with
//       means as window sums times 1 / n, else mean(da db)
//   correlation<A, B>(a, sa, b, sb, length, window, double* out)
//       c / (std(a) * std(b)) held to [-1, 1], with c = mean(ab) - mean(a) * mean(b) where that
//       one-pass form holds (see below), else mean(da db); NaN where either window is constant
//   regression<X, Y>(x, sx, y, sy, length, window, double* out)
//       least-squares slope of y on x: (sum(xy) - (mx my) window) / (sum(xx) - (mx mx) window),
//       mx and my the window sums times 1 / n, where that one-pass form holds, else
//       sum(dx dy) / sum(dx dx); NaN where the x window is constant
//   slope<T>(y, stride, length, window, double* out)
//       sum(dy c) / sum(c c), c = j - (window - 1) / 2 for j = 0 .. window - 1
//
// The one-pass forms subtract products of means from means of products: where a window's spread is
// small against its mean (prices equal but for their last bits, volumes of 2e7 that move by units)
// they cancel to noise, which gave correlations in the thousands.  Deviations from the window's mean
// are exact differences of close values, so sums of them keep the precision of the spread itself;
// they cost a pass over every window's values, where the one-pass sums are shared between
// neighbouring windows.  Covariance, correlation and regression therefore keep the one-pass value
// where a bound on its rounding error shows it within 1e-10 of the statistic's scale, and sum the
// other windows from their deviations.
//
// Element types are double, int64_t or bool (converted to float64 first); results are float64.
// NaN propagates and zero denominators follow IEEE rules, with one exception: over a constant window
// (all values equal) the deviations are rounding residue of the mean, which gives arbitrary values,
// so correlation and the regression slope are NaN there.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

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

// Regression and covariance start from window sums alone (window_pair_sums) and divide none of them
// per window: a division costs more than the rest of these loops together.  Their window means are
// the sums times 1 / n, an extra rounding well inside the bounds; the windows summed again get
// numpy's means (exact_means_at), from which their deviations are taken.

// The steps of the longest chain of additions in numpy's sum of len terms (one per group of 8 past
// the first, three to combine the 8 accumulators, one per element of the tail, one per halving).
inline index pairwise_depth(index len) {
    if (len > PAIRWISE_BLOCK) {
        const index left = pairwise_split(len);
        return 1 + std::max(pairwise_depth(left), pairwise_depth(len - left));
    }
    if (len < LANES) return len - 1;
    return (len / LANES - 1) + 3 + len % LANES;
}

// The bound of a slope numerator's guard, for its window: with d = pairwise_depth(window), sum(xy)
// is off by at most (d + 1) u sum|xy|, and (mx my) n by at most (2 d + 6) u sum|x| sum|y| / n (the
// sums of the means, their scaling and products), both at most sqrt(sum(xx) sum(yy)) times that;
// (3 d + 10) u sqrt(sum(xx) sum(yy)) is within 1e-10 of the numerator where sum(xx) sum(yy) <=
// numerator^2 1e-20 / ((3 d + 10) u)^2.  Short windows round far less than kOnePassRatio allows for.
inline double slope_ratio(index window) {
    const double steps = 3.0 * static_cast<double>(pairwise_depth(window)) + 10.0;
    return 1e-20 / ((steps * steps) * 0x1p-106);
}

// The one-pass sums of a slope, each where it holds, NaN where it is to be summed again: with
// mx = sum(x) / n, my = sum(y) / n (as products with 1 / n, also stored to mean_x, mean_y), on entry
// numerator[p] = sum(xy), denominator[p] = sum(xx); on return sum(xy) - (mx my) n, held within 1e-10
// of itself where sum(xx) sum(yy) <= ratio numerator^2 (ratio = slope_ratio(n)), and sum(xx) - (mx mx) n, held where
// sum(xx) <= kOnePassSpread denominator.  The windows left (NaN) are listed in redo_numerator[0 ..
// listed.first) and redo_denominator[0 .. listed.second), after the `listed` given.
[[gnu::always_inline]] inline std::pair<index, index> one_pass_slope_sums(
    double n, double ratio, index count, const double* sum_x, const double* sum_y, const double* sum_y2, double* mean_x,
    double* mean_y, double* numerator, double* denominator, index* redo_numerator, index* redo_denominator,
    std::pair<index, index> listed = {0, 0}, index first = 0) {
    const double k = 1.0 / n;
    for (index p = 0; p < count; ++p) {
        const double mx = sum_x[p] * k, my = sum_y[p] * k, sum_x2 = denominator[p];
        const double num = numerator[p] - (mx * my) * n;
        const double den = sum_x2 - (mx * mx) * n;
        mean_x[p] = mx;
        mean_y[p] = my;
        numerator[p] = std::isgreaterequal(std::fabs(num), kSmallestSpread) &
                               std::islessequal(sum_x2 * sum_y2[p], ratio * (num * num))
                           ? num
                           : kNaN;
        denominator[p] = std::isgreaterequal(den, kSmallestSum) & std::islessequal(den, kLargest) &
                                 std::islessequal(sum_x2, kOnePassSpread * den)
                             ? den
                             : kNaN;
        redo_numerator[listed.first] = first + p;
        listed.first += numerator[p] != numerator[p];
        redo_denominator[listed.second] = first + p;
        listed.second += denominator[p] != denominator[p];
    }
    return listed;
}

// Covariances from window sums alone, where they hold: on entry the window sums of a, b, ab, aa and
// bb (ab in out); on return mean_a, mean_b (the sums times 1 / n; they may be the arrays of sum_aa,
// sum_bb) and out[p] = mean(ab) - mean(a) mean(b) where that holds, NaN for a window to be summed
// again.  The spreads of the guard are the one-pass variances va = mean(aa) - mean(a)^2 (and vb):
// where mean(aa) mean(bb) <= kOnePassRatio va vb, va is at least mean(aa) / kOnePassRatio (as vb <=
// mean(bb)), so its own rounding error is below 2e-7 of it and the covariance's bound holds as for
// correlation.  Variances below kSmallestSum (their squares lose digits) and moments that overflow
// are summed again.  The windows left are listed in redo[listed ..); returns the new end.
[[gnu::always_inline]] inline index one_pass_covariances_of_sums(double n, index count, const double* sum_a,
                                                                 const double* sum_b, const double* sum_aa,
                                                                 const double* sum_bb, double* mean_a, double* mean_b,
                                                                 double* out, index* redo, index listed = 0,
                                                                 index first = 0) {
    const double k = 1.0 / n;
    for (index p = 0; p < count; ++p) {
        const double ma = sum_a[p] * k, mb = sum_b[p] * k, maa = sum_aa[p] * k, mbb = sum_bb[p] * k;
        const double va = maa - ma * ma, vb = mbb - mb * mb, moments = maa * mbb;
        const double covariance = out[p] * k - ma * mb;
        const bool holds = std::isgreaterequal(va, kSmallestSum) & std::isgreaterequal(vb, kSmallestSum) &
                           std::islessequal(moments, kLargest) & std::islessequal(moments, kOnePassRatio * (va * vb));
        mean_a[p] = ma;
        mean_b[p] = mb;
        out[p] = holds ? covariance : kNaN;
        redo[listed] = first + p;
        listed += !holds;
    }
    return listed;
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
#if KESTRIUM_AVX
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
// The windows left listed as they turn up (few do: a look at a mask of four).
inline index list_failed(int holds, index p, index* redo, index listed) {
    for (int k = 0; k < 4; ++k) {
        redo[listed] = p + k;
        listed += !(holds >> k & 1);
    }
    return listed;
}
KESTRIUM_AVX_TARGET inline std::pair<index, index> one_pass_slope_sums_avx(double n, double slope_ratio, index count,
                                                                           const double* sum_x, const double* sum_y,
                                                                           const double* sum_y2, double* mean_x,
                                                                           double* mean_y, double* numerator,
                                                                           double* denominator, index* redo_numerator,
                                                                           index* redo_denominator) {
    std::pair<index, index> listed{0, 0};
    const __m256d width = _mm256_set1_pd(n), reciprocal = _mm256_set1_pd(1.0 / n);
    const __m256d spread_limit = _mm256_set1_pd(kOnePassSpread);
    const __m256d ratio = _mm256_set1_pd(slope_ratio), smallest_spread = _mm256_set1_pd(kSmallestSpread);
    const __m256d smallest_sum = _mm256_set1_pd(kSmallestSum), largest = _mm256_set1_pd(kLargest);
    const __m256d sign = _mm256_set1_pd(-0.0);
    index p = 0;
    for (; p + 4 <= count; p += 4) {
        const __m256d mx = _mm256_mul_pd(_mm256_loadu_pd(sum_x + p), reciprocal);
        const __m256d my = _mm256_mul_pd(_mm256_loadu_pd(sum_y + p), reciprocal);
        const __m256d sx2 = _mm256_loadu_pd(denominator + p), sy2 = _mm256_loadu_pd(sum_y2 + p);
        const __m256d num = _mm256_sub_pd(_mm256_loadu_pd(numerator + p), _mm256_mul_pd(_mm256_mul_pd(mx, my), width));
        const __m256d den = _mm256_sub_pd(sx2, _mm256_mul_pd(_mm256_mul_pd(mx, mx), width));
        const __m256d num_holds = _mm256_and_pd(
            _mm256_cmp_pd(_mm256_andnot_pd(sign, num), smallest_spread, _CMP_GE_OQ),
            _mm256_cmp_pd(_mm256_mul_pd(sx2, sy2), _mm256_mul_pd(ratio, _mm256_mul_pd(num, num)), _CMP_LE_OQ));
        const __m256d den_holds = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(den, smallest_sum, _CMP_GE_OQ), _mm256_cmp_pd(den, largest, _CMP_LE_OQ)),
            _mm256_cmp_pd(sx2, _mm256_mul_pd(spread_limit, den), _CMP_LE_OQ));
        _mm256_storeu_pd(mean_x + p, mx);
        _mm256_storeu_pd(mean_y + p, my);
        _mm256_storeu_pd(numerator + p, kept_or_nan(num, num_holds));
        _mm256_storeu_pd(denominator + p, kept_or_nan(den, den_holds));
        const int num_mask = _mm256_movemask_pd(num_holds), den_mask = _mm256_movemask_pd(den_holds);
        if ((num_mask & den_mask) != 15) {
            listed.first = list_failed(num_mask, p, redo_numerator, listed.first);
            listed.second = list_failed(den_mask, p, redo_denominator, listed.second);
        }
    }
    return one_pass_slope_sums(n, slope_ratio, count - p, sum_x + p, sum_y + p, sum_y2 + p, mean_x + p, mean_y + p,
                               numerator + p, denominator + p, redo_numerator, redo_denominator, listed, p);
}
KESTRIUM_AVX_TARGET inline index one_pass_covariances_of_sums_avx(double n, index count, const double* sum_a,
                                                                  const double* sum_b, const double* sum_aa,
                                                                  const double* sum_bb, double* mean_a, double* mean_b,
                                                                  double* out, index* redo) {
    index listed = 0;
    const __m256d reciprocal = _mm256_set1_pd(1.0 / n), ratio = _mm256_set1_pd(kOnePassRatio);
    const __m256d smallest = _mm256_set1_pd(kSmallestSum), largest = _mm256_set1_pd(kLargest);
    index p = 0;
    for (; p + 4 <= count; p += 4) {
        const __m256d ma = _mm256_mul_pd(_mm256_loadu_pd(sum_a + p), reciprocal);
        const __m256d mb = _mm256_mul_pd(_mm256_loadu_pd(sum_b + p), reciprocal);
        const __m256d maa = _mm256_mul_pd(_mm256_loadu_pd(sum_aa + p), reciprocal);
        const __m256d mbb = _mm256_mul_pd(_mm256_loadu_pd(sum_bb + p), reciprocal);
        const __m256d va = _mm256_sub_pd(maa, _mm256_mul_pd(ma, ma)), vb = _mm256_sub_pd(mbb, _mm256_mul_pd(mb, mb));
        const __m256d moments = _mm256_mul_pd(maa, mbb);
        const __m256d covariance =
            _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(out + p), reciprocal), _mm256_mul_pd(ma, mb));
        const __m256d holds = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(va, smallest, _CMP_GE_OQ), _mm256_cmp_pd(vb, smallest, _CMP_GE_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(moments, largest, _CMP_LE_OQ),
                          _mm256_cmp_pd(moments, _mm256_mul_pd(ratio, _mm256_mul_pd(va, vb)), _CMP_LE_OQ)));
        _mm256_storeu_pd(mean_a + p, ma);
        _mm256_storeu_pd(mean_b + p, mb);
        _mm256_storeu_pd(out + p, kept_or_nan(covariance, holds));
        const int mask = _mm256_movemask_pd(holds);
        if (mask != 15) listed = list_failed(mask, p, redo, listed);
    }
    return one_pass_covariances_of_sums(n, count - p, sum_a + p, sum_b + p, sum_aa + p, sum_bb + p, mean_a + p,
                                        mean_b + p, out + p, redo, listed, p);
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

// mean[p] = sum[p] / n (numpy's mean) for the windows p listed in which[0 .. listed).
inline void exact_means_at(const index* which, index listed, double n, const double* sum, double* mean) {
    for (index k = 0; k < listed; ++k) mean[which[k]] = sum[which[k]] / n;
}

// Window sums of two series and of their products, each as window_sums gives it.
struct PairSums {
    double* a;
    double* b;
    double* ab;
    double* aa;
    double* bb;
};
// The five sums running over the elements x of one series and y of the other: a window's (V = double)
// or four windows' (V = Double4, whose + and * are the 256-bit vector operations).
template <class V>
struct RunningPairSums {
    V a, b, ab, aa, bb;
    [[gnu::always_inline]] static RunningPairSums first(V x, V y) { return {x, y, x * y, x * x, y * y}; }
    [[gnu::always_inline]] void add(V x, V y) {
        a += x;
        b += y;
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
};
// Windows of fewer than 8 elements, which numpy sums one after the other: the products formed as
// they are added (no tables of them), the five sums in one loop across windows.
template <index LEN>
[[gnu::always_inline]] inline void short_pair_sums(const double* a, const double* b, index count, const PairSums& out) {
    for (index p = 0; p < count; ++p) {
        auto s = RunningPairSums<double>::first(a[p], b[p]);
#pragma GCC unroll 8
        for (index j = 1; j < LEN; ++j) s.add(a[p + j], b[p + j]);
        out.a[p] = 0.0 + s.a;
        out.b[p] = 0.0 + s.b;
        out.ab[p] = 0.0 + s.ab;
        out.aa[p] = 0.0 + s.aa;
        out.bb[p] = 0.0 + s.bb;
    }
}
// f(std::integral_constant<index, window>{}) for a window of 1 to 7 elements.
template <class F>
[[gnu::always_inline]] inline void with_short_window(index window, const F& f) {
    switch (window) {
        case 1:
            return f(std::integral_constant<index, 1>{});
        case 2:
            return f(std::integral_constant<index, 2>{});
        case 3:
            return f(std::integral_constant<index, 3>{});
        case 4:
            return f(std::integral_constant<index, 4>{});
        case 5:
            return f(std::integral_constant<index, 5>{});
        case 6:
            return f(std::integral_constant<index, 6>{});
        default:
            return f(std::integral_constant<index, 7>{});
    }
}
inline void short_pair_sums(const double* a, const double* b, index count, index window, const PairSums& out) {
    with_short_window(window, [&](auto len) { short_pair_sums<decltype(len)::value>(a, b, count, out); });
}
#if KESTRIUM_AVX
// Four doubles as __m256d without its may_alias attribute, which a template argument drops.
typedef double Double4 __attribute__((vector_size(32)));
using RunningPairSums4 = RunningPairSums<Double4>;
// The sums of four windows as numpy's reduction leaves them (0.0 + sum) at out.*[p .. p + 4).
KESTRIUM_AVX_TARGET inline void store_row_sums(const RunningPairSums4& s, const PairSums& out, index p) {
    const __m256d zero = _mm256_setzero_pd();
    _mm256_storeu_pd(out.a + p, _mm256_add_pd(zero, s.a));
    _mm256_storeu_pd(out.b + p, _mm256_add_pd(zero, s.b));
    _mm256_storeu_pd(out.ab + p, _mm256_add_pd(zero, s.ab));
    _mm256_storeu_pd(out.aa + p, _mm256_add_pd(zero, s.aa));
    _mm256_storeu_pd(out.bb + p, _mm256_add_pd(zero, s.bb));
}
// The same four windows at a time.
template <index LEN>
KESTRIUM_AVX_TARGET void short_pair_sums_avx(const double* a, const double* b, index count, const PairSums& out) {
    index p = 0;
    for (; p + 4 <= count; p += 4) {
        auto s = RunningPairSums4::first(_mm256_loadu_pd(a + p), _mm256_loadu_pd(b + p));
#pragma GCC unroll 8
        for (index j = 1; j < LEN; ++j) s.add(_mm256_loadu_pd(a + p + j), _mm256_loadu_pd(b + p + j));
        store_row_sums(s, out, p);
    }
    short_pair_sums<LEN>(a + p, b + p, count - p, {out.a + p, out.b + p, out.ab + p, out.aa + p, out.bb + p});
}
inline void short_pair_sums_avx(const double* a, const double* b, index count, index window, const PairSums& out) {
    with_short_window(window, [&](auto len) { short_pair_sums_avx<decltype(len)::value>(a, b, count, out); });
}
#endif

#if KESTRIUM_AVX
// Windows of 8 to PAIRWISE_BLOCK elements, four at a time, the five sums side by side: the
// accumulators of all five from one pass over the two series, then one combining pass, the
// products formed as they are added (no tables of them).  Each sum keeps window_sums' order of
// additions; returns how many windows it did (a multiple of 4), the rest is left to the caller.
KESTRIUM_AVX_TARGET inline index block_pair_sums_avx(const double* a, const double* b, index count, index window,
                                                     const PairSums& out) {
    const index quads = count - count % 4;
    if (quads == 0) return 0;
    const index body = window - window % LANES, span = quads + LANES - 1;
    // Accumulator j of the window starting at p is the accumulator at position p + j, as in
    // window_sums.
    Buffer<double> acc(5 * span);
    double* const acc_a = acc.data();
    double* const acc_b = acc_a + span;
    double* const acc_ab = acc_b + span;
    double* const acc_aa = acc_ab + span;
    double* const acc_bb = acc_aa + span;
    index q = 0;
    for (; q + 4 <= span; q += 4) {
        auto s = RunningPairSums4::first(_mm256_loadu_pd(a + q), _mm256_loadu_pd(b + q));
        for (index k = LANES; k < body; k += LANES) s.add(_mm256_loadu_pd(a + q + k), _mm256_loadu_pd(b + q + k));
        _mm256_storeu_pd(acc_a + q, s.a);
        _mm256_storeu_pd(acc_b + q, s.b);
        _mm256_storeu_pd(acc_ab + q, s.ab);
        _mm256_storeu_pd(acc_aa + q, s.aa);
        _mm256_storeu_pd(acc_bb + q, s.bb);
    }
    for (; q < span; ++q) {
        auto s = RunningPairSums<double>::first(a[q], b[q]);
        for (index k = LANES; k < body; k += LANES) s.add(a[q + k], b[q + k]);
        acc_a[q] = s.a;
        acc_b[q] = s.b;
        acc_ab[q] = s.ab;
        acc_aa[q] = s.aa;
        acc_bb[q] = s.bb;
    }
    // ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), the first four carried as in
    // sliding_combine_avx, then the elements past the last group of 8, one after the other.
    __m256d first_a = four_accumulators_avx(acc_a, 0), first_b = four_accumulators_avx(acc_b, 0),
            first_ab = four_accumulators_avx(acc_ab, 0), first_aa = four_accumulators_avx(acc_aa, 0),
            first_bb = four_accumulators_avx(acc_bb, 0);
    for (index p = 0; p < quads; p += 4) {
        const __m256d last_a = four_accumulators_avx(acc_a, p + 4), last_b = four_accumulators_avx(acc_b, p + 4),
                      last_ab = four_accumulators_avx(acc_ab, p + 4), last_aa = four_accumulators_avx(acc_aa, p + 4),
                      last_bb = four_accumulators_avx(acc_bb, p + 4);
        RunningPairSums4 s{_mm256_add_pd(first_a, last_a), _mm256_add_pd(first_b, last_b),
                           _mm256_add_pd(first_ab, last_ab), _mm256_add_pd(first_aa, last_aa),
                           _mm256_add_pd(first_bb, last_bb)};
        for (index i = body; i < window; ++i) s.add(_mm256_loadu_pd(a + p + i), _mm256_loadu_pd(b + p + i));
        store_row_sums(s, out, p);
        first_a = last_a;
        first_b = last_b;
        first_ab = last_ab;
        first_aa = last_aa;
        first_bb = last_bb;
    }
    return quads;
}
#endif

inline void window_pair_sums(const double* a, const double* b, index count, index window, PairSums out) {
    if (window < LANES) return KESTRIUM_WIDEST(short_pair_sums, a, b, count, window, out);
#if KESTRIUM_AVX
    if (window <= PAIRWISE_BLOCK && avx_available()) {
        const index done = block_pair_sums_avx(a, b, count, window, out);
        if (done == count) return;
        a += done;
        b += done;
        count -= done;
        out = {out.a + done, out.b + done, out.ab + done, out.aa + done, out.bb + done};
    }
#endif
    const index span = count + window - 1;
    Buffer<double> ab(span), aa(span), bb(span);
    for (index i = 0; i < span; ++i) {
        ab[i] = a[i] * b[i];
        aa[i] = a[i] * a[i];
        bb[i] = b[i] * b[i];
    }
    window_sums(a, span, window, out.a);
    window_sums(b, span, window, out.b);
    window_sums(ab.data(), span, window, out.ab);
    window_sums(aa.data(), span, window, out.aa);
    window_sums(bb.data(), span, window, out.bb);
}

}  // namespace detail

template <class A, class B>
void covariance(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    for_each_chunk(a, sa, b, sb, length, window, out,
                   [window](const double* va, const double* vb, index count, double* o) {
                       Buffer<double> sum_a(count), sum_b(count), mean_a(count), mean_b(count);
                       // The means go where the sums of squares were, once the guard has read them.
                       detail::window_pair_sums(va, vb, count, window,
                                                {sum_a.data(), sum_b.data(), o, mean_a.data(), mean_b.data()});
                       const double n = static_cast<double>(window);
                       Buffer<index> redo(count);
                       const index redone =
                           KESTRIUM_WIDEST(one_pass_covariances_of_sums, n, count, sum_a.data(), sum_b.data(),
                                           mean_a.data(), mean_b.data(), mean_a.data(), mean_b.data(), o, redo.data());
                       detail::exact_means_at(redo.data(), redone, n, sum_a.data(), mean_a.data());
                       detail::exact_means_at(redo.data(), redone, n, sum_b.data(), mean_b.data());
                       pairwise_terms_at(redo.data(), redone, count, window,
                                         detail::CrossDeviations{va, mean_a.data(), vb, mean_b.data()}, o,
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
    for_each_chunk(
        x, sx, y, sy, length, window, out, [window](const double* vx, const double* vy, index count, double* o) {
            Buffer<double> sum_x(count), sum_y(count), denominator(count), sum_y2(count), mean_x(count), mean_y(count);
            detail::window_pair_sums(vx, vy, count, window,
                                     {sum_x.data(), sum_y.data(), o, denominator.data(), sum_y2.data()});
            const double n = static_cast<double>(window);
            Buffer<index> redo_numerator(count), redo_denominator(count);
            const auto [numerators, denominators] = KESTRIUM_WIDEST(
                one_pass_slope_sums, n, detail::slope_ratio(window), count, sum_x.data(), sum_y.data(), sum_y2.data(),
                mean_x.data(), mean_y.data(), o, denominator.data(), redo_numerator.data(), redo_denominator.data());
            detail::exact_means_at(redo_numerator.data(), numerators, n, sum_x.data(), mean_x.data());
            detail::exact_means_at(redo_numerator.data(), numerators, n, sum_y.data(), mean_y.data());
            pairwise_terms_at(redo_numerator.data(), numerators, count, window,
                              detail::CrossDeviations{vx, mean_x.data(), vy, mean_y.data()}, o);
            detail::exact_means_at(redo_denominator.data(), denominators, n, sum_x.data(), mean_x.data());
            pairwise_terms_at(redo_denominator.data(), denominators, count, window,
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
