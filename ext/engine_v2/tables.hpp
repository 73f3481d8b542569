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

// Where each row of a long answer indexed by (order_book_id, date) lands in the wide table that
// `unstack('order_book_id')` (then `.reindex(rows)` when rows are given) makes of it: computed
// once per answer and shared by all its fields.  `usable` is false for anything out of the
// ordinary (another index layout, missing labels, duplicate entries): pandas then does the
// reshaping itself, with its own errors.
class LongLayout {
public:
    LongLayout(py::handle frame, py::handle rows)
        : rows_(py::reinterpret_borrow<py::object>(rows)), given_rows_(!rows.is_none()) {
        py::object mi = frame.attr("index");
        if (!is_a(mi, multiindex_class()) || py::len(mi.attr("levels")) != 2) return;
        py::list names = py::list(mi.attr("names"));
        int ob_level;
        if (py::str("order_book_id").equal(names[0]) && !py::str("order_book_id").equal(names[1]))
            ob_level = 0;
        else if (py::str("order_book_id").equal(names[1]) && !py::str("order_book_id").equal(names[0]))
            ob_level = 1;
        else
            return;
        const int date_level = 1 - ob_level;
        py::list levels = py::list(mi.attr("levels"));
        py::list codes = py::list(mi.attr("codes"));
        py::object ob_values = levels[ob_level];
        py::object date_values = levels[date_level];
        auto ob_codes = level_codes(codes[ob_level]);
        auto date_codes = level_codes(codes[date_level]);
        n_ = ob_codes.shape(0);
        const Py_ssize_t n_ob = py::len(ob_values), n_date = py::len(date_values);
        if ((double)n_ob * (double)n_date > 4e9) return;
        std::vector<Py_ssize_t> date_position;
        if (!rows_.is_none()) {
            auto positions = level_codes(rows_.attr("get_indexer")(date_values));
            date_position.assign(positions.data(), positions.data() + n_date);
        }
        const Py_ssize_t* oc = ob_codes.data();
        const Py_ssize_t* dc = date_codes.data();
        std::vector<uint8_t> ob_used((size_t)n_ob, 0), date_used((size_t)n_date, 0);
        std::vector<Py_ssize_t> col_of((size_t)n_ob, -1), row_of((size_t)n_date, -1), used_ob, used_date;
        bool ok = true;
        {
            py::gil_scoped_release nogil;
            std::vector<uint8_t> seen((size_t)(n_ob * n_date), 0);
            for (Py_ssize_t i = 0; i < n_ && ok; ++i) {
                const Py_ssize_t o = oc[i], d = dc[i];
                if (o < 0 || d < 0) { ok = false; break; }
                uint8_t& s = seen[(size_t)(o * n_date + d)];
                if (s) { ok = false; break; }
                s = 1;
                ob_used[o] = 1;
                date_used[d] = 1;
            }
            if (ok) {
                for (Py_ssize_t o = 0; o < n_ob; ++o)
                    if (ob_used[o]) {
                        col_of[o] = (Py_ssize_t)used_ob.size();
                        used_ob.push_back(o);
                    }
                if (rows_.is_none()) {
                    for (Py_ssize_t d = 0; d < n_date; ++d)
                        if (date_used[d]) {
                            row_of[d] = (Py_ssize_t)used_date.size();
                            used_date.push_back(d);
                        }
                    n_rows_ = (Py_ssize_t)used_date.size();
                } else {
                    for (Py_ssize_t d = 0; d < n_date; ++d) row_of[d] = date_used[d] ? date_position[d] : -1;
                }
                n_cols_ = (Py_ssize_t)used_ob.size();
            }
        }
        if (!ok) return;
        if (rows_.is_none())
            rows_ = date_values.attr("take")(py::array_t<Py_ssize_t>((Py_ssize_t)used_date.size(), used_date.data()));
        else
            n_rows_ = py::len(rows_);
        columns_ = ob_values.attr("take")(py::array_t<Py_ssize_t>((Py_ssize_t)used_ob.size(), used_ob.data()));
        dest_.resize((size_t)n_);
        row_present_.assign((size_t)n_rows_, 0);
        py::gil_scoped_release nogil;
        for (Py_ssize_t i = 0; i < n_; ++i) {
            const Py_ssize_t r = row_of[dc[i]];
            dest_[i] = r >= 0 ? col_of[oc[i]] * n_rows_ + r : -1;
            if (r >= 0) row_present_[r] = 1;
        }
        usable_ = true;
    }

    bool usable() const { return usable_; }

    // The wide table of one float64 column of the answer (the column's own reshaping otherwise).
    py::object wide(py::handle column, bool has_fill, double fill) const {
        py::array values = py::array::ensure(column.attr("to_numpy")());
        if (!usable_ || !is_a(column, series_class()) || !values || values.ndim() != 1 ||
            !values.dtype().is(py::dtype::of<double>()) || values.shape(0) != n_) {
            py::object wide = has_fill ? column.attr("unstack")("order_book_id", py::arg("fill_value") = 0)
                                       : column.attr("unstack")("order_book_id");
            if (!given_rows_) return wide;
            return wide.attr("reindex")(rows_);
        }
        auto matrix = new_matrix(n_rows_, n_cols_, NaN);
        double* out = matrix.mutable_data();
        const double* v = static_cast<const double*>(values.data());
        const Py_ssize_t step = values.strides(0) / (Py_ssize_t)sizeof(double);
        {
            py::gil_scoped_release nogil;
            // Rows the answer holds for some instrument get the fill value; rows it lacks stay NaN.
            if (has_fill)
                for (Py_ssize_t c = 0; c < n_cols_; ++c)
                    for (Py_ssize_t r = 0; r < n_rows_; ++r)
                        if (row_present_[r]) out[c * n_rows_ + r] = fill;
            for (Py_ssize_t i = 0; i < n_; ++i)
                if (dest_[i] >= 0) out[dest_[i]] = v[i * step];
        }
        return wrap_matrix(matrix, rows_, columns_);
    }

private:
    py::object rows_;
    bool given_rows_;
    py::object columns_;
    bool usable_ = false;
    Py_ssize_t n_ = 0, n_rows_ = 0, n_cols_ = 0;
    std::vector<Py_ssize_t> dest_;
    std::vector<uint8_t> row_present_;
};

// `series.unstack('order_book_id', fill_value=fill)`, then `.reindex(rows)` when rows are given.
inline py::object unstack_order_book_id(py::handle series, bool has_fill, double fill, py::handle rows) {
    return LongLayout(series, rows).wide(series, has_fill, fill);
}

}  // namespace kx::tables
