// kestrium.analysis.assayer: the engine that runs the steps, and the preprocessing steps that turn
// the factor table into the next one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/arguments.hpp"
#include "assayer_methods.hpp"
#include "assayer_steps.hpp"
#include "assayer_tables.hpp"
#include "common/float_table.hpp"
#include "common/pyhelpers.hpp"

namespace assayer {
namespace {

using kx::contains;

// Raised by neutralization_init when all three settings are None. Settings that are given but
// empty get a longer message showing their values.
const char* const NO_REGRESSOR_MESSAGE =
    "Expect at least one of [industry, style_factors, other_factors] not None, but get both None.";

// An analysis step's result is shown into "<step name>.html": a name that is no file name (empty, or
// holding a path separator or a NUL) would write elsewhere or fail only then.
void check_page_name(py::handle name) {
    // The name is judged by its text, so a step name that is not a string is checked in the form
    // it has once printed.
    std::string text = py::str(name).cast<std::string>();
    // altsep is None where the platform has a single separator. On Windows sep is the backslash
    // and altsep the forward slash, so both end up in the refused set.
    py::object os = py::module_::import("os"), altsep = os.attr("altsep");
    // The NUL is built as a one-character string because a C string literal would end at it,
    // leaving it out of the set.
    std::string separators = std::string("/") + std::string(1, '\0') + os.attr("sep").cast<std::string>();
    if (!altsep.is_none()) separators += altsep.cast<std::string>();
    if (text.empty() || text.find_first_of(separators) != std::string::npos)
        kx::raise_value_error(kx::format(
            "step name={!r} is not a file name: an analysis step's figures are saved to '<step name>.html'", name));
}

// The last trading day `n` trading days after `date`, or the calendar's last day when it runs out.
py::object forward_trading_date(py::module_ client, py::object date, long long n) {
    // Trading days are looked for in a window of 2 * n + 30 calendar days: n = 5 looks 40 days
    // ahead. Doubling n covers weekends, and the 30 extra days leave room for holidays.
    py::object Timedelta = ASSAYER_PD("Timedelta");
    py::object span = client.attr("get_trading_dates")(date, date + Timedelta(py::arg("days") = 2 * n + 30));
    py::list after;
    py::object day0 = ASSAYER_PD("Timestamp")(date);
    // The window starts at `date` itself, so the comparison is strict: a trading day does not
    // count as its own successor.
    for (py::handle d : span)
        if (py::bool_(py::reinterpret_borrow<py::object>(d).attr("__gt__")(day0))) after.append(d);
    // With at least n later days in the window the calendar call can answer. With fewer, the last
    // one found is used, and with none the date itself.
    if ((long long)after.size() >= n) return client.attr("get_next_trading_date")(date, n);
    if (after.size()) return after[after.size() - 1];
    return day0;
}

// Builds a date by instrument table of one-day returns from adjusted closes. Prices run from the
// trading day before the first factor date to the largest period after the last one. The index
// ends are taken as the earliest and latest dates, so the dates must already be increasing;
// engine_analysis checks that before calling.
py::object daily_returns(py::object factor_data, py::object periods) {
    py::module_ client = py::module_::import("norvane");
    // Only the longest horizon decides how far prices must reach: periods [1, 5, 10] need 10
    // trading days after the last factor date.
    long long largest;
    if (py::isinstance<py::list>(periods) || py::isinstance<py::tuple>(periods))
        largest = as_integer(py::module_::import("builtins").attr("max")(periods));
    else
        largest = as_integer(periods);
    py::object index = factor_data.attr("index");
    py::object end = forward_trading_date(client, index[py::int_(-1)], largest);
    // The returns start on the trading day before the first date; a table that starts on the
    // calendar's first day has none, and its first row keeps a missing return instead.
    py::object start;
    // Remembers whether the first price row is an extra day before the table, which must be cut
    // off at the end, or the table's own first date, which must stay.
    bool from_previous = true;
    try {
        start = client.attr("get_previous_trading_date")(index[py::int_(0)]);
    } catch (py::error_already_set& e) {
        // Only a ValueError is read as the start of the calendar; any other error from the data
        // client goes on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        start = index[py::int_(0)];
        from_previous = false;
    }
    py::object prices =
        client.attr("get_price")(py::arg("order_book_ids") = factor_data.attr("columns").attr("tolist")(),
                                 py::arg("start_date") = start, py::arg("end_date") = end, py::arg("fields") = "close",
                                 py::arg("adjust_type") = "post", py::arg("expect_df") = true);
    if (prices.is_none())
        kx::raise_value_error(kx::format("returns: no price data from {:%Y-%m-%d} to {:%Y-%m-%d}",
                                         ASSAYER_PD("Timestamp")(start), ASSAYER_PD("Timestamp")(end)));
    // Moves the first index level, the instrument, into the columns, leaving one row per date.
    py::object close = prices["close"].attr("unstack")(py::arg("level") = 0);
    // The answer only holds the days on which some instrument traded: put it on the calendar, so
    // that the first row dropped below is always the trading day before the factor table's first date.
    py::object days = ASSAYER_PD("to_datetime")(client.attr("get_trading_dates")(start, end));
    // reindex returns the new index under that index's own name, so the calendar is first given
    // the name the price index had.
    close = close.attr("reindex")(days.attr("rename")(close.attr("index").attr("name")));
    // Closes are carried forward before the change is taken: 10, missing, 11 gives 0 on the
    // missing day and 0.1 on the next. Days before an instrument's first close stay missing.
    // fill_method is None because the filling is already done.
    py::object changes = close.attr("ffill")().attr("pct_change")(py::arg("fill_method") = py::none());
    // Row 0 is the extra earlier day, which has no change of its own. Cutting it makes the first
    // row the return into the factor table's first date.
    return from_previous ? changes.attr("iloc")[py::slice(1, py::len(changes), 1)] : changes;
}

// One warning for the dates whose factor values have no spread across the instruments (a table
// that is not numeric is left to the steps).
void warn_without_spread(py::object factor) {
    py::object numeric = kx::numeric_values(factor);
    if (numeric.is_none()) return;
    kx::FloatTable values = kx::make_float_table(numeric);
    // Declared outside the block so that the count outlives it: the lock is taken back at the
    // closing brace, before the warning below touches Python again.
    std::ptrdiff_t flat;
    {
        py::gil_scoped_release release;
        flat = ka::rows_without_spread(values.view);
    }
    if (flat)
        warn(
            kx::format("factor values without cross-sectional spread (all equal) on {} of {} dates: "
                       "no IC, groups or turnover on them",
                       flat, values.view.rows));
}

// Tells whether some setting really asks for a regressor. An empty string or empty list does not
// count, nor does other_factors = [None, None]. Tables are tested against None rather than for
// truth, because a DataFrame has no truth value.
bool has_regressor_setting(py::object industry, py::object style_factors, py::object other_factors) {
    if (py::bool_(industry) || py::bool_(style_factors)) return true;
    if (other_factors.is_none()) return false;
    for (py::handle table : other_factors)
        if (!table.is_none()) return true;
    return false;
}

}  // namespace

// ------------------------------------------------------------------ engine

void engine_init(py::object self, py::handle analyser_class) {
    py::setattr(self, "preprocess_pipelines", py::list());
    // Looking up a missing name in a defaultdict creates and stores an analyser under it, so use a
    // membership test where no step should be added. Insertion order is the order in which
    // engine_analysis runs the analysers.
    py::setattr(self, "analysis_pipelines", KX_CACHED_ATTR("collections", "defaultdict")(analyser_class));
    // Python mangles a double-underscore attribute with its class name; setattr from C++ does not,
    // so the mangled name is spelled out here and in engine_append.
    py::setattr(self, "_FactorAnalysisEngine__exists_step_names", py::list());
}

// Checks a (name, processor) pair and files it under preprocessing or analysis. Every check comes
// before the first change to the engine, so a refused step leaves its lists as they were and its
// name free.
void engine_append(py::object self, py::object step, py::handle preprocessor_class, py::handle analyser_class) {
    // The type must be tuple itself: a subclass such as a named tuple is refused. None is let
    // through to get the unpacking error of the next check.
    if (!step.is_none() && !py::type::of(step).is(py::type::of(py::tuple())))
        throw py::type_error(kx::format("step: expect type {}, got {}", py::type::of(py::tuple()), py::type::of(step)));
    if (step.is_none()) throw py::type_error("cannot unpack non-iterable NoneType object");
    py::tuple pair = step;
    if (pair.size() > 2) kx::raise_value_error("too many values to unpack (expected 2)");
    if (pair.size() < 2)
        kx::raise_value_error(kx::format("not enough values to unpack (expected 2, got {})", pair.size()));
    py::object name = pair[0], processor = pair[1];
    // This handle refers to the engine's own list, not a copy, so the append at the end is what
    // records the name.
    py::list names = self.attr("_FactorAnalysisEngine__exists_step_names");
    // Both kinds of step share one set of names, which also keeps their entries apart in the
    // result dictionary of engine_analysis.
    if (contains(names, name))
        throw std::runtime_error(kx::format("pipeline step name={} already exists, please use another name.", name));
    // Preprocessing is tested first, so a processor that is an instance of both classes becomes a
    // preprocessing step.
    if (py::isinstance(processor, preprocessor_class)) {
        self.attr("preprocess_pipelines").attr("append")(step);
    } else if (py::isinstance(processor, analyser_class)) {
        // Only analysis steps save figures under their name, so preprocessing steps may have names
        // that are no file name.
        check_page_name(name);
        py::setattr(processor, "step_name", name);
        self.attr("analysis_pipelines")[name] = processor;
    } else {
        kx::raise_value_error(kx::format("Invalid step={}, unknown processor={}", name, processor));
    }
    // Only an accepted step takes its name.
    names.append(name);
}

// Validates the input, passes the factor table through the preprocessing steps in the order they
// were appended, then hands the final table to each analyser. The result maps step names to
// analysis results, plus the intermediate tables when keep_preprocess_result is set.
py::object engine_analysis(py::object self, py::object factor_data, py::object returns, py::object ascending,
                           py::object periods, py::object keep_preprocess_result, const py::module_& m) {
    py::list preprocess = self.attr("preprocess_pipelines");
    py::object analysers = self.attr("analysis_pipelines");
    if (preprocess.size() == 0 && py::len(analysers) == 0) {
        warn("no pipelines to execute.");
        return py::none();
    }
    periods = analysis_arguments::step_periods(periods);
    if (!(py::isinstance<py::tuple>(periods) || py::isinstance<py::list>(periods) || PyLong_Check(periods.ptr()))) {
        // The AssertionError is set through the C API and then thrown as the pending Python error,
        // so callers see that exact Python type.
        PyErr_SetObject(PyExc_AssertionError,
                        py::str(kx::format("periods must be tuple/list/int, but got {}", py::type::of(periods))).ptr());
        throw py::error_already_set();
    }
    analysis_arguments::boolean(ascending, "ascending");
    m.attr("_validate_data_frame")(py::arg("df") = factor_data, py::arg("name") = "factor_data");
    // daily_returns reads the first and last rows as the date range, so this check must come
    // before it.
    check_increasing_dates(factor_data, "factor_data");
    analysis_arguments::instrument_columns(factor_data, "factor_data");
    if (py::isinstance<py::str>(returns)) {
        if (!returns.equal(py::str("daily")))
            kx::raise_value_error(kx::format("returns: expect pd.DataFrame or \"daily\", got {}", returns));
        returns = daily_returns(factor_data, periods);
    } else {
        m.attr("_validate_data_frame")(py::arg("df") = returns, py::arg("name") = "returns");
        check_increasing_dates(returns, "returns");
        analysis_arguments::instrument_columns(returns, "returns");
        analysis_arguments::finite_returns(returns, "returns");
    }
    // Analysers receive a sequence in every case: a period of 5 becomes [5], while a list or tuple
    // passes unchanged.
    if (!(py::isinstance<py::list>(periods) || py::isinstance<py::tuple>(periods))) periods = list_of(periods);
    // The axes are named on shallow copies: the caller's tables keep their own.
    for (py::object* table : {&factor_data, &returns}) {
        *table = table->attr("copy")(py::arg("deep") = false);
        // rename returns a new index, and assigning it changes only the shallow copy, although the
        // values are still shared with the caller.
        table->attr("index") = table->attr("index").attr("rename")("datetime");
        table->attr("columns") = table->attr("columns").attr("rename")("order_book_id");
    }

    py::dict result;
    const bool keep = py::bool_(keep_preprocess_result);
    py::object table = factor_data;
    for (py::handle entry : preprocess) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        // Each step works on the previous step's output, so the order of appending changes the
        // result.
        table = pair[1].attr("process")(table);
        // A copy is kept so that a later step writing into its input cannot change the stored
        // table.
        if (keep) result[pair[0]] = table.attr("copy")();
    }
    // Counts flat dates in the table as it was passed in, not after preprocessing. Without
    // analysers there is no IC or grouping to warn about.
    if (py::len(analysers)) warn_without_spread(factor_data);
    for (py::handle item : analysers.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        result[pair[0]] = pair[1].attr("analysis")(table, returns, periods, py::arg("ascending") = ascending);
    }
    return result;
}

