// Neutralising one cross-section: least-squares residuals on industry dummies and continuous
// regressors, with no constant beyond the industry levels.
//
//   neutralize_row(y, xs, k, group, groups, out, scratch)
//       y        the factor values of one date
//       xs       k regressor rows of y.size values (log market caps, style exposures)
//       group    per instrument its industry number in [0, groups), -1 for none; nullptr: no dummies
//   out = y - fitted at the usable instruments (y and every regressor finite), NaN elsewhere.
//   Returns the number of usable instruments (0: nothing was fitted, out is all NaN).
//
// The dummies are absorbed rather than put in the design: y and every regressor are demeaned within
// each industry (over the usable instruments), then the demeaned y is regressed on the demeaned
// regressors (core/transect/regression.hpp).  By the Frisch-Waugh-Lovell theorem the residuals equal those of
// the full regression on [regressors, dummies]; an instrument without industry is not demeaned (its
// dummy row is all zero).  With k = 0 this is the plain demeaning by industry.  A regressor that the
// dummies already explain (it is constant within every industry) is left out, as the
// pseudo-inverse of the full design would leave it out; otherwise rounding noise would be fitted.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/transect/tables.hpp"
#include "core/transect/regression.hpp"

namespace kestrium::analysis {

using transect::kNaN;
using transect::regression_residual_row;
using transect::RegressionScratch;
using transect::RowIn;
using transect::RowOut;

// A demeaned regressor whose squared norm falls below this fraction of its original one lies in the
// span of the dummies (up to rounding).
inline constexpr double kAbsorbedRelativeNorm2 = 1e-24;

struct NeutralizeScratch {
    std::vector<char> usable;
    std::vector<double> sums;            // groups x (k + 1)
    std::vector<std::ptrdiff_t> counts;  // groups
    std::vector<double> columns;         // (k + 1) x n: demeaned y, then the demeaned regressors
    std::vector<RowIn> kept;
    RegressionScratch regression;
};

inline std::ptrdiff_t neutralize_row(RowIn y, const RowIn* xs, int k, const std::int64_t* group, std::int64_t groups,
                                     RowOut<double> out, NeutralizeScratch& s) {
    const std::ptrdiff_t n = y.size;
    const std::size_t width = (std::size_t)k + 1;
    auto value = [&](int a, std::ptrdiff_t j) { return a == 0 ? y[j] : xs[a - 1][j]; };

    s.usable.assign((std::size_t)n, 0);
    std::ptrdiff_t used = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        bool ok = std::isfinite(y[j]);
        for (int a = 0; ok && a < k; ++a) ok = std::isfinite(xs[a][j]);
        s.usable[(std::size_t)j] = ok;
        used += ok;
    }
    if (used == 0) {
        for (std::ptrdiff_t j = 0; j < n; ++j) out[j] = kNaN;
        return 0;
    }

    // Industry means of y and of every regressor over the usable instruments.
    const std::size_t g = group ? (std::size_t)groups : 0;
    s.sums.assign(g * width, 0.0);
    s.counts.assign(g, 0);
    if (group) {
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            if (!s.usable[(std::size_t)j] || group[j] < 0) continue;
            const std::size_t gj = (std::size_t)group[j];
            ++s.counts[gj];
            for (int a = 0; a <= k; ++a) s.sums[gj * width + (std::size_t)a] += value(a, j);
        }
        for (std::size_t gi = 0; gi < g; ++gi)
            for (std::size_t a = 0; a < width; ++a)
                if (s.counts[gi]) s.sums[gi * width + a] /= (double)s.counts[gi];
    }

    // Demeaned columns: NaN at the unusable instruments, so the regression skips them.
    s.columns.assign(width * (std::size_t)n, kNaN);
    s.kept.clear();
    for (int a = 0; a <= k; ++a) {
        double* column = s.columns.data() + (std::size_t)a * (std::size_t)n;
        double before = 0.0, after = 0.0;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            if (!s.usable[(std::size_t)j]) continue;
            const double v = value(a, j);
            const double mean = group && group[j] >= 0 ? s.sums[(std::size_t)group[j] * width + (std::size_t)a] : 0.0;
            column[j] = v - mean;
            before += v * v;
            after += column[j] * column[j];
        }
        if (a > 0 && !(after > kAbsorbedRelativeNorm2 * before)) continue;
        s.kept.push_back(RowIn{column, n, 1});
    }
    regression_residual_row(s.kept[0], s.kept.data() + 1, (int)s.kept.size() - 1, false, out, s.regression);
    return used;
}

}  // namespace kestrium::analysis
