// kestrium.analysis.appraisal: the one-call factor analysis and its support functions.
//
// `factor_analysis` samples analysis dates, loads the forward returns once, then works in two
// passes over the dates:
//   1. with the GIL, date by date: the instrument pool, its filters and the preprocessing
//      (winsorize, normalize, neutralize are the Python-callable functions they are);
//   2. without the GIL, on the worker team while pass 1 goes on (core/analysis/factor_dates.hpp): IC,
//      long-short return, quantile groups and IC decay.
// The dates are then replayed in order into the accumulators: skip warnings, the progress sink and
// the first failing date come out exactly as a date-by-date loop would produce them.  An error of
// pass 1 waits for the dates before it, so an earlier failing date still wins.
//
// With the library's own AnalysisDataSource (exactly that type) the closes, special-treatment,
// suspension, index-component, industry and market-cap answers are fetched for the whole range up
// front (style exposures in blocks of dates) and sliced per date; any other data source is asked
// date by date.  While the package's own winsorize, normalize and neutralize are in place and the
// neutralisation is a no-op, pass 1 preprocesses on arrays with the same statistics.
//
// Layout: date sampling, cross-section utilities, progress sink, the analysis in its five stages, the
// module.  Beside it: shared helpers (appraisal_support.hpp), the IC and its summary
// (appraisal_ic.hpp), return loading (appraisal_returns.hpp), the record's figures
// (appraisal_figures.hpp), the instruments and data sources (appraisal_sources.hpp), a date's first
// pass (appraisal_first_pass.hpp) and private entry points to the replay kernels
// (appraisal_kernels.hpp); the numeric work is in core/analysis (factor_dates.hpp, date_replay.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "analysis/appraisal_docs.hpp"
#include "analysis/appraisal_figures.hpp"
#include "analysis/appraisal_first_pass.hpp"
#include "analysis/appraisal_ic.hpp"
#include "analysis/appraisal_kernels.hpp"
#include "analysis/appraisal_returns.hpp"
#include "analysis/arguments.hpp"
#include "analysis/report_pages.hpp"
#include "common/doc.hpp"
#include "common/float_table.hpp"
#include "common/pyhelpers.hpp"
#include "core/analysis/correlation.hpp"
#include "core/analysis/date_replay.hpp"
#include "core/analysis/factor_dates.hpp"
#include "core/analysis/magnitude.hpp"
#include "core/analysis/winsorize.hpp"

namespace py = pybind11;
namespace ka = kestrium::analysis;
namespace kc = kestrium::common;
namespace kt = kestrium::transect;
using namespace py::literals;

