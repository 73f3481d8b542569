// Dates as kestrium reads them, the same way in every entry point (the evaluation engine, both
// factor tests, the analysis data source), and without reaching into the data client's modules.
//
// A date is a day: 'YYYYMMDD', 'YYYY-MM-DD' (optionally followed by a time of day), an int (or a
// whole float) YYYYMMDD, a datetime.date, a datetime.datetime, a pandas.Timestamp or a
// numpy.datetime64.  Each becomes the midnight pandas.Timestamp of its day, without a time zone: a
// time of day stands for its day.  Anything else, day-first texts such as '02-01-2024' or
// '2/1/2024' included (pandas would read them month first), raises ValueError naming the argument
// and the value.
#pragma once

#include "common/pyhelpers.hpp"

#include <cctype>
#include <cstdint>
#include <string>

namespace kx {

[[noreturn]] inline void bad_date(const char* argument, py::handle value) {
    raise_value_error(
        format("{}: invalid date {!r} (expected a date such as '2024-01-02' or '20240102', an int "
               "20240102, a datetime.date or a pandas.Timestamp)",
               argument, value));
}

namespace date_detail {

inline py::object from_yyyymmdd(long long ymd, const char* argument, py::handle value) {
    if (ymd < 10000101 || ymd > 99991231) bad_date(argument, value);
    try {
        py::object day = KX_CACHED_ATTR("datetime", "date")(ymd / 10000, ymd / 100 % 100, ymd % 100);
        return KX_CACHED_ATTR("pandas", "Timestamp")(day);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    bad_date(argument, value);
}

// 'YYYY-M-D' with one or two digits for month and day, then the end or a blank or 'T' and a time.
inline bool iso_day_text(const std::string& t) {
    std::size_t i = 0;
    auto digits = [&](std::size_t least, std::size_t most) {
        std::size_t n = 0;
        while (i < t.size() && std::isdigit((unsigned char)t[i]) && n < most) ++i, ++n;
        return n >= least;
    };
    if (!digits(4, 4) || i >= t.size() || t[i++] != '-') return false;
    if (!digits(1, 2) || i >= t.size() || t[i++] != '-') return false;
    if (!digits(1, 2)) return false;
    return i == t.size() || t[i] == ' ' || t[i] == 'T';
}

inline bool all_digits(const std::string& t) {
    for (char c : t)
        if (!std::isdigit((unsigned char)c)) return false;
    return !t.empty();
}

// A Timestamp-like value as the midnight of its day, without a time zone.
inline py::object day_of(py::object stamp, const char* argument, py::handle value) {
    if (stamp.is(KX_CACHED_ATTR("pandas", "NaT"))) bad_date(argument, value);
    if (!stamp.attr("tzinfo").is_none()) stamp = stamp.attr("tz_localize")(py::none());
    return stamp.attr("normalize")();
}

}  // namespace date_detail

// `value` as the midnight pandas.Timestamp of its day; `argument` names it in the error.
inline py::object read_date(py::handle value, const char* argument) {
    py::handle timestamp = KX_CACHED_ATTR("pandas", "Timestamp");
    // The usual argument, a midnight Timestamp without a time zone, is its own answer.
    if (Py_TYPE(value.ptr()) == (PyTypeObject*)timestamp.ptr() && value.attr("tzinfo").is_none()) {
        py::object stamp = py::reinterpret_borrow<py::object>(value);
        py::object day = stamp.attr("normalize")();
        return day.equal(stamp) ? stamp : day;
    }
    if (PyBool_Check(value.ptr()) || py::isinstance(value, KX_CACHED_ATTR("numpy", "bool_"))) bad_date(argument, value);
    if (py::isinstance(value, KX_CACHED_ATTR("datetime", "date")) ||
        py::isinstance(value, KX_CACHED_ATTR("numpy", "datetime64"))) {
        py::object stamp;
        try {
            stamp = timestamp(value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            bad_date(argument, value);
        }
        return date_detail::day_of(stamp, argument, value);
    }
    py::handle real = KX_CACHED_ATTR("numbers", "Real"), integral = KX_CACHED_ATTR("numbers", "Integral");
    if (py::isinstance(value, integral)) {
        py::int_ number(py::reinterpret_borrow<py::object>(value));
        if (number < py::int_(10000101) || number > py::int_(99991231)) bad_date(argument, value);
        return date_detail::from_yyyymmdd(number.cast<long long>(), argument, value);
    }
    if (py::isinstance(value, real)) {
        // A whole float is read as the int it holds (a date from a float column).
        py::float_ number(py::reinterpret_borrow<py::object>(value));
        if (!number.attr("is_integer")().cast<bool>()) bad_date(argument, value);
        const double v = number.cast<double>();
        if (v < 10000101.0 || v > 99991231.0) bad_date(argument, value);
        return date_detail::from_yyyymmdd((long long)v, argument, value);
    }
    if (py::isinstance<py::str>(value)) {
        const std::string text = py::str(value.attr("strip")()).cast<std::string>();
        if (text.size() == 8 && date_detail::all_digits(text))
            return date_detail::from_yyyymmdd(std::stoll(text), argument, value);
        if (!date_detail::iso_day_text(text)) bad_date(argument, value);
        py::object stamp;
        try {
            stamp = timestamp(py::str(text));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            bad_date(argument, value);
        }
        return date_detail::day_of(stamp, argument, value);
    }
    bad_date(argument, value);
}

// The integer YYYYMMDD of a date read as read_date reads it.
inline long long read_date_int(py::handle value, const char* argument) {
    py::object day = read_date(value, argument);
    return day.attr("year").cast<long long>() * 10000 + day.attr("month").cast<long long>() * 100 +
           day.attr("day").cast<long long>();
}

// 'YYYY-MM-DD' of a Timestamp (or date) for messages.
inline std::string day_text(py::handle day) {
    return format("{:04d}-{:02d}-{:02d}", day.attr("year"), day.attr("month"), day.attr("day"));
}

}  // namespace kx
