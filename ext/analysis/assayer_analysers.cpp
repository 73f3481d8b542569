// kestrium.analysis.assayer: the analysis steps, each turning the final factor table and the
// returns into one result object of kestrium.analysis.verdicts.
#include <cmath>
#include <cstdint>
#include <string>

#include "analysis/arguments.hpp"
#include "assayer_ic.hpp"
#include "assayer_methods.hpp"
#include "assayer_steps.hpp"
#include "assayer_tables.hpp"
#include "common/float_table.hpp"
#include "common/pyhelpers.hpp"

namespace assayer {
namespace {

using kx::contains;

// A positive integer period or quantile, else ValueError naming it.
long long positive_count(py::handle value, const char* what) {
    bool ok = false;
    long long v = 0;
    // Takes ints, numpy integers and anything else with __index__, so True counts as 1, while 5.0
    // and "5" are refused. The result is a new reference, hence the release below.
    PyObject* index = PyNumber_Index(value.ptr());
    if (index) {
        v = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // -1 is both a legal value and the error mark of the conversion. A number too large for 64
        // bits, such as 2**70, comes back as -1 with an error set and is refused like any value
        // below 1.
        ok = !(v == -1 && PyErr_Occurred()) && v >= 1;
    }
    // Drops the TypeError or OverflowError left by the steps above, so that callers see one kind
    // of error, the ValueError, for every bad count.
    PyErr_Clear();
    if (!ok) kx::raise_value_error(kx::format("{}: expect an integer >= 1, got {!r}", what, value));
    return v;
}

// The column label of a holding period in the result tables: 5 becomes "P_5".
py::str period_name(py::handle period) { return py::str("P_{}").format(period); }

py::object frame(py::object data, py::object index) { return ASSAYER_PD("DataFrame")(data, py::arg("index") = index); }

// A table's values row by row (C order): the staggered holdings read whole rows of several tables
// at once.
kx::FloatTable by_rows(py::handle values) {
    // Copies only when the values are not yet float64 in row order; otherwise the same array is
    // passed on.
    return kx::make_float_table(ASSAYER_NP("ascontiguousarray")(values, py::arg("dtype") = kx::numpy_float64()));
}

// The cumulative growth of `returns` aligned to the dates and instruments of `factor`, row by row;
// with `base`, carried over missing returns and 1 before the first: the growth later returns are
// measured from.
kx::FloatTable aligned_growth(py::object returns, py::object factor, py::object* keep, bool base = false) {
    *keep = growth_frame(returns, base, base ? 1.0 : kt::kNaN)
                .attr("reindex")(py::arg("index") = factor.attr("index"), py::arg("columns") = factor.attr("columns"));
    // The reindexed frame stays in *keep, so the caller's variable holds it while the matrix is in
    // use. Dates or instruments absent from the returns are NaN in both variants, because the
    // reindex comes after any filling.
    return by_rows(kx::float_table(*keep).values);
}

}  // namespace

// ------------------------------------------------------------------ IC analysis

void ic_init(py::object self, py::object rank_ic, py::object industry_classification, py::object max_decay,
             const py::module_& m) {
    // None skips all checks and later means no industry IC. Only a text has to name a known
    // source; a dict or Series is taken as the mapping itself.
    if (!industry_classification.is_none()) {
        const bool text = py::isinstance<py::str>(industry_classification);
        if (!text && !py::isinstance<py::dict>(industry_classification) &&
            !py::isinstance(industry_classification, ASSAYER_PD("Series")))
            kx::raise_value_error(kx::format(
                "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type={}",
                py::type::of(industry_classification)));
        py::object valid = m.attr("VALID_INDUSTRY_SOURCE");
        if (text && !contains(valid, industry_classification))
            kx::raise_value_error(
                kx::format("industry_classification: expect one of {}, got {}", valid, industry_classification));
    }
    // The last check, placed ahead of the first setattr so that a refused argument leaves no
    // half-filled instance.
    analysis_arguments::max_decay(max_decay);
    py::setattr(self, "rank_ic", rank_ic);
    // The correlation routine is fixed here. Changing rank_ic on the instance afterwards does not
    // change the IC, since correlator_of reads ic_func.
    py::setattr(self, "ic_func", m.attr("_get_ic_func")(rank_ic));
    py::setattr(self, "industry", industry_classification);
    py::setattr(self, "max_decay", max_decay);
}

Correlator correlator_of(py::object self, const py::module_& m) {
    return Correlator(self.attr("ic_func"), m.attr("_ic_wrapper"));
}

py::object ic_get_industry_data(py::object self, py::object long_table, const py::module_& m) {
    py::object industry = self.attr("industry");
    py::object index = long_table.attr("index");
    // A named source yields labels per date and instrument, possibly with pairs missing. The
    // mapping branch below yields one label for each row of the table. The caller aligns both to
    // the table afterwards.
    if (py::isinstance<py::str>(industry)) {
        // The long table repeats each date and instrument many times; the loader builds a dates x
        // instruments table and needs each of them once.
        return m.attr("_load_industry_data")(
            py::arg("order_book_ids") = index.attr("get_level_values")("order_book_id").attr("unique")(),
            py::arg("dates") = index.attr("get_level_values")("datetime").attr("unique")(),
            py::arg("source") = industry);
    }
    py::object mapping;
    if (py::isinstance<py::dict>(industry))
        mapping = ASSAYER_PD("Series")(industry);
    else if (py::isinstance(industry, ASSAYER_PD("Series")))
        mapping = industry.attr("copy")();
    else
        throw std::runtime_error(
            kx::format("Invalid industry type, expect str/dict/pd.Series, go {} ", py::type::of(industry)));
    py::object ids = index.attr("get_level_values")("order_book_id");
    // Instruments the mapping does not know form an industry of their own: with {A: Bank} and the
    // instruments A and B, B becomes "Unknown". Reducing to unique instruments first keeps this
    // fill to one entry per instrument.
    mapping = mapping.attr("reindex")(ids.attr("unique")()).attr("fillna")("Unknown");
    // The second reindex repeats the labels row by row: (d1, A), (d1, B), (d2, A) gives Bank,
    // Unknown, Bank. Taking the bare values drops the instrument index, so the labels attach to
    // the table's own index by position.
    return ASSAYER_PD("Series")(mapping.attr("reindex")(ids).attr("values"), py::arg("index") = index);
}

py::object ic_calc_industry_distribute(py::object self, py::object long_table, const py::module_& m) {
    if (self.attr("industry").is_none()) return py::none();
    py::object labels = self.attr("_get_industry_data")(long_table);
    // The loader returns its pairs in its own order and without the unknown ones. Aligning them
    // gives one label per row of the long table, with NaN where none exists, so codes and rows
    // match by position.
    py::object aligned = labels.attr("reindex")(long_table.attr("index"));
    // Gives integer codes and the sorted names they point to: Coal, Bank, NaN becomes the codes 1,
    // 0, -1 with the names Bank, Coal. Rows without an industry thus carry -1.
    py::tuple factorized = ASSAYER_PD("factorize")(aligned, py::arg("sort") = true);
    py::array_t<std::int64_t> codes = ASSAYER_NP("asarray")(factorized[0], py::arg("dtype") = "int64");
    return calc_ic_by_group(long_table, codes, factorized[1], correlator_of(self, m));
}

py::object ic_calc_ic_decay(py::object self, py::object long_table, py::object ic, const py::module_& m) {
    py::object max_decay = self.attr("max_decay");
    // Both None and 0 mean that no decay is computed, and the result then carries None in its
    // place.
    if (!py::bool_(max_decay)) return py::none();
    const long long lags = as_integer(max_decay);
    return calc_ic_decay(long_table, ic, lags, correlator_of(self, m));
}

py::object ic_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                       py::object ascending, const py::module_& m) {
    py::object long_table = m.attr("_format_factor_data")(factor_data, returns, periods);
    // The ranking direction turns the factor round for the Spearman and the Pearson IC alike.
    if (py::bool_(ascending)) long_table["factor"] = long_table["factor"].attr("__mul__")(-1);
    // Returns the pair of IC table and p-values. The sign change above has to come first, because
    // the decay and the industry IC read the same long table and must follow the same direction.
    py::tuple ic = self.attr("_calc_ic")(long_table);
    py::object decay = self.attr("_calc_ic_decay")(long_table, ic[0]);
    py::object by_industry = self.attr("_calc_ic_industry_distribute")(long_table);
    return m.attr("ICAnalysisResult")(py::arg("ic") = ic[0], py::arg("ic_p_value") = ic[1], py::arg("ic_decay") = decay,
                                      py::arg("ic_industry_distribute") = by_industry,
                                      py::arg("name") = self.attr("step_name"));
}