namespace {

using namespace appraisal;

// ------------------------------------------------------------------ date sampling

// Period key of a date: Monday-to-Sunday weeks ("W") or calendar months ("M").
std::int64_t period_key(std::int64_t ns, bool weekly) {
    const std::int64_t days = ns >= 0 ? ns / kNanosPerDay : (ns - kNanosPerDay + 1) / kNanosPerDay;
    if (weekly) {
        const std::int64_t shifted = days + 3;  // 1970-01-01 was a Thursday
        return shifted >= 0 ? shifted / 7 : (shifted - 6) / 7;
    }
    const std::int64_t ymd = date_int_of_nanos(ns);
    return (ymd / 10000) * 12 + (ymd / 100) % 100;
}

py::object adjust_index_by_frequency(py::object index, py::object interval, py::object frequency) {
    if (is_text(frequency, "D")) {
        if (less(interval, py::int_(1)))
            raise_invalid(kx::format("expect interval >= 1 for D frequency, got {}.", interval));
        return index[slice_step(interval)];
    }
    const bool weekly = is_text(frequency, "W");
    const long limit = weekly ? 5 : 22;
    const long itv = interval.cast<long>();
    if (!(1 <= std::labs(itv) && std::labs(itv) <= limit))
        raise_invalid(kx::format("expect 1 <= abs(interval) <= {mx} for {freq} frequency.", "mx"_a = limit,
                                 "freq"_a = frequency));
    if (py::len(index) == 0) return py::none();
    py::object dates = pd().attr("DatetimeIndex")(index);
    py::object index_end = dates[py::int_(-1)];
    if (itv < 0) {
        py::object period = index_end.attr("to_period")(weekly ? "W" : "M");
        py::object extra = py::module_::import("norvane").attr("get_trading_dates")(period.attr("start_time"),
                                                                                    period.attr("end_time"));
        dates = dates.attr("append")(pd().attr("DatetimeIndex")(pd().attr("to_datetime")(py::list(extra))))
                    .attr("drop_duplicates")("keep"_a = "first");
    }
    const std::vector<std::int64_t> ns = nanos_of(dates);
    std::map<std::int64_t, std::vector<std::int64_t>> periods;
    for (std::int64_t v : ns) periods[period_key(v, weekly)].push_back(v);
    const std::size_t abs_itv = (std::size_t)std::labs(itv);
    std::vector<std::int64_t> valid;
    for (const auto& [key, members] : periods) {
        if (members.size() < abs_itv) continue;
        valid.push_back(itv > 0 ? members[abs_itv - 1] : members[members.size() - abs_itv]);
    }
    if (valid.empty()) return py::none();
    const std::int64_t end_ns = nanos_of(py::make_tuple(index_end))[0];
    if (valid.back() > end_ns) valid.pop_back();
    py::array_t<std::int64_t> raw((py::ssize_t)valid.size());
    std::copy(valid.begin(), valid.end(), raw.mutable_data());
    return pd().attr("DatetimeIndex")(raw.attr("view")("datetime64[ns]"));
}

// ------------------------------------------------------------------ cross-section utilities

py::object normalize(py::object data) {
    // Values whose squares would leave the range of doubles are scaled by a power of two first
    // (exact; a z-score does not see the scale).
    auto values = float_values(data);
    const double scale = ka::power_of_two_scale(values.data(), values.size());
    if (scale != 1.0) data = data * py::float_(scale);
    py::object std_dev = data.attr("std")();
    if (!std_dev.equal(py::int_(0))) return (data - data.attr("mean")()) / std_dev;
    // every present value equal: zeros there, missing entries stay missing
    return data.attr("where")(data.attr("isna")(), 0.0);
}

void filter_inf_inplace(py::object df) {
    // The table's values as they lie (a view keeps its strides: reversed rows, stepped columns).
    kx::FloatTable values = kx::float_table(df);
    const ka::FiniteRange range = ka::finite_range(values.view);
    if (!range.any_infinite) return;
    // Without a finite value there is no extreme to take: infinities become missing.
    py::object hi = range.any_finite ? py::object(py::float_(range.highest)) : py::object(py::float_(kNaN));
    py::object lo = range.any_finite ? py::object(py::float_(range.lowest)) : py::object(py::float_(kNaN));
    df.attr("replace")(INFINITY, hi, "inplace"_a = true);
    df.attr("replace")(-INFINITY, lo, "inplace"_a = true);
}

py::tuple parse_neutralization(py::object how) {
    py::object method = how, style = py::none();
    if (py::isinstance<py::tuple>(how)) {
        const auto n = py::len(how);
        if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
        if (n < 2) throw py::value_error(kx::format("not enough values to unpack (expected 2, got {})", n));
        method = how[py::int_(0)];
        style = how[py::int_(1)];
    }
    if (!is_text(method, "style") && !is_text(method, "industry_style") && !style.is_none())
        throw py::value_error("invalid neutralization method");
    return py::make_tuple(method, style);
}

// ------------------------------------------------------------------ progress sink

void progress_bar_class(py::module_& m) {
    py::object cls = kx::make_class(m, "ProgressBar", py::make_tuple(py::module_::import("builtins").attr("object")),
                                    kx::doc("ProgressBar()"));
    kx::def_method(cls, "__init__", [](py::object self) {
        self.attr("current") = 0;
        self.attr("end") = 1;
    });
    kx::def_method(
        cls, "more",
        [](py::object self, py::object value) { self.attr("current") = py::object(self.attr("current")) + value; },
        py::arg("value"), kx::doc("more(self, value)"));
    kx::def_method(
        cls, "update_state", [](py::object self, py::object value) { self.attr("current") = value; }, py::arg("value"),
        kx::doc("update_state(self, value)"));
    kx::def_property(cls, "progress", [](py::object self) { return self.attr("current"); });
}

// ------------------------------------------------------------------ stage 1: the analysis dates

void log_arguments(py::object full_factor_value, py::object interval, py::object frequency, py::object universe,
                   py::object start_date, py::object end_date, py::object rank_ic, py::object quantile,
                   py::object ascending, py::object winzorization, py::object normalization, py::object neutralization,
                   py::object include_st, py::object include_new) {
    if (!py::bool_(root_logger().attr("isEnabledFor")(20))) return;
    log_info(
        kx::format("Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\nfrequency={frequency}\n"
                   "pool: {universe}\nstart_date: {start_date}, \nend_data: {end_date}\nrank_ic: {rank_ic}\n"
                   "quantile: {quantile}, \nascending: {ascending}\nwinzorization: {winzorization}, \n"
                   "normalization: {normalization}\nneutralization: {neutralization}, \ninclude_st: {include_st}\n"
                   "include_new: {include_new}",
                   "full_factor_value"_a = full_factor_value, "interval"_a = interval, "frequency"_a = frequency,
                   "universe"_a = universe, "start_date"_a = start_date, "end_date"_a = end_date, "rank_ic"_a = rank_ic,
                   "quantile"_a = quantile, "ascending"_a = ascending, "winzorization"_a = winzorization,
                   "normalization"_a = normalization, "neutralization"_a = neutralization, "include_st"_a = include_st,
                   "include_new"_a = include_new));
}

// The sampled dates of an analysis.
struct AnalysisDates {
    py::list order_book_ids;   // the factor table's columns
    py::object factor_table;   // the shifted factor values at the analysis dates
    py::object trading_dates;  // every trading date from the first analysis date's period on
    py::object more_index;     // the analysis dates and the next sampled date, where there is one
    py::object returns_index;  // the dates the long-short returns are reported on
    py::object price_start;    // the prices' range
    py::object end_date;
    std::size_t n_dates = 0;
};

// Takes the factor table (infinities replaced in place), the sampling arguments and the checked
// date range (`first_day`, `last_day`: None where not given); gives the analysis dates, or raises
// when there are none.
AnalysisDates sample_dates(py::object full_factor_value, py::object data_source, py::object interval,
                           py::object frequency, py::object shift, py::object start_date, py::object end_date,
                           py::object first_day, py::object last_day) {
    AnalysisDates d;
    d.order_book_ids = full_factor_value.attr("columns").attr("tolist")();
    mod("_filter_inf_inplace")(full_factor_value);
    py::object shifted = full_factor_value.attr("shift")(shift).attr("iloc")[slice(shift, py::none())];
    const std::string no_dates =
        kx::format("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency", start_date,
                   end_date, interval, frequency);
    if (py::len(shifted.attr("index")) == 0) raise_user(no_dates);
    // Dates given beside the table cut the analysis to them.
    if (!first_day.is_none() || !last_day.is_none()) {
        py::object table_first = shifted.attr("index")[py::int_(0)], table_last = shifted.attr("index")[py::int_(-1)];
        shifted = shifted.attr("loc")[slice(first_day, last_day)];
        if (py::len(shifted.attr("index")) == 0)
            kx::raise_value_error(kx::format(
                "start_date, end_date: no date of the table from {} to {} (its analysis dates run from {} to {})",
                first_day.is_none() ? py::object(py::str("its start")) : py::object(py::str(kx::day_text(first_day))),
                last_day.is_none() ? py::object(py::str("its end")) : py::object(py::str(kx::day_text(last_day))),
                kx::day_text(table_first), kx::day_text(table_last)));
    }
    py::object first_shifted = shifted.attr("index")[py::int_(0)];
    py::object last_shifted = shifted.attr("index")[py::int_(-1)];
    py::object date_start = pd().attr("Timestamp")(first_shifted);
    py::object today = py::module_::import("datetime").attr("date").attr("today")();
    py::object date_end = py::module_::import("norvane").attr("get_previous_trading_date")(today);
    if (is_text(frequency, "W") || is_text(frequency, "M"))
        date_start = date_start.attr("to_period")(frequency).attr("start_time");
    d.trading_dates = data_source.attr("get_trading_dates")(date_start, date_end);
    py::object value_index = mod("adjust_index_by_frequency")(d.trading_dates, interval, frequency);
    if (value_index.is_none() || py::len(value_index) == 0) raise_user(no_dates);
    if (less(value_index[py::int_(0)], first_shifted)) {
        value_index = value_index[slice(py::int_(1), py::none())];
        if (py::len(value_index) == 0) raise_user(no_dates);
    }
    long more_end = value_index.attr("searchsorted")(last_shifted, "side"_a = "right").cast<long>();
    if (more_end == (long)py::len(value_index)) more_end -= 1;
    const long index_end = more_end - 1;
    d.more_index = value_index[slice(py::int_(0), py::int_(more_end + 1))];
    value_index = value_index[slice(py::int_(0), py::int_(index_end + 1))];
    d.factor_table = shifted.attr("reindex")(value_index);
    // Without an end date the analysis ends with the table.
    py::object end_limit =
        last_day.is_none() ? pd().attr("Timestamp")(full_factor_value.attr("index")[py::int_(-1)]) : last_day;
    if (py::bool_(compare(d.more_index[py::int_(-1)], end_limit, Py_LE))) {
        log_info("using more-index as returns index");
        d.returns_index = d.more_index;
    } else {
        log_info("using value-index as returns index");
        d.returns_index = value_index;
    }
    // The message names the range asked for: the given dates, else the table's.
    py::object asked_first = first_day.is_none() ? first_shifted : first_day;
    py::object asked_last = last_day.is_none() ? last_shifted : last_day;
    d.end_date = d.more_index[py::int_(-1)];
    d.n_dates = py::len(d.factor_table.attr("index"));
    if (d.n_dates == 0)
        raise_user(kx::format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
                              date2str(asked_first), date2str(asked_last), interval, frequency));
    log_info(kx::format("load_returns from {} to {} with interval={}, frequency={}", start_date, d.end_date, interval,
                        frequency));
    // Without a start date the prices start at the first sampled date.
    d.price_start = first_day.is_none() ? d.more_index[py::int_(0)] : first_day;
    return d;
}

