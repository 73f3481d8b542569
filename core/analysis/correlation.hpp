// Correlation of two cross-sections with its two-sided p-value, as the statistics library gives it.
//
//   average_ranks(x, n, out, scratch)   ranks of n values (no NaN) as fractions of n, ties getting
//                                       their mean rank (the radix ranking of transect/rank.hpp); a
//                                       correlation does not see the common scale.
//   pearson(x, y, n)                    the linear correlation, clipped to [-1, 1]; NaN for a
//                                       constant side (0 / 0).  Each side is scaled by a power of
//                                       two first where its squares would leave the range of
//                                       doubles (magnitude.hpp), so the correlation of 1e300 x or of
//                                       1e-300 x is the correlation of x.
//   correlation_p_value(r, n, rank)     two-sided p-value of r over n pairs: I_{1-r^2}((n-2)/2, 1/2),
//                                       which is both the Student-t test of a rank correlation and
//                                       the exact test of a linear one.  For two pairs the rank
//                                       test has no degrees of freedom (NaN) and the linear test
//                                       gives 1.
//   Correlation::of(x, y, n, rank)      coefficient and p-value; fewer than two pairs, a NaN
//                                       anywhere in y, or a constant side (all values equal: no
//                                       spread to correlate, whatever rounding would make of it)
//                                       give (NaN, NaN).  x holds no NaN.
//
// No Python here; every function is re-entrant.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/analysis/magnitude.hpp"
#include "core/transect/rank.hpp"

namespace kestrium::analysis {

using transect::RankMethod;
using transect::RankScratch;
using transect::RowIn;
using transect::RowOut;

namespace detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Continued fraction of the incomplete beta function (modified Lentz), for x < (a+1)/(a+b+2).
inline double beta_fraction(double a, double b, double x) {
    constexpr double tiny = 1e-300;
    constexpr double eps = 1e-16;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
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

}  // namespace detail

// Regularised incomplete beta function I_x(a, b) for a, b > 0.
inline double incomplete_beta(double a, double b, double x) {
    if (std::isnan(x)) return detail::kNaN;
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double log_front =
        std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
    const double front = std::exp(log_front);
    if (x < (a + 1.0) / (a + b + 2.0)) return front * detail::beta_fraction(a, b, x) / a;
    return 1.0 - front * detail::beta_fraction(b, a, 1.0 - x) / b;
}

inline double correlation_p_value(double r, std::ptrdiff_t n, bool rank) {
    if (std::isnan(r) || n < 2) return detail::kNaN;
    if (n == 2) return rank ? detail::kNaN : 1.0;
    const double x = (1.0 - r) * (1.0 + r);  // 1 - r^2 without cancellation near |r| = 1
    return incomplete_beta(0.5 * (double)(n - 2), 0.5, x);
}

// Linear correlation of two-pass centred values, normalised as the statistics library does it:
// a linear correlation divides by the product of the two norms, a rank correlation (a correlation
// matrix of the ranks) divides by each standard deviation in turn.  Clipped to [-1, 1].
inline double pearson(const double* x, const double* y, std::ptrdiff_t n, bool matrix_form = false) {
    const double scale_x = power_of_two_scale(x, n), scale_y = power_of_two_scale(y, n);
    double mx = 0.0, my = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        mx += x[i] * scale_x;
        my += y[i] * scale_y;
    }
    mx /= (double)n;
    my /= (double)n;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double dx = x[i] * scale_x - mx, dy = y[i] * scale_y - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    double r;
    if (matrix_form) {
        const double k = (double)(n - 1);
        r = (sxy / k) / std::sqrt(sxx / k) / std::sqrt(syy / k);
    } else {
        r = sxy / (std::sqrt(sxx) * std::sqrt(syy));
    }
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

inline void average_ranks(const double* x, std::ptrdiff_t n, double* out, RankScratch& s) {
    s.rank(RowIn{x, n, 1}, RankMethod::Average, true, true, RowOut<double>{out, n, 1});
}

// Every one of the n values equal (-0 and +0 count as equal).
inline bool constant(const double* v, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 1; i < n; ++i)
        if (v[i] != v[0]) return false;
    return true;
}

struct Correlation {
    double coefficient;
    double p_value;

    static Correlation missing() { return {detail::kNaN, detail::kNaN}; }

    // `x_ranks`: average ranks of x when `rank`, else unused (pass x itself).  `y_ranks` is scratch.
    static Correlation of(const double* x, const double* x_ranks, const double* y, std::ptrdiff_t n, bool rank,
                          std::vector<double>& y_ranks, RankScratch& s) {
        if (n < 2) return missing();
        for (std::ptrdiff_t i = 0; i < n; ++i)
            if (std::isnan(y[i])) return missing();
        if (constant(x, n) || constant(y, n)) return missing();
        double r;
        if (rank) {
            y_ranks.resize((std::size_t)n);
            average_ranks(y, n, y_ranks.data(), s);
            r = pearson(x_ranks, y_ranks.data(), n, true);
        } else {
            r = pearson(x, y, n);
        }
        return {r, correlation_p_value(r, n, rank)};
    }
};

}  // namespace kestrium::analysis