// ------------------------------------------------------------------ quantile returns

void quantile_init(py::object self, py::object quantile, py::object benchmark) {
    // Called for its check alone; the caller's object is stored as given. quantile_analysis checks
    // again, since the attribute can be changed in between.
    positive_count(quantile, "quantile");
    py::setattr(self, "quantile", quantile);
    // Set to None first, so that each early return below leaves a usable attribute. An id that is
    // unknown or not an index only warns, and the analysis then runs without a benchmark.
    py::setattr(self, "benchmark", py::none());
    if (benchmark.is_none()) return;
    if (!py::isinstance<py::str>(benchmark))
        analysis_arguments::wrong_type("benchmark", "an index order_book_id such as '000300.XSHG'", benchmark);
    py::object record = py::module_::import("norvane").attr("instruments")(benchmark);
    if (record.is_none() || !py::object(record.attr("type")).equal(py::str("INDX"))) {
        warn(kx::format("Invalid benchmark: {} is not INDX order_book_id.", benchmark));
        return;
    }
    py::setattr(self, "benchmark", benchmark);
}

py::object load_benchmark_series(py::object self, py::object index, const py::module_& m) {
    py::object benchmark = self.attr("benchmark");
    if (benchmark.is_none()) return py::none();
    py::str frequency = m.attr("_get_datetime_freq")(index);
    // Tick data is read by its last price, bars of other frequencies by their close.
    const char* field = frequency.cast<std::string>() == "tick" ? "last" : "close";
    // Needs a non-empty index of timestamps in ascending order: its ends, cut to whole days, bound
    // the price request.
    py::object first = index[py::int_(0)].attr("date")(), last = index[py::int_(-1)].attr("date")();
    py::object prices = py::module_::import("norvane").attr("get_price")(
        benchmark, py::arg("start_date") = first, py::arg("end_date") = last, py::arg("frequency") = frequency,
        py::arg("fields") = list_of(field), py::arg("expect_df") = true);
    if (prices.is_none()) {
        warn(kx::format("no price data for benchmark {} from {:%Y-%m-%d} to {:%Y-%m-%d}", benchmark, first, last));
        return py::none();
    }
    py::object series = prices[py::str(field)].attr("droplevel")("order_book_id");
    // Prices are aligned to the factor dates and gaps filled before the change is taken: 100,
    // missing, 110 becomes 100, 100, 110 and then NaN, 0, 0.1. Filling is done explicitly, and
    // fill_method None keeps pct_change from doing its own.
    py::object changes =
        series.attr("reindex")(index).attr("ffill")().attr("pct_change")(py::arg("fill_method") = py::none());
    // The first date has no predecessor, and dates before the first price have none either. Zero
    // keeps the curve flat there, where NaN would leave holes in it.
    changes = changes.attr("fillna")(0);
    changes.attr("name") = benchmark;
    // Compounds the changes into a cumulative return that starts from 0: changes of 0, 0.1, 0.1
    // give 0, 0.1, 0.21.
    return changes.attr("__add__")(1).attr("cumprod")().attr("__sub__")(1);
}