// ------------------------------------------------------------------ stage 2: returns, settings, arrays

// Whether `data_source` is the library's own (exactly that type): its answers are then fetched for
// whole ranges.
bool is_own_source(py::object data_source) {
    try {
        py::object almanac = py::module_::import("kestrium.analysis.almanac");
        return py::type::of(data_source).is(almanac.attr("AnalysisDataSource"));
    } catch (py::error_already_set&) {
        return false;
    }
}

// The return to the next sampled date, sampled dates x return columns.
struct ForwardReturns {
    py::array_t<double> matrix;
    py::object columns;
};

// Takes the sampled dates; gives the forward returns of the table's instruments from the data source.
ForwardReturns load_forward_returns(const AnalysisDates& d, py::object data_source, bool own_source) {
    ForwardReturns out;
    if (own_source) {
        std::tie(out.matrix, out.columns) =
            own_forward_returns(d.order_book_ids, d.price_start, d.end_date, d.more_index);
        return out;
    }
    py::object returns =
        mod("load_returns_v2")(d.order_book_ids, d.price_start, d.end_date, d.more_index, "data_source"_a = data_source)
            .attr("iloc")[slice(py::none(), py::int_(-1))];
    out.matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        returns.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
    if (!out.matrix) throw py::error_already_set();
    out.columns = returns.attr("columns");
    return out;
}

