// Per-date cross-sectional regression residuals over (dates x instruments) float64 tables.
//
//   regression_residual_row(y, xs, k, add_const, out, scratch)   one date
//   regression_residual_table(y, xs, k, add_const, out, threads) every date, rows split between
//                                                                threads (thread count never
//                                                                changes a result)
//   regression_residual_rows(y, k, add_const, regressors, out, threads)  the same with regressor
//                                                                rows built per date
//
// On each date the usable instruments are those whose y and every regressor value are finite.  Over
// them the design matrix x has one column per regressor (in order) and, with add_const, a last
// column of ones; the coefficients solve the normal equations through the Moore-Penrose
// pseudo-inverse, rhs = pinv(x'x) (x'y), where singular values not greater than 1e-15 times the
// largest count as zero (so collinear or too few instruments give the minimum-norm solution, never
// an error).  out = y - x rhs at the usable instruments, NaN everywhere else (a date without usable
// instruments is all NaN).  Output: float64, the shape of y.  With k = 0 and no constant the
// residual is y itself at its finite entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/transect/tables.hpp"
#include "core/common/workers.hpp"

namespace kestrium::transect {

using common::parallel_rows;

// Relative cutoff below which a singular value of x'x counts as zero.
inline constexpr double kPinvRelativeCutoff = 1e-15;

// Eigen-decomposition of the symmetric p x p matrix `a` (row-major, destroyed) by cyclic Jacobi
// rotations: eigenvalues in `values`, eigenvectors in the columns of `vectors` (row-major).
// Jacobi keeps small eigenvalues accurate relative to the large ones, which the pseudo-inverse
// cutoff depends on.
inline void symmetric_eigen(std::vector<double>& a, int p, std::vector<double>& values, std::vector<double>& vectors,
                            std::vector<double>& work) {
    const std::size_t n = (std::size_t)p;
    auto A = [&](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
    auto V = [&](std::size_t i, std::size_t j) -> double& { return vectors[i * n + j]; };
    vectors.assign(n * n, 0.0);
    values.resize(n);
    work.assign(2 * n, 0.0);  // [0, n): diagonal at the start of the sweep, [n, 2n): its updates
    for (std::size_t i = 0; i < n; ++i) {
        V(i, i) = 1.0;
        values[i] = work[i] = A(i, i);
    }
    double* sweep_diag = work.data();
    double* updates = work.data() + n;

    auto rotate = [](double& g_ref, double& h_ref, double s, double tau) {
        const double g = g_ref, h = h_ref;
        g_ref = g - s * (h + g * tau);
        h_ref = h + s * (g - h * tau);
    };

    for (int sweep = 1; sweep <= 100; ++sweep) {
        double off = 0.0;
        for (std::size_t i = 0; i + 1 < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) off += std::fabs(A(i, j));
        if (off == 0.0 || !std::isfinite(off)) return;
        const double threshold = sweep < 4 ? 0.2 * off / (double)(n * n) : 0.0;
        for (std::size_t ip = 0; ip + 1 < n; ++ip) {
            for (std::size_t iq = ip + 1; iq < n; ++iq) {
                const double g = 100.0 * std::fabs(A(ip, iq));
                if (sweep > 4 && std::fabs(values[ip]) + g == std::fabs(values[ip]) &&
                    std::fabs(values[iq]) + g == std::fabs(values[iq])) {
                    A(ip, iq) = 0.0;
                    continue;
                }
                if (std::fabs(A(ip, iq)) <= threshold) continue;
                double h = values[iq] - values[ip];
                double t;
                if (std::fabs(h) + g == std::fabs(h)) {
                    t = A(ip, iq) / h;
                } else {
                    const double theta = 0.5 * h / A(ip, iq);
                    t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                    if (theta < 0.0) t = -t;
                }
                const double c = 1.0 / std::sqrt(1.0 + t * t);
                const double s = t * c;
                const double tau = s / (1.0 + c);
                h = t * A(ip, iq);
                updates[ip] -= h;
                updates[iq] += h;
                values[ip] -= h;
                values[iq] += h;
                A(ip, iq) = 0.0;
                for (std::size_t j = 0; j < ip; ++j) rotate(A(j, ip), A(j, iq), s, tau);
                for (std::size_t j = ip + 1; j < iq; ++j) rotate(A(ip, j), A(j, iq), s, tau);
                for (std::size_t j = iq + 1; j < n; ++j) rotate(A(ip, j), A(iq, j), s, tau);
                for (std::size_t j = 0; j < n; ++j) rotate(V(j, ip), V(j, iq), s, tau);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            sweep_diag[i] += updates[i];
            values[i] = sweep_diag[i];
            updates[i] = 0.0;
        }
    }
}

struct RegressionScratch {
    std::vector<std::ptrdiff_t> usable;
    std::vector<double> design;  // usable x p, row-major
    std::vector<double> xtx, xty, values, vectors, work, pinv, coef;
};

// `xs` points to k regressor rows of y.size values each.
inline void regression_residual_row(RowIn y, const RowIn* xs, int k, bool add_const, RowOut<double> out,
                                    RegressionScratch& s) {
    const std::size_t p = (std::size_t)k + (add_const ? 1 : 0);
    s.usable.clear();
    for (std::ptrdiff_t j = 0; j < y.size; ++j) {
        out[j] = kNaN;
        bool ok = std::isfinite(y[j]);
        for (int a = 0; ok && a < k; ++a) ok = std::isfinite(xs[a][j]);
        if (ok) s.usable.push_back(j);
    }
    const std::size_t n = s.usable.size();
    if (n == 0) return;

    s.design.resize(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        const std::ptrdiff_t j = s.usable[i];
        double* row = s.design.data() + i * p;
        for (int a = 0; a < k; ++a) row[a] = xs[a][j];
        if (add_const) row[p - 1] = 1.0;
    }

    // Normal equations x'x and x'y.
    s.xtx.assign(p * p, 0.0);
    s.xty.assign(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = s.design.data() + i * p;
        const double yi = y[s.usable[i]];
        for (std::size_t a = 0; a < p; ++a) {
            s.xty[a] += row[a] * yi;
            for (std::size_t b = a; b < p; ++b) s.xtx[a * p + b] += row[a] * row[b];
        }
    }
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < a; ++b) s.xtx[a * p + b] = s.xtx[b * p + a];

    // pinv(x'x) = V diag(1 / w) V' over the eigenvalues w above the cutoff (for a symmetric
    // matrix the singular values are |w|).
    symmetric_eigen(s.xtx, (int)p, s.values, s.vectors, s.work);
    double largest = 0.0;
    for (double w : s.values) largest = std::max(largest, std::fabs(w));
    const double cutoff = kPinvRelativeCutoff * largest;
    s.pinv.assign(p * p, 0.0);
    for (std::size_t e = 0; e < p; ++e) {
        const double w = s.values[e];
        if (!(std::fabs(w) > cutoff)) continue;
        const double inv = 1.0 / w;
        for (std::size_t a = 0; a < p; ++a) {
            const double va = s.vectors[a * p + e] * inv;
            for (std::size_t b = 0; b < p; ++b) s.pinv[a * p + b] += va * s.vectors[b * p + e];
        }
    }
    s.coef.assign(p, 0.0);
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) s.coef[a] += s.pinv[a * p + b] * s.xty[b];

    auto residuals = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = s.design.data() + i * p;
            double fitted = 0.0;
            for (std::size_t a = 0; a < p; ++a) fitted += row[a] * s.coef[a];
            out[s.usable[i]] = y[s.usable[i]] - fitted;
        }
    };
    residuals();
    // One step of refinement: the normal equations square the design's condition number, so the
    // part of the residuals still explained by x is fitted once more (x'r, solved the same way).
    std::fill(s.xty.begin(), s.xty.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = s.design.data() + i * p;
        const double ri = out[s.usable[i]];
        for (std::size_t a = 0; a < p; ++a) s.xty[a] += row[a] * ri;
    }
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) s.coef[a] += s.pinv[a * p + b] * s.xty[b];
    residuals();
}