py::object quantile_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                             py::object ascending, const py::module_& m) {
    const py::ssize_t rows = py::len(factor_data);
    py::list kept, unavailable;
    // A malformed period stops the analysis, while one that is merely too long for the table is
    // set aside. With 5 dates the periods 1 to 4 are kept.
    for (py::handle period : periods) {
        positive_count(period, "periods");
        if (as_integer(period) >= rows)
            unavailable.append(period);
        else
            kept.append(period);
    }
    if (unavailable.size()) {
        if (kept.size() == 0) kx::raise_value_error(kx::format("Invalid periods, must be less than {}", rows));
        warn(kx::format("Invalid periods found: {}, will ignore.", unavailable));
    }
    const std::int64_t q = positive_count(self.attr("quantile"), "quantile");
    const py::ssize_t instruments = py::len(factor_data.attr("columns"));
    // With more groups than instruments at least one group would be empty on every date.
    if (q > (std::int64_t)instruments)
        kx::raise_value_error(
            kx::format("quantile: expect at most {} (the number of instruments of the table), got {}", instruments, q));
    py::list tags;
    for (std::int64_t g = 1; g <= q; ++g) tags.append(py::str("q{}").format(g));

    // Moves each factor row to the next date, so the groups of a date rest on the values of the
    // date before and not on values from the same day as the returns. The first row becomes NaN.
    py::object factor = factor_data.attr("shift")(1);
    py::object dates = factor.attr("index");
    // These two frames back the growth tables made from them and stay alive until the method
    // returns.
    py::object growth, base_growth;
    kx::FloatTable cum = aligned_growth(returns, factor, &growth);
    kx::FloatTable base = aligned_growth(returns, factor, &base_growth, true);
    py::array groups = quantile_groups(kx::float_table(factor), q, py::bool_(ascending));
    const py::ssize_t T = py::len(dates);

    py::dict returns_columns, turnover_columns, long_short_columns;
    // The grouping does not depend on the holding period, so it is laid out by rows once and
    // reused for all periods.
    const py::array group_rows = by_rows(groups).values;
    for (py::handle period : kept) {
        GroupReturns g = group_period_returns(group_rows, cum, base, as_integer(period), q);
        // (tag, date) order: the q x T rows flattened row by row.
        py::array daily = py::array(ASSAYER_NP("ascontiguousarray")(g.returns));
        py::array turnover = py::array(ASSAYER_NP("ascontiguousarray")(g.turnover));
        // Row order puts the T dates of a group side by side, so group g at date t sits at g * T +
        // t. The writes below change the array in place; it may be the very buffer of g.returns,
        // which is not read again.
        double* r = static_cast<double*>(daily.mutable_data());
        // A missing return counts as 0, since a NaN would spread to all later dates once the row
        // is compounded. Turnover keeps its NaN.
        for (py::ssize_t i = 0; i < q * T; ++i)
            if (std::isnan(r[i])) r[i] = 0.0;
        auto [long_short, ls] = new_vector(T);
        // First group minus last group, still on the uncompounded returns, so it must run before
        // the loop that compounds them in place. With q = 5 and T = 100, date 3 is r[3] - r[403].
        for (py::ssize_t t = 0; t < T; ++t) ls[t] = r[t] - r[(q - 1) * T + t];
        compound(ls, T);
        // Each group is compounded on its own stretch of T values, so no group starts from the end
        // of the one before.
        for (std::int64_t tag = 0; tag < q; ++tag) compound(r + tag * T, T);
        py::str name = period_name(period);
        returns_columns[name] = daily.attr("reshape")(-1);
        turnover_columns[name] = turnover.attr("reshape")(-1);
        long_short_columns[name] = long_short;
    }
    // from_product varies the last level fastest: q1 with all dates, then q2 with all dates, the
    // same order as the flattened rows. Swapping the levels would keep the length and silently
    // attach the values to the wrong labels.
    py::object tag_index =
        ASSAYER_PD("MultiIndex")
            .attr("from_product")(list_of(tags, dates), py::arg("names") = list_of("tag", "datetime"));
    py::object quantile_returns = frame(returns_columns, tag_index);
    py::object quantile_turnover = frame(turnover_columns, tag_index);
    py::object top_minus_bottom = frame(long_short_columns, dates.attr("rename")("datetime"));
    py::object benchmark = self.attr("_load_benchmark_series")(dates);
    py::object detail = ASSAYER_PD("DataFrame")(group_labels(groups, tags), py::arg("index") = dates,
                                                py::arg("columns") = factor.attr("columns"),
                                                py::arg("dtype") = "object", py::arg("copy") = false);
    return m.attr("QuantileReturnAnalysisResult")(
        py::arg("quantile_turnover") = quantile_turnover, py::arg("quantile_returns") = quantile_returns,
        py::arg("quantile_detail") = detail, py::arg("benchmark_return") = benchmark,
        py::arg("top_minus_bottom_returns") = top_minus_bottom, py::arg("name") = self.attr("step_name"));
}