// Takes the remaining arguments; gives the settings of the passes (the progress sink advanced by its
// start, the neutralisation parsed, the number of groups checked against the table).
Settings make_settings(const AnalysisDates& d, py::object data_source, py::object universe, py::object rank_ic,
                       py::object quantile, py::object ascending, py::object winzorization, py::object normalization,
                       py::object neutralization, py::object include_st, py::object include_new,
                       py::object update_class) {
    py::object random = py::module_::import("random").attr("random")();
    update_class.attr("more")(py::float_(0.01) + py::float_(0.03) * random);
    py::object update_interval =
        (py::object(update_class.attr("end")) - py::object(update_class.attr("current")) - py::float_(0.02)) /
        py::int_(d.n_dates);
    py::tuple parsed = mod("_parse_neutralization")(neutralization);
    neutralization = parsed[0];
    py::object style_factors = parsed[1];
    if (is_text(universe, "all")) universe = py::none();
    const std::int64_t groups = quantile.cast<std::int64_t>();
    if (groups > (std::int64_t)py::len(d.order_book_ids))
        throw py::value_error(kx::format("quantile: expect at most {} (the number of instruments of the table), got {}",
                                         py::len(d.order_book_ids), quantile));
    Settings s{data_source,
               universe,
               winzorization,
               neutralization,
               style_factors,
               update_class,
               update_interval,
               py::bool_(include_st),
               py::bool_(include_new),
               py::bool_(normalization),
               py::bool_(ascending),
               py::bool_(rank_ic),
               groups};
    s.winsorizing = native_winsorizing(winzorization, normalization, neutralization);
    return s;
}

// The analysis dates and the factor values as arrays, and the columns of each instrument in the
// factor and return tables (-1: none).
struct DateTables {
    py::object dates_index;
    std::vector<std::int64_t> date_ns;
    std::vector<py::object> date_objects;
    py::array_t<double> factor_matrix;  // analysis dates x factor columns, row-major
    std::size_t factor_cols = 0, return_cols = 0;
    std::vector<std::int64_t> factor_col, return_col;  // by instrument position
};

// Takes the sampled dates and the returns' columns; gives the tables as arrays, or raises when the
// factor has no value on any analysis date.
DateTables date_tables(const AnalysisDates& d, const ForwardReturns& returns, const Instruments& in) {
    DateTables t;
    t.dates_index = d.factor_table.attr("index");
    t.date_ns = nanos_of(t.dates_index);
    t.factor_matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        d.factor_table.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
    t.factor_cols = py::len(d.order_book_ids);
    if (!any_present(t.factor_matrix.data(), d.n_dates * t.factor_cols))
        kx::raise_value_error(kx::format("full_factor_value: no factor value on any analysis date from {} to {}",
                                         kx::day_text(t.dates_index[py::int_(0)]),
                                         kx::day_text(t.dates_index[py::int_(-1)])));
    t.return_cols = py::len(returns.columns);
    t.factor_col.assign(in.ids.size(), -1);
    t.return_col.assign(in.ids.size(), -1);
    for (std::size_t j = 0; j < t.factor_cols; ++j) {
        const std::int64_t p = in.find(d.order_book_ids[j]);
        if (p >= 0 && t.factor_col[(std::size_t)p] < 0) t.factor_col[(std::size_t)p] = (std::int64_t)j;
    }
    py::list cols = returns.columns.attr("tolist")();
    for (std::size_t j = 0; j < t.return_cols; ++j) {
        const std::int64_t p = in.find(cols[j]);
        if (p >= 0 && t.return_col[(std::size_t)p] < 0) t.return_col[(std::size_t)p] = (std::int64_t)j;
    }
    for (std::size_t k = 0; k < d.n_dates; ++k) t.date_objects.push_back(t.dates_index[py::int_(k)]);
    return t;
}

// ------------------------------------------------------------------ stage 3: first pass and measures

// Every date after the first pass, and the measures of those prepared (by date position).  The
// first error of the pass is kept: the dates before it are replayed first.
struct FirstPass {
    std::vector<DateOutcome> outcomes;
    std::vector<ka::FactorDateResult> results;
    IndustryNames industries;
    std::exception_ptr first_error;
};

ka::FactorDateSettings measure_settings(const Settings& s, const ForwardReturns& returns, const DateTables& t) {
    return {returns.matrix.data(),
            (std::ptrdiff_t)t.date_ns.size(),
            (std::ptrdiff_t)t.return_cols,
            s.rank_ic,
            s.ascending ? -1.0 : 1.0,
            s.ascending,
            s.quantile};
}

