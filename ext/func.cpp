// kestrium.func: element-wise, reference, crossing, NaN-filling and recursive smoothing operators.
//
// Constructors build nodes of kestrium.interface at once and touch no data.  The nodes carry
// their kernels as the very function objects the evaluation engine recognises: numpy's ufuncs,
// this module's kernels, and dma / dma_array of kestrium._smoother.
//
// The kernels defined here run natively on plain 1-D numpy arrays of bool, int64 or float64
// (the columns the engine produces) and follow numpy's own formulation for anything else
// (other dtypes, subclasses, pandas objects), so every input gives numpy's answer.
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"
#include "core/func/elementwise.hpp"
#include "func_docs.hpp"
#include "core/func/fillna.hpp"
#include "core/func/reference.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace py = pybind11;
namespace kf = kestrium::func;

namespace {

using namespace func_docs;

// ---------------------------------------------------------------- interpreter helpers

using kx::compare;

// A value counts as NaN when it is unequal to itself.
bool self_unequal(py::handle value) { return py::bool_(compare(value, value, Py_NE)); }

// s[start:stop] with None for an open end.
py::object slice(py::handle s, py::object start, py::object stop) { return s[py::slice(start, stop, py::none())]; }
// A negative start counts from the end, so from(-1) used as a stop drops the last element.
py::object from(Py_ssize_t start) { return py::int_(start); }
py::object open_end() { return py::none(); }

// A handle does not own what it points to, so callers must not release it.
py::handle ndarray_type() { return KX_CACHED_ATTR("numpy", "ndarray"); }

bool is_ndarray(py::handle value) { return py::isinstance(value, ndarray_type()); }

#define NUMPY(name) KX_CACHED_ATTR("numpy", name)

// ---------------------------------------------------------------- native columns

// A plain numpy array (not a subclass), one-dimensional, of native bool, int64 or float64
// elements, aligned and with a stride of whole elements: the kernels read it in place.
struct Column {
    // Holding the array keeps its buffer alive, so data pointers taken from it stay valid as long
    // as the Column does.
    py::array array;
    kx::Kind kind;
    Py_ssize_t size() const { return array.shape(0); }
};

// Decides whether the native kernels can take a value. Each refusal returns false without an
// exception, leaves *column untouched and sends the caller to the numpy formulation.
bool plain_column(py::handle value, Column* column) {
    // The type is compared exactly, because a subclass may redefine indexing or operators and must
    // go through numpy.
    if ((PyObject*)Py_TYPE(value.ptr()) != ndarray_type().ptr()) return false;
    py::array a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() != 1) return false;
    py::dtype dt = a.dtype();
    const char order = dt.byteorder();
    // numpy reports '=' for native order and '|' where order has no meaning, as for one-byte
    // booleans. Other marks mean swapped bytes, which a direct read would get wrong.
    if (order != '=' && order != '|') return false;
    const char code = dt.kind();
    const Py_ssize_t width = dt.itemsize();
    kx::Kind kind;
    // Other widths, such as int32 or float32, end in the final else and are left to numpy.
    if (code == 'b' && width == 1)
        kind = kx::Kind::Bool;
    else if (code == 'i' && width == 8)
        kind = kx::Kind::Int;
    else if (code == 'f' && width == 8)
        kind = kx::Kind::Float;
    else
        return false;
    // A field viewed inside a packed record can start at any byte; reading it through a typed
    // pointer needs an address that is a multiple of the width.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % width != 0) return false;
    // The kernels step in whole elements while numpy gives strides in bytes. With fewer than two
    // elements the stride is not used, so it is not tested.
    if (a.shape(0) > 1 && a.strides(0) % width != 0) return false;
    column->array = a;
    column->kind = kind;
    return true;
}

// The kind is read only after plain_column has filled it. When the column is plain but not
// float64, the result is false although *column has been written.
bool plain_float_column(py::handle value, Column* column) {
    return plain_column(value, column) && column->kind == kx::Kind::Float;
}

