// Cross-sectional correlation with its two-sided p-value (the information coefficient).
//
//   correlation_pairs(x, y, n, rank, scratch)    one correlation over the positions where both
//                                                values are present (not NaN)
//   correlation_table(x, y, rank, r, p, threads) one correlation per row of two equally shaped
//                                                tables, rows split between threads
//
// Pearson's r of the pairs, or Spearman's (Pearson's r of their average ranks) when `rank`.
// Fewer than two pairs measure nothing: (NaN, NaN).  A constant side has no correlation: (NaN,
// NaN).  p-values follow the statistics library's conventions:
//   Pearson   p = 2 * P(B > |r|), B ~ beta(n/2 - 1, n/2 - 1) on [-1, 1]; exactly 2 pairs give 1;
//   Spearman  p = 2 * P(T > |t|), T ~ Student t with n - 2 degrees of freedom; 2 pairs give NaN.
// Both equal I_{1 - r^2}(df / 2, 1 / 2) with df = n - 2 (the regularised incomplete beta).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "cross_section.hpp"
#include "row_parallel.hpp"

namespace kestrium::core {

// Continued fraction of the regularised incomplete beta (modified Lentz), valid for
// x < (a + 1) / (a + b + 2).
inline double incomplete_beta_fraction(double a, double b, double x) {
    constexpr double tiny = 1e-300, eps = 1e-16;
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 10000; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < eps) break;
    }
    return h;
}

// I_x(a, b), the regularised incomplete beta function, for a, b > 0 and x in [0, 1].
inline double regularized_incomplete_beta(double a, double b, double x) {
    if (!(x > 0.0)) return 0.0;
    if (!(x < 1.0)) return 1.0;
    const double log_front = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                             b * std::log1p(-x);
    const double front = std::exp(log_front);
    if (x < (a + 1.0) / (a + b + 2.0)) return front * incomplete_beta_fraction(a, b, x) / a;
    return 1.0 - front * incomplete_beta_fraction(b, a, 1.0 - x) / b;
}

struct Correlation {
    double r;
    double p;
};

struct CorrelationScratch {
    std::vector<double> x, y;
    std::vector<RankItem> items;
    std::vector<double> ranks;
    // The positions of the last pairs and the second side's ranks over them, kept for a next call
    // on the same second side (several horizons of one date share the factor).
    std::vector<std::ptrdiff_t> usable, kept_usable;
    std::vector<double> kept_y;
    bool kept_y_constant = false;
};

// Average ranks (1-based) of v, in place.
inline void average_ranks(std::vector<double>& v, std::vector<RankItem>& items, std::vector<double>& ranks) {
    const std::ptrdiff_t n = (std::ptrdiff_t)v.size();
    ranks.resize(v.size());
    rank_row(RowIn{v.data(), n, 1}, RankMethod::Average, true, false, RowOut<double>{ranks.data(), n, 1}, items);
    v.swap(ranks);
}

inline bool is_constant(const std::vector<double>& v) {
    for (double value : v)
        if (value != v[0]) return false;
    return true;
}

inline double mean_of(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / (double)v.size();
}

// Pearson's r the way the statistics library's Pearson routine forms it: each side centred and
// divided by its norm (taken after scaling by its largest magnitude), then the dot product.
inline double pearson_normalized(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    auto unit = [n](const std::vector<double>& v, std::vector<double>& out) {
        const double m = mean_of(v);
        out.resize(n);
        double largest = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = v[i] - m;
            largest = std::max(largest, std::fabs(out[i]));
        }
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double scaled = out[i] / largest;
            squares += scaled * scaled;
        }
        const double norm = largest * std::sqrt(squares);
        for (std::size_t i = 0; i < n; ++i) out[i] /= norm;
    };
    std::vector<double> ux, uy;
    unit(x, ux);
    unit(y, uy);
    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += ux[i] * uy[i];
    return std::clamp(r, -1.0, 1.0);
}

// Pearson's r the way the array library's correlation matrix forms it (the rank correlation's
// route): the covariance divided by one standard deviation, then by the other.
inline double pearson_covariance(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    const double mx = mean_of(x), my = mean_of(y);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double scale = 1.0 / (double)(n - 1);
    const double r = sxy * scale / std::sqrt(sxx * scale) / std::sqrt(syy * scale);
    return std::clamp(r, -1.0, 1.0);
}

// Correlation of the gathered pairs in scratch.x / scratch.y; with `y_ready`, scratch.y already
// holds the second side's ranks (when `rank`) and `y_constant` tells whether it is constant.
inline Correlation correlation_of_gathered(bool rank, CorrelationScratch& s, bool y_ready = false,
                                           bool y_constant = false) {
    const std::size_t n = s.x.size();
    if (n < 2 || is_constant(s.x) || (y_ready ? y_constant : is_constant(s.y))) return {kNaN, kNaN};
    if (rank) {
        average_ranks(s.x, s.items, s.ranks);
        if (!y_ready) average_ranks(s.y, s.items, s.ranks);
    }
    const double r = rank ? pearson_covariance(s.x, s.y) : pearson_normalized(s.x, s.y);
    if (n == 2) return {rank ? r : std::round(r), rank ? kNaN : 1.0};
    const double df = (double)n - 2.0;
    const double a = std::fabs(r);
    const double one_minus_r2 = (1.0 - a) * (1.0 + a);
    return {r, regularized_incomplete_beta(0.5 * df, 0.5, one_minus_r2)};
}

// Correlation over the positions j < n where x[j] and y[j] are both present.  `same_y`: y is the
// second side of the previous call with this scratch, whose ranks may then be reused.
template <class X, class Y>
Correlation correlation_pairs(const X& x, const Y& y, std::ptrdiff_t n, bool rank, CorrelationScratch& s,
                              bool same_y = false) {
    s.x.clear();
    s.usable.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double a = x[j], b = y[j];
        if (std::isnan(a) || std::isnan(b)) continue;
        s.x.push_back(a);
        s.usable.push_back(j);
    }
    if (rank && same_y && s.usable == s.kept_usable) {
        s.y = s.kept_y;
        return correlation_of_gathered(rank, s, true, s.kept_y_constant);
    }
    s.y.clear();
    for (std::ptrdiff_t j : s.usable) s.y.push_back(y[j]);
    const bool y_constant = !s.y.empty() && is_constant(s.y);
    if (rank && s.y.size() >= 2 && !y_constant) {
        average_ranks(s.y, s.items, s.ranks);
        s.kept_usable = s.usable;
        s.kept_y = s.y;
        s.kept_y_constant = false;
        return correlation_of_gathered(rank, s, true, false);
    }
    s.kept_usable.clear();
    return correlation_of_gathered(rank, s);
}

inline void correlation_table(TableIn x, TableIn y, bool rank, TableOut<double> r_out, TableOut<double> p_out,
                              int threads = 0) {
    // r_out and p_out are (rows x 1) columns.
    parallel_rows(x.rows, 8.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      CorrelationScratch s;
                      for (std::ptrdiff_t t = begin; t < end; ++t) {
                          const Correlation c = correlation_pairs(x.row(t), y.row(t), x.cols, rank, s);
                          r_out.row(t)[0] = c.r;
                          p_out.row(t)[0] = c.p;
                      }
                  });
}

}  // namespace kestrium::core
