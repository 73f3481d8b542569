// The checks the analysis entry points make of their arguments before any per-date work, so that a
// mistyped setting is reported naming the argument and the value, instead of being silently
// ignored, giving an empty result or failing deep inside the table library.  Wrong types raise
// TypeError, wrong values ValueError.
#pragma once

#include "common/dates.hpp"
#include "common/pyhelpers.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace analysis_arguments {
namespace py = pybind11;

inline std::string type_name(py::handle value) { return py::type::of(value).attr("__name__").cast<std::string>(); }

[[noreturn]] inline void wrong_type(const char* argument, const char* expected, py::handle value) {
    // reprlib keeps the message short for a long list or array
    throw py::type_error(kx::format("{}: expect {}, got {} {}", argument, expected, type_name(value),
                                    KX_CACHED_ATTR("reprlib", "repr")(value)));
}

// An integer (the interpreter's or the array library's, not a bool) of at least `least`.
inline long long integer(py::handle value, const char* argument, long long least) {
    const bool boolean = PyBool_Check(value.ptr()) || py::isinstance(value, KX_CACHED_ATTR("numpy", "bool_"));
    if (boolean || !py::isinstance(value, KX_CACHED_ATTR("numbers", "Integral")))
        wrong_type(argument, "an integer", value);
    py::int_ number(py::reinterpret_borrow<py::object>(value));
    if (number > py::int_(INT64_MAX)) kx::raise_value_error(kx::format("{}: {!r} is too large", argument, value));
    if (number < py::int_(least))
        kx::raise_value_error(kx::format("{}: expect an integer >= {}, got {!r}", argument, least, value));
    return number.cast<long long>();
}

// An integer from 1 to `most`, for a number of groups.
inline long long count_up_to(py::handle value, const char* argument, long long most, const char* what) {
    const long long n = integer(value, argument, 1);
    if (n > most)
        kx::raise_value_error(kx::format("{}: expect at most {} ({}), got {!r}", argument, most, what, value));
    return n;
}

inline void boolean(py::handle value, const char* argument) {
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, KX_CACHED_ATTR("numpy", "bool_")))
        wrong_type(argument, "True or False", value);
}

inline void dataframe(py::handle value, const char* argument) {
    if (!py::isinstance(value, KX_CACHED_ATTR("pandas", "DataFrame")))
        wrong_type(argument, "a pandas DataFrame (rows dates, columns order_book_ids)", value);
}

// One column per instrument: no column levels, no instrument twice.
inline void instrument_columns(py::handle table, const char* argument) {
    py::object columns = table.attr("columns");
    if (py::isinstance(columns, KX_CACHED_ATTR("pandas", "MultiIndex")))
        kx::raise_value_error(kx::format("{}: expect one column level of order_book_ids, got {} levels", argument,
                                         columns.attr("nlevels")));
    if (py::bool_(columns.attr("is_unique"))) return;
    py::object repeated = columns[columns.attr("duplicated")()];
    kx::raise_value_error(kx::format("{}: column {!r} occurs more than once", argument, repeated[py::int_(0)]));
}

// Rows of daily data: a DatetimeIndex of midnight dates, ascending, no date twice.
inline void daily_rows(py::handle table, const char* argument) {
    py::object index = table.attr("index");
    if (!py::isinstance(index, KX_CACHED_ATTR("pandas", "DatetimeIndex")))
        kx::raise_value_error(kx::format("{}: expect rows labelled by dates (a DatetimeIndex), got {} of {}", argument,
                                         type_name(index), index.attr("dtype")));
    const std::size_t n = py::len(index);
    if (n == 0) return;
    py::object days = index.attr("normalize")();
    if (!py::bool_(days.attr("equals")(index))) {
        py::object stamped = index[days.attr("__ne__")(index)];
        kx::raise_value_error(kx::format("{}: row {} is stamped with a time of day; daily data has one row per date",
                                         argument, stamped[py::int_(0)]));
    }
    if (py::bool_(index.attr("is_monotonic_increasing")) && py::bool_(index.attr("is_unique"))) return;
    py::array_t<std::int64_t> values =
        KX_CACHED_ATTR("numpy", "asarray")(index.attr("asi8"), py::arg("dtype") = "int64");
    const std::int64_t* v = values.data();
    for (std::size_t i = 1; i < n; ++i) {
        if (v[i] == v[i - 1])
            kx::raise_value_error(
                kx::format("{}: date {} occurs in more than one row", argument, kx::day_text(index[py::int_(i)])));
        if (v[i] < v[i - 1])
            kx::raise_value_error(kx::format("{}: rows out of date order: {} comes after {}", argument,
                                             kx::day_text(index[py::int_(i)]), kx::day_text(index[py::int_(i - 1)])));
    }
}

