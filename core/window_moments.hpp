// Skewness and excess kurtosis of every window (conventions in window.hpp).  The association of every
// operation is fixed and kept (compile without FMA contraction); means and sums are numpy's.
//
//   skew<T>(s, stride, length, window, double* out)
//       u = mean(s), u3 = mean(s*s*s) (cubes of the raw values), sd = population std (two-pass);
//       g = (u3 - ((3u) sd) sd - (u u) u) / ((sd sd) sd); for window > 2 the result is
//       c * g with c = sqrt-by-pow(window (window - 1)) / (window - 2), else g.
//   kurt<T>(s, stride, length, window, double* out)
//       windows 1, 2, 3: the constants -3.0, -2.0, -1.5 for every output, whatever the values;
//       otherwise, with r = s - mean(s) per window, m2 = sum(r^2) / n, m4 = sum((r^2)^2) / n:
//       k * ((a m4) / (m2 m2) - b), k = 1.0 / ((n - 2)(n - 3)), a = n^2 - 1.0, b = 3 (n - 1)^2.
//
// T is double, int64_t or bool (converted to float64 first); results are float64.
#pragma once

#include "window.hpp"

namespace kestrium::rolling {

template <class T>
void skew(const T* x, index stride, index length, index window, double* out) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    DoubleSeries s(x, stride, length);
    const double* v = s.data();
    std::vector<double> cubes(static_cast<size_t>(length));
    for (index i = 0; i < length; ++i) cubes[i] = (v[i] * v[i]) * v[i];
    std::vector<double> u(static_cast<size_t>(n_out)), u3(static_cast<size_t>(n_out));
    window_means(v, length, window, u.data());
    window_means(cubes.data(), length, window, u3.data());
    window_stddevs(v, n_out, window, u.data(), out);
    for (index p = 0; p < n_out; ++p) {
        const double sd = out[p];
        const double mean = u[p];
        out[p] = (u3[p] - ((3.0 * mean) * sd) * sd - (mean * mean) * mean) / ((sd * sd) * sd);
    }
    if (window > 2) {
        const __int128 pairs = static_cast<__int128>(window) * (window - 1);
        const double c = std::pow(static_cast<double>(pairs), 0.5) / static_cast<double>(window - 2);
        for (index p = 0; p < n_out; ++p) out[p] = c * out[p];
    }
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
    DoubleSeries s(x, stride, length);
    const double* v = s.data();
    std::vector<double> mean(static_cast<size_t>(n_out)), m4(static_cast<size_t>(n_out));
    window_means(v, length, window, mean.data());
    const double* m = mean.data();
    window_squared_deviations(v, n_out, window, m, out);
    pairwise_terms(n_out, window, [v, m](index p, index j) {
        const double d = v[p + j] - m[p];
        const double d2 = d * d;
        return d2 * d2;
    }, m4.data());
    const double n = static_cast<double>(window);
    const __int128 w = window;
    const double k = 1.0 / static_cast<double>((w - 2) * (w - 3));
    const double a = static_cast<double>(w * w) - 1.0;
    const double b = static_cast<double>(3 * (w - 1) * (w - 1));
    for (index p = 0; p < n_out; ++p) {
        const double m2 = out[p] / n;
        const double fourth = m4[p] / n;
        out[p] = k * ((a * fourth) / (m2 * m2) - b);
    }
}

}  // namespace kestrium::rolling
