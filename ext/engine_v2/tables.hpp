// Table helpers shared by the workspace and the evaluator: pivoting the data client's long
// answers into wide tables without pandas' generic reshaping, and wrapping column-major
// matrices as DataFrames without a copy.
#pragma once

#include "common/pyhelpers.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kx::tables {
namespace py = pybind11;

inline py::handle dataframe_class() { return KX_CACHED_ATTR("pandas", "DataFrame"); }
inline py::handle series_class() { return KX_CACHED_ATTR("pandas", "Series"); }
inline py::handle multiindex_class() { return KX_CACHED_ATTR("pandas", "MultiIndex"); }

inline bool is_a(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_dataframe(py::handle obj) { return is_a(obj, dataframe_class()); }

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A new column-major float64 matrix of shape (rows, cols) filled with `fill`.
inline py::array_t<double, py::array::f_style> new_matrix(Py_ssize_t rows, Py_ssize_t cols, double fill) {
    py::array_t<double, py::array::f_style> m({rows, cols});
    double* p = m.mutable_data();
    const Py_ssize_t n = rows * cols;
    for (Py_ssize_t i = 0; i < n; ++i) p[i] = fill;
    return m;
}

// DataFrame(matrix, index=index, columns=columns) sharing the matrix's memory: a column-major
// float64 matrix is exactly the layout of a single pandas block, so nothing is copied.
inline py::object wrap_matrix(py::handle matrix, py::handle index, py::handle columns) {
    return dataframe_class()(matrix, py::arg("index") = index, py::arg("columns") = columns,
                             py::arg("copy") = false);
}

// The codes of one MultiIndex level as a contiguous intp array.
inline py::array_t<Py_ssize_t> level_codes(py::handle codes) {
    return py::array_t<Py_ssize_t, py::array::c_style | py::array::forcecast>::ensure(codes);
}

// `series.unstack('order_book_id', fill_value=fill)` followed, when `rows` is given, by
// `.reindex(rows)`, for a float64 series indexed by (order_book_id, date).  The result has the
// same labels, order, values and dtype as pandas' reshaping; anything out of the ordinary (other
// index layouts, other dtypes, missing labels) is left to pandas, which also reports duplicate
// entries with its own error.
inline py::object unstack_order_book_id(py::handle series, bool has_fill, double fill, py::handle rows) {
    auto generic = [&]() -> py::object {
        py::object wide = has_fill ? series.attr("unstack")("order_book_id", py::arg("fill_value") = 0)
                                   : series.attr("unstack")("order_book_id");
        if (!rows.is_none()) wide = wide.attr("reindex")(rows);
        return wide;
    };
    if (!is_a(series, series_class())) return generic();
    py::object mi = series.attr("index");
    if (!is_a(mi, multiindex_class()) || py::len(mi.attr("levels")) != 2) return generic();
    py::list names = py::list(mi.attr("names"));
    int ob_level;
    if (py::str("order_book_id").equal(names[0]) && !py::str("order_book_id").equal(names[1]))
        ob_level = 0;
    else if (py::str("order_book_id").equal(names[1]) && !py::str("order_book_id").equal(names[0]))
        ob_level = 1;
    else
        return generic();
    const int date_level = 1 - ob_level;
    py::array values = py::array::ensure(series.attr("to_numpy")());
    if (!values || !values.dtype().is(py::dtype::of<double>()) || values.ndim() != 1) return generic();
    py::list levels = py::list(mi.attr("levels"));
    py::list codes = py::list(mi.attr("codes"));
    py::object ob_values = levels[ob_level];
    py::object date_values = levels[date_level];
    auto ob_codes = level_codes(codes[ob_level]);
    auto date_codes = level_codes(codes[date_level]);
    const Py_ssize_t n = values.shape(0);
    const Py_ssize_t n_ob = py::len(ob_values), n_date = py::len(date_values);
    if ((double)n_ob * (double)n_date > 4e9) return generic();

    const Py_ssize_t* oc = ob_codes.data();
    const Py_ssize_t* dc = date_codes.data();
    std::vector<uint8_t> seen((size_t)(n_ob * n_date), 0);
    std::vector<uint8_t> ob_used((size_t)n_ob, 0), date_used((size_t)n_date, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t o = oc[i], d = dc[i];
        if (o < 0 || d < 0) return generic();  // missing labels
        uint8_t& s = seen[(size_t)(o * n_date + d)];
        if (s) return generic();  // duplicate entries: pandas refuses them with its own message
        s = 1;
        ob_used[o] = 1;
        date_used[d] = 1;
    }
    std::vector<Py_ssize_t> col_of((size_t)n_ob, -1), used_ob;
    for (Py_ssize_t o = 0; o < n_ob; ++o)
        if (ob_used[o]) {
            col_of[o] = (Py_ssize_t)used_ob.size();
            used_ob.push_back(o);
        }
    std::vector<Py_ssize_t> row_of((size_t)n_date, -1);
    py::object row_index;
    Py_ssize_t n_rows;
    if (rows.is_none()) {
        std::vector<Py_ssize_t> used_date;
        for (Py_ssize_t d = 0; d < n_date; ++d)
            if (date_used[d]) {
                row_of[d] = (Py_ssize_t)used_date.size();
                used_date.push_back(d);
            }
        row_index = date_values.attr("take")(py::array_t<Py_ssize_t>((Py_ssize_t)used_date.size(), used_date.data()));
        n_rows = (Py_ssize_t)used_date.size();
    } else {
        auto positions = level_codes(rows.attr("get_indexer")(date_values));
        for (Py_ssize_t d = 0; d < n_date; ++d) row_of[d] = date_used[d] ? positions.data()[d] : -1;
        row_index = py::reinterpret_borrow<py::object>(rows);
        n_rows = py::len(rows);
    }
    py::object col_index =
        ob_values.attr("take")(py::array_t<Py_ssize_t>((Py_ssize_t)used_ob.size(), used_ob.data()));
    const Py_ssize_t n_cols = (Py_ssize_t)used_ob.size();

    auto matrix = new_matrix(n_rows, n_cols, NaN);
    double* out = matrix.mutable_data();
    const double* v = static_cast<const double*>(values.data());
    const Py_ssize_t v_step = values.strides(0) / (Py_ssize_t)sizeof(double);
    {
        py::gil_scoped_release nogil;
        // Rows the answer holds for some instrument get the fill value; rows it lacks stay NaN.
        if (has_fill) {
            std::vector<uint8_t> row_present((size_t)n_rows, 0);
            for (Py_ssize_t d = 0; d < n_date; ++d)
                if (row_of[d] >= 0) row_present[row_of[d]] = 1;
            for (Py_ssize_t c = 0; c < n_cols; ++c)
                for (Py_ssize_t r = 0; r < n_rows; ++r)
                    if (row_present[r]) out[c * n_rows + r] = fill;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_ssize_t r = row_of[dc[i]];
            if (r >= 0) out[col_of[oc[i]] * n_rows + r] = v[i * v_step];
        }
    }
    return wrap_matrix(matrix, row_index, col_index);
}

}  // namespace kx::tables