// Prepares and measures every date on the worker team, without the GIL, when nothing of the first
// pass needs Python: each date on its own, dates shared between the threads as rows are.  A failure
// of the pass leaves no date to replay.
void prepare_on_threads(const Settings& s, const RangeSource& source, const Instruments& in, const DateTables& t,
                        const ka::FactorDateSettings& ks, FirstPass& pass) {
    const std::size_t n_dates = t.date_ns.size();
    const std::vector<std::int32_t>& local = pass.industries.codes_of(source.names());
    pass.outcomes.resize(n_dates);
    const double* factor_data = t.factor_matrix.data();
    py::gil_scoped_release release;
    try {
        kc::parallel_rows_with<ka::FactorDateScratch>(
            (std::ptrdiff_t)n_dates, 60.0 * (double)n_dates * (double)in.ids.size(), 0,
            [&](ka::FactorDateScratch& scratch, std::ptrdiff_t begin, std::ptrdiff_t end) {
                for (std::size_t k = (std::size_t)begin; k < (std::size_t)end; ++k) {
                    DateOutcome& o = pass.outcomes[k];
                    o = prepare_date_on_arrays(s, source, in, local, factor_data + k * t.factor_cols, t.factor_col,
                                               t.return_col, t.factor_cols, t.date_ns[k], k);
                    if (o.kind == DateOutcome::Measured)
                        ka::measure_factor_date(
                            {o.factor.data(), o.column.data(), (std::ptrdiff_t)o.factor.size(), (std::ptrdiff_t)k}, ks,
                            pass.results[k], scratch);
                }
            });
    } catch (...) {
        pass.outcomes.clear();
        throw;
    }
}

// Takes the settings, the tables and the source's requests (own source) or the caller's data source;
// gives every date's outcome and measures.  With the GIL, date by date, a date's pool, filters and
// preprocessing; the prepared dates are measured on the worker team meanwhile.
void first_pass(const Settings& s, const Instruments& in, RangeRequests* requests, const ForwardReturns& returns,
                const DateTables& t, FirstPass& pass) {
    const std::size_t n_dates = t.date_ns.size();
    const ka::FactorDateSettings ks = measure_settings(s, returns, t);
    pass.results.resize(n_dates);
    ka::FactorDateStream measuring(ks, pass.results);
    std::unique_ptr<DateSource> source;
    pass.outcomes.reserve(n_dates);
    try {
        RangeSource* range_source = nullptr;
        if (requests) {
            auto made = std::make_unique<RangeSource>(s.data_source, in, *requests);
            range_source = made.get();
            source = std::move(made);
        } else {
            source = std::make_unique<AskingSource>(s.data_source, in);
        }
        if (range_source && s.winsorizing != Winsorizing::Python && s.universe.is_none()) {
            prepare_on_threads(s, *range_source, in, t, ks, pass);
        } else {
            for (std::size_t k = 0; k < n_dates; ++k) {
                pass.outcomes.push_back(prepare_date(s, *source, in, pass.industries,
                                                     t.factor_matrix.data() + k * t.factor_cols, t.factor_col,
                                                     t.return_col, t.factor_cols, t.date_objects[k], t.date_ns[k], k));
                const DateOutcome& o = pass.outcomes.back();  // never moves: room for every date was reserved
                if (o.kind == DateOutcome::Measured)
                    measuring.add(
                        {o.factor.data(), o.column.data(), (std::ptrdiff_t)o.factor.size(), (std::ptrdiff_t)k}, k);
            }
        }
    } catch (...) {
        pass.first_error = std::current_exception();
    }
    py::gil_scoped_release release;
    measuring.finish();
}

// ------------------------------------------------------------------ stage 4: replay in date order

// Takes the first pass; gives what its dates add up to (core/analysis/date_replay.hpp).  Dates come
// in order: a skipped date logs its warning, a date whose groups could not be cut raises, each
// surviving date advances the progress sink.
ka::DateReplay replay_dates(const Settings& s, const FirstPass& pass, const DateTables& tables,
                            const ForwardReturns& returns, std::size_t n_instruments, py::object quantile) {
    ka::DateReplay replay(pass.industries.names, n_instruments, s.quantile);
    for (const DateOutcome& o : pass.outcomes) replay.expect(o.industry.data(), (std::ptrdiff_t)o.industry.size());
    for (std::size_t t = 0; t < pass.outcomes.size(); ++t) {
        const DateOutcome& o = pass.outcomes[t];
        if (o.kind == DateOutcome::Skipped) {
            log_warning(o.warning);
            continue;
        }
        const ka::FactorDateResult& r = pass.results[t];
        if (r.cut_failed) raise_user(kx::format("can not cut factor value to {} quantiles", quantile));
        replay.add({t, o.stocks.data(), o.factor.data(), o.column.data(), o.industry.data(),
                    (std::ptrdiff_t)o.stocks.size(), returns.matrix.data() + t * tables.return_cols},
                   r);
        s.update_class.attr("more")(s.update_interval);
    }
    return replay;
}

// ------------------------------------------------------------------ stage 5: the record

// Takes the benchmark's id and the prices' range; gives its return compounded from the first analysis
// date (the curve's base) at the analysis dates.
py::object benchmark_return(py::object benchmark, py::object data_source, bool own_source, const AnalysisDates& d,
                            const DateTables& t) {
    py::object bench =
        (own_source ? load_own_returns(benchmark, d.price_start, d.end_date, d.trading_dates, py::int_(0))
                    : mod("load_returns_v2")(benchmark, d.price_start, d.end_date, d.trading_dates, 0,
                                             "data_source"_a = data_source))[benchmark];
    py::object bench_dates = bench.attr("index");
    auto daily = float_values(bench);
    const std::vector<std::int64_t> bench_ns = nanos_of(bench_dates);
    std::vector<double> curve(bench_ns.size());
    // before and at the first analysis date: the curve's base
    ka::compound_from(bench_ns.data(), daily.data(), bench_ns.size(), t.date_ns[0], curve.data());
    py::object out = series_of(curve, bench_dates).attr("reindex")(t.dates_index);
    out.attr("iloc")[py::int_(0)] = 0.0;
    out.attr("name") = benchmark;
    return out;
}

