// pandas series <-> float64 arrays for the per-date analysis functions.
#pragma once

#include "common/pyhelpers.hpp"
#include "core/transect/tables.hpp"

namespace kx {

// A series' values as float64 (missing markers of nullable dtypes become NaN; text fails with the
// array library's conversion error) and the row view the core kernels read.  The array keeps the
// memory alive while the view is used.
struct FloatValues {
    py::array values;
    kestrium::transect::RowIn row;
};

inline FloatValues float_values(py::handle series) {
    py::object raw = series.attr("to_numpy")(py::arg("dtype") = KX_CACHED_ATTR("numpy", "float64"),
                                             py::arg("na_value") = KX_CACHED_ATTR("numpy", "nan"));
    py::array values = kernel_array(raw);
    Strided<double> view = strided<double>(values);
    return FloatValues{values, kestrium::transect::RowIn{view.data, view.size, view.step}};
}

// A new float64 array of n values and its writable row view.
inline std::pair<py::array_t<double>, kestrium::transect::RowOut<double>> new_row(py::ssize_t n) {
    auto [out, data] = new_array<double>(n);
    return {out, kestrium::transect::RowOut<double>{data, n, 1}};
}

// A new series holding `values`, with the index and the name of `like`.
inline py::object series_like(py::handle values, py::handle like) {
    return KX_CACHED_ATTR("pandas", "Series")(values, py::arg("index") = like.attr("index"),
                                              py::arg("name") = like.attr("name"), py::arg("copy") = false);
}

}  // namespace kx
