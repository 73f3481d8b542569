// Table helpers shared by the workspace and the evaluator: pivoting the data client's long
// answers into wide tables without pandas' generic reshaping, and wrapping column-major
// matrices as DataFrames without a copy.
#pragma once

#include "common/float_table.hpp"
#include "common/pyhelpers.hpp"
#include "core/common/workers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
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

// The wide tables the workspace keeps of the client's bar rows are written once, when made, and
// then only read: pandas hands out read-only views of them and copies before any write.  Such a
// table is a view whose base is a capsule of this name holding the array that owns the memory,
// so the evaluator can tell it apart from an array someone else made and may still write into.
inline constexpr const char* kKeptRowsCapsule = "kestrium.kept_rows";

inline py::array_t<double, py::array::f_style> as_kept_rows(py::array_t<double, py::array::f_style> owner) {
    PyObject* held = owner.ptr();
    Py_INCREF(held);
    py::capsule base(held, kKeptRowsCapsule, [](PyObject* capsule) {
        Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kKeptRowsCapsule)));
    });
    std::vector<Py_ssize_t> shape{owner.shape(0), owner.shape(1)}, strides{owner.strides(0), owner.strides(1)};
    return py::array_t<double, py::array::f_style>(shape, strides, owner.data(), base);
}

inline bool is_kept_rows(const py::array& table) {
    const py::object base = table.base();
    return base && PyCapsule_IsValid(base.ptr(), kKeptRowsCapsule);
}

// `index` with its values made read-only, for an index that is kept and handed out (it, a view or
// a slice of it) inside many tables: pandas hands an index's numpy values out writable
// (np.asarray(table.index)), and a write there would change every other table's labels.  The
// flag costs nothing per table, where a copy of the labels for each table would cost a copy.
// Indexes whose values are not a numpy array (Arrow text) hand out copies already.
inline py::object read_only_index(py::object index) {
    if (!py::isinstance<py::dtype>(index.attr("dtype"))) return index;
    py::object values = KX_CACHED_ATTR("numpy", "asarray")(index);
    if (py::isinstance<py::array>(values)) values.attr("flags").attr("writeable") = false;
    return index;
}

// The codes of one MultiIndex level as a contiguous intp array.
inline py::array_t<Py_ssize_t> level_codes(py::handle codes) {
    return py::array_t<Py_ssize_t, py::array::c_style | py::array::forcecast>::ensure(codes);
}