// Takes the measures; gives the long-short return on the return dates (each on the date that ends
// its period) and its maximum drawdown and annual volatility, into `result`.
void long_short_figures(const FirstPass& pass, const AnalysisDates& d, py::object interval, py::object frequency,
                        py::dict result) {
    const std::size_t n_returns = py::len(d.returns_index);
    std::vector<double> total(n_returns, kNaN);
    if (n_returns) total[0] = 0.0;
    for (std::size_t p = 1; p < n_returns; ++p)
        if (p - 1 < pass.outcomes.size() && pass.outcomes[p - 1].kind == DateOutcome::Measured)
            total[p] = pass.results[p - 1].long_short;
    py::object total_return = series_of(total, d.returns_index);
    py::object wealth = np().attr("exp")(np().attr("log1p")(total_return).attr("cumsum")());
    py::object peak = np().attr("fmax").attr("accumulate")(wealth.attr("to_numpy")());
    py::object drawdown = ((pd().attr("Series")(peak, "index"_a = d.returns_index) - wealth) /
                           pd().attr("Series")(peak, "index"_a = d.returns_index))
                              .attr("max")();
    py::object max_drawdown =
        std::isnan(drawdown.cast<double>()) ? py::object(py::int_(0)) : py::object(py::float_(drawdown.cast<double>()));
    double period = is_text(frequency, "D") ? interval.cast<double>() : is_text(frequency, "W") ? 5.0 : 22.0;
    py::object volatility = py::int_(0);
    if (n_returns > 1)
        volatility = py::float_(total_return.attr("std")("ddof"_a = 1).cast<double>() * std::pow(252.0 / period, 0.5));
    result["total_return"] = total_return;
    result["max_drawdown"] = max_drawdown;
    result["volatility"] = volatility;
}

// Takes the first pass and its replay; gives the fields of the record up to the benchmark: the IC,
// its rolling mean, summary and decay, the compounded group returns, the group turnover and the IC by
// industry.
py::dict ic_and_group_figures(const Settings& s, const FirstPass& pass, const ka::DateReplay& replay,
                              const DateTables& t) {
    const std::int64_t groups = s.quantile;
    const std::size_t n_dates = t.date_ns.size();
    const std::size_t n_survivors = replay.survivors.size();
    const std::size_t n_flat = (std::size_t)std::count_if(replay.survivors.begin(), replay.survivors.end(),
                                                          [&](std::size_t k) { return pass.results[k].flat; });
    if (n_flat)
        log_warning(
            kx::format("factor values without cross-sectional spread (all equal) on {} of {} dates: "
                       "no IC, groups or turnover on them",
                       n_flat, n_survivors));
    auto result_at = [&](std::size_t i) -> const ka::FactorDateResult& { return pass.results[replay.survivors[i]]; };
    py::list survivor_dates;
    std::vector<double> ic_values, p_values;
    for (std::size_t i = 0; i < n_survivors; ++i) {
        survivor_dates.append(t.date_objects[replay.survivors[i]]);
        ic_values.push_back(result_at(i).ic);
        p_values.push_back(result_at(i).ic_p_value);
    }
    py::object survivor_index = pd().attr("DatetimeIndex")(survivor_dates);
    py::list tags;
    for (std::int64_t k = 0; k < groups; ++k) tags.append(py::str("q{}").format(k));

    // IC decay: lags 1.., then lag 0; dates without a measurable IC are left out, as in the summary
    py::list decay_lags;
    std::vector<double> decay_means;
    for (std::size_t k = 0; k < replay.decay.size(); ++k) {
        decay_lags.append(k + 1);
        decay_means.push_back(ka::mean_of_present(replay.decay[k]));
    }
    decay_lags.append(0);
    decay_means.push_back(ka::mean_of_present(ic_values));

    // IC by industry
    std::vector<ka::Correlation> industry_ic;
    {
        py::gil_scoped_release release;
        ka::pooled_correlations(replay.industry_f, replay.industry_r, s.rank_ic, s.ascending ? -1.0 : 1.0, industry_ic);
    }
    py::list industry_index;
    std::vector<double> industry_values;
    for (std::size_t k = 0; k < replay.industry_order.size(); ++k) {
        industry_index.append(pass.industries.objects[replay.industry_order[k]]);
        industry_values.push_back(industry_ic[k].coefficient);
    }

    // group returns: the return of the period that ends at each analysis date, compounded
    std::vector<double> periods((std::size_t)groups * (n_dates - 1), kNaN);
    for (std::size_t k = 0; k + 1 < n_dates; ++k)
        if (k < pass.outcomes.size() && pass.outcomes[k].kind == DateOutcome::Measured)
            for (std::int64_t g = 0; g < groups; ++g)
                if (pass.results[k].group_size[(std::size_t)g] > 0)
                    periods[k * (std::size_t)groups + (std::size_t)g] = pass.results[k].group_return[(std::size_t)g];
    std::vector<double> group_cum((std::size_t)groups * n_dates);
    ka::compound_periods(periods.data(), n_dates - 1, (std::size_t)groups, group_cum.data());

    py::list turnover_dates;
    const std::size_t n_turnover = replay.turnover.size();
    for (std::size_t i = 0; i < n_turnover; ++i) turnover_dates.append(t.date_objects[replay.survivors[i + 1]]);
    const std::vector<double> turnover_values = replay.turnover_by_group();

    py::dict result;
    py::object series_ic = series_of(ic_values, survivor_index);
    result["ic"] = series_ic;
    result["ic_rolling"] = series_ic.attr("rolling")(12).attr("mean")();
    result["ic_summary"] = mod("ic_summary")(series_of(ic_values, survivor_index), series_of(p_values, survivor_index));
    result["ic_decay"] = series_of(decay_means, pd().attr("Index")(decay_lags));
    result["quantile_factor_returns"] =
        frame_of(group_cum, (std::size_t)groups, n_dates, pd().attr("Index")(tags), t.dates_index);
    result["quantile_turnover"] = frame_of(turnover_values, (std::size_t)groups, n_turnover, pd().attr("Index")(tags),
                                           pd().attr("DatetimeIndex")(turnover_dates));
    result["ic_industry_distribute"] =
        series_of(industry_values, pd().attr("Index")(industry_index, "dtype"_a = "object"));
    return result;
}

