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
        window_stddevs(v, count, window, mean.data(), sd.data());
        const double n = static_cast<double>(window);
        pairwise_terms(count, window, detail::CubedDeviations{v, mean.data()}, o, [n](double sum) { return sum / n; });
        for (index p = 0; p < count; ++p) o[p] = o[p] / ((sd[p] * sd[p]) * sd[p]);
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