// A returns table: no infinite value (the first one is named by its cell).  Its dates are checked
// before this, by the step engine's date-order check.
inline void finite_returns(py::handle table, const char* argument) {
    py::object index = table.attr("index");
    // The usual table is one float64 block: its values are read where they lie, in memory order,
    // and only a table holding an infinity is searched again for its first cell by date.
    py::array values = py::array::ensure(table.attr("to_numpy")());
    if (!values || values.ndim() != 2 || !values.dtype().is(py::dtype::of<double>()))
        values = py::array::ensure(
            table.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = KX_CACHED_ATTR("numpy", "nan")));
    if (!values || values.ndim() != 2) return;
    const py::ssize_t rows = values.shape(0), cols = values.shape(1);
    const py::ssize_t row_step = values.strides(0) / (py::ssize_t)sizeof(double);
    const py::ssize_t col_step = values.strides(1) / (py::ssize_t)sizeof(double);
    const double* v = static_cast<const double*>(values.data());
    const bool by_columns = std::abs(row_step) < std::abs(col_step);
    bool any_infinite = false;
    {
        py::gil_scoped_release release;
        const py::ssize_t outer = by_columns ? cols : rows, inner = by_columns ? rows : cols;
        const py::ssize_t outer_step = by_columns ? col_step : row_step, inner_step = by_columns ? row_step : col_step;
        for (py::ssize_t a = 0; a < outer && !any_infinite; ++a)
            for (py::ssize_t b = 0; b < inner; ++b)
                if (std::isinf(v[a * outer_step + b * inner_step])) any_infinite = true;
    }
    if (!any_infinite) return;
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j) {
            const double x = v[i * row_step + j * col_step];
            if (std::isinf(x))
                kx::raise_value_error(kx::format("{}: infinite return {} on {} for {!r}", argument, x,
                                                 index[py::int_(i)], table.attr("columns")[py::int_(j)]));
        }
}

// An index or instrument id the data client knows (`client.instruments(id)` answers a record).
inline void known_id(py::handle id, const char* argument, const std::string& context) {
    if (!py::isinstance<py::str>(id)) wrong_type(argument, "an order_book_id text such as '000300.XSHG'", id);
    if (py::len(id) == 0)
        kx::raise_value_error(kx::format("{}: expect an order_book_id such as '000300.XSHG', got ''", argument));
    py::object record = py::module_::import("norvane").attr("instruments")(id);
    if (record.is_none())
        kx::raise_value_error(kx::format("{}: the data client does not know {!r}{}", argument, id, context));
}

// The neutralisation methods of the one-call analysis ('none' neutralises nothing).
inline void neutralization(py::handle how) {
    static const char* const methods[] = {"none", "industry", "style", "industry_style", "market", "industry_market"};
    py::handle method = how;
    if (PyTuple_Check(how.ptr()) && py::len(how) == 2) method = py::reinterpret_borrow<py::tuple>(how)[0];
    if (py::isinstance<py::str>(method)) {
        const std::string text = method.cast<std::string>();
        for (const char* m : methods)
            if (text == m) return;
    }
    py::tuple valid(std::size(methods));
    for (std::size_t i = 0; i < std::size(methods); ++i) valid[i] = py::str(methods[i]);
    kx::raise_value_error(kx::format("neutralization: expect one of {}, got {!r}", valid, how));
}

// The holding periods of the step engine's run: an integer, or a non-empty list or tuple of integers,
// each at least 1.  An integer of the array library stands for the interpreter's; other types are
// left to the run's own type assertion.
inline py::object step_periods(py::object periods) {
    if (PyList_Check(periods.ptr()) || PyTuple_Check(periods.ptr())) {
        if (py::len(periods) == 0)
            kx::raise_value_error(kx::format("periods: expect at least one holding period, got {!r}", periods));
        for (py::handle p : periods) integer(p, "periods", 1);
        return periods;
    }
    if (!py::isinstance(periods, KX_CACHED_ATTR("numbers", "Integral"))) return periods;
    return py::int_(integer(periods, "periods", 1));
}

// The IC decay setting: None or 0 (off), or the number of lags counting lag 0.
inline void max_decay(py::handle value) {
    if (!value.is_none()) integer(value, "max_decay", 0);
}

// Two dates read as kestrium reads dates, each None when not given, the start not after the end.
inline std::pair<py::object, py::object> date_range(py::handle start_date, py::handle end_date) {
    py::object first = start_date.is_none() ? py::none() : kx::read_date(start_date, "start_date");
    py::object last = end_date.is_none() ? py::none() : kx::read_date(end_date, "end_date");
    if (!first.is_none() && !last.is_none() && py::bool_(kx::compare(first, last, Py_GT)))
        kx::raise_value_error(
            kx::format("start_date {} is after end_date {}", kx::day_text(first), kx::day_text(last)));
    return {first, last};
}

// The arguments of the one-call analysis; answers the start and end dates read (None where not given).
inline std::pair<py::object, py::object> one_call(py::handle table, py::handle interval, py::handle universe,
                                                  py::handle shift, py::handle start_date, py::handle end_date,
                                                  py::handle quantile, py::handle ascending, py::handle how,
                                                  py::handle benchmark) {
    dataframe(table, "full_factor_value");
    daily_rows(table, "full_factor_value");
    instrument_columns(table, "full_factor_value");
    integer(interval, "interval", INT64_MIN);  // its range depends on the frequency
    integer(shift, "shift", 0);
    count_up_to(quantile, "quantile", (long long)py::len(table.attr("columns")),
                "the number of instruments of the table");
    boolean(ascending, "ascending");
    neutralization(how);
    auto dates = date_range(start_date, end_date);
    // "all" names every common stock, as None does.
    if (!universe.is_none() && !(py::isinstance<py::str>(universe) && universe.equal(py::str("all"))))
        known_id(universe, "universe", "");
    if (!benchmark.is_none()) {
        py::object index = table.attr("index");
        const std::size_t n = py::len(index);
        py::object first = dates.first.is_none() && n ? index[py::int_(0)] : dates.first;
        py::object last = dates.second.is_none() && n ? index[py::int_(-1)] : dates.second;
        known_id(benchmark, "benchmark",
                 first.is_none() || last.is_none() ? std::string()
                                                   : kx::format(" (benchmark of the analysis from {} to {})",
                                                                kx::day_text(first), kx::day_text(last)));
    }
    return dates;
}

}  // namespace analysis_arguments