// ------------------------------------------------------------------ the analysis

// The one-call analysis: sample the dates (stage 1); load the returns, settle the settings and lay
// the tables out as arrays (stage 2); prepare and measure every date (stage 3); replay the dates in
// order (stage 4); build the record (stage 5).
py::object factor_analysis(py::object full_factor_value, py::object data_source, py::object interval,
                           py::object frequency, py::object universe, py::object shift, py::object start_date,
                           py::object end_date, py::object rank_ic, py::object quantile, py::object ascending,
                           py::object winzorization, py::object normalization, py::object neutralization,
                           py::object include_st, py::object include_new, py::object update_class,
                           py::object benchmark) {
    log_arguments(full_factor_value, interval, frequency, universe, start_date, end_date, rank_ic, quantile, ascending,
                  winzorization, normalization, neutralization, include_st, include_new);
    if (!is_text(frequency, "D") && !is_text(frequency, "W") && !is_text(frequency, "M"))
        raise_invalid("frequency only support D/W/M");
    auto [first_day, last_day] = analysis_arguments::one_call(full_factor_value, interval, universe, shift, start_date,
                                                              end_date, quantile, ascending, neutralization, benchmark);
    if (!py::bool_(update_class)) update_class = mod("ProgressBar")();
    const AnalysisDates d = sample_dates(full_factor_value, data_source, interval, frequency, shift, start_date,
                                         end_date, first_day, last_day);

    const bool own_source = is_own_source(data_source);
    Instruments in = Instruments::load();
    std::unique_ptr<RangeRequests> requests;
    if (own_source)
        requests = std::make_unique<RangeRequests>(in, d.factor_table.attr("index"), !py::bool_(include_st),
                                                   is_text(universe, "all") ? py::none() : universe);
    const ForwardReturns returns = load_forward_returns(d, data_source, own_source);
    const Settings s = make_settings(d, data_source, universe, rank_ic, quantile, ascending, winzorization,
                                     normalization, neutralization, include_st, include_new, update_class);
    const DateTables t = date_tables(d, returns, in);

    FirstPass pass;
    first_pass(s, in, requests.get(), returns, t, pass);
    const ka::DateReplay replay = replay_dates(s, pass, t, returns, in.ids.size(), quantile);
    if (pass.first_error) std::rethrow_exception(pass.first_error);

    py::dict result = ic_and_group_figures(s, pass, replay, t);
    result["benchmark_return"] =
        benchmark.is_none() ? py::none() : benchmark_return(benchmark, data_source, own_source, d, t);
    long_short_figures(pass, d, interval, frequency, result);
    update_class.attr("update_state")(update_class.attr("end"));
    return mod("FactorAnalysisResult")(**result);
}

}  // namespace

