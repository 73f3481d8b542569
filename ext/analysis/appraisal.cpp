// kestrium.analysis.appraisal: the one-call factor analysis and its support functions.
//
// `factor_analysis` samples analysis dates, loads the forward returns once, then works in two
// passes over the dates:
//   1. with the GIL, date by date: the instrument pool, its filters and the preprocessing
//      (winsorize, normalize, neutralize are the Python-callable functions they are);
//   2. without the GIL, on a team of threads while pass 1 goes on (core/analysis/factor_dates.hpp): IC,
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
// Layout: helpers and date sampling, cross-section utilities, IC, return loading, progress sink,
// figures, instruments and data sources, native preprocessing, the analysis, the module.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/appraisal_docs.hpp"
#include "analysis/arguments.hpp"
#include "analysis/report_pages.hpp"
#include "common/doc.hpp"
#include "common/float_table.hpp"
#include "common/pyhelpers.hpp"
#include "core/analysis/correlation.hpp"
#include "core/analysis/factor_dates.hpp"
#include "core/analysis/magnitude.hpp"
#include "core/analysis/winsorize.hpp"
#include "core/rolling/pairwise_sum.hpp"

namespace py = pybind11;
namespace ka = kestrium::analysis;
namespace kc = kestrium::common;
namespace kt = kestrium::transect;
using namespace py::literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;

py::handle g_module;  // the appraisal module (functions bound by name are looked up at call time)

py::object mod(const char* name) { return g_module.attr(name); }
py::object pd() { return py::module_::import("pandas"); }
py::object np() { return py::module_::import("numpy"); }
py::object root_logger() { return py::module_::import("logging").attr("getLogger")(); }

[[noreturn]] void raise_user(const std::string& message) { kx::raise_python(mod("KestriumUserException"), message); }
[[noreturn]] void raise_invalid(const std::string& message) { kx::raise_python(mod("InvalidArgument"), message); }

bool is_text(py::handle v, const char* text) { return py::isinstance<py::str>(v) && v.cast<std::string>() == text; }

