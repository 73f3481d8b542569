// Two-series window statistics and the slope against time (conventions in window.hpp; both series
// have `length` elements and end on the same day).  Products are formed element-wise over the whole
// series first, then windowed; every window's sums are numpy's, computed afresh from its own values.
//
//   covariance<A, B>(a, sa, b, sb, length, window, double* out)
//       mean(ab) - mean(a) * mean(b)                               (population, one-pass form)
//   correlation<A, B>(a, sa, b, sb, length, window, double* out)
//       (mean(ab) - mean(a) * mean(b)) / (std(a) * std(b))         (two-pass population stds)
//   regression<X, Y>(x, sx, y, sy, length, window, double* out)
//       (sum(xy) - (mean(x) mean(y)) window) / (sum(xx) - (mean(x) mean(x)) window):
//       least-squares slope of y on x
//   slope<T>(y, stride, length, window, double* out)
//       (sum(y) sumx - window sum(y * j)) / (sumx sumx - window sumxsqr), j = 0 .. window - 1
//
// Element types are double, int64_t or bool (converted to float64 first); results are float64.
// Nothing is guarded: NaN propagates, zero denominators follow IEEE rules.
#pragma once

#include "window.hpp"

namespace kestrium::rolling {

namespace detail {

inline std::vector<double> elementwise_product(const double* a, const double* b, index length) {
    std::vector<double> ab(static_cast<size_t>(length));
    for (index i = 0; i < length; ++i) ab[i] = a[i] * b[i];
    return ab;
}

}  // namespace detail

template <class A, class B>
void covariance(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries va(a, sa, length), vb(b, sb, length);
    const std::vector<double> ab = detail::elementwise_product(va.data(), vb.data(), length);
    std::vector<double> mean_a(static_cast<size_t>(n_out)), mean_b(static_cast<size_t>(n_out));
    window_means(ab.data(), length, window, out);
    window_means(va.data(), length, window, mean_a.data());
    window_means(vb.data(), length, window, mean_b.data());
    for (index p = 0; p < n_out; ++p) out[p] = out[p] - mean_a[p] * mean_b[p];
}

template <class A, class B>
void correlation(const A* a, index sa, const B* b, index sb, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries va(a, sa, length), vb(b, sb, length);
    const std::vector<double> ab = detail::elementwise_product(va.data(), vb.data(), length);
    std::vector<double> mean_a(static_cast<size_t>(n_out)), mean_b(static_cast<size_t>(n_out));
    std::vector<double> std_a(static_cast<size_t>(n_out)), std_b(static_cast<size_t>(n_out));
    window_means(ab.data(), length, window, out);
    window_means(va.data(), length, window, mean_a.data());
    window_means(vb.data(), length, window, mean_b.data());
    window_stddevs(va.data(), n_out, window, mean_a.data(), std_a.data());
    window_stddevs(vb.data(), n_out, window, mean_b.data(), std_b.data());
    for (index p = 0; p < n_out; ++p) out[p] = (out[p] - mean_a[p] * mean_b[p]) / (std_a[p] * std_b[p]);
}

template <class X, class Y>
void regression(const X* x, index sx, const Y* y, index sy, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries vx(x, sx, length), vy(y, sy, length);
    const std::vector<double> xy = detail::elementwise_product(vx.data(), vy.data(), length);
    const std::vector<double> x2 = detail::elementwise_product(vx.data(), vx.data(), length);
    std::vector<double> mean_x(static_cast<size_t>(n_out)), mean_y(static_cast<size_t>(n_out));
    std::vector<double> sum_x2(static_cast<size_t>(n_out));
    window_means(vx.data(), length, window, mean_x.data());
    window_means(vy.data(), length, window, mean_y.data());
    window_sums(xy.data(), length, window, out);
    window_sums(x2.data(), length, window, sum_x2.data());
    const double n = static_cast<double>(window);
    for (index p = 0; p < n_out; ++p) {
        const double numerator = out[p] - (mean_x[p] * mean_y[p]) * n;
        const double denominator = sum_x2[p] - (mean_x[p] * mean_x[p]) * n;
        out[p] = numerator / denominator;
    }
}

template <class T>
void slope(const T* y, index stride, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries vy(y, stride, length);
    const double* v = vy.data();
    const __int128 w = window;
    // Positions 0 .. window-1 are whole numbers, so their sum is exact in any order.
    const double sumx = static_cast<double>(w * (w - 1) / 2);
    const double sumxsqr = static_cast<double>(w * (w - 1) * (2 * w - 1) / 6);
    const double n = static_cast<double>(window);
    const double divisor = sumx * sumx - n * sumxsqr;
    std::vector<double> weighted(static_cast<size_t>(n_out));
    window_sums(v, length, window, out);
    pairwise_terms(n_out, window, [v](index p, index j) { return v[p + j] * static_cast<double>(j); },
                   weighted.data());
    for (index p = 0; p < n_out; ++p) out[p] = (out[p] * sumx - n * weighted[p]) / divisor;
}

}  // namespace kestrium::rolling
