// Tables as float64 matrices for the per-date kernels of core/, and new tables from their results.
//
//   float_table(df)            the table's values as float64 (numeric columns without a copy where
//                              possible; missing markers become NaN) with the view the kernels read
//   new_table<T>(rows, cols)   a new column-major matrix and its writable view
//   frame_of(values, index, columns)
//                              a new table of the matrix `values` (no copy) with these labels
//   frame_like(values, like)   a new table of `values` with the dates and columns of `like`
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common/pyhelpers.hpp"
#include "core/transect/tables.hpp"

namespace kx {
namespace py = pybind11;
namespace kt = kestrium::transect;

inline py::handle numpy_float64() { return KX_CACHED_ATTR("numpy", "float64"); }

// A float64 matrix and the view the core kernels read.
struct FloatTable {
    py::array values;
    kt::TableIn view;
};

// The table's values when every column is numeric (bool, integer or float), otherwise None.
inline py::object numeric_values(py::handle df) {
    py::array values = py::array::ensure(df.attr("to_numpy")());
    if (!values) throw py::error_already_set();
    const char kind = values.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return py::none();
    return values;
}

inline FloatTable make_float_table(py::array values) {
    if (!values.dtype().is(py::dtype::of<double>())) values = values.attr("astype")(numpy_float64());
    if (values.ndim() != 2)
        throw py::value_error("a 2-D table expected, got " + std::to_string(values.ndim()) + " dimensions");
    if (values.strides(0) % (py::ssize_t)sizeof(double) || values.strides(1) % (py::ssize_t)sizeof(double))
        values = py::array::ensure(values, py::array::c_style);
    const auto* data = static_cast<const double*>(values.data());
    kt::TableIn view{data, values.shape(0), values.shape(1), values.strides(0) / (py::ssize_t)sizeof(double),
                     values.strides(1) / (py::ssize_t)sizeof(double)};
    return FloatTable{values, view};
}

// Any table or 2-D array: numeric values as they are, others converted to float64 (missing markers
// become NaN; text fails with the array library's conversion error).
inline FloatTable float_table(py::handle df) {
    if (py::isinstance<py::array>(df)) return make_float_table(py::reinterpret_borrow<py::array>(df));
    py::object values = numeric_values(df);
    if (values.is_none()) {
        py::handle nan = KX_CACHED_ATTR("numpy", "nan");
        values = df.attr("to_numpy")(py::arg("dtype") = numpy_float64(), py::arg("na_value") = nan);
    }
    return make_float_table(py::reinterpret_borrow<py::array>(values));
}

// A new column-major matrix (the layout a table keeps its columns in) and its writable view.
template <class T>
std::pair<py::array, kt::TableOut<T>> new_table(py::ssize_t rows, py::ssize_t cols) {
    py::array_t<T, py::array::f_style> out({rows, cols});
    kt::TableOut<T> view{out.mutable_data(), rows, cols, 1, rows};
    return {out, view};
}

// pandas' maker of a frame from its blocks as they stand, None where pandas has none.
inline py::handle frame_from_blocks() {
    static MadeOnce<PyObject*> maker;  // the import may let other threads run
    return maker.get([] {
        try {
            return py::object(py::module_::import("pandas.api.internals").attr("create_dataframe_from_blocks"))
                .release()
                .ptr();
        } catch (py::error_already_set&) {
            return py::none().release().ptr();
        }
    });
}

// Whether each column of the 2-d array lies contiguous in memory, the columns apart (a
// column-major matrix, or some of its rows).
inline bool columns_contiguous(const py::array& a) {
    const py::ssize_t item = a.itemsize();
    return (a.shape(0) <= 1 || a.strides(0) == item) &&
           (a.shape(1) <= 1 || (a.strides(1) % item == 0 && a.strides(1) >= a.shape(0) * item));
}

// A new table of the matrix `values`, without a copy.  The engine wraps tables right after a
// parallel section has pushed the interpreter out of the caches: a float64 or int64 matrix whose
// columns are each contiguous (column-major, or some rows of such a matrix) under labels that are
// Index objects of its shape becomes the frame's one block directly, with the layout the
// DataFrame constructor (or a slice of its rows) gives it but without the constructor's checks
// and inference.  Anything else goes through the constructor.
inline py::object frame_of(py::handle values, py::handle index, py::handle columns) {
    py::handle Index = KX_CACHED_ATTR("pandas", "Index");
    py::handle maker = frame_from_blocks();
    if (!maker.is_none() && py::isinstance<py::array>(values) && py::isinstance(index, Index) &&
        py::isinstance(columns, Index)) {
        py::array matrix = py::reinterpret_borrow<py::array>(values);
        if (matrix.ndim() == 2 && columns_contiguous(matrix) &&
            (matrix.dtype().is(py::dtype::of<double>()) || matrix.dtype().is(py::dtype::of<std::int64_t>())) &&
            (py::ssize_t)py::len(index) == matrix.shape(0) && (py::ssize_t)py::len(columns) == matrix.shape(1)) {
            const py::ssize_t cols = matrix.shape(1);
            py::array_t<py::ssize_t> placement(cols);
            py::ssize_t* at = placement.mutable_data();
            for (py::ssize_t j = 0; j < cols; ++j) at[j] = j;
            py::object block = matrix.attr("T");
            py::list blocks;
            blocks.append(py::make_tuple(block, placement));
            return maker(blocks, index, columns);
        }
    }
    return KX_CACHED_ATTR("pandas", "DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns,
                                                 py::arg("copy") = false);
}

// A new table holding `values`, with the dates and columns of `like`.
inline py::object frame_like(py::array values, py::handle like) {
    return frame_of(values, like.attr("index"), like.attr("columns"));
}

}  // namespace kx
