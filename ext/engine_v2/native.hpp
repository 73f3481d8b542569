// The native evaluation path of execute_factor.
//
// The evaluator's driver (dependency passes, cross-sectional and pinned nodes) is shared by both
// paths; a Session takes over two things when the expression is made only of built-in nodes and
// kernels and the workspace is the built-in one:
//   * the per-instrument loop: the expression is compiled once into a plan (common
//     sub-expressions merged) and evaluated for every instrument in parallel with the core
//     kernels, the GIL released (core/engine_plan.hpp);
//   * the universe masking of cross-sectional operands, and the reuse of cross-sectional tables
//     and operand tables that were already computed (pure kernels only).
// Anything the compiler does not know exactly (a kernel, an element type, a constant) makes the
// session decline, and the reference loop runs instead.  The compiler reads the leaves in the
// order the reference loop would, and declines at the first thing it cannot do, so errors (an
// unavailable leaf, a kernel refusing its input) surface from the same place as on the reference
// path.
#pragma once

#include "common/pyhelpers.hpp"
#include "engine_plan.hpp"
#include "engine_rank.hpp"
#include "engine_v2/tables.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace native {
namespace py = pybind11;
namespace ke = kestrium::engine;
using ke::index;
using ke::Type;
using ke::Op;

// ------------------------------------------------------------------ kernels known by identity

enum class Kind : std::uint8_t {
    Arithmetic,  // add, subtract, multiply, true_divide, power, maximum, minimum, fmax, fmin
    Compare,     // less ... not_equal
    Logical,     // logical_and, logical_or
    Unary,       // absolute, sign, log, exp, as_float
    Where,
    DropFirst,
    Ref,
    Cross,
    FillValue,
    FillForward,
    Dma,
    DmaArray,
    Window,      // a window kernel of one series: (values, window)
    WindowPair,  // a window kernel of two series: (window, a, b)
};

struct KernelSpec {
    Kind kind;
    Op op;
};

// Kernels whose core bodies agree with the numpy functions the reference calls; the
// transcendental ones are checked against numpy once per process (numpy may use its own
// vectorised versions on some processors).
class Registry {
public:
    static const Registry& get() {
        static Registry* registry = new Registry();  // process lifetime
        return *registry;
    }

    const KernelSpec* find(py::handle func) const {
        auto it = kernels_.find(func.ptr());
        return it == kernels_.end() ? nullptr : &it->second;
    }

