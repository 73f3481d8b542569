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

#include <limits>

#include "core/rolling/window.hpp"

namespace kestrium::rolling {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// constant[p] = whether the `window` values v[p .. p + window) are all equal, for p in [0, count).
inline void constant_windows(const double* v, index count, index window, bool* constant) {
    if (window == 1) {
        std::fill(constant, constant + count, true);
        return;
    }
    index run = 1;  // length of the run of equal values ending at element i
    for (index i = 1; i < window - 1; ++i) run = v[i] == v[i - 1] ? run + 1 : 1;
    for (index p = 0; p < count; ++p) {
        const index i = p + window - 1;
        run = v[i] == v[i - 1] ? run + 1 : 1;
        constant[p] = run >= window;
    }
}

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
            Buffer<bool> constant_a(count), constant_b(count);
            constant_windows(va, count, window, constant_a.data());
            constant_windows(vb, count, window, constant_b.data());
            for (index p = 0; p < count; ++p)
                o[p] = (constant_a[p] || constant_b[p]) ? kNaN : (o[p] - mean_a[p] * mean_b[p]) / (std_a[p] * std_b[p]);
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