// ------------------------------------------------------------------ preprocessing steps

void winzorization_init(py::object self, py::object method, const py::module_& m) {
    py::object valid = m.attr("VALID_WINSORIZE_METHODS");
    if (!contains(valid, method)) kx::raise_value_error(kx::format("method: expect one of {}, got {}", valid, method));
    py::setattr(self, "method", method);
}

// Applies the chosen function to one date's row at a time, across instruments. Names allowed by
// VALID_WINSORIZE_METHODS must also be keys of WINSORIZE_METHODS, or a step accepted by
// winzorization_init fails here.
py::object winzorization_process(py::object self, py::object factor_data, const py::module_& m) {
    py::object fn = m.attr("WINSORIZE_METHODS")[self.attr("method")];
    return factor_data.attr("apply")(fn, py::arg("axis") = 1);
}

// Turns each date's row into z-scores with the sample standard deviation: 1, 2, 3 has mean 2 and
// deviation 1, giving -1, 0, 1. Missing values are skipped in the statistics and stay missing.
py::object normalization_process(py::object factor_data) {
    // Rows whose squares would leave the range of doubles are scaled by a power of two first
    // (exact; a z-score does not see the scale).
    std::vector<double> scales = ka::row_scales(kx::float_table(factor_data).view);
    if (std::any_of(scales.begin(), scales.end(), [](double v) { return v != 1.0; })) {
        auto [factors, data] = new_vector((py::ssize_t)scales.size());
        std::copy(scales.begin(), scales.end(), data);
        // Rebinds the local name to a new table, so the caller's is not scaled. The factors are
        // matched to rows by position.
        factor_data = factor_data.attr("mul")(factors, py::arg("axis") = 0);
    }
    py::object mean = factor_data.attr("mean")(py::arg("axis") = 1);
    py::object demeaned = factor_data.attr("sub")(mean, py::arg("axis") = 0);
    py::object std_dev = factor_data.attr("std")(py::arg("axis") = 1);
    py::object z = demeaned.attr("div")(std_dev, py::arg("axis") = 0);
    // A nonzero deviation over a zero standard deviation gives an infinity, which becomes 0.
    // Missing values are not infinite, so they pass through unchanged.
    py::object infinite = ASSAYER_NP("isinf")(z);
    z = z.attr("where")(infinite.attr("__invert__")(), 0);
    // A date whose present values are all equal has no spread to standardise by: its rounding noise
    // is no z-score.
    py::object flat =
        factor_data.attr("max")(py::arg("axis") = 1).attr("__eq__")(factor_data.attr("min")(py::arg("axis") = 1));
    // Blanks the whole row on flat dates: 5, 5, missing has equal maximum and minimum. This comes
    // last so that zeros put in for infinities are removed there too.
    return z.attr("mask")(flat, py::arg("axis") = 0);
}

