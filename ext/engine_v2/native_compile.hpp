// The compiler of the native evaluation path: how an expression becomes a plan of core steps
// (core/engine/plan.hpp), with the element types numpy would give and common sub-expressions
// merged.  It reads leaf-like nodes through a callback, in the order the per-instrument evaluation
// reads them, and declines (no plan) at the first thing it cannot reproduce exactly.  Defined in
// native_compile.cpp; the kernels and node classes it knows are in native_registry.hpp.
#pragma once

#include "common/expression_nodes.hpp"
#include "common/pyhelpers.hpp"
#include "core/engine/plan.hpp"
#include "engine_v2/native_registry.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::native {
namespace py = pybind11;
namespace ke = kestrium::engine;
using expression::Part;
using ke::index;

// ------------------------------------------------------------------ the typed compiler

// A compiled operand: a constant (a number, or any other object passed to a kernel as is) or
// a step's output of some element type, `offset` trading days short of the instrument's count.
struct Value {
    bool is_const = false;
    bool numeric = false;  // a number usable as an operand
    py::object constant;   // the object itself, for parameters
    ke::Arg arg;
    index offset = 0;
    std::string key;  // structural key: equal keys compute equal values
};

// The values of the tables a session's compilations have read, by table: a table is read by
// several of the session's compilations, and taking its values costs a pass over its columns.
// The tables are kept alive here, so an address is never that of another table.
struct TableValues {
    std::unordered_map<PyObject*, py::array> arrays;
    std::vector<py::object> tables;
};

// A 2-d array of aligned elements whose columns are each contiguous and apart (the stride of a
// dimension of one element is never used): a table of some rows of a longer one, read in place.
inline bool columns_apart(const py::array& a) {
    return a.ndim() == 2 && (reinterpret_cast<std::uintptr_t>(a.data()) % (std::uintptr_t)a.itemsize()) == 0 &&
           kx::columns_contiguous(a);
}

inline py::array fortran(py::handle a) { return py::module_::import("numpy").attr("asfortranarray")(a); }

// Elements from one column to the next of a 2-d array of `rows` rows whose columns lie apart
// (`rows` for a vector or a table of one column).
inline index column_stride(const py::array& a, index rows) {
    if (a.ndim() != 2 || a.shape(1) <= 1) return rows;
    return (index)(a.strides(1) / a.itemsize());
}

// A leaf-like node's stored value as a plan reads it: the workspace's value (a table, or a pinned
// node's array of one value per day), or, with `column` set, a column-major matrix over the
// workspace's days whose column for each instrument `column` gives.
struct Stored {
    py::object value;
    const std::vector<index>* column = nullptr;
};

class Compiler {
  public:
    // `resolve(node)` reads a leaf-like node's stored value the way the reference loop does
    // (waiting for it, checking availability); it may raise, and that error is the reference
    // path's first error.
    using Resolver = std::function<Stored(py::handle)>;
    using ColumnMapper = std::function<const std::vector<index>&(py::handle)>;

    Compiler(const py::list& order_book_ids, index ndays, Resolver resolve, ColumnMapper columns, TableValues& values)
        : ids_(order_book_ids),
          ndays_(ndays),
          resolve_(std::move(resolve)),
          columns_(std::move(columns)),
          values_(values) {}

    // The plan of `expr`, or nothing when some part of it is not native.
    std::optional<ke::Plan> compile(py::handle expr);
    // The arrays the plan's sources point into, to be kept while it runs.
    std::vector<py::array> take_arrays() { return std::move(keep_); }

  private:
    std::optional<Value> visit(py::handle expr);
    std::optional<Value> constant(py::handle obj);
    std::optional<Value> read(py::handle node, Part part);
    std::optional<py::array> table_values(py::handle table);
    index column_stride(const py::array& a) const { return native::column_stride(a, ndays_); }
    Value add_step(ke::Step step, const std::string& key);
    std::optional<Value> apply(py::handle func, const KernelSpec& spec, std::vector<Value>& values);
    bool take_operands(ke::Kind kind, const std::vector<Value>& values, bool any_array, ke::Step& step, index& offset);
    std::optional<Value> window_step(const KernelSpec& spec, const std::vector<Value>& values, ke::Step step,
                                     const std::string& key);
    Value finish(ke::Step step, index offset, const std::string& key);

    py::list ids_;
    index ndays_;
    Resolver resolve_;
    ColumnMapper columns_;
    ke::Plan plan_;
    TableValues& values_;
    std::unordered_map<std::string, Value> memo_;
    std::vector<py::array> keep_;  // the arrays the sources point into
};

}  // namespace kx::native
