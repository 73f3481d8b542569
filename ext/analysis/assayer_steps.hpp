// kestrium.analysis.assayer: the numeric bodies of the quantile return, factor return and
// neutralisation steps.  Included by the assayer module's sources only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assayer_tables.hpp"
#include "core/transect/kernels.hpp"
#include "core/transect/regression.hpp"

namespace assayer {

// ------------------------------------------------------------------ quantile returns

// Group numbers 1..q (NaN: none) of every row of `factor`: the row's average ranks in the given
// direction, cut into q groups (a row without spread has none).
inline py::array quantile_groups(const kx::FloatTable& factor, std::int64_t q, bool ascending) {
    const kt::TableIn in = factor.view;
    auto [out, view] = kx::new_table<double>(in.rows, in.cols);
    {
        py::gil_scoped_release release;
        kc::parallel_rows(in.rows, 4.0 * (double)in.rows * (double)in.cols, 0, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
            kt::RankScratch scratch;
            std::vector<double> ranks, sorted;
            for (std::ptrdiff_t t = b; t < e; ++t)
                ka::rank_group_row(in.row(t), q, ascending, view.row(t), ranks, sorted, scratch);
        });
    }
    return out;
}

// The label of every group number ("q1" ...; NaN where there is none), as an object matrix.
inline py::object group_labels(py::array groups, py::list tags) {
    py::object np = py::module_::import("numpy");
    py::list choices;
    for (py::handle tag : tags) choices.append(tag);
    choices.append(nan());
    py::object table = np.attr("array")(choices, py::arg("dtype") = "object");
    py::object numbers = np.attr("nan_to_num")(groups, py::arg("nan") = (double)py::len(tags) + 1.0);
    py::object codes = numbers.attr("astype")("int64").attr("__sub__")(1);
    return table.attr("take")(codes);
}

struct GroupReturns {
    py::array returns;   // q x T daily returns (mean over the staggers), missing -> NaN
    py::array turnover;  // q x T
};

inline GroupReturns group_period_returns(py::array groups, const kx::FloatTable& cum, const kx::FloatTable& base,
                                         long long period, std::int64_t q) {
    kx::FloatTable g = kx::make_float_table(groups);
    const std::ptrdiff_t T = g.view.rows;
    auto [returns, r_view] = kx::new_table<double>(q, T);
    auto [turnover, t_view] = kx::new_table<double>(q, T);
    {
        py::gil_scoped_release release;
        ka::group_period_returns(g.view, cum.view, base.view, (std::ptrdiff_t)period, q, r_view, t_view);
    }
    return {returns, turnover};
}

// ------------------------------------------------------------------ factor returns

// Long-short weights of every row: the row demeaned and scaled to a gross exposure of 1; a row
// without two different present values has no weights.
inline py::array factor_weights(const kx::FloatTable& factor, bool negate) {
    const kt::TableIn in = factor.view;
    auto [out, view] = kx::new_table<double>(in.rows, in.cols);
    {
        py::gil_scoped_release release;
        kc::parallel_rows(in.rows, 3.0 * (double)in.rows * (double)in.cols, 0, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
            std::vector<double> demeaned((std::size_t)in.cols);
            for (std::ptrdiff_t t = b; t < e; ++t) {
                kt::RowOut<double> tmp{demeaned.data(), in.cols, 1};
                kt::demean_row(in.row(t), tmp);
                kt::scale_row(kt::RowIn{demeaned.data(), in.cols, 1}, negate ? -1.0 : 1.0, view.row(t));
            }
        });
    }
    return out;
}

inline py::array_t<double> weighted_period_returns(py::array weights, const kx::FloatTable& cum,
                                                   const kx::FloatTable& base, long long period) {
    kx::FloatTable w = kx::make_float_table(weights);
    auto [out, data] = new_vector(w.view.rows);
    {
        py::gil_scoped_release release;
        ka::weighted_period_returns(w.view, cum.view, base.view, (std::ptrdiff_t)period, data);
    }
    return out;
}

// Compounds daily returns into cumulative returns: missing days count as 0.
inline void compound(double* v, py::ssize_t n) {
    double product = 1.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        product *= 1.0 + (std::isnan(v[i]) ? 0.0 : v[i]);
        v[i] = product - 1.0;
    }
}

// ------------------------------------------------------------------ neutralisation

// Regressors of one table of dates x instruments (all float64, C-contiguous):
//   style     S x T x N exposures
//   codes     C x N industry codes per change date (-1: none), `code_row[t]` the change row of date t
//   others    O x T x N user tables
struct Regressors {
    const double* style = nullptr;
    std::ptrdiff_t n_style = 0;
    const std::int64_t* codes = nullptr;
    std::vector<std::ptrdiff_t> code_row;
    std::ptrdiff_t n_industries = 0;
    std::vector<const double*> others;
};

inline void neutralize_table(kt::TableIn y, const Regressors& x, kt::TableOut<double> out) {
    const std::ptrdiff_t T = y.rows, N = y.cols;
    const int k = (int)(x.n_style + x.n_industries + (std::ptrdiff_t)x.others.size());
    kt::regression_residual_rows(
        y, k, false,
        [&](std::ptrdiff_t t, std::vector<kt::RowIn>& rows, std::vector<double>& block) {
            std::size_t a = 0;
            for (std::ptrdiff_t s = 0; s < x.n_style; ++s) rows[a++] = kt::RowIn{x.style + (s * T + t) * N, N, 1};
            if (x.n_industries) {
                block.assign((std::size_t)(x.n_industries * N), 0.0);
                const std::int64_t* code = x.codes + x.code_row[(std::size_t)t] * N;
                for (std::ptrdiff_t j = 0; j < N; ++j)
                    if (code[j] >= 0 && code[j] < x.n_industries) block[(std::size_t)(code[j] * N + j)] = 1.0;
                for (std::ptrdiff_t g = 0; g < x.n_industries; ++g) rows[a++] = kt::RowIn{block.data() + g * N, N, 1};
            }
            for (const double* other : x.others) rows[a++] = kt::RowIn{other + t * N, N, 1};
        },
        out);
}

}  // namespace assayer
