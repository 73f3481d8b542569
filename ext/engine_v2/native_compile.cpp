// The compiler of the native evaluation path (native_compile.hpp): an expression's parts in the
// order the reference loop meets them, each a step of the plan or a constant operand.
#include "engine_v2/native_compile.hpp"

#include "engine_v2/tables.hpp"

#include <cstdint>
#include <limits>

namespace kx::native {
namespace {

using ke::Kind;
using ke::Op;
using ke::Type;

// Whether every column of the table has the same type (an empty table counts as one type):
// `table.dtypes.nunique() <= 1`, without hashing a type per column.  The columns of a pandas
// table live in blocks of one type each, and the tables read here are mostly one block of
// thousands of columns: their blocks' types are compared, and only a table without blocks
// (another frame class) has its columns' types listed.
bool one_dtype(py::handle table) {
    py::object manager = py::getattr(table, "_mgr", py::none());
    py::object blocks = manager.is_none() ? py::object(py::none()) : py::getattr(manager, "blocks", py::none());
    py::object types;
    if (PyTuple_Check(blocks.ptr())) {
        py::list block_types;
        for (py::handle block : blocks) block_types.append(block.attr("dtype"));
        types = block_types;
    } else {
        types = table.attr("dtypes").attr("to_numpy")();
    }
    py::object first;
    for (py::handle t : types) {
        if (!first) {
            first = py::reinterpret_borrow<py::object>(t);
            continue;
        }
        if (t.is(first)) continue;
        const int same = PyObject_RichCompareBool(t.ptr(), first.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return false;
    }
    return true;
}

bool element_type(const py::array& a, Type* t) {
    const char code = a.dtype().kind();
    const py::ssize_t size = a.itemsize();
    if (a.dtype().byteorder() == '>') return false;
    if (code == 'f' && size == 8)
        *t = Type::F64;
    else if (code == 'i' && size == 8)
        *t = Type::I64;
    else if (code == 'b' && size == 1)
        *t = Type::BOOL;
    else
        return false;
    return true;
}

std::string key_of(py::handle func, const std::vector<Value>& values) {
    std::string key = "K" + std::to_string((std::uintptr_t)func.ptr()) + "(";
    for (const Value& v : values) key += (v.is_const ? v.key : "s" + std::to_string(v.arg.step)) + ",";
    return key + ")";
}

// An integer parameter (window, lag) as the kernels read it: an int or a numpy int64.
bool integer(const Value& v, index* out) {
    if (!v.is_const || v.arg.type != Type::I64 || !v.numeric) return false;
    *out = (index)v.arg.i;
    return true;
}

// A fill value as the kernel reads it natively: a Python float or int.
bool plain_real(const Value& v, double* out) {
    if (!v.is_const) return false;
    PyObject* o = v.constant.ptr();
    if (PyFloat_Check(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        const double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        *out = d;
        return true;
    }
    return false;
}

// A fill limit: as plain_real, and an int beyond every float is an infinite limit.
bool fill_limit(const Value& v, double* out) {
    if (plain_real(v, out)) return true;
    if (!v.is_const || !PyLong_Check(v.constant.ptr())) return false;
    const int positive = PyObject_RichCompareBool(v.constant.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    *out = positive ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    return true;
}

}  // namespace

std::optional<ke::Plan> Compiler::compile(py::handle expr) {
    std::optional<Value> top = visit(expr);
    if (!top || top->is_const) return std::nullopt;
    return std::move(plan_);
}

// Each occurrence of a part is compiled where it is met, shared nodes included (the reference
// loop reads a leaf-like node at each occurrence); a composite node met as an operand is a
// constant to its kernel, as on the reference path, and a tuple that is no call is declined.
std::optional<Value> Compiler::visit(py::handle expr) {
    const Part part = expression::part_of(expr);
    if (expression::leaf_like(part)) return read(expr, part);
    if (part != Part::Call) {
        if (PyTuple_Check(expr.ptr())) return std::nullopt;
        return constant(expr);
    }
    py::handle func = expression::call_function(expr);
    py::handle args = expression::call_operands(expr);
    if (!PyTuple_Check(args.ptr())) return std::nullopt;
    const KernelSpec* spec = Registry::get().find(func);
    if (!spec) return std::nullopt;
    std::vector<Value> values;
    for (py::handle a : args) {
        std::optional<Value> v = visit(a);
        if (!v) return std::nullopt;
        values.push_back(std::move(*v));
    }
    return apply(func, *spec, values);
}

// Numbers numpy treats like a Python number of the same kind (NEP 50 weak scalars, and the
// strong float64/int64/bool scalars, which promote the same way with the element types here).
std::optional<Value> Compiler::constant(py::handle obj) {
    Value v;
    v.is_const = true;
    v.constant = py::reinterpret_borrow<py::object>(obj);
    const Classes& c = Classes::get();
    PyObject* o = obj.ptr();
    PyTypeObject* t = Py_TYPE(o);
    if (PyBool_Check(o) || t == (PyTypeObject*)c.np_bool.ptr()) {
        v.numeric = true;
        v.arg.type = Type::BOOL;
        v.arg.i = PyObject_IsTrue(o) ? 1 : 0;
    } else if (t == &PyLong_Type || t == (PyTypeObject*)c.np_int64.ptr()) {
        int overflow = 0;
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
        if (!as_int) throw py::error_already_set();
        long long value = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            v.numeric = true;
            v.arg.type = Type::I64;
            v.arg.i = value;
        }
    } else if (t == &PyFloat_Type || t == (PyTypeObject*)c.np_float64.ptr()) {
        v.numeric = true;
        v.arg.type = Type::F64;
        v.arg.f = PyFloat_AsDouble(o);
    }
    v.key = "c" + std::string(t->tp_name) + ":" + py::repr(obj).cast<std::string>();
    return v;
}

std::optional<Value> Compiler::read(py::handle node, Part part) {
    const bool leaf = part == Part::Leaf;
    if (leaf && !exact(node, Classes::get().leaf)) return std::nullopt;  // a user's leaf
    std::string key =
        leaf ? "L" + py::str(node.attr("name")).cast<std::string>() : "N" + std::to_string((std::uintptr_t)node.ptr());
    // The reference loop reads every leaf-like node it meets, repeated ones included; a
    // second read of a node returns what the first did.
    Stored stored = resolve_(node);
    py::object value = stored.value;
    auto known = memo_.find(key);
    if (known != memo_.end()) return known->second;

    index shift = 0;
    if (!leaf) {
        py::object s = node.attr("shift");
        if (!PyLong_CheckExact(s.ptr())) return std::nullopt;
        shift = s.cast<index>();
        if (shift < 0) return std::nullopt;
    }
    ke::Source source;
    source.rows = ndays_;
    py::array data;
    if (part == Part::Pinned) {
        // A pinned node's value: one entry per day, the same for every instrument.
        if (!py::isinstance<py::array>(value)) return std::nullopt;
        data = py::reinterpret_borrow<py::array>(value);
        if (data.ndim() != 1 || data.shape(0) != ndays_) return std::nullopt;
    } else if (stored.column) {
        data = py::reinterpret_borrow<py::array>(value);
    } else {
        if (!kx::tables::is_dataframe(value)) return std::nullopt;
        if (py::len(value.attr("index")) != (size_t)ndays_) return std::nullopt;
        std::optional<py::array> values = table_values(value);
        if (!values) return std::nullopt;
        data = std::move(*values);
    }
    if (!element_type(data, &source.type)) return std::nullopt;
    if (data.ndim() == 2) {
        source.column = stored.column ? *stored.column : columns_(value.attr("columns"));
        // Without a column the reference path gives float64 NaN whatever the table's type.
        if (source.type != Type::F64)
            for (index c : source.column)
                if (c < 0) return std::nullopt;
    }
    source.data = data.data();
    source.rows = column_stride(data);
    keep_.push_back(data);
    plan_.sources.push_back(std::move(source));

    ke::Step step;
    step.op = Op::Read;
    step.type = plan_.sources.back().type;
    step.param = (index)plan_.sources.size() - 1;
    return finish(std::move(step), shift, key);
}

// The table's values as a column-major array whose columns may lie apart (a table of some
// rows of a longer one is read in place), nothing when its columns differ in type.
std::optional<py::array> Compiler::table_values(py::handle table) {
    auto known = values_.arrays.find(table.ptr());
    if (known != values_.arrays.end()) return known->second;
    if (!one_dtype(table)) return std::nullopt;
    py::array data = table.attr("to_numpy")();
    if (!columns_apart(data)) data = fortran(data);
    values_.tables.push_back(py::reinterpret_borrow<py::object>(table));
    values_.arrays.emplace(table.ptr(), data);
    return data;
}

Value Compiler::add_step(ke::Step step, const std::string& key) {
    Value v;
    v.arg.step = (int)plan_.steps.size();
    v.arg.type = step.type;
    v.offset = step.offset;
    v.key = key;
    plan_.steps.push_back(std::move(step));
    return v;
}

std::optional<Value> Compiler::apply(py::handle func, const KernelSpec& spec, std::vector<Value>& values) {
    const std::string key = key_of(func, values);
    auto known = memo_.find(key);
    if (known != memo_.end()) return known->second;

    // Array operands of an element-wise kernel must line up: same look-back.
    index offset = -1;
    bool any_array = false;
    for (const Value& v : values) {
        if (v.is_const) continue;
        if (any_array && v.offset != offset) return std::nullopt;
        offset = v.offset;
        any_array = true;
    }
    ke::Step step;
    step.op = spec.op;
    if (spec.kind == Kind::Window || spec.kind == Kind::WindowPair)
        return window_step(spec, values, std::move(step), key);
    if (!take_operands(spec.kind, values, any_array, step, offset)) return std::nullopt;
    if (spec.kind == Kind::DropFirst && values[0].is_const) return values[0];  // a number passes unchanged
    // The element types follow the row's rule, from the operands' types.
    std::vector<Type> types;
    for (std::size_t k = spec.kind == Kind::Where; k < step.args.size(); ++k)  // not Where's condition
        types.push_back(step.args[k].type);
    std::optional<ke::ElementTypes> typed = ke::element_types(spec.out, types);
    if (!typed) return std::nullopt;
    step.type = typed->type;
    step.work = typed->work;
    if (typed->pass) step.op = Op::Same;
    return finish(std::move(step), offset, key);
}

// Checks an element-wise operation's operands as its kind takes them, and sets the step's
// operands, parameters and look-back (`offset`, the arrays' own on entry).
bool Compiler::take_operands(Kind kind, const std::vector<Value>& values, bool any_array, ke::Step& step,
                             index& offset) {
    auto numbers = [&] {
        for (const Value& v : values)
            if (v.is_const && !v.numeric) return false;
        return true;
    };
    const bool array = !values.empty() && !values[0].is_const;  // the first operand is an array
    index n = 0;
    double number = 0.0;
    switch (kind) {
        case Kind::Unary:
            if (values.size() != 1 || !array) return false;
            break;
        case Kind::Binary:
            if (values.size() != 2 || !any_array || !numbers()) return false;
            break;
        case Kind::Where:
            if (values.size() != 3 || !array || !numbers()) return false;
            break;
        case Kind::DropFirst:
            if (values.size() != 2 || !values[1].is_const || !PyLong_Check(values[1].constant.ptr())) return false;
            n = values[1].constant.cast<index>();
            if (n < 0) return false;
            step.param = n;
            offset = values[0].offset + n;
            break;
        case Kind::Ref:
            if (values.size() != 2 || !array || !integer(values[1], &n) || n < 0) return false;
            step.param = n;
            offset = values[0].offset + n;
            break;
        case Kind::Cross:
            // The kernel reads Python numbers itself; other scalars take numpy's formulation.
            if (values.size() != 2 || !any_array) return false;
            for (const Value& v : values)
                if (v.is_const && !(PyBool_Check(v.constant.ptr()) || PyFloat_Check(v.constant.ptr()) ||
                                    (PyLong_CheckExact(v.constant.ptr()) && v.numeric)))
                    return false;
            offset += 1;
            break;
        case Kind::FillValue:
            if (values.size() != 2 || !array || !plain_real(values[1], &number)) return false;
            step.fparam = number;
            break;
        case Kind::FillForward:
            if (values.size() != 2 || !array || !fill_limit(values[1], &number)) return false;
            step.fparam = number;
            break;
        case Kind::Dma:
            if (values.size() != 2 || !array || !values[1].is_const || !values[1].numeric) return false;
            step.fparam = PyFloat_AsDouble(values[1].constant.ptr());
            if (step.fparam == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            break;
        case Kind::DmaArray:
            if (values.size() != 2 || !array || values[1].is_const) return false;
            break;
        default:
            return false;
    }
    const bool parameter = kind == Kind::DropFirst || kind == Kind::Ref || kind == Kind::FillValue ||
                           kind == Kind::FillForward || kind == Kind::Dma;  // the second operand
    for (std::size_t k = 0; k < (parameter ? 1 : values.size()); ++k) step.args.push_back(values[k].arg);
    return true;
}

// A window kernel's step: its window a positive integer, its series arrays.
std::optional<Value> Compiler::window_step(const KernelSpec& spec, const std::vector<Value>& values, ke::Step step,
                                           const std::string& key) {
    const bool pair = spec.kind == Kind::WindowPair;
    const std::size_t first = pair ? 1 : 0, series = pair ? 2 : 1;  // (window, a, b) or (values, window)
    index length;
    if (values.size() != series + 1 || !integer(values[pair ? 0 : 1], &length) || length < 1) return std::nullopt;
    for (std::size_t k = first; k < first + series; ++k) {
        if (values[k].is_const) return std::nullopt;
        step.args.push_back(values[k].arg);
    }
    step.type = pair ? Type::F64 : ke::window_output(spec.op, values[0].arg.type);
    step.param = length;
    return finish(std::move(step), values[first].offset + length - 1, key);
}

Value Compiler::finish(ke::Step step, index offset, const std::string& key) {
    step.offset = offset;
    Value v = add_step(std::move(step), key);
    memo_[key] = v;
    return v;
}

}  // namespace kx::native