PYBIND11_MODULE(appraisal, m) {
    KX_MODULE_OPTIONS;
    g_module = m;
    m.doc() = "一键因子分析";

    g_preprocessors = new Preprocessors();  // lives as long as the process (its objects too)
    // components that must be present
    py::module_::import("random");
    py::module_::import("datetime");
    py::module_::import("logging");
    py::object collections = py::module_::import("collections");
    py::module_::import("pandas");
    py::module_::import("numpy");
    py::module_::import("scipy.stats");
    m.attr("norvane") = py::module_::import("norvane");
    m.attr("winsorize") = py::module_::import("kestrium.analysis.winsorize").attr("winsorize");
    m.attr("neutralize") = py::module_::import("kestrium.analysis.neutralize").attr("neutralize");
    py::object exceptions = py::module_::import("kestrium.exception");
    m.attr("KestriumUserException") = exceptions.attr("KestriumUserException");
    m.attr("InvalidArgument") = exceptions.attr("InvalidArgument");

    // notebook probe: true only inside a notebook kernel
    m.attr("USE_JUPYTER_NOTEBOOK") = false;
    try {
        py::object shell = py::module_::import("IPython").attr("get_ipython")();
        py::object module_name = py::type::of(shell).attr("__module__");
        if (py::bool_(module_name.attr("startswith")("ipykernel."))) m.attr("USE_JUPYTER_NOTEBOOK") = true;
    } catch (...) {
        PyErr_Clear();
    }

    py::object record = collections.attr("namedtuple")(
        "FactorAnalysisResult",
        py::make_tuple("ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns", "quantile_turnover",
                       "ic_industry_distribute", "benchmark_return", "total_return", "max_drawdown", "volatility"));
    record.attr("__module__") = m.attr("__name__");
    for (auto& [field, text] : appraisal_docs::RESULT_FIELDS) record.attr(field).attr("__doc__") = text;
    m.attr("FactorAnalysisResult") = record;

    py::cpp_function draw(&draw_verdicts, py::name("draw_verdicts"), py::arg("result"), py::arg("mode") = "column",
                          appraisal_docs::DRAW_VERDICTS);
    py::cpp_function save(&save_analysis_figs, py::name("save_analysis_figs"), py::arg("result"),
                          py::arg("mode") = "split", py::arg("to") = "factor_analysis", py::arg("filetype") = "html",
                          py::arg("silent") = true, appraisal_docs::SAVE_ANALYSIS_FIGS);
    m.attr("draw_verdicts") = draw;
    m.attr("save_analysis_figs") = save;
    // As class attributes they act as methods whose first argument is the record.
    auto as_method = [](py::object f) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr())); };
    record.attr("draw") = as_method(draw);
    record.attr("show") = as_method(draw);
    record.attr("save_figs") = as_method(save);

    m.def("normalize", &normalize, py::arg("data"), "normalize(data)\n--\n\n    横截面标准化（z-score）\n    ");
    m.def("ic_summary", &ic_summary, py::arg("ic"), py::arg("ic_p_value"),
          "ic_summary(ic, ic_p_value)\n--\n\n    IC 统计汇总\n    ");
    m.def("date2str", &date2str, py::arg("d"), "date2str(d)\n--\n\n    日期转为 YYYY-MM-DD 文本\n    ");
    m.def("date2int", &date2int, py::arg("d"), "date2int(d)\n--\n\n    日期转为 YYYYMMDD 整数\n    ");
    m.def(
        "load_returns", &load_returns, py::arg("data_source"), py::arg("order_book_ids"), py::arg("start_date"),
        py::arg("end_date"), py::arg("interval"),
        "load_returns(data_source, order_book_ids, start_date, end_date, interval)\n--\n\n    按间隔加载收益率\n    ");
    m.def("load_returns_v2", &load_returns_v2, py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
          py::arg("index"), py::arg("shift") = -1, py::arg("data_source") = py::none(),
          "load_returns_v2(order_book_ids, start_date, end_date, index, shift=-1, data_source=None)\n--\n\n"
          "    加载抽样日之间的收益率\n    ");
    m.def("_filter_inf_inplace", &filter_inf_inplace, py::arg("df"),
          "_filter_inf_inplace(df)\n--\n\n    将表中的正负无穷原地替换为最大、最小有限值\n    ");
    m.def("get_ic_func", &get_ic_func, py::arg("rank_ic") = false, py::arg("ascending") = false,
          "get_ic_func(rank_ic=False, ascending=False)\n--\n\n    生成 IC 计算函数\n    ");
    progress_bar_class(m);
    m.def("_parse_neutralization", &parse_neutralization, py::arg("how"),
          "_parse_neutralization(how)\n--\n\n    解析中性化设置\n    ");
    m.def("adjust_index_by_frequency", &adjust_index_by_frequency, py::arg("index"), py::arg("interval") = 1,
          py::arg("frequency") = "D",
          "adjust_index_by_frequency(index, interval=1, frequency='D')\n--\n\n    按频率与间隔抽样交易日\n    ");
    g_preprocessors->winsorize = m.attr("winsorize");
    g_preprocessors->methods = py::dict(py::module_::import("kestrium.analysis.winsorize").attr("WINSORIZE_METHODS"));
    g_preprocessors->neutralize = m.attr("neutralize");
    g_preprocessors->normalize = m.attr("normalize");
    // the replay kernels, for their tests
    m.def("_replay_kernel", &replay_kernel, py::arg("dates"), py::arg("names"), py::arg("instruments"),
          py::arg("groups"));
    m.def("_compound_periods_kernel", &compound_periods_kernel, py::arg("periods"));
    m.def("_compound_from_kernel", &compound_from_kernel, py::arg("days"), py::arg("daily"), py::arg("base_day"));
    m.def("_mean_of_present_kernel", &mean_of_present_kernel, py::arg("values"));
    m.def("factor_analysis", &factor_analysis, py::arg("full_factor_value"), py::arg("data_source"),
          py::arg("interval"), py::arg("frequency") = "D", py::arg("universe") = py::none(), py::arg("shift") = 1,
          py::arg("start_date") = py::none(), py::arg("end_date") = py::none(), py::arg("rank_ic") = true,
          py::arg("quantile") = 5, py::arg("ascending") = true, py::arg("winzorization") = "mad",
          py::arg("normalization") = true, py::arg("neutralization") = "none", py::arg("include_st") = false,
          py::arg("include_new") = false, py::arg("update_class") = py::none(), py::arg("benchmark") = py::none(),
          appraisal_docs::FACTOR_ANALYSIS);
}