    // Cross-sectional kernels by identity; CS_REGRESSION_RESIDUAL carries a partial application
    // of its kernel, recognised by the function it applies.
    bool pure_transect(py::handle func) const { return pure_transect_.count(unwrap(func).ptr()) > 0; }
    bool known_transect(py::handle func) const {
        py::handle f = unwrap(func);
        return pure_transect_.count(f.ptr()) > 0 || impure_transect_.count(f.ptr()) > 0;
    }
    static py::handle unwrap(py::handle func) {
        if (exact_type(func, KX_CACHED_ATTR("functools", "partial"))) return func.attr("func");
        return func;
    }
    static bool exact_type(py::handle obj, py::handle cls) { return (PyObject*)Py_TYPE(obj.ptr()) == cls.ptr(); }
    py::handle rank() const { return rank_; }

private:
    Registry() {
        py::module_ np = py::module_::import("numpy");
        py::module_ interface = py::module_::import("kestrium.interface");
        auto add = [&](py::handle f, Kind kind, Op op) {
            f.inc_ref();  // kept alive for the process: identity is the key
            kernels_[f.ptr()] = KernelSpec{kind, op};
        };
        auto ufunc = [&](const char* name, Kind kind, Op op) { add(np.attr(name), kind, op); };
        ufunc("add", Kind::Arithmetic, Op::Add);
        ufunc("subtract", Kind::Arithmetic, Op::Subtract);
        ufunc("multiply", Kind::Arithmetic, Op::Multiply);
        ufunc("true_divide", Kind::Arithmetic, Op::Divide);
        ufunc("divide", Kind::Arithmetic, Op::Divide);
        ufunc("maximum", Kind::Arithmetic, Op::Maximum);
        ufunc("minimum", Kind::Arithmetic, Op::Minimum);
        ufunc("fmax", Kind::Arithmetic, Op::FMax);
        ufunc("fmin", Kind::Arithmetic, Op::FMin);
        ufunc("less", Kind::Compare, Op::Less);
        ufunc("less_equal", Kind::Compare, Op::LessEqual);
        ufunc("greater", Kind::Compare, Op::Greater);
        ufunc("greater_equal", Kind::Compare, Op::GreaterEqual);
        ufunc("equal", Kind::Compare, Op::Equal);
        ufunc("not_equal", Kind::Compare, Op::NotEqual);
        ufunc("logical_and", Kind::Logical, Op::LogicalAnd);
        ufunc("logical_or", Kind::Logical, Op::LogicalOr);
        ufunc("absolute", Kind::Unary, Op::Absolute);
        ufunc("sign", Kind::Unary, Op::Sign);
        ufunc("where", Kind::Where, Op::Where);
        if (agrees(np, "power")) ufunc("power", Kind::Arithmetic, Op::Power);
        if (agrees(np, "log")) ufunc("log", Kind::Unary, Op::Log);
        if (agrees(np, "exp")) ufunc("exp", Kind::Unary, Op::Exp);
        add(interface.attr("true_divide"), Kind::Arithmetic, Op::Divide);
        add(interface.attr("drop_first"), Kind::DropFirst, Op::DropFirst);

        if (py::object func = optional_module("kestrium.func")) {
            add(func.attr("RefFactor").attr("_ref"), Kind::Ref, Op::Ref);
            add(func.attr("as_float"), Kind::Unary, Op::AsFloat);
            add(func.attr("cross"), Kind::Cross, Op::Cross);
            add(func.attr("fillna_value"), Kind::FillValue, Op::FillValue);
            add(func.attr("fillna_forward"), Kind::FillForward, Op::FillForward);
        }
        if (py::object smoother = optional_module("kestrium._smoother")) {
            add(smoother.attr("dma"), Kind::Dma, Op::Dma);
            add(smoother.attr("dma_array"), Kind::DmaArray, Op::DmaArray);
        }
        if (py::object rolling = optional_module("kestrium.rolling")) {
            const std::pair<const char*, Op> windows[] = {
                {"count", Op::Count}, {"ts_rank", Op::TsRank}, {"product", Op::Product}, {"zscore", Op::TsZscore},
                {"skew", Op::Skew}, {"kurt", Op::Kurt}, {"avedev", Op::Avedev}, {"ts_argmax", Op::TsArgmax},
                {"ts_argmin", Op::TsArgmin}, {"ma", Op::Ma}, {"ema", Op::Ema}, {"wma", Op::Wma}, {"std", Op::Std},
                {"var", Op::Var}, {"slope", Op::Slope}, {"sum", Op::Sum}, {"ts_min", Op::TsMin}, {"ts_max", Op::TsMax}};
            for (const auto& [name, op] : windows) add(rolling.attr(name), Kind::Window, op);
            add(rolling.attr("covariance"), Kind::WindowPair, Op::Covariance);
            add(rolling.attr("regression"), Kind::WindowPair, Op::Regression);
            add(rolling.attr("correlation"), Kind::WindowPair, Op::Correlation);
        }

        py::module_ transect = py::module_::import("kestrium.transect");
        auto kernel = [&](const char* name, std::unordered_set<PyObject*>& into) {
            if (!py::hasattr(transect, name)) return;
            py::object f = transect.attr(name);
            into.insert(f.release().ptr());
        };
        for (const char* name : {"rank", "scale", "demean", "zscore", "quantile", "top", "bottom", "regression"})
            kernel(name, pure_transect_);
        if (py::hasattr(transect, "rank")) rank_ = py::object(transect.attr("rank")).release();
        // These ask the data client for industries: each call is a request, so none is skipped.
        for (const char* name : {"industry_neutralize", "fillna"}) kernel(name, impure_transect_);
    }

