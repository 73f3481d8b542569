// Two-series window statistics and the slope against time (conventions in window.hpp; both series
// have `length` elements and end on the same day).  Products are formed element-wise over the whole
// series first, then windowed; every window's sums are numpy's, computed afresh from its own values.
//
//   covariance<A, B>(a, sa, b, sb, length, window, double* out)
//       mean(ab) - mean(a) * mean(b)                               (population, one-pass form)
//   correlation<A, B>(a, sa, b, sb, length, window, double* out)
//       (mean(ab) - mean(a) * mean(b)) / (std(a) * std(b))         (two-pass population stds);
//       NaN where either window is constant
//   regression<X, Y>(x, sx, y, sy, length, window, double* out)
//       (sum(xy) - (mean(x) mean(y)) window) / (sum(xx) - (mean(x) mean(x)) window):
//       least-squares slope of y on x; NaN where the x window is constant
//   slope<T>(y, stride, length, window, double* out)
//       (sum(y) sumx - window sum(y * j)) / (sumx sumx - window sumxsqr), j = 0 .. window - 1
//
// Element types are double, int64_t or bool (converted to float64 first); results are float64.
// NaN propagates and zero denominators follow IEEE rules, with one exception: over a constant window
// (all values equal) the one-pass numerators and denominators are rounding residue, which gives
// arbitrary finite values and infinities, so correlation and the slope are NaN there.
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

// out[p] = (out[p] - mean_a[p] * mean_b[p]) / (std_a[p] * std_b[p]): every window alike, so the
// loop runs across windows (four at a time in the 256-bit build below: the same operations).
[[gnu::always_inline]] inline void correlations(const double* mean_a, const double* mean_b, const double* std_a,
                                                const double* std_b, index count, double* out) {
    for (index p = 0; p < count; ++p) out[p] = (out[p] - mean_a[p] * mean_b[p]) / (std_a[p] * std_b[p]);
}

#if KESTRIUM_ROLLING_AVX
KESTRIUM_AVX_TARGET inline void correlations_avx(const double* mean_a, const double* mean_b, const double* std_a,
                                                 const double* std_b, index count, double* out) {
    correlations(mean_a, mean_b, std_a, std_b, count, out);
}
#endif

}  // namespace detail

template <class A, class B>
void covariance(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    for_each_chunk(a, sa, b, sb, length, window, out,
                   [window](const double* va, const double* vb, index count, double* o) {
                       const index span = count + window - 1;
                       Buffer<double> ab(span), mean_a(count), mean_b(count);
                       for (index i = 0; i < span; ++i) ab[i] = va[i] * vb[i];
                       window_means(ab.data(), span, window, o);
                       window_means(va, span, window, mean_a.data());
                       window_means(vb, span, window, mean_b.data());
                       for (index p = 0; p < count; ++p) o[p] = o[p] - mean_a[p] * mean_b[p];
                   });
}

template <class A, class B>
void correlation(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    for_each_chunk(a, sa, b, sb, length, window, out,
                   [window](const double* va, const double* vb, index count, double* o) {
                       const index span = count + window - 1;
                       Buffer<double> ab(span), mean_a(count), mean_b(count), std_a(count), std_b(count);
                       for (index i = 0; i < span; ++i) ab[i] = va[i] * vb[i];
                       window_means(ab.data(), span, window, o);
                       window_means(va, span, window, mean_a.data());
                       window_means(vb, span, window, mean_b.data());
                       window_stddevs(va, count, window, mean_a.data(), std_a.data());
                       window_stddevs(vb, count, window, mean_b.data(), std_b.data());
#if KESTRIUM_ROLLING_AVX
                       if (detail::avx_available())
                           detail::correlations_avx(mean_a.data(), mean_b.data(), std_a.data(), std_b.data(), count, o);
                       else
#endif
                           detail::correlations(mean_a.data(), mean_b.data(), std_a.data(), std_b.data(), count, o);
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
                       Buffer<double> xy(span), x2(span), mean_x(count), mean_y(count), sum_x2(count);
                       for (index i = 0; i < span; ++i) {
                           xy[i] = vx[i] * vy[i];
                           x2[i] = vx[i] * vx[i];
                       }
                       window_means(vx, span, window, mean_x.data());
                       window_means(vy, span, window, mean_y.data());
                       window_sums(xy.data(), span, window, o);
                       window_sums(x2.data(), span, window, sum_x2.data());
                       Buffer<bool> constant_x(count);
                       constant_windows(vx, count, window, constant_x.data());
                       const double n = static_cast<double>(window);
                       for (index p = 0; p < count; ++p) {
                           if (constant_x[p]) {
                               o[p] = kNaN;
                               continue;
                           }
                           const double numerator = o[p] - (mean_x[p] * mean_y[p]) * n;
                           const double denominator = sum_x2[p] - (mean_x[p] * mean_x[p]) * n;
                           o[p] = numerator / denominator;
                       }
                   });
}

template <class T>
void slope(const T* y, index stride, index length, index window, double* out) {
    // No window fits a shorter series; a window beyond it could also overflow the sums below.
    if (output_length(length, window) == 0) return;
    const __int128 w = window;
    // Positions 0 .. window-1 are whole numbers, so their sum is exact in any order.
    const double sumx = static_cast<double>(w * (w - 1) / 2);
    const double sumxsqr = static_cast<double>(w * (w - 1) * (2 * w - 1) / 6);
    const double n = static_cast<double>(window);
    const double divisor = sumx * sumx - n * sumxsqr;
    for_each_chunk<double>(y, stride, length, window, out, [=](const double* v, index count, double* o) {
        Buffer<double> weighted(count);
        window_sums(v, count + window - 1, window, o);
        pairwise_terms(
            count, window, [v](index p, index j) { return v[p + j] * static_cast<double>(j); }, weighted.data());
        for (index p = 0; p < count; ++p) o[p] = (o[p] * sumx - n * weighted[p]) / divisor;
    });
}

}  // namespace kestrium::rolling
