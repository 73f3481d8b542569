// kestrium.analysis.assayer: the IC computations of ICAnalysis (per-date IC with p-values, IC decay,
// IC by industry).  Included by the assayer module's sources only.
//
// The step's IC function is normally the one `_get_ic_func` built (a partial of the module's
// `_ic_wrapper` over the library's Spearman or Pearson routine); then the correlations run natively
// over the long table's (dates x instruments) matrices, in parallel over dates.  Any other IC
// function a user put on the step is called as it is, pair of series by pair of series.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assayer_tables.hpp"

namespace assayer {

// The library's correlation routine behind an IC function of ours: Spearman (true), Pearson
// (false), or none when the function is someone else's.
inline std::optional<bool> native_rank(py::object ic_func, py::handle ic_wrapper) {
    if (!py::isinstance(ic_func, KX_CACHED_ATTR("functools", "partial"))) return std::nullopt;
    if (py::object(ic_func.attr("func")).ptr() != ic_wrapper.ptr()) return std::nullopt;
    py::tuple args = ic_func.attr("args");
    if (py::len(args) != 1 || py::len(ic_func.attr("keywords")) != 0) return std::nullopt;
    py::object stats = py::module_::import("scipy.stats");
    py::object routine = args[0];
    if (routine.ptr() == py::object(stats.attr("spearmanr")).ptr()) return true;
    if (routine.ptr() == py::object(stats.attr("pearsonr")).ptr()) return false;
    return std::nullopt;
}

// The IC function itself: (coefficient, p-value) over the rows where both values are present;
// (NaN, NaN) when fewer than two remain.  A constant side gives the routine's NaN, quietly.
inline py::tuple ic_wrapper(py::object func, py::object fs, py::object rs) {
    py::object isnan = ASSAYER_NP("isnan");
    py::object mask = (isnan(fs).attr("__or__")(isnan(rs))).attr("__invert__")();
    const long long usable = as_integer(mask.attr("sum")());
    if (usable <= 1) return py::make_tuple(nan(), nan());
    py::object warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object result;
    try {
        warnings.attr("simplefilter")("ignore", py::module_::import("scipy.stats").attr("ConstantInputWarning"));
        result = func(fs[mask], rs[mask]);
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
}

// One thread's scratch for correlations over the pairs present on both sides.
struct PairScratch {
    std::vector<double> x, y, x_ranks, y_ranks;
    std::vector<std::ptrdiff_t> usable, ranked;  // positions of the pairs; those x_ranks belong to
    kt::RankScratch rank;
};

// The correlation of (x[j], y[j]) over the positions where both are present: fewer than two pairs,
// or a constant side, give (NaN, NaN) (Correlation::of).  `same_x`: x is the first side of the previous call with this
// scratch, whose ranks are reused when the pairs sit at the same positions (the horizons of a date
// share its factor).
inline ka::Correlation pair_correlation(const double* x, const double* y, std::ptrdiff_t n, bool rank, PairScratch& s,
                                        bool same_x = false) {
    s.usable.clear();
    s.x.clear();
    s.y.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        if (std::isnan(x[j]) || std::isnan(y[j])) continue;
        s.usable.push_back(j);
        s.x.push_back(x[j]);
        s.y.push_back(y[j]);
    }
    const std::ptrdiff_t m = (std::ptrdiff_t)s.usable.size();
    if (m < 2) {
        s.ranked.clear();
        return ka::Correlation::missing();
    }
    if (rank && !(same_x && s.usable == s.ranked)) {
        s.x_ranks.resize((std::size_t)m);
        ka::average_ranks(s.x.data(), m, s.x_ranks.data(), s.rank);
        s.ranked = s.usable;
    }
    return ka::Correlation::of(s.x.data(), rank ? s.x_ranks.data() : s.x.data(), s.y.data(), m, rank, s.y_ranks,
                               s.rank);
}

// One correlation over two equally long float vectors.
class Correlator {
  public:
    Correlator(py::object ic_func, py::handle wrapper) : ic_func_(ic_func), rank_(native_rank(ic_func, wrapper)) {}
    bool native() const { return rank_.has_value(); }
    bool rank() const { return *rank_; }