void neutralization_init(py::object self, py::object industry, py::object style_factors, py::object other_factors,
                         const py::module_& m) {
    py::object valid = m.attr("VALID_INDUSTRY_SOURCE");
    // An industry that is None or empty turns the industry regressors off, so it is not compared
    // with the valid sources.
    if (py::bool_(industry) && !contains(valid, industry))
        kx::raise_value_error(kx::format("industry: expect one of {}, got {}", valid, industry));
    if (industry.is_none() && style_factors.is_none() && other_factors.is_none())
        kx::raise_value_error(NO_REGRESSOR_MESSAGE);
    if (!has_regressor_setting(industry, style_factors, other_factors))
        kx::raise_value_error(
            kx::format("Expect at least one regressor of [industry, style_factors, other_factors], "
                       "but got industry={!r}, style_factors={!r}, other_factors={!r}.",
                       industry, style_factors, other_factors));
    py::setattr(self, "industry", industry);
    const bool style = py::bool_(style_factors);
    // Kept as a separate flag because "all" is stored as None below, and style_factors alone could
    // then not tell "all" from "not requested".
    py::setattr(self, "style_neutralize", py::bool_(style));
    py::setattr(self, "style_factors", style_factors.equal(py::str("all")) ? py::none() : style_factors);
    py::setattr(self, "other_factors", other_factors);
}