// Python comparison (element-wise for tables) and slicing of Python objects.
using kx::compare;
bool less(py::handle a, py::handle b) { return py::bool_(compare(a, b, Py_LT)); }
py::object slice(py::object start, py::object stop) {
    PyObject* r = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object slice_step(py::object step) {
    PyObject* r = PySlice_New(nullptr, nullptr, step.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void log_info(const std::string& text) { root_logger().attr("info")(text); }
void log_warning(const std::string& text) { root_logger().attr("warning")(text); }

// Float64 values of a one-dimensional sequence (a series, an array, a list).
py::array_t<double> float_values(py::handle values) {
    py::object a = np().attr("asarray")(values, "dtype"_a = "float64");
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a.attr("ravel")());
}

// Timestamps as int64 nanoseconds (midnight dates).
std::vector<std::int64_t> nanos_of(py::handle index) {
    py::object values = pd().attr("DatetimeIndex")(index).attr("as_unit")("ns").attr("asi8");
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// ------------------------------------------------------------------ dates

bool is_date(py::handle d) {
    py::handle date_type = KX_CACHED_ATTR("datetime", "date");
    return py::isinstance(d, date_type);
}

py::object date2str(py::object d) {
    if (!is_date(d)) return d;
    return py::str(kx::format("{:04d}-{:02d}-{:02d}", d.attr("year"), d.attr("month"), d.attr("day")));
}

py::object date2int(py::object d) {
    if (!is_date(d)) return d;
    return py::int_(d.attr("year").cast<long>() * 10000 + d.attr("month").cast<long>() * 100 +
                    d.attr("day").cast<long>());
}

std::int64_t date_int_of_nanos(std::int64_t ns) {
    // civil date of a day count (days since 1970-01-01)
    std::int64_t z = (ns >= 0 ? ns / kNanosPerDay : (ns - kNanosPerDay + 1) / kNanosPerDay) + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return y * 10000 + m * 100 + d;
}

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

// ------------------------------------------------------------------ IC

ka::Correlation correlate(py::handle fs, py::handle rs, bool rank, double sign) {
    auto f = float_values(fs);
    auto r = float_values(rs);
    if (f.size() != r.size())
        throw py::value_error(kx::format("fs and rs must have the same length, got {} and {}", f.size(), r.size()));
    std::vector<double> x, y, xr, yr;
    for (py::ssize_t i = 0; i < f.size(); ++i)
        if (!std::isnan(f.data()[i])) {
            x.push_back(sign * f.data()[i]);
            y.push_back(r.data()[i]);
        }
    const std::ptrdiff_t m = (std::ptrdiff_t)x.size();
    kt::RankScratch scratch;
    py::gil_scoped_release release;
    xr.resize(x.size());
    if (rank && m >= 2) ka::average_ranks(x.data(), m, xr.data(), scratch);
    return ka::Correlation::of(x.data(), rank ? xr.data() : x.data(), y.data(), m, rank, yr, scratch);
}

py::object get_ic_func(py::object rank_ic, py::object ascending) {
    const bool rank = py::bool_(rank_ic);
    // An ascending factor is measured turned round, for the rank and the linear IC alike.
    const double sign = py::bool_(ascending) ? -1.0 : 1.0;
    return py::cpp_function(
        [rank, sign](py::object fs, py::object rs) {
            const ka::Correlation c = correlate(fs, rs, rank, sign);
            return py::make_tuple(c.coefficient, c.p_value);
        },
        py::name("wrapper"), py::arg("fs"), py::arg("rs"));
}

// Runs `fn` with the warnings of the statistics quieted (the NaN they warn about is the answer).
template <class Fn>
auto quietly(Fn&& fn) {
    py::object warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    try {
        warnings.attr("simplefilter")("ignore");
        auto result = fn();
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

py::dict ic_summary(py::object ic, py::object ic_p_value) {
    // Dates without a measurable IC (NaN) say nothing about the factor: they are left out, with
    // their p-values.
    py::object keep = ic.attr("notna")().attr("to_numpy")();
    py::object values = pd().attr("Series")(ic.attr("to_numpy")()[keep], "dtype"_a = "float64");
    py::object p = pd().attr("Series")(ic_p_value.attr("to_numpy")()[keep], "dtype"_a = "float64");
    py::object stats = py::module_::import("scipy.stats");
    const long n_ic = (long)py::len(values), n_p = (long)py::len(p);
    auto share = [](py::object count, long n) -> double { return n ? count.cast<double>() / (double)n : kNaN; };
    return quietly([&] {
        py::object test = stats.attr("ttest_1samp")(values, 0);
        py::dict out;
        py::object mean = values.attr("mean")(), std_dev = values.attr("std")();
        py::object sig = compare(p, py::float_(0.01), Py_LT);
        out["mean"] = py::float_(mean.cast<double>());
        out["std"] = py::float_(std_dev.cast<double>());
        out["positive"] = py::int_(compare(values, py::int_(0), Py_GE).attr("sum")());
        out["negative"] = py::int_(compare(values, py::int_(0), Py_LT).attr("sum")());
        out["significance"] = share(sig.attr("sum")(), n_p);
        out["sig_positive"] = share(compare(values, py::int_(0), Py_GT).attr("__and__")(sig).attr("sum")(), n_ic);
        out["sig_negative"] = share(compare(values, py::int_(0), Py_LT).attr("__and__")(sig).attr("sum")(), n_ic);
        out["t_stat"] = py::float_(test.attr("statistic").cast<double>());
        out["p_value"] = py::float_(test.attr("pvalue").cast<double>());
        out["skew"] = py::float_(stats.attr("skew")(values.attr("to_numpy")()).cast<double>());
        out["kurtosis"] = py::float_(stats.attr("kurtosis")(values.attr("to_numpy")()).cast<double>());
        out["ir"] = py::float_(mean.cast<double>() / std_dev.cast<double>());
        return out;
    });
}

// ------------------------------------------------------------------ returns

// Returns over the sampled dates `index` from a close table (dates x instruments).
py::object returns_from_closes(py::object close, py::object end_date, py::object index, py::object shift) {
    const std::string missing = kx::format("daily return @ {} is missing!", end_date);
    if (close.is_none() || py::len(close.attr("index")) == 0) raise_user(missing);
    // Daily closes are carried forward before sampling, so a date without a price takes the
    // latest close before it, not the previous sampled date's.
    py::object sampled = close.attr("ffill")().attr("reindex")(index, "method"_a = "ffill");
    py::object returns = sampled.attr("pct_change")("fill_method"_a = py::none());
    py::object last = close.attr("index")[py::int_(-1)];
    if (less(last, pd().attr("Timestamp")(end_date))) raise_user(missing);
    return returns.attr("shift")(shift, "fill_value"_a = 0);
}

py::object load_returns_v2(py::object order_book_ids, py::object start_date, py::object end_date, py::object index,
                           py::object shift, py::object data_source) {
    if (py::isinstance<py::str>(order_book_ids)) order_book_ids = py::list(py::make_tuple(order_book_ids));
    py::object close = data_source.attr("get_close_price")(order_book_ids, start_date, end_date);
    return returns_from_closes(close, end_date, index, shift);
}

// load_returns_v2 for the library's own data source: the data client's wide close table is that
// source's answer already laid out (same rows, columns and values), without the long detour.
py::object load_own_returns(py::object order_book_ids, py::object start_date, py::object end_date, py::object index,
                            py::object shift) {
    if (py::isinstance<py::str>(order_book_ids)) order_book_ids = py::list(py::make_tuple(order_book_ids));
    py::object close = py::module_::import("norvane").attr("get_price")(
        order_book_ids, start_date, end_date, "fields"_a = "close", "adjust_type"_a = "post", "expect_df"_a = false);
    return returns_from_closes(close, end_date, index, shift);
}

// The forward returns of load_own_returns(..., shift=-1) without their last row, as an array
// (rows: index[:-1], row-major) with the columns of the closes: the closes carried forward, sampled
// at `index` and divided as the table library divides (a / b - 1), without the tables between.
std::pair<py::array_t<double>, py::object> own_forward_returns(py::object order_book_ids, py::object start_date,
                                                               py::object end_date, py::object index) {
    if (py::isinstance<py::str>(order_book_ids)) order_book_ids = py::list(py::make_tuple(order_book_ids));
    py::object close = py::module_::import("norvane").attr("get_price")(
        order_book_ids, start_date, end_date, "fields"_a = "close", "adjust_type"_a = "post", "expect_df"_a = false);
    const std::string missing = kx::format("daily return @ {} is missing!", end_date);
    if (close.is_none() || py::len(close.attr("index")) == 0) raise_user(missing);
    if (less(close.attr("index")[py::int_(-1)], pd().attr("Timestamp")(end_date))) raise_user(missing);
    auto closes = py::array_t<double, py::array::forcecast>::ensure(
        close.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
    if (!closes || closes.ndim() != 2) throw py::value_error("the data client's closes are not a table");
    const std::vector<std::int64_t> close_ns = nanos_of(close.attr("index")), sampled_ns = nanos_of(index);
    const std::size_t n_cols = (std::size_t)closes.shape(1), n_sampled = sampled_ns.size();
    const std::ptrdiff_t row_step = closes.strides(0) / (std::ptrdiff_t)sizeof(double);
    const std::ptrdiff_t col_step = closes.strides(1) / (std::ptrdiff_t)sizeof(double);
    // the close row each sampled date takes: the last on or before it (-1: none)
    std::vector<std::ptrdiff_t> source_row(n_sampled);
    for (std::size_t k = 0; k < n_sampled; ++k)
        source_row[k] = std::upper_bound(close_ns.begin(), close_ns.end(), sampled_ns[k]) - close_ns.begin() - 1;
    const std::size_t rows = n_sampled ? n_sampled - 1 : 0;
    py::array_t<double> out({(py::ssize_t)rows, (py::ssize_t)n_cols});
    const double* data = closes.data();
    double* target = out.mutable_data();
    {
        py::gil_scoped_release release;
        std::vector<double> sampled(n_sampled);
        for (std::size_t j = 0; j < n_cols; ++j) {
            const double* column = data + (std::ptrdiff_t)j * col_step;
            double carried = kNaN;
            std::ptrdiff_t next = 0;
            for (std::size_t k = 0; k < n_sampled; ++k) {
                for (; next <= source_row[k]; ++next) {
                    const double v = column[next * row_step];
                    if (!std::isnan(v)) carried = v;
                }
                sampled[k] = source_row[k] < 0 ? kNaN : carried;
            }
            for (std::size_t k = 0; k < rows; ++k) target[k * n_cols + j] = sampled[k + 1] / sampled[k] - 1.0;
        }
    }
    return {out, close.attr("columns")};
}

py::object load_returns(py::object data_source, py::object order_book_ids, py::object start_date, py::object end_date,
                        py::object interval) {
    py::object returns = data_source.attr("get_price_change_rate")(order_book_ids, start_date, end_date);
    const std::string missing = kx::format("daily return @ {} is missing!", end_date);
    if (py::len(returns.attr("index")) == 0) raise_user(missing);
    if (less(returns.attr("index")[py::int_(-1)], pd().attr("Timestamp")(end_date))) raise_user(missing);
    py::object growth = returns.attr("fillna")(0).attr("add")(1).attr("cumprod")();
    py::object kept = growth.attr("iloc")[slice_step(interval)];
    return kept.attr("pct_change")("fill_method"_a = py::none()).attr("shift")(-1);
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

// ------------------------------------------------------------------ figures

void check_mode(py::object mode) {
    if (!mode.equal(py::str("split")) && !mode.equal(py::str("column")) && !mode.equal(py::str("grid")))
        raise_invalid(kx::format("Invalid mode {}, support [split/column/grid] only.", mode));
}

py::dict layout_config(py::dict kwargs) {
    py::dict config;
    config["sizing_mode"] = "stretch_both";
    for (auto item : kwargs) config[item.first] = item.second;
    return config;
}

// The five figures in display order.  The builders rewrite labels and names of what they get,
// so they draw copies: a record looks the same however often it is drawn.
std::vector<std::pair<const char*, py::object>> build_figures(py::object result) {
    py::object plot = py::module_::import("kestrium.analysis.plot");
    auto copy = [](py::object v) { return v.is_none() ? v : v.attr("copy")(); };
    std::vector<std::pair<const char*, py::object>> figures;
    figures.emplace_back("_ic", plot.attr("ic_series")(result.attr("ic")));
    figures.emplace_back("_ic_decay", plot.attr("ic_decay")(result.attr("ic_decay")));
    figures.emplace_back("_ic_industry_distribute",
                         plot.attr("ic_industry_distribute")(result.attr("ic_industry_distribute"), "IC 行业分布"));
    py::object groups = copy(result.attr("quantile_factor_returns"));
    figures.emplace_back("_quantile_factor_returns",
                         plot.attr("quantile_factor_returns")(groups, copy(result.attr("benchmark_return"))));
    figures.emplace_back("_quantile_turnover", plot.attr("quantile_turnover")(copy(result.attr("quantile_turnover"))));
    return figures;
}

py::object layout(py::object mode, py::list figures, py::dict config) {
    py::object layouts = py::module_::import("bokeh.layouts");
    if (mode.equal(py::str("grid"))) {
        if (!config.contains("ncols")) config["ncols"] = 2;
        return layouts.attr("gridplot")(figures, **py::dict(config));
    }
    return layouts.attr("column")(figures, **py::dict(config));
}

// A record without analysis dates (its IC series is empty) has nothing to draw: say so, naming it,
// before the figure builders fail on the empty tables.
void check_something_to_draw(py::object result) {
    py::object ic = result.attr("ic");
    if (py::hasattr(ic, "__len__") && py::len(ic) == 0)
        kx::raise_value_error(
            kx::format("{} has no analysis dates: nothing to draw", py::type::of(result).attr("__name__")));
}

// The file name of a page: `to` less one trailing ".html" (in any case), and the ending it is written
// with: the one `to` has, else ".html".  A text that names no file is refused.
std::pair<py::object, py::object> page_name(py::object to, py::object filetype) {
    if (!py::isinstance<py::str>(to))
        throw py::type_error(kx::format("to: expect a file name (str), got {}", py::type::of(to).attr("__name__")));
    py::object found = py::module_::import("re").attr("search")(kx::format("\\.{}$", filetype), to,
                                                                py::module_::import("re").attr("IGNORECASE"));
    py::object stem = to, ending = py::str(".") + py::str(filetype);
    if (!found.is_none()) {
        stem = to[slice(py::none(), found.attr("start")())];
        ending = found.attr("group")();
    }
    if (py::len(py::module_::import("os").attr("path").attr("basename")(stem)) == 0)
        kx::raise_value_error(kx::format("to: expect a file name, got {!r}", to));
    return {stem, ending};
}

void draw_verdicts(py::object result, py::object mode, py::kwargs kwargs) {
    check_mode(mode);
    check_something_to_draw(result);
    py::object io = py::module_::import("bokeh.io");
    py::object show = py::module_::import("bokeh.plotting").attr("show");
    io.attr("reset_output")();
    if (py::bool_(mod("USE_JUPYTER_NOTEBOOK"))) io.attr("output_notebook")();
    py::dict config = layout_config(kwargs);
    auto built = build_figures(result);
    py::list figures;
    for (auto& f : built) figures.append(f.second);
    if (mode.equal(py::str("split"))) {
        for (auto& f : built) show(f.second);
        return;
    }
    show(layout(mode, figures, config));
}

// Every page of a call is written, or none (report_pages.hpp): a failure on the third split page
// leaves neither the first two nor a temporary behind.
void save_analysis_figs(py::object result, py::object mode, py::object to, py::object filetype, py::object silent,
                        py::kwargs kwargs) {
    check_mode(mode);
    if (!is_text(filetype, "html")) raise_invalid(kx::format("Invalid filetype {}, support [html] only.", filetype));
    check_something_to_draw(result);
    auto [stem, ending] = page_name(to, filetype);
    py::object io = py::module_::import("bokeh.io");
    io.attr("reset_output")();
    py::dict config = layout_config(kwargs);
    py::object browser = py::bool_(silent) ? py::object(py::str("none")) : py::object(py::none());
    auto built = build_figures(result);
    std::vector<std::pair<py::object, py::object>> pages;
    if (mode.equal(py::str("split"))) {
        for (auto& f : built) pages.emplace_back(stem + py::str(f.first) + ending, f.second);
    } else {
        py::list figures;
        for (auto& f : built) figures.append(f.second);
        pages.emplace_back(stem + ending, layout(mode, figures, config));
    }
    report_pages::save_pages(pages, browser);
    // bokeh's output then names the last page written, as when each page was shown into its file.
    io.attr("output_file")(pages.back().first, "mode"_a = report_pages::resources_mode());
}

// ------------------------------------------------------------------ instruments and pools

bool is_missing(py::handle v) {
    if (v.is_none()) return true;
    if (py::isinstance<py::str>(v)) return false;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return py::bool_(pd().attr("isna")(v));
}

// The common stocks of the data client, as arrays by instrument position.
struct Instruments {
    std::vector<std::string> ids;
    std::vector<py::object> id_objects;
    std::vector<std::int64_t> listed_ns;
    std::vector<std::int64_t> delisted_int;
    std::vector<bool> living;
    std::unordered_map<std::string, std::int64_t> position;
    std::vector<std::int64_t> id_order;  // rank of each id in ascending id order
    py::object id_index;                 // pandas index of the ids, taken per date

    static Instruments load() {
        Instruments in;
        py::object all = py::module_::import("norvane").attr("all_instruments")("CS");
        py::object listed = all["listed_date"];
        all = all[compare(listed, py::str("2999-12-31"), Py_NE)];
        py::list ids = all["order_book_id"].attr("tolist")();
        py::list delisted = all["de_listed_date"].attr("tolist")();
        in.listed_ns = nanos_of(pd().attr("to_datetime")(all["listed_date"]));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::string id = ids[i].cast<std::string>();
            std::string text = delisted[i].cast<std::string>();
            std::string digits;
            for (char c : text)
                if (c != '-') digits += c;
            in.delisted_int.push_back(std::stoll(digits));
            in.living.push_back(text == "0000-00-00");
            in.position.emplace(id, (std::int64_t)i);
            in.id_objects.push_back(py::reinterpret_borrow<py::object>(ids[i]));
            in.ids.push_back(std::move(id));
        }
        in.id_index = pd().attr("Index")(ids, "dtype"_a = "object");
        std::vector<std::int64_t> by_id(in.ids.size());
        for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = (std::int64_t)i;
        std::sort(by_id.begin(), by_id.end(), [&in](std::int64_t a, std::int64_t b) { return in.ids[a] < in.ids[b]; });
        in.id_order.resize(by_id.size());
        for (std::size_t r = 0; r < by_id.size(); ++r) in.id_order[(std::size_t)by_id[r]] = (std::int64_t)r;
        return in;
    }

    std::int64_t find(py::handle id) const {
        if (!py::isinstance<py::str>(id)) return -1;
        auto it = position.find(id.cast<std::string>());
        return it == position.end() ? -1 : it->second;
    }

    py::list list_of(const std::vector<std::int64_t>& stocks) const {
        py::list out(stocks.size());
        for (std::size_t i = 0; i < stocks.size(); ++i) out[i] = id_objects[(std::size_t)stocks[i]];
        return out;
    }

    py::object index_of(const std::vector<std::int64_t>& stocks) const {
        py::array_t<std::int64_t> at((py::ssize_t)stocks.size());
        std::copy(stocks.begin(), stocks.end(), at.mutable_data());
        return id_index.attr("take")(at);
    }
};

// What the per-date stage asks of the data source.  `stocks` are instrument positions.
class DateSource {
  public:
    virtual ~DateSource() = default;
    // Pool positions (unknown ids dropped); false for a None answer.
    virtual bool pool(py::object universe, py::object date, std::size_t row, std::vector<std::int64_t>& out) = 0;
    virtual std::vector<bool> st(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    virtual std::vector<bool> suspended(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    // The data source's industry tags of `stocks` on the date.
    virtual py::object industry(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    // Industry names of every instrument on the date as codes into `names()` (-1 none), when the
    // source holds them already; nullptr otherwise.
    virtual const std::int64_t* industry_codes(std::size_t row) const { return nullptr; }
    // The data source's style exposures of `stocks` on the date.
    virtual py::object style(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row,
                             py::object factors) = 0;
    // The data source's market caps of `stocks` on the date.
    virtual py::object market_cap(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    virtual py::list names() const { return py::list(); }
};

std::vector<bool> bool_flags(py::object answer, std::size_t n) {
    auto a = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        np().attr("asarray")(answer, "dtype"_a = "bool"));
    if (!a) throw py::error_already_set();
    if ((std::size_t)a.size() != n)
        throw py::value_error(kx::format("the data source answered {} flags for {} instruments", a.size(), n));
    return std::vector<bool>(a.data(), a.data() + a.size());
}

// Asks the caller's data source date by date.
class AskingSource : public DateSource {
  public:
    AskingSource(py::object source, const Instruments& in) : source_(std::move(source)), in_(in) {}

    bool pool(py::object universe, py::object date, std::size_t, std::vector<std::int64_t>& out) override {
        py::object ids = source_.attr("index_components")(universe, date);
        if (ids.is_none()) return false;
        out.clear();
        for (py::handle id : ids) out.push_back(in_.find(id));
        return true;
    }
    std::vector<bool> st(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return bool_flags(source_.attr("is_st_stock")(in_.list_of(stocks), date), stocks.size());
    }
    std::vector<bool> suspended(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return bool_flags(source_.attr("is_suspended")(in_.list_of(stocks), date), stocks.size());
    }
    py::object industry(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return source_.attr("get_industry_tag")(in_.list_of(stocks), date);
    }
    py::object market_cap(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return source_.attr("get_market_cap")(in_.list_of(stocks), date);
    }
    py::object style(const std::vector<std::int64_t>& stocks, py::object date, std::size_t,
                     py::object factors) override {
        return source_.attr("get_style_factor")(in_.list_of(stocks), date, factors);
    }

  private:
    py::object source_;
    const Instruments& in_;
};

// The whole-range requests of the own data source, sent together on a few threads as soon as the
// analysis dates are known: their waits overlap with each other and with the close prices loaded
// meanwhile.  Errors come back when an answer is taken.
class RangeRequests {
  public:
    RangeRequests(const Instruments& in, py::object dates, bool want_st, py::object universe)
        : dates(dates), universe(universe) {
        executor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")("max_workers"_a = 4);
        py::object client = py::module_::import("norvane");
        py::object remote = py::module_::import("norvane.client").attr("get_client")();
        std::vector<std::int64_t> all(in.ids.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::int64_t)i;
        all_ids = in.list_of(all);
        py::object first = dates[py::int_(0)], last = dates[py::int_(-1)];
        py::object first_int = date2int(first), last_int = date2int(last);
        py::object submit = executor.attr("submit");
        if (want_st) st = submit(remote.attr("execute"), "get_st_days", all_ids, first_int, last_int);
        suspended = submit(remote.attr("execute"), "get_suspended_days", all_ids, first_int, last_int);
        industry = submit(client.attr("get_instrument_industry"), all_ids, "citics_2019", "start_date"_a = first,
                          "end_date"_a = last);
        if (!universe.is_none())
            components = submit(client.attr("index_components"), universe, "start_date"_a = first, "end_date"_a = last);
    }
    ~RangeRequests() {
        // Leaves nothing running behind a failed analysis (an answer taken has already finished).
        try {
            executor.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("factor_analysis");
        }
    }
    static py::object answer(py::object future) { return future.is_none() ? future : future.attr("result")(); }

    py::object dates, universe, all_ids, executor;
    py::object st = py::none(), suspended = py::none(), industry = py::none(), components = py::none();
};

// Answers from whole-range requests to the data client, made once for the analysis dates.
class RangeSource : public DateSource {
  public:
    RangeSource(py::object data_source, const Instruments& in, RangeRequests& requests) : in_(in) {
        s_source_ = data_source;
        py::object dates = requests.dates;
        dates_ = nanos_of(dates);
        const std::size_t n_dates = dates_.size();
        py::object first = dates[py::int_(0)], last = dates[py::int_(-1)];
        first_ = first;
        last_ = last;
        dates_index_ = dates;
        auto day_sets = [&](py::object future, std::vector<std::vector<std::int64_t>>& days) {
            days.assign(in.ids.size(), {});
            if (future.is_none()) return;
            py::dict answer = RangeRequests::answer(future);
            for (auto item : answer) {
                const std::int64_t pos = in.find(item.first);
                if (pos < 0) continue;
                auto& d = days[(std::size_t)pos];
                for (py::handle day : item.second) d.push_back(day.cast<std::int64_t>());
                std::sort(d.begin(), d.end());
            }
        };
        day_sets(requests.st, st_days_);
        day_sets(requests.suspended, suspended_days_);
        date_ints_.reserve(n_dates);
        for (std::int64_t ns : dates_) date_ints_.push_back(date_int_of_nanos(ns));

        // industries: one wide answer (trading days x ids), coded once; a name repeats as the same
        // object down a column, so most cells are coded by one pointer comparison with the cell above
        py::object wide = RangeRequests::answer(requests.industry);
        const std::vector<std::int64_t> wide_days = nanos_of(wide.attr("index"));
        auto cells = py::array_t<PyObject*, py::array::c_style>::ensure(wide.attr("to_numpy")("dtype"_a = "object"));
        if (!cells) throw py::error_already_set();
        const std::size_t n_ids = in.ids.size();
        industry_cols_ = n_ids;
        industry_codes_.assign(n_dates * n_ids, -1);
        std::unordered_map<PyObject*, std::int64_t> code_of_object;
        std::unordered_map<std::string, std::int64_t> code_of_name;
        std::vector<PyObject*> last_cell(n_ids, nullptr);  // per column: the cell coded last and its code
        std::vector<std::int64_t> last_code(n_ids, -1);
        auto code = [&](PyObject* cell) -> std::int64_t {
            auto hit = code_of_object.find(cell);
            if (hit != code_of_object.end()) return hit->second;
            py::handle value(cell);
            std::int64_t c = -1;
            if (!is_missing(value)) {
                const std::string name = py::str(value).cast<std::string>();
                auto named = code_of_name.find(name);
                if (named == code_of_name.end()) {
                    named = code_of_name.emplace(name, (std::int64_t)py::len(industry_names_)).first;
                    industry_names_.append(value);
                }
                c = named->second;
            }
            code_of_object.emplace(cell, c);
            return c;
        };
        for (std::size_t t = 0; t < n_dates; ++t) {
            const auto at = std::lower_bound(wide_days.begin(), wide_days.end(), dates_[t]);
            if (at == wide_days.end() || *at != dates_[t]) continue;
            PyObject* const* row = cells.data() + (std::size_t)(at - wide_days.begin()) * n_ids;
            for (std::size_t j = 0; j < n_ids; ++j) {
                if (row[j] != last_cell[j]) {
                    last_cell[j] = row[j];
                    last_code[j] = code(row[j]);
                }
                industry_codes_[t * n_ids + j] = last_code[j];
            }
        }
        industry_name_array_ = np().attr("array")(industry_names_, "dtype"_a = "object");

        if (!requests.universe.is_none()) {
            try {
                components_ = RangeRequests::answer(requests.components);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                components_ = py::none();  // no history: ask date by date, as the data source would
            }
        }
    }

    bool pool(py::object universe, py::object date, std::size_t, std::vector<std::int64_t>& out) override {
        py::object ids = components_.is_none() ? py::module_::import("norvane").attr("index_components")(universe, date)
                                               : py::reinterpret_borrow<py::dict>(components_).attr("get")(date);
        if (ids.is_none()) return false;
        out.clear();
        for (py::handle id : ids) out.push_back(in_.find(id));
        return true;
    }
    std::vector<bool> st(const std::vector<std::int64_t>& stocks, py::object, std::size_t row) override {
        return st_flags(stocks, row);
    }
    std::vector<bool> suspended(const std::vector<std::int64_t>& stocks, py::object, std::size_t row) override {
        return suspended_flags(stocks, row);
    }
    // The same answers without touching Python (callable without the GIL).
    std::vector<bool> st_flags(const std::vector<std::int64_t>& stocks, std::size_t row) const {
        return flags(st_days_, stocks, row);
    }
    std::vector<bool> suspended_flags(const std::vector<std::int64_t>& stocks, std::size_t row) const {
        return flags(suspended_days_, stocks, row);
    }
    py::object industry(const std::vector<std::int64_t>& stocks, py::object, std::size_t row) override {
        const std::int64_t* codes = industry_codes(row);
        std::vector<std::int64_t> kept, kept_codes;
        for (std::int64_t s : stocks)
            if (codes[s] >= 0) {
                kept.push_back(s);
                kept_codes.push_back(codes[s]);
            }
        py::array_t<std::int64_t> at((py::ssize_t)kept_codes.size());
        std::copy(kept_codes.begin(), kept_codes.end(), at.mutable_data());
        return pd().attr("Series")(industry_name_array_.attr("take")(at), "index"_a = in_.index_of(kept),
                                   "name"_a = "first_industry_name");
    }
    // Style exposures of every instrument, fetched for a block of analysis dates at a time (the whole
    // range at once would hold every exposure of every day); a date without exposures for the
    // stocks is asked of the data source itself, which reports it.
    py::object style(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row,
                     py::object factors) override {
        constexpr std::size_t kBlock = 40;
        if (style_block_.is_none() || row < style_first_ || row >= style_first_ + kBlock) {
            style_first_ = row;
            const std::size_t last = std::min(row + kBlock, dates_.size()) - 1;
            py::object answer = py::module_::import("norvane").attr("get_style_factor_exposure")(
                in_.list_of(all_positions()), dates_index_[py::int_(row)], dates_index_[py::int_(last)], factors);
            py::dict by_date;
            if (!answer.is_none()) {
                for (py::handle pair : answer.attr("groupby")("level"_a = "date")) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                    by_date[kv[0]] = kv[1].attr("droplevel")("date");
                }
            }
            style_block_ = by_date;
        }
        py::dict block = style_block_;
        if (block.contains(date)) {
            py::object rows = block[date];
            py::object wanted = in_.index_of(stocks);
            py::object present = wanted[wanted.attr("isin")(rows.attr("index"))];
            // the stocks that have exposures, in the order asked, as the data source answers
            if (py::len(present) > 0) return rows.attr("reindex")(present);
        }
        return s_source_.attr("get_style_factor")(in_.list_of(stocks), date, factors);
    }

    // Market caps of every instrument over the range, fetched on first use: dates x instruments.
    py::object market_cap(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) override {
        if (!caps_fetched_) {
            caps_fetched_ = true;
            py::object wide = py::module_::import("norvane").attr("get_factor")(
                in_.list_of(all_positions()), "market_cap", first_, last_, "expect_df"_a = false);
            if (!wide.is_none()) {
                have_caps_ = true;
                wide = wide.attr("reindex")("index"_a = dates_index_, "columns"_a = in_.id_index);
                caps_ = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                    wide.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
                cap_days_ = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                    wide.attr("notna")().attr("any")("axis"_a = 1).attr("to_numpy")());
            }
        }
        // a date the client has no caps for answers an empty series, as the data source does
        if (!have_caps_ || !cap_days_.data()[row])
            return pd().attr("Series")(py::list(), "dtype"_a = "float64", "name"_a = "market_cap");
        py::array_t<double> values((py::ssize_t)stocks.size());
        for (std::size_t i = 0; i < stocks.size(); ++i)
            values.mutable_data()[i] = caps_.data()[row * in_.ids.size() + (std::size_t)stocks[i]];
        return pd().attr("Series")(values, "index"_a = in_.index_of(stocks), "name"_a = "market_cap");
    }

    const std::int64_t* industry_codes(std::size_t row) const override {
        return industry_codes_.data() + row * industry_cols_;
    }
    py::list names() const override { return industry_names_; }

  private:
    std::vector<std::int64_t> all_positions() const {
        std::vector<std::int64_t> all(in_.ids.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::int64_t)i;
        return all;
    }
    std::vector<bool> flags(const std::vector<std::vector<std::int64_t>>& days, const std::vector<std::int64_t>& stocks,
                            std::size_t row) const {
        std::vector<bool> out(stocks.size());
        const std::int64_t day = date_ints_[row];
        for (std::size_t i = 0; i < stocks.size(); ++i) {
            const auto& d = days[(std::size_t)stocks[i]];
            out[i] = std::binary_search(d.begin(), d.end(), day);
        }
        return out;
    }

    const Instruments& in_;
    std::vector<std::int64_t> dates_, date_ints_;
    std::vector<std::vector<std::int64_t>> st_days_, suspended_days_;
    py::list industry_names_;
    py::object industry_name_array_;
    std::vector<std::int64_t> industry_codes_;
    std::size_t industry_cols_ = 0;
    py::object components_ = py::none();
    py::object first_, last_, dates_index_;
    py::object s_source_;
    py::object style_block_ = py::none();
    std::size_t style_first_ = 0;
    bool caps_fetched_ = false, have_caps_ = false;
    py::array_t<double> caps_;
    py::array_t<bool> cap_days_;
};

// ------------------------------------------------------------------ native preprocessing

// The preprocessing functions as the package binds them, kept at import: when the analysis still
// sees these very functions (nobody replaced them) and the neutralisation is a no-op, it
// preprocesses the cross-sections on arrays, with the same statistics, and never builds the
// per-date series.
struct Preprocessors {
    py::object winsorize, methods, neutralize, normalize;
};
Preprocessors* g_preprocessors = nullptr;

enum class Winsorizing { None, Mad, Std, Percentile, Python };

const char* const KNOWN_NEUTRALIZATIONS[] = {"market", "industry_market", "industry", "style", "industry_style"};

Winsorizing native_winsorizing(py::object how, py::object normalization_on, py::object neutralization) {
    const Preprocessors& p = *g_preprocessors;
    if (!mod("winsorize").is(p.winsorize) || !mod("neutralize").is(p.neutralize)) return Winsorizing::Python;
    if (py::bool_(normalization_on) && !mod("normalize").is(p.normalize)) return Winsorizing::Python;
    if (!py::isinstance<py::str>(neutralization)) return Winsorizing::Python;
    for (const char* known : KNOWN_NEUTRALIZATIONS)
        if (is_text(neutralization, known)) return Winsorizing::Python;
    if (!py::isinstance<py::str>(how)) return Winsorizing::Python;
    py::object current = py::module_::import("kestrium.analysis.winsorize").attr("WINSORIZE_METHODS");
    const std::string name = how.cast<std::string>();
    if (!current.contains(how) || !p.methods.contains(how) || !current[how].is(p.methods[how]))
        return Winsorizing::Python;
    if (name == "none") return Winsorizing::None;
    if (name == "mad") return Winsorizing::Mad;
    if (name == "std") return Winsorizing::Std;
    if (name == "percentile") return Winsorizing::Percentile;
    return Winsorizing::Python;
}

void native_preprocess(Winsorizing how, bool normalization, std::vector<double>& x, std::vector<double>& scratch) {
    const std::ptrdiff_t n = (std::ptrdiff_t)x.size();
    kt::RowIn row{x.data(), n, 1};
    kt::RowOut<double> out{x.data(), n, 1};
    switch (how) {
        case Winsorizing::Mad:
            ka::clip_row(row, ka::mad_bounds(row, 3.0, scratch), out);
            break;
        case Winsorizing::Std:
            ka::clip_row(row, ka::std_bounds(row, 3.0), out);
            break;
        case Winsorizing::Percentile:
            ka::clip_row(row, ka::percentile_bounds(row, 2.5, 97.5, scratch), out);
            break;
        default:
            break;
    }
    if (normalization) {
        scratch.resize(x.size());
        ka::standardize_row(x.data(), n, scratch.data());
        x.swap(scratch);
    }
}

// ------------------------------------------------------------------ the analysis

struct Settings {
    py::object data_source, universe, winzorization, neutralization, style_factors, update_class, update_interval;
    bool include_st, include_new, normalization, ascending, rank_ic;
    std::int64_t quantile;
    Winsorizing winsorizing = Winsorizing::Python;
};

// One analysis date after the first pass.
struct DateOutcome {
    enum Kind { Skipped, Measured } kind = Skipped;
    std::string warning;                 // Skipped
    std::vector<std::int64_t> stocks;    // Measured: pool positions, ascending ids
    std::vector<double> factor;          // preprocessed values
    std::vector<std::int64_t> column;    // return-table columns
    std::vector<std::int32_t> industry;  // codes into the run's industry names, -1 none
};

struct IndustryNames {
    std::unordered_map<std::string, std::int32_t> code;
    std::vector<std::string> names;
    std::vector<py::object> objects;
    std::vector<std::int32_t> source_codes;  // codes of a source's own name list, made once
    const std::vector<std::int32_t>& codes_of(py::list source_names) {
        if (source_codes.size() != source_names.size()) {
            source_codes.clear();
            for (py::handle name : source_names) source_codes.push_back(of(name));
        }
        return source_codes;
    }
    std::int32_t of(py::handle name) {
        std::string key = py::str(name).cast<std::string>();
        auto it = code.find(key);
        if (it != code.end()) return it->second;
        const std::int32_t c = (std::int32_t)names.size();
        code.emplace(key, c);
        names.push_back(key);
        objects.push_back(py::reinterpret_borrow<py::object>(name));
        return c;
    }
};

bool all_missing(py::object values) { return py::bool_(values.attr("isna")().attr("all")()); }

bool any_present(const double* values, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        if (!std::isnan(values[j])) return true;
    return false;
}

// The pool of a date without the instruments delisted by then, listed for less than 180 days
// (unless new ones are included), under special treatment (unless included) or suspended; in id
// order.  `st` and `suspended` flag the instruments of a list.
template <class StFlags, class SuspendedFlags>
std::vector<std::int64_t> filtered_pool(const Settings& s, const Instruments& in,
                                        const std::vector<std::int64_t>& stocks, std::int64_t date_ns, StFlags&& st,
                                        SuspendedFlags&& suspended) {
    const std::int64_t day_int = date_int_of_nanos(date_ns);
    std::vector<std::int64_t> kept;
    kept.reserve(stocks.size());
    for (std::int64_t p : stocks) {
        const std::size_t i = (std::size_t)p;
        if (!(in.living[i] || in.delisted_int[i] > day_int)) continue;
        if (!s.include_new && !(date_ns - in.listed_ns[i] >= 180 * kNanosPerDay)) continue;
        kept.push_back(p);
    }
    auto drop_flagged = [&](const std::vector<bool>& flags) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (!flags[i]) kept[n++] = kept[i];
        kept.resize(n);
    };
    if (!s.include_st) drop_flagged(st(kept));
    drop_flagged(suspended(kept));
    auto by_id = [&in](std::int64_t a, std::int64_t b) {
        return in.id_order[(std::size_t)a] < in.id_order[(std::size_t)b];
    };
    if (!std::is_sorted(kept.begin(), kept.end(), by_id)) std::sort(kept.begin(), kept.end(), by_id);
    return kept;
}

// Industry codes of a pool from a source that holds them as codes of its own name list (`local`:
// those names' codes in the run).
void pool_industry_codes(const std::vector<std::int64_t>& kept, const std::int64_t* source_codes,
                         const std::vector<std::int32_t>& local, std::vector<std::int32_t>& out) {
    out.reserve(kept.size());
    for (std::int64_t p : kept) {
        const std::int64_t c = source_codes[p];
        out.push_back(c < 0 ? -1 : local[(std::size_t)c]);
    }
}

// The arrays-only end of a date's first pass, once `out.industry` holds the pool's industry codes:
// a date without any industry is skipped, else its factor values are preprocessed and measured.
void preprocess_pool(const Settings& s, std::vector<std::int64_t>&& kept, const double* factor_row,
                     const std::vector<std::int64_t>& factor_col, const std::vector<std::int64_t>& return_col,
                     const std::string& day_text, DateOutcome& out) {
    if (std::all_of(out.industry.begin(), out.industry.end(), [](std::int32_t c) { return c < 0; })) {
        out.industry.clear();
        out.warning = day_text + "行业分类数据缺失";
        return;
    }
    std::vector<double> x(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::int64_t c = factor_col[(std::size_t)kept[i]];
        x[i] = c < 0 ? kNaN : factor_row[c];
    }
    std::vector<double> scratch;
    native_preprocess(s.winsorizing, s.normalization, x, scratch);
    out.kind = DateOutcome::Measured;
    out.factor = std::move(x);
    out.column.reserve(kept.size());
    for (std::int64_t p : kept) out.column.push_back(return_col[(std::size_t)p]);
    out.stocks = std::move(kept);
}

// YYYY-MM-DD of a midnight date.
std::string day_text_of(std::int64_t date_ns) {
    const std::int64_t d = date_int_of_nanos(date_ns);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", (long long)(d / 10000), (long long)(d / 100 % 100),
                  (long long)(d % 100));
    return text;
}

// The first pass of one date on arrays alone, for the whole market as the pool, a range source's
// filters and industries, and preprocessing on arrays: touches no Python object (runs without the
// GIL, dates in parallel).  The same outcome as prepare_date.
DateOutcome prepare_date_on_arrays(const Settings& s, const RangeSource& source, const Instruments& in,
                                   const std::vector<std::int32_t>& local, const double* factor_row,
                                   const std::vector<std::int64_t>& factor_col,
                                   const std::vector<std::int64_t>& return_col, std::size_t factor_cols,
                                   std::int64_t date_ns, std::size_t row) {
    DateOutcome out;
    const std::string day_text = day_text_of(date_ns);
    if (!any_present(factor_row, factor_cols)) {
        out.warning = day_text + "因子值缺失";
        return out;
    }
    std::vector<std::int64_t> all(in.ids.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::int64_t)i;
    std::vector<std::int64_t> kept = filtered_pool(
        s, in, all, date_ns, [&](const std::vector<std::int64_t>& k) { return source.st_flags(k, row); },
        [&](const std::vector<std::int64_t>& k) { return source.suspended_flags(k, row); });
    pool_industry_codes(kept, source.industry_codes(row), local, out.industry);
    preprocess_pool(s, std::move(kept), factor_row, factor_col, return_col, day_text, out);
    return out;
}

// Pool, filters and preprocessing of one date (the first pass).
DateOutcome prepare_date(const Settings& s, DateSource& source, const Instruments& in, IndustryNames& industries,
                         const double* factor_row, const std::vector<std::int64_t>& factor_col,
                         const std::vector<std::int64_t>& return_col, std::size_t factor_cols, py::object date,
                         std::int64_t date_ns, std::size_t row) {
    DateOutcome out;
    const std::string day_text = date.attr("strftime")("%Y-%m-%d").cast<std::string>();
    if (!any_present(factor_row, factor_cols)) {
        out.warning = day_text + "因子值缺失";
        return out;
    }
    std::vector<std::int64_t> stocks;
    if (!s.universe.is_none()) {
        std::vector<std::int64_t> pool;
        if (!source.pool(s.universe, date, row, pool)) {
            out.warning = kx::format("has None pool stocks at {} for universe={}", date, s.universe);
            return out;
        }
        std::unordered_set<std::int64_t> seen;
        for (std::int64_t p : pool)
            if (p >= 0 && seen.insert(p).second) stocks.push_back(p);
    } else {
        for (std::size_t i = 0; i < in.ids.size(); ++i) stocks.push_back((std::int64_t)i);
    }
    std::vector<std::int64_t> kept = filtered_pool(
        s, in, stocks, date_ns, [&](const std::vector<std::int64_t>& k) { return source.st(k, date, row); },
        [&](const std::vector<std::int64_t>& k) { return source.suspended(k, date, row); });

    const std::int64_t* source_codes = source.industry_codes(row);
    if (s.winsorizing != Winsorizing::Python) {
        // arrays only: the industry tags are needed for their codes alone
        if (source_codes) {
            pool_industry_codes(kept, source_codes, industries.codes_of(source.names()), out.industry);
        } else {
            py::object industry_tag = source.industry(kept, date, row);
            py::list tags = industry_tag.attr("reindex")(in.list_of(kept)).attr("tolist")();
            for (py::handle tag : tags) out.industry.push_back(is_missing(tag) ? -1 : industries.of(tag));
        }
        preprocess_pool(s, std::move(kept), factor_row, factor_col, return_col, day_text, out);
        return out;
    }
    py::object industry_tag = source.industry(kept, date, row);
    if (all_missing(industry_tag)) {
        out.warning = day_text + "行业分类数据缺失";
        return out;
    }
    py::object stock_index = in.index_of(kept);
    py::array_t<double> values((py::ssize_t)kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::int64_t c = factor_col[(std::size_t)kept[i]];
        values.mutable_data()[i] = c < 0 ? kNaN : factor_row[c];
    }
    py::object series = pd().attr("Series")(values, "index"_a = stock_index, "name"_a = date);
    py::object winsorized = mod("winsorize")(series, s.winzorization);
    py::object normalized = s.normalization ? mod("normalize")(winsorized) : winsorized;
    py::object data = py::none();
    if (is_text(s.neutralization, "style") || is_text(s.neutralization, "industry_style")) {
        data = source.style(kept, date, row, s.style_factors);
    } else if (is_text(s.neutralization, "market") || is_text(s.neutralization, "industry_market")) {
        data = source.market_cap(kept, date, row);
        if (all_missing(data)) {
            out.warning = day_text + " market_cap 数据缺失";
            return out;
        }
    }
    py::object f_s = mod("neutralize")(normalized, s.neutralization, industry_tag, data);
    py::object f_index = f_s.attr("index");
    if (!f_index.is(stock_index) && !py::bool_(f_index.attr("equals")(stock_index)))
        f_s = f_s.attr("reindex")(stock_index);
    auto f = float_values(f_s);
    out.kind = DateOutcome::Measured;
    out.factor.assign(f.data(), f.data() + f.size());
    out.column.reserve(kept.size());
    out.industry.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) out.column.push_back(return_col[(std::size_t)kept[i]]);
    if (source_codes) {
        pool_industry_codes(kept, source_codes, industries.codes_of(source.names()), out.industry);
    } else {
        py::list tags = industry_tag.attr("reindex")(stock_index).attr("tolist")();
        for (py::handle tag : tags) out.industry.push_back(is_missing(tag) ? -1 : industries.of(tag));
    }
    out.stocks = std::move(kept);
    return out;
}

py::object series_of(const std::vector<double>& values, py::object index, py::object name = py::none()) {
    py::array_t<double> a((py::ssize_t)values.size());
    std::copy(values.begin(), values.end(), a.mutable_data());
    return pd().attr("Series")(a, "index"_a = index, "name"_a = name);
}

py::object frame_of(const std::vector<double>& values, std::size_t rows, std::size_t cols, py::object index,
                    py::object columns) {
    py::array_t<double> a({(py::ssize_t)rows, (py::ssize_t)cols});
    std::copy(values.begin(), values.end(), a.mutable_data());
    return pd().attr("DataFrame")(a, "index"_a = index, "columns"_a = columns);
}

// The mean of the non-NaN values, summed as the array library sums them; NaN when there is none.
double mean_of_present(const std::vector<double>& v) {
    std::vector<double> present;
    present.reserve(v.size());
    for (double x : v)
        if (!std::isnan(x)) present.push_back(x);
    if (present.empty()) return kNaN;
    return kestrium::rolling::numpy_pairwise_sum([&present](std::ptrdiff_t i) { return present[(std::size_t)i]; },
                                                 (std::ptrdiff_t)present.size()) /
           (double)present.size();
}

py::object factor_analysis(py::object full_factor_value, py::object data_source, py::object interval,
                           py::object frequency, py::object universe, py::object shift, py::object start_date,
                           py::object end_date, py::object rank_ic, py::object quantile, py::object ascending,
                           py::object winzorization, py::object normalization, py::object neutralization,
                           py::object include_st, py::object include_new, py::object update_class,
                           py::object benchmark) {
    // ---- set-up
    if (py::bool_(root_logger().attr("isEnabledFor")(20))) {
        log_info(kx::format(
            "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\nfrequency={frequency}\n"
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
    if (!is_text(frequency, "D") && !is_text(frequency, "W") && !is_text(frequency, "M"))
        raise_invalid("frequency only support D/W/M");
    auto [first_day, last_day] = analysis_arguments::one_call(full_factor_value, interval, universe, shift, start_date,
                                                              end_date, quantile, ascending, neutralization, benchmark);
    if (!py::bool_(update_class)) update_class = mod("ProgressBar")();
    py::list order_book_ids = full_factor_value.attr("columns").attr("tolist")();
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
    py::object ori_index = data_source.attr("get_trading_dates")(date_start, date_end);
    py::object value_index = mod("adjust_index_by_frequency")(ori_index, interval, frequency);
    if (value_index.is_none() || py::len(value_index) == 0) raise_user(no_dates);
    if (less(value_index[py::int_(0)], first_shifted)) {
        value_index = value_index[slice(py::int_(1), py::none())];
        if (py::len(value_index) == 0) raise_user(no_dates);
    }
    long more_end = value_index.attr("searchsorted")(last_shifted, "side"_a = "right").cast<long>();
    if (more_end == (long)py::len(value_index)) more_end -= 1;
    const long index_end = more_end - 1;
    py::object more_index = value_index[slice(py::int_(0), py::int_(more_end + 1))];
    value_index = value_index[slice(py::int_(0), py::int_(index_end + 1))];
    py::object target_value = shifted.attr("reindex")(value_index);
    // Without an end date the analysis ends with the table.
    py::object end_limit =
        last_day.is_none() ? pd().attr("Timestamp")(full_factor_value.attr("index")[py::int_(-1)]) : last_day;
    py::object returns_index;
    if (py::bool_(compare(more_index[py::int_(-1)], end_limit, Py_LE))) {
        log_info("using more-index as returns index");
        returns_index = more_index;
    } else {
        log_info("using value-index as returns index");
        returns_index = value_index;
    }
    // The message names the range asked for: the given dates, else the table's.
    py::object asked_first = first_day.is_none() ? first_shifted : first_day;
    py::object asked_last = last_day.is_none() ? last_shifted : last_day;
    end_date = more_index[py::int_(-1)];
    const std::size_t n_dates = py::len(target_value.attr("index"));
    if (n_dates == 0)
        raise_user(kx::format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
                              date2str(asked_first), date2str(asked_last), interval, frequency));
    log_info(kx::format("load_returns from {} to {} with interval={}, frequency={}", start_date, end_date, interval,
                        frequency));
    bool own_source = false;  // the library's own data source: answers fetched for whole ranges
    try {
        py::object almanac = py::module_::import("kestrium.analysis.almanac");
        own_source = py::type::of(data_source).is(almanac.attr("AnalysisDataSource"));
    } catch (py::error_already_set&) {
    }
    Instruments in = Instruments::load();
    std::unique_ptr<RangeRequests> requests;
    if (own_source)
        requests = std::make_unique<RangeRequests>(in, target_value.attr("index"), !py::bool_(include_st),
                                                   is_text(universe, "all") ? py::none() : universe);
    // Without a start date the prices start at the first sampled date.
    py::object price_start = first_day.is_none() ? more_index[py::int_(0)] : first_day;
    py::array_t<double> return_matrix;  // the return to the next sampled date, sampled dates x columns
    py::object return_columns;
    if (own_source) {
        std::tie(return_matrix, return_columns) =
            own_forward_returns(order_book_ids, price_start, end_date, more_index);
    } else {
        py::object returns =
            mod("load_returns_v2")(order_book_ids, price_start, end_date, more_index, "data_source"_a = data_source)
                .attr("iloc")[slice(py::none(), py::int_(-1))];
        return_matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            returns.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
        if (!return_matrix) throw py::error_already_set();
        return_columns = returns.attr("columns");
    }

    py::object random = py::module_::import("random").attr("random")();
    update_class.attr("more")(py::float_(0.01) + py::float_(0.03) * random);
    py::object update_interval =
        (py::object(update_class.attr("end")) - py::object(update_class.attr("current")) - py::float_(0.02)) /
        py::int_(n_dates);
    py::tuple parsed = mod("_parse_neutralization")(neutralization);
    neutralization = parsed[0];
    py::object style_factors = parsed[1];
    if (is_text(universe, "all")) universe = py::none();
    const std::int64_t groups = quantile.cast<std::int64_t>();
    if (groups > (std::int64_t)py::len(order_book_ids))
        throw py::value_error(kx::format("quantile: expect at most {} (the number of instruments of the table), got {}",
                                         py::len(order_book_ids), quantile));
    py::list tags;
    for (std::int64_t k = 0; k < groups; ++k) tags.append(py::str("q{}").format(k));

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

    // ---- tables as arrays
    py::object dates_index = target_value.attr("index");
    const std::vector<std::int64_t> date_ns = nanos_of(dates_index);
    auto factor_matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        target_value.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
    const std::size_t factor_cols = py::len(order_book_ids);
    if (!any_present(factor_matrix.data(), n_dates * factor_cols))
        kx::raise_value_error(kx::format("full_factor_value: no factor value on any analysis date from {} to {}",
                                         kx::day_text(dates_index[py::int_(0)]),
                                         kx::day_text(dates_index[py::int_(-1)])));
    const std::size_t return_cols = py::len(return_columns);
    std::vector<std::int64_t> factor_col(in.ids.size(), -1), return_col(in.ids.size(), -1);
    for (std::size_t j = 0; j < factor_cols; ++j) {
        const std::int64_t p = in.find(order_book_ids[j]);
        if (p >= 0 && factor_col[(std::size_t)p] < 0) factor_col[(std::size_t)p] = (std::int64_t)j;
    }
    {
        py::list cols = return_columns.attr("tolist")();
        for (std::size_t j = 0; j < return_cols; ++j) {
            const std::int64_t p = in.find(cols[j]);
            if (p >= 0 && return_col[(std::size_t)p] < 0) return_col[(std::size_t)p] = (std::int64_t)j;
        }
    }

    // ---- first pass: pools and preprocessing; the prepared dates are measured meanwhile
    ka::FactorDateSettings ks{return_matrix.data(),
                              (std::ptrdiff_t)n_dates,
                              (std::ptrdiff_t)return_cols,
                              s.rank_ic,
                              s.ascending ? -1.0 : 1.0,
                              s.ascending,
                              groups};
    std::vector<ka::FactorDateResult> results(n_dates);  // by date position; measured dates only
    ka::FactorDateStream measuring(ks, results);
    std::unique_ptr<DateSource> source;
    std::vector<DateOutcome> outcomes;
    outcomes.reserve(n_dates);
    IndustryNames industries;
    std::exception_ptr first_error;
    std::vector<py::object> date_objects;
    for (std::size_t t = 0; t < n_dates; ++t) date_objects.push_back(dates_index[py::int_(t)]);
    try {
        RangeSource* range_source = nullptr;
        if (own_source) {
            auto made = std::make_unique<RangeSource>(data_source, in, *requests);
            range_source = made.get();
            source = std::move(made);
        } else {
            source = std::make_unique<AskingSource>(data_source, in);
        }
        if (range_source && s.winsorizing != Winsorizing::Python && s.universe.is_none()) {
            // nothing of the first pass needs Python: each date is prepared and measured on its own,
            // dates handed out one at a time to the threads
            const std::vector<std::int32_t>& local = industries.codes_of(source->names());
            outcomes.resize(n_dates);
            const double* factor_data = factor_matrix.data();
            py::gil_scoped_release release;
            const int threads =
                kc::row_thread_count((std::ptrdiff_t)n_dates, 60.0 * (double)n_dates * (double)in.ids.size(), 0);
            std::atomic<std::size_t> next{0};
            std::vector<std::exception_ptr> errors((std::size_t)threads);
            try {
                kc::run_workers(threads, [&](int part) {
                    try {
                        ka::FactorDateScratch scratch;
                        for (std::size_t t; (t = next.fetch_add(1)) < n_dates;) {
                            DateOutcome& o = outcomes[t];
                            o = prepare_date_on_arrays(s, *range_source, in, local, factor_data + t * factor_cols,
                                                       factor_col, return_col, factor_cols, date_ns[t], t);
                            if (o.kind == DateOutcome::Measured)
                                ka::measure_factor_date({o.factor.data(), o.column.data(),
                                                         (std::ptrdiff_t)o.factor.size(), (std::ptrdiff_t)t},
                                                        ks, results[t], scratch);
                        }
                    } catch (...) {
                        errors[(std::size_t)part] = std::current_exception();
                    }
                });
                for (auto& e : errors)
                    if (e) std::rethrow_exception(e);
            } catch (...) {
                outcomes.clear();  // a failure of the pass, not of one date: no date is replayed
                throw;
            }
        } else {
            for (std::size_t t = 0; t < n_dates; ++t) {
                outcomes.push_back(prepare_date(s, *source, in, industries, factor_matrix.data() + t * factor_cols,
                                                factor_col, return_col, factor_cols, date_objects[t], date_ns[t], t));
                const DateOutcome& o = outcomes.back();  // never moves: room for every date was reserved
                if (o.kind == DateOutcome::Measured)
                    measuring.add(
                        {o.factor.data(), o.column.data(), (std::ptrdiff_t)o.factor.size(), (std::ptrdiff_t)t}, t);
            }
        }
    } catch (...) {
        first_error = std::current_exception();
    }
    {
        py::gil_scoped_release release;
        measuring.finish();
    }

    // ---- replay in date order
    std::vector<std::vector<double>> decay;                   // by lag - 1
    std::vector<std::vector<double>> industry_f, industry_r;  // by order of first appearance
    std::vector<std::int32_t> industry_slot;                  // code -> slot, -1 none yet
    std::vector<std::int32_t> industry_order;                 // slot -> code
    std::vector<std::int32_t> last_group(in.ids.size(), -1);
    std::vector<std::int64_t> last_members;
    bool have_last = false;
    std::vector<std::size_t> survivors;         // date positions
    std::vector<std::vector<double>> turnover;  // per survivor from the second, by group
    // industries in name order (every name is known once the first pass is over), and the size of
    // each industry's pooled sample, so that no pool regrows while it fills
    const std::size_t n_names = industries.names.size();
    std::vector<std::int32_t> by_name(n_names);
    for (std::size_t c = 0; c < n_names; ++c) by_name[c] = (std::int32_t)c;
    std::sort(by_name.begin(), by_name.end(),
              [&](std::int32_t a, std::int32_t b) { return industries.names[a] < industries.names[b]; });
    std::vector<std::size_t> pooled(n_names, 0);
    for (const DateOutcome& o : outcomes)
        for (std::int32_t c : o.industry)
            if (c >= 0) ++pooled[(std::size_t)c];
    industry_slot.assign(n_names, -1);
    std::vector<std::size_t> members_at(n_names), members_end(n_names), members;  // the date's members by industry
    for (std::size_t t = 0; t < outcomes.size(); ++t) {
        const DateOutcome& o = outcomes[t];
        if (o.kind == DateOutcome::Skipped) {
            log_warning(o.warning);
            continue;
        }
        const ka::FactorDateResult& r = results[t];
        if (r.cut_failed) raise_user(kx::format("can not cut factor value to {} quantiles", quantile));
        survivors.push_back(t);
        // industry samples: industries of the date in name order, members in instrument order
        // (grouped by a counting sort)
        std::fill(members_end.begin(), members_end.end(), 0);
        for (std::int32_t c : o.industry)
            if (c >= 0) ++members_end[(std::size_t)c];
        std::size_t at = 0;
        for (std::size_t c = 0; c < n_names; ++c) {
            members_at[c] = at;
            at += members_end[c];
            members_end[c] = members_at[c];
        }
        members.resize(at);
        for (std::size_t i = 0; i < o.industry.size(); ++i)
            if (o.industry[i] >= 0) members[members_end[(std::size_t)o.industry[i]]++] = i;
        const double* returns_row = return_matrix.data() + t * return_cols;
        for (std::int32_t c : by_name) {
            if (members_at[(std::size_t)c] == members_end[(std::size_t)c]) continue;
            if (industry_slot[c] < 0) {
                industry_slot[c] = (std::int32_t)industry_order.size();
                industry_order.push_back(c);
                industry_f.emplace_back().reserve(pooled[(std::size_t)c]);
                industry_r.emplace_back().reserve(pooled[(std::size_t)c]);
            }
            auto& fv = industry_f[industry_slot[c]];
            auto& rv = industry_r[industry_slot[c]];
            for (std::size_t k = members_at[(std::size_t)c]; k < members_end[(std::size_t)c]; ++k) {
                const std::size_t i = members[k];
                fv.push_back(o.factor[i]);
                const std::int64_t col = o.column[i];
                rv.push_back(col < 0 ? kNaN : returns_row[(std::size_t)col]);
            }
        }
        // turnover against the previous surviving date; a group it lacked counts as all new
        if (have_last) {
            std::vector<double> share((std::size_t)groups, kNaN);
            std::vector<std::int64_t> fresh((std::size_t)groups, 0);
            for (std::size_t i = 0; i < o.stocks.size(); ++i) {
                const std::int32_t g = r.group[i];
                if (g >= 0 && last_group[(std::size_t)o.stocks[i]] != g) ++fresh[(std::size_t)g];
            }
            for (std::int64_t g = 0; g < groups; ++g)
                if (r.group_size[(std::size_t)g] > 0)
                    share[(std::size_t)g] = (double)fresh[(std::size_t)g] / (double)r.group_size[(std::size_t)g];
            turnover.push_back(std::move(share));
        }
        for (std::int64_t p : last_members) last_group[(std::size_t)p] = -1;
        for (std::size_t i = 0; i < o.stocks.size(); ++i) last_group[(std::size_t)o.stocks[i]] = r.group[i];
        last_members = o.stocks;
        have_last = true;
        for (std::size_t k = 0; k < r.decay.size(); ++k) {
            if (decay.size() <= k) decay.emplace_back();
            decay[k].push_back(r.decay[k]);
        }
        update_class.attr("more")(update_interval);
    }
    if (first_error) std::rethrow_exception(first_error);

    // ---- aggregation
    const std::size_t n_survivors = survivors.size();
    const std::size_t n_flat =
        (std::size_t)std::count_if(survivors.begin(), survivors.end(), [&](std::size_t t) { return results[t].flat; });
    if (n_flat)
        log_warning(
            kx::format("factor values without cross-sectional spread (all equal) on {} of {} dates: "
                       "no IC, groups or turnover on them",
                       n_flat, n_survivors));
    auto result_at = [&](std::size_t i) -> const ka::FactorDateResult& { return results[survivors[i]]; };
    py::list survivor_dates;
    std::vector<double> ic_values, p_values;
    for (std::size_t i = 0; i < n_survivors; ++i) {
        survivor_dates.append(date_objects[survivors[i]]);
        ic_values.push_back(result_at(i).ic);
        p_values.push_back(result_at(i).ic_p_value);
    }
    py::object survivor_index = pd().attr("DatetimeIndex")(survivor_dates);

    // IC decay: lags 1.., then lag 0; dates without a measurable IC are left out, as in the summary
    py::list decay_lags;
    std::vector<double> decay_means;
    for (std::size_t k = 0; k < decay.size(); ++k) {
        decay_lags.append(k + 1);
        decay_means.push_back(mean_of_present(decay[k]));
    }
    decay_lags.append(0);
    decay_means.push_back(mean_of_present(ic_values));

    // IC by industry
    std::vector<ka::Correlation> industry_ic;
    {
        py::gil_scoped_release release;
        ka::pooled_correlations(industry_f, industry_r, s.rank_ic, ks.sign, industry_ic);
    }
    py::list industry_index;
    std::vector<double> industry_values;
    for (std::size_t k = 0; k < industry_order.size(); ++k) {
        industry_index.append(industries.objects[industry_order[k]]);
        industry_values.push_back(industry_ic[k].coefficient);
    }

    // group returns: the return of the period that ends at each analysis date, compounded
    std::vector<double> group_cum((std::size_t)groups * n_dates, kNaN);
    for (std::int64_t g = 0; g < groups; ++g) {
        double acc = 1.0;
        for (std::size_t t = 0; t < n_dates; ++t) {
            double v = 0.0;
            if (t > 0) {
                v = kNaN;
                if (t - 1 < outcomes.size() && outcomes[t - 1].kind == DateOutcome::Measured) {
                    const auto& r = results[t - 1];
                    if (r.group_size[(std::size_t)g] > 0) v = r.group_return[(std::size_t)g];
                }
            }
            if (!std::isnan(v)) {
                acc *= 1.0 + v;
                group_cum[(std::size_t)g * n_dates + t] = acc - 1.0;
            }
        }
    }
    py::object quantile_returns =
        frame_of(group_cum, (std::size_t)groups, n_dates, pd().attr("Index")(tags), dates_index);

    // benchmark, rebased at the first analysis date
    py::object benchmark_return = py::none();
    if (!benchmark.is_none()) {
        py::object bench = (own_source ? load_own_returns(benchmark, price_start, end_date, ori_index, py::int_(0))
                                       : mod("load_returns_v2")(benchmark, price_start, end_date, ori_index, 0,
                                                                "data_source"_a = data_source))[benchmark];
        py::object bench_dates = bench.attr("index");
        auto daily = float_values(bench);
        const std::vector<std::int64_t> bench_ns = nanos_of(bench_dates);
        std::vector<double> curve(bench_ns.size(), kNaN);
        double acc = 1.0;
        for (std::size_t i = 0; i < bench_ns.size(); ++i) {
            if (bench_ns[i] <= date_ns[0]) {
                curve[i] = 0.0;  // before and at the first analysis date: the curve's base
                continue;
            }
            const double v = daily.data()[i];
            if (!std::isnan(v)) {
                acc *= 1.0 + v;
                curve[i] = acc - 1.0;
            }
        }
        benchmark_return = series_of(curve, bench_dates).attr("reindex")(dates_index);
        benchmark_return.attr("iloc")[py::int_(0)] = 0.0;
        benchmark_return.attr("name") = benchmark;
    }

    // long-short returns on the return dates, each on the date that ends its period
    const std::size_t n_returns = py::len(returns_index);
    std::vector<double> total(n_returns, kNaN);
    if (n_returns) total[0] = 0.0;
    for (std::size_t p = 1; p < n_returns; ++p)
        if (p - 1 < outcomes.size() && outcomes[p - 1].kind == DateOutcome::Measured)
            total[p] = results[p - 1].long_short;
    py::object total_return = series_of(total, returns_index);
    py::object wealth = np().attr("exp")(np().attr("log1p")(total_return).attr("cumsum")());
    py::object peak = np().attr("fmax").attr("accumulate")(wealth.attr("to_numpy")());
    py::object drawdown = ((pd().attr("Series")(peak, "index"_a = returns_index) - wealth) /
                           pd().attr("Series")(peak, "index"_a = returns_index))
                              .attr("max")();
    py::object max_drawdown =
        std::isnan(drawdown.cast<double>()) ? py::object(py::int_(0)) : py::object(py::float_(drawdown.cast<double>()));
    double period = is_text(frequency, "D") ? interval.cast<double>() : is_text(frequency, "W") ? 5.0 : 22.0;
    py::object volatility = py::int_(0);
    if (n_returns > 1)
        volatility = py::float_(total_return.attr("std")("ddof"_a = 1).cast<double>() * std::pow(252.0 / period, 0.5));

    py::object series_ic = series_of(ic_values, survivor_index);
    py::object rolling_ic = series_ic.attr("rolling")(12).attr("mean")();
    py::list turnover_dates;
    std::vector<double> turnover_values((std::size_t)groups * turnover.size(), 0.0);
    for (std::size_t i = 0; i < turnover.size(); ++i) {
        turnover_dates.append(date_objects[survivors[i + 1]]);
        // a label without members has turned nothing over; a date without groups has no turnover
        const bool grouped = !result_at(i + 1).flat;
        for (std::int64_t g = 0; g < groups; ++g) {
            const double v = turnover[i][(std::size_t)g];
            turnover_values[(std::size_t)g * turnover.size() + i] = std::isnan(v) && grouped ? 0.0 : v;
        }
    }

    py::dict result;
    result["ic"] = series_ic;
    result["ic_rolling"] = rolling_ic;
    result["ic_summary"] = mod("ic_summary")(series_of(ic_values, survivor_index), series_of(p_values, survivor_index));
    result["ic_decay"] = series_of(decay_means, pd().attr("Index")(decay_lags));
    result["quantile_factor_returns"] = quantile_returns;
    result["quantile_turnover"] = frame_of(turnover_values, (std::size_t)groups, turnover.size(),
                                           pd().attr("Index")(tags), pd().attr("DatetimeIndex")(turnover_dates));
    result["ic_industry_distribute"] =
        series_of(industry_values, pd().attr("Index")(industry_index, "dtype"_a = "object"));
    result["benchmark_return"] = benchmark_return;
    result["total_return"] = total_return;
    result["max_drawdown"] = max_drawdown;
    result["volatility"] = volatility;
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
    m.def("factor_analysis", &factor_analysis, py::arg("full_factor_value"), py::arg("data_source"),
          py::arg("interval"), py::arg("frequency") = "D", py::arg("universe") = py::none(), py::arg("shift") = 1,
          py::arg("start_date") = py::none(), py::arg("end_date") = py::none(), py::arg("rank_ic") = true,
          py::arg("quantile") = 5, py::arg("ascending") = true, py::arg("winzorization") = "mad",
          py::arg("normalization") = true, py::arg("neutralization") = "none", py::arg("include_st") = false,
          py::arg("include_new") = false, py::arg("update_class") = py::none(), py::arg("benchmark") = py::none(),
          appraisal_docs::FACTOR_ANALYSIS);
}