// ------------------------------------------------------------------ factor returns

py::object factor_return_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                                  py::object ascending, const py::module_& m) {
    // All periods are checked before any table is built, so a bad one at the end of the list costs
    // no computation.
    for (py::handle period : periods) positive_count(period, "periods");
    // As in the quantile analysis, the weights of a date come from the factor values of the date
    // before, and the first date has none.
    py::object factor = factor_data.attr("shift")(1);
    py::object growth, base_growth;
    kx::FloatTable cum = aligned_growth(returns, factor, &growth);
    kx::FloatTable base = aligned_growth(returns, factor, &base_growth, true);
    // The weights depend on the factor and the direction only, so one table serves all periods.
    const py::array weight_rows = by_rows(factor_weights(kx::float_table(factor), py::bool_(ascending))).values;
    py::dict columns;
    for (py::handle period : periods) {
        py::array_t<double> daily = weighted_period_returns(weight_rows, cum, base, as_integer(period));
        // Works in place on the array that becomes the column, so the result holds cumulative
        // returns and not the daily ones.
        compound(daily.mutable_data(), daily.size());
        // Keyed by the label, so a period listed twice yields a single column.
        columns[period_name(period)] = daily;
    }
    // The result's dates under the name "datetime"; the factor table keeps its own index.
    py::object index = factor_data.attr("index").attr("rename")("datetime");
    py::object result = frame(columns, index);
    return m.attr("FactorReturnAnalysisResult")(py::arg("factor_returns") = result,
                                                py::arg("name") = self.attr("step_name"));
}

}  // namespace assayer