    // The coefficient (and p-value) of the pairs (x[i], y[i]), i < n; x is the return, y the factor.
    // `same_y`: y is the factor of the previous call (another horizon of the same date).
    ka::Correlation operator()(const double* x, const double* y, std::ptrdiff_t n, PairScratch& s,
                               bool same_y = false) const {
        if (rank_) return pair_correlation(y, x, n, *rank_, s, same_y);
        py::object Series = ASSAYER_PD("Series");
        auto [xa, xp] = new_vector(n);
        auto [ya, yp] = new_vector(n);
        std::copy(x, x + n, xp);
        std::copy(y, y + n, yp);
        py::object answer = ic_func_(Series(xa), Series(ya));
        return {answer[py::int_(0)].cast<double>(), answer[py::int_(1)].cast<double>()};
    }

  private:
    py::object ic_func_;
    std::optional<bool> rank_;
};

// Rows of a (dates x instruments) matrix, copied contiguous.
inline std::vector<double> contiguous(const kt::TableIn& t) {
    std::vector<double> v((std::size_t)(t.rows * t.cols));
    for (std::ptrdiff_t r = 0; r < t.rows; ++r)
        for (std::ptrdiff_t c = 0; c < t.cols; ++c) v[(std::size_t)(r * t.cols + c)] = t.row(r)[c];
    return v;
}

struct LongMatrices {
    WideLong layout;
    py::list fields;
    std::vector<double> factor;                // dates x instruments
    std::vector<std::vector<double>> returns;  // per field, dates x instruments
};

// A long table that lacks some (date, instrument) rows is first completed with missing values, which
// no correlation counts.
inline LongMatrices long_matrices(py::object long_table) {
    LongMatrices m;
    m.layout = wide_layout(long_table);
    m.fields = get_return_fields(long_table.attr("columns"));
    if (!m.layout.ok) {
        py::object index = long_table.attr("index");
        py::object full = ASSAYER_PD("MultiIndex")
                              .attr("from_product")(list_of(index.attr("get_level_values")(0).attr("unique")(),
                                                            index.attr("get_level_values")(1).attr("unique")()),
                                                    py::arg("names") = index.attr("names"));
        long_table = long_table.attr("reindex")(full);
        m.layout = wide_layout(long_table);
    }
    if (!m.layout.ok) kx::raise_value_error("the long factor table must be indexed by (date, instrument) pairs");
    m.factor = contiguous(column_matrix(long_table, py::str("factor"), m.layout).view);
    for (py::handle field : m.fields) m.returns.push_back(contiguous(column_matrix(long_table, field, m.layout).view));
    return m;
}

// Per-date IC and p-value tables of a long factor table.
inline py::tuple calc_ic(py::object long_table, const Correlator& correlate) {
    LongMatrices m = long_matrices(long_table);
    const std::ptrdiff_t T = m.layout.rows, N = m.layout.cols, F = (std::ptrdiff_t)m.returns.size();
    auto [ic, ic_view] = kx::new_table<double>(T, F);
    auto [pv, pv_view] = kx::new_table<double>(T, F);
    auto one_date = [&](std::ptrdiff_t t, PairScratch& s) {
        for (std::ptrdiff_t f = 0; f < F; ++f) {
            const ka::Correlation c =
                correlate(m.returns[(std::size_t)f].data() + t * N, m.factor.data() + t * N, N, s, f > 0);
            ic_view.row(t)[f] = c.coefficient;
            pv_view.row(t)[f] = c.p_value;
        }
    };
    if (correlate.native()) {
        py::gil_scoped_release release;
        kc::parallel_rows(T, 8.0 * (double)T * (double)N * (double)F, 0, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
            PairScratch s;
            for (std::ptrdiff_t t = b; t < e; ++t) one_date(t, s);
        });
    } else {
        PairScratch s;
        for (std::ptrdiff_t t = 0; t < T; ++t) one_date(t, s);
    }
    py::object dates = py::object(m.layout.dates).attr("rename")("datetime");
    py::object DataFrame = ASSAYER_PD("DataFrame");
    return py::make_tuple(DataFrame(ic, py::arg("index") = dates, py::arg("columns") = m.fields),
                          DataFrame(pv, py::arg("index") = dates, py::arg("columns") = m.fields));
}