// Calls f(ob codes, date codes) with pointers to the two code arrays of a MultiIndex: read in
// place when pandas keeps both as int16 (any level of up to 32766 labels: the rule for daily
// answers), widened to intp otherwise.
template <class F>
void with_level_codes(py::handle ob_codes, py::handle date_codes, F&& f) {
    py::array o = py::array::ensure(ob_codes), d = py::array::ensure(date_codes);
    auto is_int16 = [](const py::array& a) {
        return a && a.ndim() == 1 && a.dtype().is(py::dtype::of<int16_t>()) && (a.flags() & py::array::c_style);
    };
    if (is_int16(o) && is_int16(d)) {
        f(static_cast<const int16_t*>(o.data()), static_cast<const int16_t*>(d.data()), o.shape(0), d.shape(0));
        return;
    }
    auto wide_o = level_codes(ob_codes), wide_d = level_codes(date_codes);
    f(wide_o.data(), wide_d.data(), wide_o.shape(0), wide_d.shape(0));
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
        auto build = [&](const auto* oc, const auto* dc, Py_ssize_t n, Py_ssize_t n_dc) {
            n_ = n;
            if (n_dc != n_ || n_ >= (Py_ssize_t)std::numeric_limits<int32_t>::max()) return;
            const Py_ssize_t n_ob = py::len(ob_values), n_date = py::len(date_values);
            if ((double)n_ob * (double)n_date > 4e9) return;
            std::vector<Py_ssize_t> date_position;
            if (!rows_.is_none()) {
                auto positions = level_codes(rows_.attr("get_indexer")(date_values));
                date_position.assign(positions.data(), positions.data() + n_date);
            }
            std::vector<uint8_t> ob_used((size_t)n_ob, 0), date_used((size_t)n_date, 0);
            std::vector<Py_ssize_t> col_of((size_t)n_ob, -1), row_of((size_t)n_date, -1), used_ob, used_date;
            bool ok = true;
            {
                py::gil_scoped_release nogil;
                // Entries in strictly increasing (instrument, date) order, the data client's own
                // order, cannot repeat; any other order is checked for repeats cell by cell.
                uint8_t* ob_seen = ob_used.data();
                uint8_t* date_seen = date_used.data();
                bool increasing = true;
                Py_ssize_t last_o = -1, last_d = -1;
                for (Py_ssize_t i = 0; i < n_; ++i) {
                    const Py_ssize_t o = oc[i], d = dc[i];
                    if (o < 0 || d < 0) {
                        ok = false;
                        break;
                    }
                    increasing &= (o > last_o) | ((o == last_o) & (d > last_d));
                    last_o = o;
                    last_d = d;
                    ob_seen[o] = 1;
                    date_seen[d] = 1;
                }
                if (ok && !increasing) {
                    std::vector<uint8_t> seen((size_t)(n_ob * n_date), 0);
                    for (Py_ssize_t i = 0; i < n_; ++i) {
                        uint8_t& cell = seen[(size_t)(oc[i] * n_date + dc[i])];
                        if (cell) {
                            ok = false;
                            break;
                        }
                        cell = 1;
                    }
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
                rows_ =
                    date_values.attr("take")(py::array_t<Py_ssize_t>((Py_ssize_t)used_date.size(), used_date.data()));
            else
                n_rows_ = py::len(rows_);
            columns_ = ob_values.attr("take")(py::array_t<Py_ssize_t>((Py_ssize_t)used_ob.size(), used_ob.data()));
            py::gil_scoped_release nogil;
            // The inverse map, cell -> answer row: each field is then written in one sequential pass.
            source_.assign((size_t)(n_rows_ * n_cols_), -1);
            int32_t* source = source_.data();
            const Py_ssize_t* row_of_date = row_of.data();
            const Py_ssize_t* col_of_ob = col_of.data();
            for (Py_ssize_t i = 0; i < n_; ++i) {
                const Py_ssize_t r = row_of_date[dc[i]];
                if (r >= 0) source[col_of_ob[oc[i]] * n_rows_ + r] = (int32_t)i;
            }
            row_present_.assign((size_t)n_rows_, 0);
            for (Py_ssize_t d = 0; d < n_date; ++d)
                if (row_of[d] >= 0) row_present_[(size_t)row_of[d]] = 1;
            usable_ = true;
        };
        with_level_codes(codes[ob_level], codes[date_level], build);
    }

    bool usable() const { return usable_; }

    // The wide table of one float64 column of the answer (the column's own reshaping otherwise).
    py::object wide(py::handle column, bool has_fill, double fill) const {
        return wide_all(std::vector<py::object>{py::reinterpret_borrow<py::object>(column)}, has_fill, fill)[0];
    }

    // The wide tables of several columns of the answer, filled side by side on a few threads.
    std::vector<py::object> wide_all(const std::vector<py::object>& columns, bool has_fill, double fill) const {
        struct Job {
            double* out;
            const double* values;
            Py_ssize_t step;
        };
        std::vector<py::object> tables(columns.size());
        std::vector<py::object> keep_alive;
        std::vector<Job> jobs;
        for (size_t j = 0; j < columns.size(); ++j) {
            py::handle column = columns[j];
            py::array values = py::array::ensure(column.attr("to_numpy")());
            if (!usable_ || !is_a(column, series_class()) || !values || values.ndim() != 1 ||
                !values.dtype().is(py::dtype::of<double>()) || values.shape(0) != n_) {
                py::object wide = has_fill ? column.attr("unstack")("order_book_id", py::arg("fill_value") = 0)
                                           : column.attr("unstack")("order_book_id");
                tables[j] = given_rows_ ? wide.attr("reindex")(rows_) : wide;
                continue;
            }
            py::array_t<double, py::array::f_style> matrix({n_rows_, n_cols_});
            jobs.push_back({matrix.mutable_data(), static_cast<const double*>(values.data()),
                            values.strides(0) / (Py_ssize_t)sizeof(double)});
            keep_alive.push_back(values);
            tables[j] = kx::frame_of(matrix, rows_, columns_);
        }
        if (jobs.empty()) return tables;
        // Rows the answer holds for some instrument get the fill value where the instrument has no
        // entry; rows it lacks stay NaN.
        std::vector<double> missing((size_t)n_rows_, NaN);
        if (has_fill)
            for (Py_ssize_t r = 0; r < n_rows_; ++r)
                if (row_present_[r]) missing[(size_t)r] = fill;
        const Py_ssize_t cells = n_rows_ * n_cols_;
        const Py_ssize_t chunk_cols = std::max<Py_ssize_t>(1, (1 << 18) / std::max<Py_ssize_t>(1, n_rows_));
        const Py_ssize_t chunks = (n_cols_ + chunk_cols - 1) / chunk_cols;
        const Py_ssize_t tasks = chunks * (Py_ssize_t)jobs.size();
        auto run = [&](Py_ssize_t task) {
            const Job& job = jobs[(size_t)(task / chunks)];
            const Py_ssize_t c0 = (task % chunks) * chunk_cols, c1 = std::min(n_cols_, c0 + chunk_cols);
            const int32_t* src = source_.data();
            const double* fallback = missing.data();
            for (Py_ssize_t c = c0; c < c1; ++c) {
                const Py_ssize_t base = c * n_rows_;
                for (Py_ssize_t r = 0; r < n_rows_; ++r) {
                    const Py_ssize_t i = src[base + r];
                    job.out[base + r] = i >= 0 ? job.values[i * job.step] : fallback[r];
                }
            }
        };
        py::gil_scoped_release nogil;
        const Py_ssize_t workers =
            std::min<Py_ssize_t>({tasks, (Py_ssize_t)kestrium::common::worker_count(), 8,
                                  std::max<Py_ssize_t>(1, cells * (Py_ssize_t)jobs.size() / (1 << 19))});
        kestrium::common::parallel_rows(tasks, 0.0, (int)workers, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
            for (Py_ssize_t t = begin; t < end; ++t) run(t);
        });
        return tables;
    }

  private:
    py::object rows_;
    bool given_rows_;
    py::object columns_;
    bool usable_ = false;
    Py_ssize_t n_ = 0, n_rows_ = 0, n_cols_ = 0;
    std::vector<int32_t> source_;
    std::vector<uint8_t> row_present_;
};

// `series.unstack('order_book_id', fill_value=fill)`, then `.reindex(rows)` when rows are given.
inline py::object unstack_order_book_id(py::handle series, bool has_fill, double fill, py::handle rows) {
    return LongLayout(series, rows).wide(series, has_fill, fill);
}

}  // namespace kx::tables