    static py::object optional_module(const char* name) {
        try {
            return py::module_::import(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return py::object();
        }
    }

    // Whether std::pow / std::log / std::exp give numpy's float64 results on a probe set.
    static bool agrees(py::module_& np, const char* name) {
        std::vector<double> x, y;
        for (int i = -400; i <= 400; ++i) {
            const double v = i / 37.0;
            x.push_back(v);
            x.push_back(std::ldexp(1.0 + i / 512.0, i / 8));
            y.push_back(i % 7 - 3.0);
            y.push_back(v / 9.0);
        }
        for (double special : {0.0, -0.0, 0.5, 2.0, 1e-300, 1e300, (double)NAN, (double)INFINITY, -(double)INFINITY}) {
            x.push_back(special);
            y.push_back(special);
        }
        const py::ssize_t n = (py::ssize_t)x.size();
        py::array_t<double> xa(n, x.data()), ya(n, y.data());
        py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
        quiet.attr("__enter__")();
        py::object computed;
        try {
            computed = std::string(name) == "power" ? np.attr(name)(xa, ya) : np.attr(name)(xa);
        } catch (...) {
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        py::array_t<double> r = computed;
        const double* got = r.data();
        for (py::ssize_t i = 0; i < n; ++i) {
            double mine;
            if (std::string(name) == "power")
                mine = std::pow(x[i], y[i]);
            else if (std::string(name) == "log")
                mine = std::log(x[i]);
            else
                mine = std::exp(x[i]);
            if (std::isnan(mine) && std::isnan(got[i])) continue;
            if (std::memcmp(&mine, &got[i], sizeof(double)) != 0) return false;
        }
        return true;
    }

    std::unordered_map<PyObject*, KernelSpec> kernels_;
    std::unordered_set<PyObject*> pure_transect_, impure_transect_;
    py::handle rank_;
};

// ------------------------------------------------------------------ node classes

struct Classes {
    py::handle real, ruva, leaf, transect, unary_transect, combined_transect, fixed, np_bool, np_float64,
        np_int64, partial;
    static const Classes& get() {
        static Classes* classes = [] {
            auto* c = new Classes();
            auto attr = [](const char* module, const char* name) {
                return py::object(py::module_::import(module).attr(name)).release();
            };
            c->real = attr("numbers", "Real");
            c->ruva = attr("kestrium.interface", "RuvaFactor");
            c->leaf = attr("kestrium.ruva", "_Factor");
            c->transect = attr("kestrium.transect", "CrossSectionalFactor");
            c->unary_transect = attr("kestrium.transect", "UnaryCrossSectionalFactor");
            c->combined_transect = attr("kestrium.transect", "CombinedCrossSectionalFactor");
            c->fixed = attr("kestrium.fix", "FixedFactor");
            c->np_bool = attr("numpy", "bool_");
            c->np_float64 = attr("numpy", "float64");
            c->np_int64 = attr("numpy", "int64");
            c->partial = attr("functools", "partial");
            return c;
        }();
        return *classes;
    }
};

inline bool exact(py::handle obj, py::handle cls) { return (PyObject*)Py_TYPE(obj.ptr()) == cls.ptr(); }
using kx::tables::is_a;

// The kernel of a built-in cross-sectional node, or None for nodes of other classes.
inline py::object transect_kernel(py::handle node) {
    const Classes& c = Classes::get();
    if (exact(node, c.unary_transect) || exact(node, c.combined_transect)) return node.attr("_func");
    return py::none();
}

// ------------------------------------------------------------------ the typed compiler

// A compiled operand: a constant (a number, or any other object passed to a kernel as is) or
// a step's output of some element type, `offset` trading days short of the instrument's count.
struct Value {
    bool is_const = false;
    bool numeric = false;       // a number usable as an operand
    py::object constant;        // the object itself, for parameters
    ke::Arg arg;
    index offset = 0;
    std::string key;            // structural key: equal keys compute equal values
};

class Compiler {
public:
    // `resolve(node)` reads a leaf-like node's stored value the way the reference loop does
    // (waiting for it, checking availability); it may raise, and that error is the reference
    // path's first error.
    using Resolver = std::function<py::object(py::handle)>;
    using ColumnMapper = std::function<const std::vector<index>&(py::handle)>;

    Compiler(const py::list& order_book_ids, index ndays, Resolver resolve, ColumnMapper columns)
        : ids_(order_book_ids), ndays_(ndays), resolve_(std::move(resolve)), columns_(std::move(columns)) {}

    // The plan of `expr`, or nothing when some part of it is not native.
    std::optional<ke::Plan> compile(py::handle expr) {
        std::optional<Value> top = visit(expr);
        if (!top || top->is_const) return std::nullopt;
        return std::move(plan_);
    }

private:
    std::optional<Value> visit(py::handle expr) {
        const Classes& c = Classes::get();
        if (is_a(expr, c.real)) return constant(expr);
        if (is_a(expr, c.ruva) || is_a(expr, c.transect) || is_a(expr, c.fixed)) return read(expr);
        if (PyTuple_Check(expr.ptr())) {
            if (PyTuple_GET_SIZE(expr.ptr()) != 2) return std::nullopt;
            py::handle func = PyTuple_GET_ITEM(expr.ptr(), 0);
            py::handle args = PyTuple_GET_ITEM(expr.ptr(), 1);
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
        return constant(expr);
    }

    // Numbers numpy treats like a Python number of the same kind (NEP 50 weak scalars, and the
    // strong float64/int64/bool scalars, which promote the same way with the element types here).
    std::optional<Value> constant(py::handle obj) {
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

    std::optional<Value> read(py::handle node) {
        const Classes& c = Classes::get();
        const bool leaf = exact(node, c.leaf);
        if (!leaf && !is_a(node, c.transect) && !is_a(node, c.fixed)) return std::nullopt;  // a user's leaf
        std::string key = leaf ? "L" + py::str(node.attr("name")).cast<std::string>()
                               : "N" + std::to_string((std::uintptr_t)node.ptr());
        // The reference loop reads every leaf-like node it meets, repeated ones included; a
        // second read of a node returns what the first did.
        py::object value = resolve_(node);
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
        if (is_a(node, c.fixed)) {
            // A pinned node's value: one entry per day, the same for every instrument.
            if (!py::isinstance<py::array>(value)) return std::nullopt;
            data = py::reinterpret_borrow<py::array>(value);
            if (data.ndim() != 1 || data.shape(0) != ndays_) return std::nullopt;
        } else {
            if (!kx::tables::is_dataframe(value)) return std::nullopt;
            if (py::len(value.attr("index")) != (size_t)ndays_) return std::nullopt;
            if (value.attr("dtypes").attr("nunique")().cast<index>() > 1) return std::nullopt;
            data = fortran(value.attr("to_numpy")());
        }
        if (!element_type(data, &source.type)) return std::nullopt;
        if (data.ndim() == 2) {
            source.column = columns_(value.attr("columns"));
            // Without a column the reference path gives float64 NaN whatever the table's type.
            if (source.type != Type::F64)
                for (index c : source.column)
                    if (c < 0) return std::nullopt;
        }
        source.data = data.data();
        keep_.push_back(data);
        plan_.sources.push_back(std::move(source));

        ke::Step step;
        step.op = Op::Read;
        step.type = plan_.sources.back().type;
        step.offset = shift;
        step.param = (index)plan_.sources.size() - 1;
        Value v = add_step(std::move(step), key);
        memo_[key] = v;
        return v;
    }

    static py::array fortran(py::handle a) { return py::module_::import("numpy").attr("asfortranarray")(a); }

    static bool element_type(const py::array& a, Type* t) {
        const char code = a.dtype().kind();
        const py::ssize_t size = a.itemsize();
        if (a.dtype().byteorder() == '>' ) return false;
        if (code == 'f' && size == 8) *t = Type::F64;
        else if (code == 'i' && size == 8) *t = Type::I64;
        else if (code == 'b' && size == 1) *t = Type::BOOL;
        else return false;
        return true;
    }

    Value add_step(ke::Step step, const std::string& key) {
        Value v;
        v.arg.step = (int)plan_.steps.size();
        v.arg.type = step.type;
        v.offset = step.offset;
        v.key = key;
        plan_.steps.push_back(std::move(step));
        return v;
    }

    static std::string key_of(py::handle func, const std::vector<Value>& values) {
        std::string key = "K" + std::to_string((std::uintptr_t)func.ptr()) + "(";
        for (const Value& v : values) key += (v.is_const ? v.key : "s" + std::to_string(v.arg.step)) + ",";
        return key + ")";
    }

    // numpy's promotion among the three element types: bool < int64 < float64.
    static int rank(Type t) { return t == Type::BOOL ? 0 : (t == Type::I64 ? 1 : 2); }
    static Type promote(Type a, Type b) { return rank(a) >= rank(b) ? a : b; }

    std::optional<Value> apply(py::handle func, const KernelSpec& spec, std::vector<Value>& values) {
        const std::string key = key_of(func, values);
        auto known = memo_.find(key);
        if (known != memo_.end()) return known->second;

        ke::Step step;
        step.op = spec.op;
        // Array operands of an element-wise kernel must line up: same look-back.
        index offset = -1;
        bool any_array = false;
        for (const Value& v : values) {
            if (v.is_const) continue;
            if (any_array && v.offset != offset) return std::nullopt;
            offset = v.offset;
            any_array = true;
        }
        switch (spec.kind) {
            case Kind::Arithmetic:
            case Kind::Compare:
            case Kind::Logical: {
                if (values.size() != 2 || !any_array) return std::nullopt;
                for (const Value& v : values)
                    if (v.is_const && !v.numeric) return std::nullopt;
                const Type a = values[0].arg.type, b = values[1].arg.type;
                const Type common = promote(a, b);
                if (spec.kind == Kind::Compare) {
                    step.type = Type::BOOL;
                    step.work = common == Type::F64 ? Type::F64 : Type::I64;
                } else if (spec.kind == Kind::Logical) {
                    step.type = Type::BOOL;
                } else if (spec.op == Op::Divide) {
                    if (common == Type::BOOL) return std::nullopt;  // numpy answers float16
                    step.type = step.work = Type::F64;
                } else if (spec.op == Op::Power) {
                    if (common != Type::F64) return std::nullopt;
                    step.type = step.work = Type::F64;
                } else {
                    if (spec.op == Op::Subtract && common == Type::BOOL) return std::nullopt;  // numpy refuses
                    step.type = step.work = common;
                }
                break;
            }
            case Kind::Unary: {
                if (values.size() != 1 || values[0].is_const) return std::nullopt;
                const Type in = values[0].arg.type;
                step.work = in;
                switch (spec.op) {
                    case Op::Absolute: step.type = in; break;
                    case Op::Sign:
                        if (in == Type::BOOL) return std::nullopt;
                        step.type = in;
                        break;
                    case Op::Log: case Op::Exp:
                        if (in == Type::BOOL) return std::nullopt;  // numpy answers float16
                        step.type = Type::F64;
                        break;
                    case Op::AsFloat:
                        if (in == Type::F64) step.op = Op::Same;
                        step.type = Type::F64;
                        break;
                    default: return std::nullopt;
                }
                break;
            }
            case Kind::Where: {
                if (values.size() != 3 || values[0].is_const || !any_array) return std::nullopt;
                for (const Value& v : values)
                    if (v.is_const && !v.numeric) return std::nullopt;
                step.type = promote(values[1].arg.type, values[2].arg.type);
                break;
            }
            case Kind::DropFirst: {
                if (values.size() != 2 || !values[1].is_const || !PyLong_Check(values[1].constant.ptr()))
                    return std::nullopt;
                const index n = values[1].constant.cast<index>();
                if (n < 0) return std::nullopt;
                if (values[0].is_const) return values[0];  // a number passes unchanged
                step.type = values[0].arg.type;
                step.param = n;
                step.offset = values[0].offset + n;
                step.args = {values[0].arg};
                Value v = add_step(std::move(step), key);
                memo_[key] = v;
                return v;
            }
            case Kind::Ref: {
                index n;
                if (values.size() != 2 || values[0].is_const || !integer(values[1], &n) || n < 0) return std::nullopt;
                step.type = values[0].arg.type;
                step.param = n;
                step.offset = values[0].offset + n;
                step.args = {values[0].arg};
                Value v = add_step(std::move(step), key);
                memo_[key] = v;
                return v;
            }
            case Kind::Cross: {
                // The kernel reads Python numbers itself; other scalars take numpy's formulation.
                if (values.size() != 2 || !any_array) return std::nullopt;
                for (const Value& v : values)
                    if (v.is_const && !(PyBool_Check(v.constant.ptr()) || PyFloat_Check(v.constant.ptr()) ||
                                        (PyLong_CheckExact(v.constant.ptr()) && v.numeric)))
                        return std::nullopt;
                step.type = Type::BOOL;
                offset += 1;
                break;
            }
            case Kind::FillValue: {
                double fill;
                if (values.size() != 2 || values[0].is_const || values[0].arg.type != Type::F64 ||
                    !plain_real(values[1], &fill))
                    return std::nullopt;
                step.type = Type::F64;
                step.fparam = fill;
                step.args = {values[0].arg};
                return finish(std::move(step), offset, key);
            }
            case Kind::FillForward: {
                double limit;
                if (values.size() != 2 || values[0].is_const || !fill_limit(values[1], &limit)) return std::nullopt;
                step.type = values[0].arg.type;
                if (step.type != Type::F64) step.op = Op::Same;  // integers and booleans hold no NaN
                step.fparam = limit;
                step.args = {values[0].arg};
                return finish(std::move(step), offset, key);
            }
            case Kind::Dma: {
                if (values.size() != 2 || values[0].is_const || values[0].arg.type != Type::F64 ||
                    !values[1].is_const || !values[1].numeric)
                    return std::nullopt;
                const double weight = PyFloat_AsDouble(values[1].constant.ptr());
                if (weight == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return std::nullopt;
                }
                step.type = Type::F64;
                step.fparam = weight;
                step.args = {values[0].arg};
                return finish(std::move(step), offset, key);
            }
            case Kind::DmaArray: {
                if (values.size() != 2 || values[0].is_const || values[1].is_const ||
                    values[0].arg.type != Type::F64 || values[1].arg.type != Type::F64)
                    return std::nullopt;
                step.type = Type::F64;
                break;
            }
            case Kind::Window: {
                index window;
                if (values.size() != 2 || values[0].is_const || !integer(values[1], &window) || window < 1)
                    return std::nullopt;
                const Type in = values[0].arg.type;
                switch (spec.op) {
                    case Op::Count: step.type = Type::I64; break;
                    case Op::Sum: case Op::Product: step.type = in == Type::F64 ? Type::F64 : Type::I64; break;
                    case Op::TsMin: case Op::TsMax: step.type = in; break;
                    default: step.type = Type::F64; break;
                }
                step.param = window;
                step.args = {values[0].arg};
                return finish(std::move(step), values[0].offset + window - 1, key);
            }
            case Kind::WindowPair: {
                index window;
                if (values.size() != 3 || !integer(values[0], &window) || window < 1 || values[1].is_const ||
                    values[2].is_const)
                    return std::nullopt;
                step.type = Type::F64;
                step.param = window;
                step.args = {values[1].arg, values[2].arg};
                return finish(std::move(step), values[1].offset + window - 1, key);
            }
        }
        step.offset = offset;
        for (const Value& v : values) step.args.push_back(v.arg);
        Value v = add_step(std::move(step), key);
        memo_[key] = v;
        return v;
    }

    Value finish(ke::Step step, index offset, const std::string& key) {
        step.offset = offset;
        Value v = add_step(std::move(step), key);
        memo_[key] = v;
        return v;
    }

    // An integer parameter (window, lag) as the kernels read it: an int or a numpy int64.
    static bool integer(const Value& v, index* out) {
        if (!v.is_const || v.arg.type != Type::I64 || !v.numeric) return false;
        *out = (index)v.arg.i;
        return true;
    }

    // A fill value as the kernel reads it natively: a Python float or int.
    static bool plain_real(const Value& v, double* out) {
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
    static bool fill_limit(const Value& v, double* out) {
        if (plain_real(v, out)) return true;
        if (!v.is_const || !PyLong_Check(v.constant.ptr())) return false;
        const int positive = PyObject_RichCompareBool(v.constant.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        *out = positive ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        return true;
    }

    py::list ids_;
    index ndays_;
    Resolver resolve_;
    ColumnMapper columns_;
    ke::Plan plan_;
    std::unordered_map<std::string, Value> memo_;
    std::vector<py::array> keep_;  // the arrays the sources point into
public:
    std::vector<py::array> take_arrays() { return std::move(keep_); }
};

// ------------------------------------------------------------------ session

class Session {
public:
    // A session when the evaluation can run natively, else nothing (the reference path runs).
    static std::unique_ptr<Session> open(py::handle factor, py::handle workspace, py::handle order_book_ids) {
        if (!PyList_Check(order_book_ids.ptr())) return nullptr;
        if (!native_tree(factor)) return nullptr;
        return std::unique_ptr<Session>(new Session(workspace, order_book_ids));
    }

    static bool eligible(py::handle factor) { return native_tree(factor); }

    // The table of a node that is not cross-sectional, or nothing to let the reference loop run.
    std::optional<py::object> evaluate(py::handle factor, py::handle order_book_ids) {
        if (!order_book_ids.is(ids_)) return std::nullopt;
        py::object shift_obj = factor.attr("shift");
        if (!PyLong_Check(shift_obj.ptr())) return std::nullopt;
        const index shift = shift_obj.cast<index>();
        py::object expr = factor.attr("expr");
        const std::string cache_key = structural_key(expr) + "@" + std::to_string(shift);
        if (!cache_key.empty() && cache_key[0] != '!') {
            auto hit = tables_.find(cache_key);
            if (hit != tables_.end()) return hit->second;
        }
        const index n = (index)ids_.size();
        py::array_t<double, py::array::f_style> result({ndays_, n});
        bool any = false;
        for (index j = 0; j < n && !any; ++j) any = days_.count(j) > shift;
        if (!any) {
            double* out = result.mutable_data();
            for (index k = 0; k < ndays_ * n; ++k) out[k] = kx::tables::NaN;
        } else {
            py::object workspace = workspace_;
            Compiler compiler(
                ids_, ndays_, [workspace](py::handle node) -> py::object { return workspace.attr("_resolved")(node); },
                [this](py::handle columns) -> const std::vector<index>& { return column_map(columns); });
            std::optional<ke::Plan> plan = compiler.compile(expr);
            if (!plan) return std::nullopt;
            std::vector<py::array> arrays = compiler.take_arrays();
            double* out = result.mutable_data();
            {
                py::gil_scoped_release nogil;
                ke::run(*plan, days_, ndays_, n, shift, out, threads());
            }
        }
        py::object table = kx::tables::wrap_matrix(result, index_, ids_index());
        if (cache_key[0] != '!') tables_[cache_key] = table;
        return table;
    }

    // A cross-sectional table computed before for an equal node (pure kernels only).
    std::optional<py::object> cached_transect(py::handle factor) {
        const std::string key = transect_key(factor);
        if (key.empty() || key[0] == '!') return std::nullopt;
        auto hit = tables_.find(key);
        if (hit == tables_.end()) return std::nullopt;
        return hit->second;
    }

    // Masks the operand tables with the universe and runs the node's kernel.
    py::object transect(py::handle factor, py::list& args) {
        py::object mask = workspace_.attr("universe_mask");
        if (!mask.is_none())
            for (size_t i = 0; i < args.size(); ++i) args[i] = mask_with_universe(args[i], mask);
        std::optional<py::object> ranked = native_rank(factor, args);
        py::object table = ranked ? *ranked : py::object(factor.attr("execute")(*args));
        const std::string key = transect_key(factor);
        if (!key.empty() && key[0] != '!') tables_[key] = table;
        return table;
    }

private:
    Session(py::handle workspace, py::handle order_book_ids)
        : workspace_(py::reinterpret_borrow<py::object>(workspace)),
          ids_(py::reinterpret_borrow<py::list>(order_book_ids)) {
        index_ = workspace_.attr("index");
        ndays_ = (index)py::len(index_);
        trading_days();
    }

    static unsigned threads() {
        const unsigned n = std::thread::hardware_concurrency();
        return n ? n : 1;
    }

    // The instruments as the column labels of a table (what pandas makes of the list).
    py::handle ids_index() {
        if (!ids_index_) ids_index_ = py::module_::import("pandas").attr("Index")(ids_);
        return ids_index_;
    }

    // Each instrument's column among `columns` (the first of equal labels), -1 when it has none;
    // tables of one load share their columns, so each set is looked up once.
    const std::vector<index>& column_map(py::handle columns) {
        auto known = column_maps_.find(columns.ptr());
        if (known != column_maps_.end()) return known->second;
        std::vector<index> map((size_t)ids_.size(), -1);
        if (py::bool_(columns.attr("is_unique"))) {
            auto found = kx::tables::level_codes(columns.attr("get_indexer")(ids_index()));
            std::copy(found.data(), found.data() + found.shape(0), map.begin());
        } else {
            py::dict first;
            py::list labels = py::list(py::reinterpret_borrow<py::object>(columns));
            for (size_t k = 0; k < labels.size(); ++k)
                if (!first.contains(labels[k])) first[labels[k]] = py::int_(k);
            for (size_t j = 0; j < map.size(); ++j) {
                PyObject* hit = PyDict_GetItemWithError(first.ptr(), PyList_GET_ITEM(ids_.ptr(), j));
                if (!hit && PyErr_Occurred()) throw py::error_already_set();
                if (hit) map[j] = PyLong_AsSsize_t(hit);
            }
        }
        keep_.push_back(py::reinterpret_borrow<py::object>(columns));
        return column_maps_.emplace(columns.ptr(), std::move(map)).first->second;
    }

    // Every instrument's trading days, from the volume table as get_mask_for reads it.
    void trading_days() {
        py::object volume = workspace_.attr("_context")[workspace_.attr("_volume_factor")];
        volume_ = py::module_::import("numpy").attr("asfortranarray")(
            volume.attr("to_numpy")(py::arg("dtype") = "float64"));
        days_.volume = static_cast<const double*>(volume_.data());
        days_.rows = ndays_;
        days_.column = column_map(volume.attr("columns"));
    }

    // RANK's kernel on a float64 table, computed here with a faster sort (same values); nothing
    // for anything else, which its own kernel computes.
    std::optional<py::object> native_rank(py::handle factor, const py::list& args) {
        const Registry& registry = Registry::get();
        if (!registry.rank() || !exact(factor, Classes::get().unary_transect) ||
            py::object(factor.attr("_func")).ptr() != registry.rank().ptr() || args.size() != 1)
            return std::nullopt;
        py::object extra = factor.attr("_args");
        py::object keywords = factor.attr("_kwargs");
        if (!PyTuple_Check(extra.ptr()) || PyTuple_GET_SIZE(extra.ptr()) != 0 || !PyDict_CheckExact(keywords.ptr()))
            return std::nullopt;
        ke::RankOrder method = ke::RankOrder::Average;
        bool ascending = true;
        for (auto item : py::reinterpret_borrow<py::dict>(keywords)) {
            if (!PyUnicode_Check(item.first.ptr())) return std::nullopt;
            const std::string key = item.first.cast<std::string>();
            if (key == "method" && PyUnicode_Check(item.second.ptr())) {
                const std::string name = item.second.cast<std::string>();
                if (name == "average") method = ke::RankOrder::Average;
                else if (name == "min") method = ke::RankOrder::Min;
                else if (name == "max") method = ke::RankOrder::Max;
                else if (name == "first") method = ke::RankOrder::First;
                else if (name == "dense") method = ke::RankOrder::Dense;
                else return std::nullopt;
            } else if (key == "ascending" && PyBool_Check(item.second.ptr())) {
                ascending = item.second.ptr() == Py_True;
            } else {
                return std::nullopt;
            }
        }
        py::handle table = args[0];
        if (!kx::tables::is_dataframe(table)) return std::nullopt;
        py::array values = table.attr("to_numpy")();
        if (values.ndim() != 2 || !values.dtype().is(py::dtype::of<double>())) return std::nullopt;
        const index rows = values.shape(0), cols = values.shape(1);
        if (values.strides(0) % 8 || values.strides(1) % 8) return std::nullopt;
        py::array_t<double, py::array::f_style> out({rows, cols});
        const double* x = static_cast<const double*>(values.data());
        double* o = out.mutable_data();
        {
            py::gil_scoped_release nogil;
            ke::rank_table_radix(x, rows, cols, values.strides(0) / 8, values.strides(1) / 8, method, ascending, o,
                                 threads());
        }
        return kx::tables::wrap_matrix(out, table.attr("index"), table.attr("columns"));
    }

    // The table masked with the universe (NaN outside it), as DataFrame.where does it.
    py::object mask_with_universe(py::handle table, py::handle mask) {
        if (!kx::tables::is_dataframe(table) || !py::bool_(table.attr("index").attr("equals")(index_)) ||
            !py::bool_(table.attr("columns").attr("equals")(mask.attr("columns"))))
            return table.attr("where")(mask);
        py::array values = table.attr("to_numpy")();
        if (!values.dtype().is(py::dtype::of<double>())) return table.attr("where")(mask);
        values = py::module_::import("numpy").attr("asfortranarray")(values);
        if (!universe_) aligned_universe(mask);
        const index n = (index)ids_.size();
        auto out = kx::tables::new_matrix(ndays_, n, kx::tables::NaN);
        double* o = out.mutable_data();
        const double* in = static_cast<const double*>(values.data());
        const std::uint8_t* inside = universe_->data();
        for (index k = 0; k < ndays_ * n; ++k)
            if (inside[k]) o[k] = in[k];
        return kx::tables::wrap_matrix(out, index_, table.attr("columns"));
    }

    // The universe mask over the workspace's days and the instruments' columns (false where the
    // mask has no row).
    void aligned_universe(py::handle mask) {
        const index n = (index)ids_.size();
        auto aligned = std::make_unique<std::vector<std::uint8_t>>((size_t)(ndays_ * n), 0);
        py::array_t<Py_ssize_t> rows = kx::tables::level_codes(index_.attr("get_indexer")(mask.attr("index")));
        py::array m = py::module_::import("numpy").attr("asfortranarray")(
            mask.attr("to_numpy")(py::arg("dtype") = "bool"));
        const bool* mv = static_cast<const bool*>(m.data());
        const index mask_rows = (index)py::len(mask.attr("index"));
        for (index r = 0; r < mask_rows; ++r) {
            const Py_ssize_t row = rows.data()[r];
            if (row < 0) continue;
            for (index j = 0; j < n; ++j) (*aligned)[j * ndays_ + row] = mv[j * mask_rows + r];
        }
        universe_ = std::move(aligned);
    }

    // ---------------------------------------------------------------- structure

    // Whether every node and kernel of the expression is built in (a user's leaf, node class or
    // kernel sends the evaluation down the reference path).
    static bool native_tree(py::handle factor) {
        std::unordered_set<PyObject*> seen;
        std::vector<py::object> stack{py::reinterpret_borrow<py::object>(factor)};
        const Classes& c = Classes::get();
        const Registry& registry = Registry::get();
        while (!stack.empty()) {
            py::object item = stack.back();
            stack.pop_back();
            if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
                py::handle func = PyTuple_GET_ITEM(item.ptr(), 0);
                if (!registry.find(func)) return false;
                for (py::handle a : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1)))
                    stack.push_back(py::reinterpret_borrow<py::object>(a));
                continue;
            }
            if (!kx::is_node(item)) continue;
            if (!seen.insert(item.ptr()).second) continue;
            if (is_a(item, c.transect)) {
                py::object kernel = transect_kernel(item);
                if (kernel.is_none() || !registry.known_transect(kernel)) return false;
                for (py::handle sub : item.attr("sub_factors")) stack.push_back(py::reinterpret_borrow<py::object>(sub));
            } else if (is_a(item, c.fixed)) {
                if (!exact(item, c.fixed)) return false;
                stack.push_back(item.attr("factor"));
            } else if (is_a(item, c.ruva)) {
                if (!exact(item, c.leaf)) return false;
            } else {
                stack.push_back(item.attr("expr"));
            }
        }
        return true;
    }

    // A key under which equal expressions meet; "!" marks one that must not be reused (it holds
    // a pinned node, or a kernel with side effects).
    std::string structural_key(py::handle expr) {
        const Classes& c = Classes::get();
        if (PyTuple_Check(expr.ptr()) && PyTuple_GET_SIZE(expr.ptr()) == 2) {
            std::string key = "K" + std::to_string((std::uintptr_t)PyTuple_GET_ITEM(expr.ptr(), 0)) + "(";
            for (py::handle a : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 1))) {
                std::string k = structural_key(a);
                if (!k.empty() && k[0] == '!') return "!";
                key += k + ",";
            }
            return key + ")";
        }
        if (exact(expr, c.leaf)) return "L" + py::str(expr.attr("name")).cast<std::string>();
        if (is_a(expr, c.transect)) return transect_key(expr);
        if (kx::is_node(expr)) return "!";
        return "c" + std::string(Py_TYPE(expr.ptr())->tp_name) + ":" + py::repr(expr).cast<std::string>();
    }

    std::string transect_key(py::handle node) {
        auto known = transect_keys_.find(node.ptr());
        if (known != transect_keys_.end()) return known->second;
        std::string key = "!";
        py::object kernel = transect_kernel(node);
        if (!kernel.is_none() && Registry::get().pure_transect(kernel)) {
            py::handle func = Registry::unwrap(kernel);
            std::string extra = func.is(kernel) ? std::string()
                                                : py::repr(py::make_tuple(kernel.attr("args"), kernel.attr("keywords")))
                                                      .cast<std::string>();
            key = "T" + std::to_string((std::uintptr_t)func.ptr()) + extra + "[" +
                  py::repr(py::getattr(node, "_args", py::none())).cast<std::string>() +
                  py::repr(py::getattr(node, "_kwargs", py::none())).cast<std::string>() + "](";
            for (py::handle sub : node.attr("sub_factors")) {
                std::string k = is_a(sub, Classes::get().transect)
                                    ? transect_key(sub)
                                    : structural_key(sub.attr("expr")) + "@" + py::str(sub.attr("shift")).cast<std::string>();
                if (!k.empty() && k[0] == '!') {
                    key = "!";
                    break;
                }
                key += k + ",";
            }
            if (key != "!") key += ")";
        }
        keep_.push_back(py::reinterpret_borrow<py::object>(node));
        transect_keys_[node.ptr()] = key;
        return key;
    }

    py::object workspace_;
    py::list ids_;
    py::object index_;
    index ndays_ = 0;
    py::array volume_;
    ke::TradingDays days_;
    py::object ids_index_;
    std::unordered_map<PyObject*, std::vector<index>> column_maps_;
    std::unique_ptr<std::vector<std::uint8_t>> universe_;
    std::unordered_map<std::string, py::object> tables_;
    std::unordered_map<PyObject*, std::string> transect_keys_;
    std::vector<py::object> keep_;
};

}  // namespace native