// Calls f(kx::Strided<T>) with the column's element type.
template <class F>
decltype(auto) visit(const Column& column, F&& f) {
    // All three branches must return the same type, because the return type is deduced once for
    // the function.
    switch (column.kind) {
        case kx::Kind::Bool:
            return f(kx::strided<bool>(column.array));
        case kx::Kind::Int:
            return f(kx::strided<std::int64_t>(column.array));
        default:
            return f(kx::strided<double>(column.array));
    }
}

// A plain number of the interpreter as numpy would repeat it into an array: bool, int64
// (when it fits) or float64.
struct Scalar {
    // Tells which of the three values below is in use; it has no default, so plain_scalar must
    // succeed before it is read.
    kx::Kind kind;
    bool b = false;
    std::int64_t i = 0;
    double d = 0.0;
};

// Classifies a Python number for use beside a column. False means that numpy has to deal with the
// value.
bool plain_scalar(py::handle value, Scalar* scalar) {
    PyObject* o = value.ptr();
    // bool is a subclass of int in Python, so it must be tested first or True would be taken as
    // the integer 1.
    if (PyBool_Check(o)) {
        scalar->kind = kx::Kind::Bool;
        scalar->b = o == Py_True;
        return true;
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        // -1 is both a legal value and the error mark, so the error state is checked too. Overflow
        // raises nothing here and only sets the flag: 2**63 returns false.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        scalar->kind = kx::Kind::Int;
        scalar->i = v;
        return true;
    }
    // Accepts subclasses of float, numpy's float64 among them; a numpy float32 is not one and
    // returns false.
    if (PyFloat_Check(o)) {
        scalar->kind = kx::Kind::Float;
        scalar->d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return false;
}

template <class F>
decltype(auto) visit(const Scalar& scalar, F&& f) {
    // The views point into the Scalar itself, which must outlive the call. A step of zero makes a
    // kernel read the same number for every row.
    switch (scalar.kind) {
        case kx::Kind::Bool:
            return f(kx::Strided<bool>{&scalar.b, 1, 0});
        case kx::Kind::Int:
            return f(kx::Strided<std::int64_t>{&scalar.i, 1, 0});
        default:
            return f(kx::Strided<double>{&scalar.d, 1, 0});
    }
}

// A plain number as a float64 fill value or limit; false for anything numpy should handle.
bool plain_real(py::handle value, double* out) {
    // Booleans pass as integers here, so True becomes 1.0.
    PyObject* o = value.ptr();
    if (PyFloat_Check(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        // An int too large for a double, such as 10**400, sets an OverflowError. It is cleared
        // because a false result must leave no error behind.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        *out = d;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- kernels

py::object as_float(py::object s) {
    // Bool and int64 columns are copied into a new float64 array, True becoming 1.0. A float64
    // column skips this and is returned as the same object by the dtype test below.
    Column column;
    if (plain_column(s, &column) && column.kind != kx::Kind::Float) {
        auto [result, out] = kx::new_array<double>(column.size());
        visit(column, [&](auto x) { kf::as_float(x.data, x.step, x.size, out); });
        // A name from a structured binding is not moved implicitly on return, so the move is
        // written out.
        return std::move(result);
    }
    py::object dtype = s.attr("dtype");
    // A numpy dtype compares equal to Python's float only if it is float64, so float32 input goes
    // on to astype.
    if (py::bool_(compare(dtype, py::handle((PyObject*)&PyFloat_Type), Py_EQ))) return s;
    return s.attr("astype")(py::handle((PyObject*)&PyFloat_Type));
}

// RefFactor._ref: the values without their last n (a view of s, nothing copied).
py::object ref_kernel(py::object s, py::object n) {
    // Accepts ints and numpy integers, while a float raises TypeError instead of being cut to an
    // int.
    py::object index = kx::steal_or_throw(PyNumber_Index(n.ptr()));
    Py_ssize_t lookback = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamps on overflow
    if (lookback == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An n below the range of Py_ssize_t has been clamped to the minimum and is still refused
    // here.
    if (lookback < 0) kx::raise_value_error(kx::format("_ref: n should be at least 0, got {}", n));
    Py_ssize_t length = PyObject_Length(s.ptr());
    if (length < 0) throw py::error_already_set();
    // With five values and n = 2 this is s[:3], so each remaining value lines up with the row two
    // later. The view shares memory with s.
    return slice(s, open_end(), from(kf::ref_length(length, lookback)));
}

py::object cross_numpy(py::object s1, py::object s2) {
    py::handle repeat = NUMPY("repeat");
    // A plain number is repeated to the other operand's length so that both can be sliced below.
    if (!is_ndarray(s1))
        s1 = repeat(s1, py::len(s2));
    else if (!is_ndarray(s2))
        s2 = repeat(s2, py::len(s1));
    // Row i is true when s1 is above s2 now and was not above it one row before. For s1 = 1, 3, 4
    // against 2, the two tests give (true, true) and (true, false), hence true, false: one result
    // fewer than rows.
    py::object rises = compare(slice(s1, from(1), open_end()), slice(s2, from(1), open_end()), Py_GT);
    py::object was_below = compare(slice(s1, open_end(), from(-1)), slice(s2, open_end(), from(-1)), Py_LE);
    return rises & was_below;
}

// Takes the native path for two plain columns of equal length, or for one column and one number.
// Everything else, unequal lengths included, goes to cross_numpy, so numpy settles broadcasting
// and errors.
py::object cross(py::object s1, py::object s2) {
    Column c1, c2;
    Scalar k1, k2;
    const bool col1 = plain_column(s1, &c1);
    const bool col2 = plain_column(s2, &c2);
    Py_ssize_t n = -1;
    // Captures n by reference, so each branch must set n before it calls visit.
    auto run = [&](auto a, auto b) {
        // Zero or one row has no earlier row to compare with and gives an empty array.
        auto [result, out] = kx::new_array<bool>(n > 0 ? n - 1 : 0);
        kf::cross(a.data, a.step, b.data, b.step, n, out);
        return py::object(std::move(result));
    };
    if (col1 && col2 && c1.size() == c2.size()) {
        n = c1.size();
        return visit(c1, [&](auto a) { return visit(c2, [&](auto b) { return run(a, b); }); });
    }
    if (col1 && !is_ndarray(s2) && plain_scalar(s2, &k2)) {
        n = c1.size();
        return visit(c1, [&](auto a) { return visit(k2, [&](auto b) { return run(a, b); }); });
    }
    if (!is_ndarray(s1) && col2 && plain_scalar(s1, &k1)) {
        n = c2.size();
        return visit(k1, [&](auto a) { return visit(c2, [&](auto b) { return run(a, b); }); });
    }
    return cross_numpy(std::move(s1), std::move(s2));
}

// Runs natively only for a float64 column with a number as the fill. An int64 column goes to numpy
// even though it has no NaN, because numpy.where may widen the result: a float fill makes it
// float64.
py::object fillna_value(py::object s, py::object v) {
    Column column;
    double fill;
    if (plain_float_column(s, &column) && plain_real(v, &fill)) {
        auto x = kx::strided<double>(column.array);
        auto [result, out] = kx::new_array<double>(x.size);
        kf::fillna_value(x.data, x.step, x.size, fill, out);
        return std::move(result);
    }
    return NUMPY("where")(NUMPY("isnan")(s), v, s);
}

// Finds the last valid position before each NaN and fills only within n rows of it. For 1, NaN,
// NaN, 4 with n = 1, the last valid positions are 0, 0, 0, 3 and the distances 0, 1, 2, 0, so only
// the second value is filled: 1, 1, NaN, 4.
py::object fillna_forward_numpy(py::object s, py::object n) {
    py::object flag = NUMPY("isnan")(s);
    // With nothing to fill, the input object itself is returned, not a copy.
    if (!py::bool_(flag.attr("any")())) return s;
    py::object r = NUMPY("arange")(py::len(s));
    py::object r1 = r.attr("copy")();
    // Zeroing the NaN positions lets the running maximum carry the last valid position forward.
    // NaNs at the start get position 0, which is itself NaN, so they stay NaN.
    r1[flag] = 0;
    py::object r2 = NUMPY("maximum").attr("accumulate")(r1);
    py::object last_non_nan = r - r2;
    py::object good_nan = flag & compare(last_non_nan, n, Py_LE);
    py::object s1 = s.attr("copy")();
    s1[good_nan] = NUMPY("take")(s, r2[good_nan]);
    return s1;
}

// Native for plain columns with a numeric limit, and fillna_forward_numpy otherwise. Input without
// NaN comes back as the same object, so callers must not take the result for a fresh array.
py::object fillna_forward(py::object s, py::object n) {
    Column column;
    if (plain_column(s, &column)) {
        double limit;
        bool plain_limit = plain_real(n, &limit);
        if (!plain_limit && PyLong_Check(n.ptr())) {
            // An integer beyond every float: every NaN after a valid value is within it, or none is.
            limit =
                n > py::int_(0) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            plain_limit = true;
        }
        if (plain_limit) {
            // Only checked once the limit is known to be numeric, so an unusual limit still gets
            // numpy's handling and errors.
            if (column.kind != kx::Kind::Float) return s;  // integers and booleans hold no NaN
            auto x = kx::strided<double>(column.array);
            if (!kf::any_nan(x.data, x.step, x.size)) return s;
            auto [result, out] = kx::new_array<double>(x.size);
            kf::fillna_forward(x.data, x.step, x.size, limit, out);
            return std::move(result);
        }
    }
    return fillna_forward_numpy(std::move(s), std::move(n));
}

// Replaces a NaN by the mean of the valid values in its own window of n rows. For 1, NaN, 3 with n
// = 2, the windows are (1, NaN) and (NaN, 3), their means 1 and 3, and the result 1, 1, 3. NaNs
// before row n - 1 have no full window and stay.
py::object fillna_mean_numpy(py::object s, py::object n) {
    py::object start = n - py::int_(1);
    py::object mask = NUMPY("isnan")(slice(s, start, open_end()));
    if (!py::bool_(mask.attr("any")())) return s;
    py::object windows = KX_CACHED_ATTR("kestrium.utils", "rolling_window")(s, n);
    py::object means = NUMPY("nanmean")(windows, py::arg("axis") = 1);
    // A full-length boolean mask assigns by position for arrays and series alike.
    py::object positions = NUMPY("zeros")(py::len(s), py::handle((PyObject*)&PyBool_Type));
    // The mask starts at row n - 1, as the list of means does, so it has to be shifted by that
    // much before it can index the full series.
    positions[py::slice(start, py::none(), py::none())] = mask;
    py::object s1 = s.attr("copy")();
    s1[positions] = means[mask];
    return s1;
}

// The native form of the windowed mean. It returns the input itself when no NaN can be filled, and
// leaves windows below 1 to the numpy form.
py::object fillna_mean(py::object s, py::object n) {
    Column column;
    if (plain_column(s, &column) && PyLong_Check(n.ptr())) {
        if (column.kind != kx::Kind::Float) return s;  // integers and booleans hold no NaN
        // A huge n is clamped instead of raising, and then counts as longer than the column below.
        Py_ssize_t window = PyNumber_AsSsize_t(n.ptr(), nullptr);
        if (window == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (window >= 1) {
            auto x = kx::strided<double>(column.array);
            // No row has a full window, so there is nothing to fill.
            if (window > x.size) return s;
            // Looks only at rows that end a full window: for five rows and a window of 3, the last
            // three. NaNs in earlier rows cause no copy.
            if (!kf::any_nan(x.data + (window - 1) * x.step, x.step, x.size - window + 1)) return s;
            auto [result, out] = kx::new_array<double>(x.size);
            // A true result leads to the same warning that numpy's nanmean gives for a window of
            // nothing but NaN.
            if (kf::fillna_mean(x.data, x.step, x.size, window, out))
                kx::warn("Mean of empty slice", PyExc_RuntimeWarning);
            return std::move(result);
        }
    }
    return fillna_mean_numpy(std::move(s), std::move(n));
}

// ---------------------------------------------------------------- constructors

enum class NanRule { Propagate, Ignore };

// EQUAL / MIN / MAX / FMIN / FMAX: a node over `ufunc` when an operand is a node, else the
// answer at once, one of the operands themselves (EQUAL: the comparison's result).
py::object two_operands(py::handle ufunc, int order, NanRule nan_rule, py::object left, py::object right) {
    // One node is enough to defer the work to evaluation; the other operand may be a plain number
    // and is stored as given.
    if (kx::is_node(left) || kx::is_node(right))
        return KX_CACHED_ATTR("kestrium.interface", "BinaryCombinedFactor")(ufunc, left, right);
    // MIN(NaN, 3) returns the NaN under Propagate and 3 under Ignore. If both are NaN, either rule
    // returns a NaN.
    if (self_unequal(left)) return nan_rule == NanRule::Propagate ? left : right;
    if (self_unequal(right)) return nan_rule == NanRule::Propagate ? right : left;
    if (order == Py_EQ) return compare(left, right, Py_EQ);
    // The comparison is strict, so a tie returns the right operand: MIN(2, 2.0) is 2.0. The
    // operand itself is returned, with its type unchanged.
    return py::bool_(compare(left, right, order)) ? left : right;
}

// A real number that is not a node (an int, a float, a numpy number ...).
bool is_real_number(py::handle value) {
    // numpy registers its scalar types with the numbers classes, so they count as real here, and
    // so does a bool.
    return !kx::is_node(value) && py::isinstance(value, KX_CACHED_ATTR("numbers", "Real"));
}

// The number as float64, as numpy takes it (an int beyond float64 raises OverflowError).
double as_float64(py::handle value) {
    // -1.0 is a possible value as well as the error mark, so the error state decides.
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// ---------------------------------------------------------------- bindings

// The module's imports, in this order (they stay bound under their names), its public list and ABS.
void bind_imports(py::module_& m) {
    // The other bind functions read np, FixShift, KestriumUserException, dma and dma_array back
    // from the module, so these have to be bound first.
    m.attr("np") = py::module_::import("numpy");
    py::module_ interface = py::module_::import("kestrium.interface");
    for (const char* name : {"UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"})
        m.attr(name) = interface.attr(name);
    py::module_ utils = py::module_::import("kestrium.utils");
    m.attr("FixShift") = utils.attr("FixShift");
    m.attr("rolling_window") = utils.attr("rolling_window");
    m.attr("KestriumUserException") = py::module_::import("kestrium.exception").attr("KestriumUserException");
    py::module_ smoother = py::module_::import("kestrium._smoother");
    // The smoothing nodes must carry these very objects: use_smoother finds them by identity.
    m.attr("dma") = smoother.attr("dma");
    m.attr("dma_array") = smoother.attr("dma_array");

    // The lower-case kernels are left out: they remain attributes of the module, but a star import
    // does not bring them in.
    m.attr("__all__") = py::list(py::make_tuple("AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF",
                                                "DELAY", "DELTA", "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF",
                                                "CROSS", "TS_FILLNA", "DMA", "SMA_CN", "EMA_CN"));

    // The builtin itself: it calls the operand's own __abs__, so it serves nodes and plain numbers
    // alike.
    m.attr("ABS") = py::module_::import("builtins").attr("abs");
}

// The import after the first one is only a lookup in the interpreter's table of loaded modules.
py::object interface_class(const char* name) { return py::module_::import("kestrium.interface").attr(name); }

void bind_unary(py::module_& m) {
    py::object unary = interface_class("UnaryCombinedFactor");
    py::object np = m.attr("np");

    // Registered first and then read back, so the nodes made by AS_FLOAT carry the very object
    // that is visible as the module's as_float.
    m.def("as_float", &as_float, py::arg("s"), py::pos_only());
    py::object as_float_fn = m.attr("as_float");

    m.def(
        "AS_FLOAT", [unary, as_float_fn](py::object factor) { return unary(as_float_fn, factor); }, py::arg("factor"),
        py::pos_only(), kx::doc("AS_FLOAT(factor, /)", AS_FLOAT_DOC));

    struct UnaryUfunc {
        const char* name;
        const char* ufunc;
        const char* doc;
    };
    for (const UnaryUfunc& op :
         {UnaryUfunc{"SIGN", "sign", SIGN_DOC}, UnaryUfunc{"LOG", "log", LOG_DOC}, UnaryUfunc{"EXP", "exp", EXP_DOC}}) {
        // Captured by value, so each function owns a reference to its own ufunc after the loop has
        // moved on.
        py::object kernel = np.attr(op.ufunc);
        m.def(
            op.name, [unary, kernel](py::object factor) { return unary(kernel, factor); }, py::arg("factor"),
            py::pos_only(), kx::doc(std::string(op.name) + "(factor, /)", op.doc));
    }
}

// Comparison and extremes.
void bind_two_operands(py::module_& m) {
    py::object np = m.attr("np");

    struct TwoOperand {
        const char* name;
        const char* ufunc;
        // Used only when both operands are plain values. It must express the same choice as the
        // ufunc, which serves the nodes: less-than for a minimum, greater-than for a maximum.
        int order;
        NanRule nan_rule;
        const char* doc;
    };
    const TwoOperand two_operand_ops[] = {
        {"EQUAL", "equal", Py_EQ, NanRule::Propagate, EQUAL_DOC},
        {"MIN", "minimum", Py_LT, NanRule::Propagate, MIN_DOC},
        {"FMIN", "fmin", Py_LT, NanRule::Ignore, FMIN_DOC},
        {"MAX", "maximum", Py_GT, NanRule::Propagate, MAX_DOC},
        {"FMAX", "fmax", Py_GT, NanRule::Ignore, FMAX_DOC},
    };
    for (const TwoOperand& op : two_operand_ops) {
        py::object kernel = np.attr(op.ufunc);
        // Copied into locals so that the lambda holds plain values, not a reference to a table
        // that is gone when this function returns.
        const int order = op.order;
        const NanRule nan_rule = op.nan_rule;
        m.def(
            op.name,
            [kernel, order, nan_rule](py::object left, py::object right) {
                return two_operands(kernel, order, nan_rule, left, right);
            },
            py::arg("left"), py::arg("right"), kx::doc(std::string(op.name) + "(left, right)", op.doc));
    }

    m.def(
        "SIGNEDPOWER",
        [m](py::object x, py::object e) {
            // The sign is taken off before the power and put back after it: x = -3 with e = 2
            // gives -1 * 9 = -9. SIGN and ABS are read from the module on each call.
            py::object a = m.attr("SIGN")(x);
            py::object b = m.attr("ABS")(x);
            // Two numbers are taken as float64, as the kernels take numbers: numpy's power of them
            // (infinity where it overflows), where the interpreter's power of two ints is exact
            // however long it gets (2**70 ** 2**70 would run until memory ran out).
            const bool numbers = is_real_number(b) && is_real_number(e);
            // std::pow also returns infinity for 0 to a negative exponent, where Python's own
            // power raises. With a node on either side, the power operator builds a node instead.
            py::object c = numbers ? py::float_(std::pow(as_float64(b), as_float64(e)))
                                   : kx::steal_or_throw(PyNumber_Power(b.ptr(), e.ptr(), Py_None));
            return a * c;
        },
        py::arg("x"), py::arg("e"), kx::doc("SIGNEDPOWER(x, e)", SIGNEDPOWER_DOC));
}

void bind_references(py::module_& m) {
    py::module_ interface = py::module_::import("kestrium.interface");

    py::object ref_class =
        kx::make_class(m, "RefFactor", py::make_tuple(interface.attr("AbstractFactor")), REF_FACTOR_DOC);

    kx::def_method(
        ref_class, "__init__",
        [](py::object self, py::object factor, py::object n) {
            // The properties below read expr, dependencies and shift from the factor, so it has to
            // be a node. n is not checked here; REF does that before it builds the object.
            kx::check(kx::is_node(factor));
            py::setattr(self, "_factor", factor);
            py::setattr(self, "_n", n);
        },
        py::arg("factor"), py::arg("n"));

    // A static method, so expr can hand it out as a kernel that takes only the data and n, without
    // the factor object.
    kx::def_static(ref_class, "_ref", &ref_kernel, py::arg("s"), py::arg("n"));

    kx::def_property(ref_class, "expr", [](py::object self) {
        py::object factor = self.attr("_factor");
        // A pair of kernel and arguments, nested through the inner factor's own expr: REF(x, 3)
        // gives (_ref, (expr of x, 3)).
        return py::make_tuple(self.attr("_ref"), py::make_tuple(factor.attr("expr"), self.attr("_n")));
    });
    // Looking back needs earlier rows of the same data, not other data, so the inner list is
    // passed on.
    kx::def_property(ref_class, "dependencies",
                     [](py::object self) -> py::object { return self.attr("_factor").attr("dependencies"); });
    kx::def_property(ref_class, "shift", [](py::object self) {
        py::object n = self.attr("_n");
        py::object factor_shift = self.attr("_factor").attr("shift");
        // Look-backs add up: REF(REF(x, 2), 3) needs 5 rows more than x.
        return n + factor_shift;
    });
    kx::def_method(ref_class, "__repr__",
                   [](py::object self) { return kx::format("REF({!r}, {})", self.attr("_factor"), self.attr("_n")); });

    py::handle ref_handle = ref_class;  // the module keeps the class alive
    m.def(
        "REF",
        [ref_handle](py::object factor, py::object shift) -> py::object {
            // Runs before the type check, so a value that cannot be compared with 0 raises
            // Python's own TypeError here.
            kx::check(shift >= py::int_(0));
            kx::check(kx::is_py_int(shift));
            // A shift of 0 changes nothing, so the factor itself is returned and no node is made.
            // This holds for a plain number too.
            if (shift.equal(py::int_(0))) return factor;
            // The limit applies to the whole look-back, the inner factor's included. A plain
            // number has no shift and skips this; the node check in __init__ then stops it.
            if (kx::is_node(factor)) kx::check_lookback(shift + factor.attr("shift"), kx::format("shift {!r}", shift));
            return ref_handle(factor, shift);
        },
        py::arg("factor"), py::arg("shift"), kx::doc("REF(factor, shift)", REF_DOC));
    // The same function object under a second name; rebinding REF later does not change DELAY.
    m.attr("DELAY") = m.attr("REF");

    m.def(
        "DELTA",
        [m](py::object x, py::object d) {
            // REF supplies the checks on d. With 12 now and 10 d rows ago, the result is 2.
            py::object earlier = m.attr("REF")(x, d);
            return x - earlier;
        },
        py::arg("x"), py::arg("d"), kx::doc("DELTA(x, d)", DELTA_DOC));

    m.def(
        "PCT_CHANGE",
        [m](py::object factor, py::object n) {
            py::object earlier = m.attr("REF")(factor, n);
            // 12 now against 10 n rows ago gives 12 / 10 - 1 = 0.2.
            return factor / earlier - py::int_(1);
        },
        py::arg("factor"), py::arg("n"), kx::doc("PCT_CHANGE(factor, n)", PCT_CHANGE_DOC));
}

// Condition and crossing.
void bind_condition(py::module_& m) {
    py::object combined = interface_class("CombinedFactor");
    py::object where = m.attr("np").attr("where");
    m.def(
        "IF",
        [combined, where](py::object condition, py::object true_value, py::object false_value) {
            // With a node as condition, both values go into the node and numpy.where picks per
            // element. A plain condition is decided at once by its truth value, and the other
            // value is dropped.
            if (kx::is_node(condition)) return combined(where, condition, true_value, false_value);
            return py::bool_(condition) ? true_value : false_value;
        },
        py::arg("condition"), py::arg("true_value"), py::arg("false_value"),
        kx::doc("IF(condition, true_value, false_value)", IF_DOC));

    m.def("cross", &cross, py::arg("s1"), py::arg("s2"));
    // Read back after registration so the nodes carry the function object that the module exposes.
    py::object cross_fn = m.attr("cross");
    py::object fix_shift = m.attr("FixShift");
    py::object user_exception = m.attr("KestriumUserException");
    m.def(
        "CROSS",
        [combined, cross_fn, fix_shift, user_exception](py::object f1, py::object f2) {
            // Two plain numbers have no rows in which a crossing could happen, so they are refused
            // when the expression is built.
            if (!kx::is_node(f1) && !kx::is_node(f2))
                kx::raise_python(user_exception,
                                 kx::format("CROSS: at least one factor expected, got two number: {} {}", f1, f2));
            // cross yields one value fewer than its aligned operands: declare it as look-back.
            return fix_shift(combined(cross_fn, f1, f2), 1);
        },
        py::arg("f1"), py::arg("f2"), kx::doc("CROSS(f1, f2)", CROSS_DOC));
}

void bind_nan_filling(py::module_& m) {
    py::object unary = interface_class("UnaryCombinedFactor");

    m.def("fillna_value", &fillna_value, py::arg("s"), py::arg("v"));
    m.def("fillna_forward", &fillna_forward, py::arg("s"), py::arg("n"));
    m.def("fillna_mean", &fillna_mean, py::arg("s"), py::arg("n"));
    py::dict methods;
    methods["value"] = m.attr("fillna_value");
    methods["forward"] = m.attr("fillna_forward");
    methods["MA"] = m.attr("fillna_mean");
    // TS_FILLNA reads this table on every call, so a change to the entries takes effect without
    // registering the function again.
    m.attr("FILLNA_METHODS") = methods;

    m.def(
        "TS_FILLNA",
        [m, unary](py::object factor, py::object nv, py::object method) {
            py::object table = m.attr("FILLNA_METHODS");
            // A method that cannot be hashed, such as a list, raises TypeError in this lookup.
            if (!table.contains(method)) {
                py::list keys(table.attr("keys")());
                kx::raise_value_error(kx::format("TS_FILLNA: method should be one of {}, got {}", keys, method));
            }
            // For these two methods nv is a row count and has to be positive; for "value" it is
            // the fill itself and is not checked.
            const bool counted = method.equal(py::str("forward")) || method.equal(py::str("MA"));
            if (counted && (!kx::is_py_int(nv) || nv <= py::int_(0)))
                kx::raise_value_error(kx::format("TS_FILLNA: nv should be an int greater than 0, got {}", nv));
            return unary(table[method], factor, nv);
        },
        py::arg("factor"), py::arg("nv"), py::arg("method") = "value",
        kx::doc("TS_FILLNA(factor, nv, method='value')", TS_FILLNA_DOC));
}

// Recursive smoothing.
void bind_smoothing(py::module_& m) {
    py::object combined = interface_class("CombinedFactor");
    // Captured once, so the nodes keep these objects even if the module attribute is rebound
    // later.
    py::object dma = m.attr("dma");
    py::object dma_array = m.attr("dma_array");

    m.def(
        "DMA",
        [combined, dma, dma_array](py::object factor, py::object alpha) {
            // A smoothing factor that is a node differs from row to row and needs the array
            // kernel. Any other value must convert to a float, or the conversion raises here,
            // before a node exists.
            if (kx::is_node(alpha)) return combined(dma_array, factor, alpha);
            return combined(dma, factor, py::float_(alpha));
        },
        py::arg("factor"), py::arg("alpha"), kx::doc("DMA(factor, alpha)", DMA_DOC));

    m.def(
        "SMA_CN",
        [m](py::object factor, py::object N, py::object M) {
            // N = 3 and M = 1 give a weight of 1/3. An N of 0 raises ZeroDivisionError when the
            // expression is built.
            py::object weight = py::float_(1.0) * M / N;
            return m.attr("DMA")(factor, weight);
        },
        py::arg("factor"), py::arg("N"), py::arg("M"), kx::doc("SMA_CN(factor, N, M)", SMA_CN_DOC));

    m.def(
        "EMA_CN",
        [m](py::object factor, py::object N) {
            // N = 9 gives 2 / 10 = 0.2, and N = 1 gives 1.0.
            py::object weight = py::float_(2.0) / (N + py::int_(1));
            return m.attr("DMA")(factor, weight);
        },
        py::arg("factor"), py::arg("N"), kx::doc("EMA_CN(factor, N)", EMA_CN_DOC));
}

}  // namespace

// bind_imports must stay first because the later steps read its names from the module. The rest
// may call each other's functions freely, since SIGNEDPOWER, DELTA, SMA_CN and others look them up
// only when called.
PYBIND11_MODULE(func, m) {
    KX_MODULE_OPTIONS;
    bind_imports(m);
    bind_unary(m);
    bind_two_operands(m);
    bind_references(m);
    bind_condition(m);
    bind_nan_filling(m);
    bind_smoothing(m);
}