// IC decay: lag 0 is `ic` itself; at lag d >= 1 the factor of date t meets the forward returns
// recorded d dates later, over the instruments complete in the factor and every return field.  A
// date without such an instrument has no row at that lag.
inline py::object calc_ic_decay(py::object long_table, py::object ic, long long max_decay,
                                const Correlator& correlate) {
    LongMatrices m = long_matrices(long_table);
    const std::ptrdiff_t T = m.layout.rows, N = m.layout.cols, F = (std::ptrdiff_t)m.returns.size();
    const std::ptrdiff_t lags = std::max<long long>(max_decay - 1, 0);

    // Row (t, d) of lag d at slot (d - 1) * T + t; `present` marks the rows that exist.
    std::vector<double> values((std::size_t)(lags * T * F), kt::kNaN);
    std::vector<char> present((std::size_t)(lags * T), 0);
    auto one = [&](std::ptrdiff_t slot, PairScratch& s, std::vector<double>& x, std::vector<double>& y,
                   std::vector<std::vector<double>>& rs) {
        const std::ptrdiff_t d = slot / T + 1, t = slot % T;
        if (t + d >= T) return;
        std::ptrdiff_t count = 0;
        x.clear();
        for (auto& r : rs) r.clear();
        for (std::ptrdiff_t j = 0; j < N; ++j) {
            const double f = m.factor[(std::size_t)(t * N + j)];
            bool complete = !std::isnan(f);
            for (std::ptrdiff_t k = 0; complete && k < F; ++k)
                complete = !std::isnan(m.returns[(std::size_t)k][(std::size_t)((t + d) * N + j)]);
            if (!complete) continue;
            x.push_back(f);
            for (std::ptrdiff_t k = 0; k < F; ++k)
                rs[(std::size_t)k].push_back(m.returns[(std::size_t)k][(std::size_t)((t + d) * N + j)]);
            ++count;
        }
        if (count == 0) return;
        present[(std::size_t)slot] = 1;
        for (std::ptrdiff_t k = 0; k < F; ++k)
            values[(std::size_t)(slot * F + k)] = correlate(rs[(std::size_t)k].data(), x.data(), count, s).coefficient;
        (void)y;
    };
    auto run = [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        PairScratch s;
        std::vector<double> x, y;
        std::vector<std::vector<double>> rs((std::size_t)F);
        for (std::ptrdiff_t slot = b; slot < e; ++slot) one(slot, s, x, y, rs);
    };
    if (correlate.native()) {
        py::gil_scoped_release release;
        kc::parallel_rows(lags * T, 8.0 * (double)lags * (double)T * (double)N * (double)F, 0, run);
    } else {
        run(0, lags * T);
    }

    // Lag 0 from `ic`, then the rows of every lag that exist.
    py::object np = py::module_::import("numpy");
    py::list date_parts, lag_parts, value_parts;
    date_parts.append(ic.attr("index"));
    lag_parts.append(np.attr("zeros")(py::len(ic.attr("index")), py::arg("dtype") = "int64"));
    value_parts.append(ic.attr("to_numpy")(py::arg("dtype") = kx::numpy_float64()));
    std::vector<py::ssize_t> take;
    std::vector<long long> lag_of;
    for (std::ptrdiff_t slot = 0; slot < lags * T; ++slot)
        if (present[(std::size_t)slot]) {
            take.push_back(slot);
            lag_of.push_back(slot / T + 1);
        }
    const py::ssize_t kept = (py::ssize_t)take.size();
    py::array_t<double> kept_values({kept, (py::ssize_t)F});
    py::array_t<py::ssize_t> kept_dates(kept);
    py::array_t<long long> kept_lags(kept);
    for (py::ssize_t i = 0; i < kept; ++i) {
        for (std::ptrdiff_t k = 0; k < F; ++k)
            kept_values.mutable_at(i, k) = values[(std::size_t)(take[(std::size_t)i] * F + k)];
        kept_dates.mutable_at(i) = take[(std::size_t)i] % T;
        kept_lags.mutable_at(i) = lag_of[(std::size_t)i];
    }
    date_parts.append(py::object(m.layout.dates).attr("take")(kept_dates));
    lag_parts.append(kept_lags.attr("astype")("int64"));
    value_parts.append(kept_values);

    py::object dates = date_parts[0].attr("append")(date_parts[1]);
    py::object lag_values = np.attr("concatenate")(lag_parts);
    py::object index =
        ASSAYER_PD("MultiIndex")
            .attr("from_arrays")(list_of(dates, lag_values), py::arg("names") = list_of("datetime", "decay"));
    py::object table = ASSAYER_PD("DataFrame")(np.attr("concatenate")(value_parts), py::arg("index") = index,
                                               py::arg("columns") = ic.attr("columns"));
    return table.attr("sort_index")();
}