// Lines up every regressor with the table's dates and instruments, passes them as raw arrays to
// neutralize_table, and returns the residuals in the same layout. An instrument missing any
// regressor on a date gets no residual there.
py::object neutralization_process(py::object self, py::object df, const py::module_& m) {
    py::object np = py::module_::import("numpy");
    py::object index = df.attr("index");
    // This column order is shared by all the matrices below; the native code matches instruments
    // by position only.
    py::list ids = df.attr("columns").attr("tolist")();
    const py::ssize_t T = py::len(index), N = (py::ssize_t)ids.size();
    Regressors x;
    std::vector<py::object> keep;  // owners of the regressor buffers

    if (py::bool_(self.attr("style_neutralize"))) {
        py::object style = py::module_::import("norvane").attr("get_style_factor_exposure")(
            py::arg("order_book_ids") = ids, py::arg("start_date") = index[py::int_(0)],
            py::arg("end_date") = index[py::int_(-1)], py::arg("factors") = self.attr("style_factors"));
        py::list names = style.attr("columns").attr("tolist")();
        py::object wide = style.attr("unstack")(py::arg("level") = "order_book_id");
        // Exposures are matched by day. For an intraday index the timestamps are cut to midnight
        // for the lookup, so rows at 10:30 and 14:00 get the same day's exposures, and then the
        // original index is put back.
        if (py::bool_(m.attr("_is_date_frequency_index")(index))) {
            wide = wide.attr("reindex")(index);
        } else {
            wide = wide.attr("reindex")(index.attr("normalize")());
            wide.attr("index") = index;
        }
        py::list blocks;
        for (py::handle name : names)
            blocks.append(wide[name]
                              .attr("reindex")(py::arg("columns") = ids)
                              .attr("to_numpy")(py::arg("dtype") = kx::numpy_float64()));
        // The stack has shape (factors, dates, instruments) in one contiguous block, as the raw
        // pointer requires. np.stack refuses an empty list, hence the explicit array with no
        // factors.
        py::object stacked = blocks.size() ? np.attr("ascontiguousarray")(np.attr("stack")(blocks))
                                           : np.attr("zeros")(py::make_tuple(0, T, N));
        // x holds only a raw pointer, so the owner must stay in keep until neutralize_table has
        // finished.
        keep.push_back(stacked);
        x.style = static_cast<const double*>(py::array(stacked).data());
        x.n_style = (std::ptrdiff_t)names.size();
    }
    if (py::bool_(self.attr("industry"))) {
        py::object category = m.attr("get_all_industry_category")(self.attr("industry"));
        // Instruments the category table does not know get -1, which means no industry.
        py::object codes = category.attr("reindex")(py::arg("columns") = ids, py::arg("fill_value") = -1);
        py::object matrix = np.attr("ascontiguousarray")(codes.attr("to_numpy")(py::arg("dtype") = "int64"));
        keep.push_back(matrix);
        py::array_t<std::int64_t> code_array = matrix;
        x.codes = code_array.data();
        // Starting at -1 makes the count 0 when no instrument has an industry; codes 0 to 3 give
        // 4.
        std::int64_t largest = -1;
        for (py::ssize_t i = 0; i < code_array.size(); ++i) largest = std::max(largest, x.codes[i]);
        x.n_industries = (std::ptrdiff_t)(largest + 1);
        // Codes in force on each date: the latest change on or before it (the earliest one for the
        // dates before every change).
        py::array_t<std::int64_t> found = np.attr("asarray")(
            category.attr("index").attr("searchsorted")(index, py::arg("side") = "right"), py::arg("dtype") = "int64");
        // With changes on 1 January and 1 March, a date of 1 March finds 2 and uses row 1, and a
        // February date finds 1 and uses row 0. A date before both finds 0, and the lower bound
        // keeps it on row 0 instead of -1.
        for (py::ssize_t t = 0; t < T; ++t)
            x.code_row.push_back((std::ptrdiff_t)std::max<std::int64_t>(found.at(t) - 1, 0));
        if (code_array.shape(0) == 0) x.n_industries = 0;
    }
    py::object others = self.attr("other_factors");
    bool had_tables = false;
    if (!others.is_none()) {
        for (py::handle table : others) {
            if (table.is_none()) continue;
            had_tables = true;
            // Reindexing an empty table would give a regressor that is missing everywhere, leaving
            // no instrument complete on any date, so it is skipped.
            if (py::len(table) == 0) continue;
            // Dates or instruments the table lacks become missing values, which take those
            // instruments out of that date's fit.
            py::object aligned = py::reinterpret_borrow<py::object>(table).attr("reindex")(py::arg("index") = index,
                                                                                           py::arg("columns") = ids);
            py::object matrix =
                np.attr("ascontiguousarray")(aligned.attr("to_numpy")(py::arg("dtype") = kx::numpy_float64()));
            // Later additions may move the handles inside the vector, but not the array buffers,
            // so pointers already taken stay valid.
            keep.push_back(matrix);
            x.others.push_back(static_cast<const double*>(py::array(matrix).data()));
        }
    }
    if (x.n_style + x.n_industries + (std::ptrdiff_t)x.others.size() == 0) {
        // The message about empty tables is given only when other_factors was the sole source
        // requested; otherwise the general one applies.
        if (had_tables && !py::bool_(self.attr("industry")) && !py::bool_(self.attr("style_neutralize")))
            kx::raise_value_error("other_factors: every table is empty, nothing to neutralize against");
        kx::raise_value_error("Neutralization: no regressor for the table's instruments and dates");
    }

    kx::FloatTable y = kx::float_table(df);
    // view points into out, so what neutralize_table writes is already in the array returned
    // below.
    auto [out, view] = kx::new_table<double>(T, N);
    {
        // Only raw buffers are read and written here; their Python owners, y, out and keep, all
        // outlive the block.
        py::gil_scoped_release release;
        neutralize_table(y.view, x, view);
    }
    // A date with values but no instrument complete in every regressor has nothing to fit.
    auto residuals = py::array_t<double, py::array::f_style>(out).unchecked<2>();
    for (py::ssize_t t = 0; t < T; ++t) {
        // A single residual is enough to count the date as fitted, so the scan stops there. A date
        // with no factor values at all gives no warning.
        bool has_value = false, fitted = false;
        for (py::ssize_t j = 0; j < N && !fitted; ++j) {
            has_value = has_value || !std::isnan(y.view.row(t)[j]);
            fitted = !std::isnan(residuals(t, j));
        }
        if (has_value && !fitted)
            warn(
                kx::format("Neutralization: no instrument has a value for every regressor on {}, "
                           "its factor values are left missing.",
                           index[py::int_(t)]));
    }
    return ASSAYER_PD("DataFrame")(out, py::arg("index") = index, py::arg("columns") = ids, py::arg("copy") = false);
}

}  // namespace assayer