// Every date of y, with its k regressor rows set up by `regressors(r, rows, block)`: it points
// rows[0 .. k) at date r's regressor values (into `block`, a per-thread buffer of k * y.cols values
// it may fill, or elsewhere).
template <class Regressors>
void regression_residual_rows(TableIn y, int k, bool add_const, Regressors&& regressors, TableOut<double> out,
                              int threads = 0) {
    const double p = (double)k + (add_const ? 1.0 : 0.0);
    parallel_rows(y.rows, (double)y.rows * (double)y.cols * (p + 1.0) * (p + 1.0), threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      RegressionScratch scratch;
                      std::vector<RowIn> rows((std::size_t)k);
                      std::vector<double> block;
                      for (std::ptrdiff_t r = begin; r < end; ++r) {
                          regressors(r, rows, block);
                          regression_residual_row(y.row(r), rows.data(), k, add_const, out.row(r), scratch);
                      }
                  });
}

// `xs` points to k tables of y's shape.
inline void regression_residual_table(TableIn y, const TableIn* xs, int k, bool add_const, TableOut<double> out,
                                      int threads = 0) {
    regression_residual_rows(
        y, k, add_const,
        [&](std::ptrdiff_t r, std::vector<RowIn>& rows, std::vector<double>&) {
            for (int a = 0; a < k; ++a) rows[(std::size_t)a] = xs[a].row(r);
        },
        out, threads);
}

}  // namespace kestrium::transect