// IC by industry: one correlation per industry over all of its rows, every date pooled; `labels`
// holds one industry code per row of the long table (-1: none), `names` the industries in order.
inline py::object calc_ic_by_group(py::object long_table, py::array_t<std::int64_t> labels, py::object names,
                                   const Correlator& correlate) {
    py::list fields = get_return_fields(long_table.attr("columns"));
    const std::ptrdiff_t groups = (std::ptrdiff_t)py::len(names), F = (std::ptrdiff_t)py::len(fields);
    py::array factor_array = long_table["factor"].attr("to_numpy")(py::arg("dtype") = kx::numpy_float64());
    const double* factor = static_cast<const double*>(factor_array.data());
    std::vector<py::array> return_arrays;
    for (py::handle field : fields)
        return_arrays.push_back(long_table[field].attr("to_numpy")(py::arg("dtype") = kx::numpy_float64()));
    auto code = labels.unchecked<1>();
    const py::ssize_t rows = labels.shape(0);

    std::vector<std::vector<py::ssize_t>> members((std::size_t)groups);
    for (py::ssize_t i = 0; i < rows; ++i)
        if (code(i) >= 0) members[(std::size_t)code(i)].push_back(i);

    auto [out, view] = kx::new_table<double>(groups, F);
    auto one = [&](std::ptrdiff_t g, PairScratch& s, std::vector<double>& x, std::vector<double>& y) {
        const auto& rows_of = members[(std::size_t)g];
        y.clear();
        for (py::ssize_t i : rows_of) y.push_back(factor[i]);
        for (std::ptrdiff_t k = 0; k < F; ++k) {
            const double* r = static_cast<const double*>(return_arrays[(std::size_t)k].data());
            x.clear();
            for (py::ssize_t i : rows_of) x.push_back(r[i]);
            view.row(g)[k] = correlate(x.data(), y.data(), (std::ptrdiff_t)x.size(), s).coefficient;
        }
    };
    auto run = [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        PairScratch s;
        std::vector<double> x, y;
        for (std::ptrdiff_t g = b; g < e; ++g) one(g, s, x, y);
    };
    if (correlate.native()) {
        py::gil_scoped_release release;
        kc::parallel_rows(groups, 8.0 * (double)rows * (double)F, 0, run);
    } else {
        run(0, groups);
    }
    return ASSAYER_PD("DataFrame")(out, py::arg("index") = ASSAYER_PD("Index")(names), py::arg("columns") = fields);
}

}  // namespace assayer
