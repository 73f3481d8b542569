// kestrium.analysis.appraisal: small helpers shared by the one-call analysis and its data sources:
// the module's names, Python objects and logging, and dates as nanoseconds and YYYYMMDD numbers.
// Included by appraisal.cpp (through its other headers) only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <limits>

#include "common/pyhelpers.hpp"

namespace appraisal {

namespace py = pybind11;
using namespace pybind11::literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;

inline py::handle g_module;  // the appraisal module (functions bound by name are looked up at call time)

inline py::object mod(const char* name) { return g_module.attr(name); }
inline py::object pd() { return py::module_::import("pandas"); }
inline py::object np() { return py::module_::import("numpy"); }
inline py::object root_logger() { return py::module_::import("logging").attr("getLogger")(); }

[[noreturn]] inline void raise_user(const std::string& message) {
    kx::raise_python(mod("KestriumUserException"), message);
}
[[noreturn]] inline void raise_invalid(const std::string& message) {
    kx::raise_python(mod("InvalidArgument"), message);
}

inline bool is_text(py::handle v, const char* text) {
    return py::isinstance<py::str>(v) && v.cast<std::string>() == text;
}

// Python comparison (element-wise for tables) and slicing of Python objects.
using kx::compare;
inline bool less(py::handle a, py::handle b) { return py::bool_(compare(a, b, Py_LT)); }
inline py::object slice(py::object start, py::object stop) {
    PyObject* r = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object slice_step(py::object step) {
    PyObject* r = PySlice_New(nullptr, nullptr, step.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline void log_info(const std::string& text) { root_logger().attr("info")(text); }
inline void log_warning(const std::string& text) { root_logger().attr("warning")(text); }

// Float64 values of a one-dimensional sequence (a series, an array, a list).
inline py::array_t<double> float_values(py::handle values) {
    py::object a = np().attr("asarray")(values, "dtype"_a = "float64");
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a.attr("ravel")());
}

// Timestamps as int64 nanoseconds (midnight dates).
inline std::vector<std::int64_t> nanos_of(py::handle index) {
    py::object values = pd().attr("DatetimeIndex")(index).attr("as_unit")("ns").attr("asi8");
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// ------------------------------------------------------------------ dates

inline bool is_date(py::handle d) {
    py::handle date_type = KX_CACHED_ATTR("datetime", "date");
    return py::isinstance(d, date_type);
}

inline py::object date2str(py::object d) {
    if (!is_date(d)) return d;
    return py::str(kx::format("{:04d}-{:02d}-{:02d}", d.attr("year"), d.attr("month"), d.attr("day")));
}

inline py::object date2int(py::object d) {
    if (!is_date(d)) return d;
    return py::int_(d.attr("year").cast<long>() * 10000 + d.attr("month").cast<long>() * 100 +
                    d.attr("day").cast<long>());
}

inline std::int64_t date_int_of_nanos(std::int64_t ns) {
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

inline bool is_missing(py::handle v) {
    if (v.is_none()) return true;
    if (py::isinstance<py::str>(v)) return false;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return py::bool_(pd().attr("isna")(v));
}

// A series and a table (rows x cols, row-major) of values.
inline py::object series_of(const std::vector<double>& values, py::object index, py::object name = py::none()) {
    py::array_t<double> a((py::ssize_t)values.size());
    std::copy(values.begin(), values.end(), a.mutable_data());
    return pd().attr("Series")(a, "index"_a = index, "name"_a = name);
}

inline py::object frame_of(const std::vector<double>& values, std::size_t rows, std::size_t cols, py::object index,
                           py::object columns) {
    py::array_t<double> a({(py::ssize_t)rows, (py::ssize_t)cols});
    std::copy(values.begin(), values.end(), a.mutable_data());
    return pd().attr("DataFrame")(a, "index"_a = index, "columns"_a = columns);
}

}  // namespace appraisal
