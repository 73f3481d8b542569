// The compiler of the native evaluation path: which kernels and node classes it knows (by
// identity), and how an expression becomes a plan of core steps (core/engine/plan.hpp), with the
// element types numpy would give and common sub-expressions merged.  It reads leaf-like nodes
// through a callback, in the order the per-instrument evaluation reads them, and declines (no
// plan) at the first thing it cannot reproduce exactly.
#pragma once

#include "common/cross_section_kernels.hpp"
#include "common/expression_nodes.hpp"
#include "common/pyhelpers.hpp"
#include "core/engine/plan.hpp"
#include "engine_v2/tables.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kx::native {
namespace py = pybind11;
namespace ke = kestrium::engine;
namespace kcs = kx::cross_section;
using expression::Part;
using ke::index;
using ke::Kind;
using ke::Op;
using ke::Type;

// ------------------------------------------------------------------ kernels known by identity

// How far the engine's version of an element-wise operation is checked against numpy's
// (numpy may use vectorised loops of its own for these on some processors).
enum class Check : std::uint8_t { None, Extreme, Power, Transcendental };

struct KernelSpec {
    Kind kind;
    Op op;
    ke::ElementOut out = ke::ElementOut::Common;  // an element-wise row's rule for its types
};

// Kernels whose core bodies agree with the numpy functions the reference calls.  Where numpy's
// result depends on its loops (transcendental functions, the extremes of +0 and -0), the core
// version is checked against numpy once per process and the kernel left out if they differ.
// A check runs when an expression first uses its operation, not when the registry is made: each
// costs a few milliseconds of numpy calls, which an evaluation that never meets the operation
// should not pay.  Made once per process (its making imports modules: kx::MadeOnce) and used with
// the GIL held; a verdict is written with the GIL held too, and two threads that check one kernel
// at once (a check calls numpy, which lets other threads in) write the same verdict.
class Registry {
  public:
    static const Registry& get() {
        static kx::MadeOnce<Registry*> registry;
        return *registry.get([] { return new Registry(); });  // process lifetime
    }

    const KernelSpec* find(py::handle func) const {
        auto it = kernels_.find(func.ptr());
        if (it == kernels_.end()) return nullptr;
        Entry& entry = it->second;
        if (entry.verdict == Verdict::Unchecked) {
            py::module_ np = py::module_::import("numpy");
            entry.verdict = entry.agrees(np, entry.name) ? Verdict::Agrees : Verdict::Differs;
        }
        return entry.verdict == Verdict::Agrees ? &entry.spec : nullptr;
    }

    // Cross-sectional kernels by identity; CS_REGRESSION_RESIDUAL carries a partial application
    // of its kernel, recognised by the function it applies.
    // (The industry kernels ask the data client for industries: each call is a request, so
    // their results are never reused.)
    bool pure_transect(py::handle func) const { return pure_transect_.count(unwrap(func).ptr()) > 0; }
    bool known_transect(py::handle func) const { return transect(func).has_value(); }
    std::optional<kcs::Kernel> transect(py::handle func) const {
        auto it = transect_.find(unwrap(func).ptr());
        if (it == transect_.end()) return std::nullopt;
        return it->second;
    }
    static py::handle unwrap(py::handle func) {
        if (exact_type(func, KX_CACHED_ATTR("functools", "partial"))) return func.attr("func");
        return func;
    }
    static bool exact_type(py::handle obj, py::handle cls) { return (PyObject*)Py_TYPE(obj.ptr()) == cls.ptr(); }

  private:
    // Whether a kernel's operation has been checked against numpy, and how that went.
    enum class Verdict : std::uint8_t { Unchecked, Agrees, Differs };
    using Agrees = bool (*)(py::module_& np, const char* name);
    struct Entry {
        KernelSpec spec;
        Agrees agrees;     // its check against numpy
        const char* name;  // numpy's name of the operation, for its check
        Verdict verdict;
    };
    // An element-wise row: its spec and check.
    struct Row {
        KernelSpec spec;
        Check check;
        Agrees agrees;
    };

    Registry() {
        auto add = [&](py::handle f, KernelSpec spec, Check check = Check::None, Agrees agrees = nullptr,
                       const char* name = "") {
            f.inc_ref();  // kept alive for the process: identity is the key
            kernels_[f.ptr()] = Entry{spec, agrees, name, check == Check::None ? Verdict::Agrees : Verdict::Unchecked};
        };
        // The element-wise table: each kernel found (its module may be missing while the package
        // is only partly built) and, where numpy's result depends on its own loops, checked at
        // its first use.  An alias is registered as its operation's row.
        static const Row rows[] = {
#define KESTRIUM_ROW(op, kind, output, kernel, check, ...)                    \
    Row{KernelSpec{Kind::kind, Op::op, ke::ElementOut::output}, Check::check, \
        &Registry::agrees<Check::check, ke::kernels::kernel>},
            KESTRIUM_ELEMENTWISE_OPS(KESTRIUM_ROW)
#undef KESTRIUM_ROW
        };
        auto elementwise = [&](Op op, const char* module, const char* name) {
            py::object kernel = optional_attr(module, name);
            if (!kernel) return;
            for (const Row& row : rows)
                if (row.spec.op == op) add(kernel, row.spec, row.check, row.agrees, name);
        };
#define KESTRIUM_REGISTER(op, kind, output, kernel, check, module, name) elementwise(Op::op, module, name);
#define KESTRIUM_REGISTER_ALIAS(op, module, name) elementwise(Op::op, module, name);
        KESTRIUM_ELEMENTWISE_OPS(KESTRIUM_REGISTER)
        KESTRIUM_ELEMENTWISE_ALIASES(KESTRIUM_REGISTER_ALIAS)
#undef KESTRIUM_REGISTER
#undef KESTRIUM_REGISTER_ALIAS
        if (py::object rolling = optional_module("kestrium.rolling")) {
#define KESTRIUM_REGISTER_ONE(op, function, output, name, ...) \
    add(rolling.attr(name), KernelSpec{Kind::Window, Op::op});
#define KESTRIUM_REGISTER_PAIR(op, function, name, ...) add(rolling.attr(name), KernelSpec{Kind::WindowPair, Op::op});
            KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_REGISTER_ONE)
            KESTRIUM_WINDOW_PAIR_OPS(KESTRIUM_REGISTER_PAIR)
#undef KESTRIUM_REGISTER_ONE
#undef KESTRIUM_REGISTER_PAIR
        }

        py::module_ transect = py::module_::import("kestrium.transect");
#define KESTRIUM_REGISTER_TRANSECT(kernel, name, pure)                                    \
    if (py::hasattr(transect, name)) {                                                    \
        transect_[py::object(transect.attr(name)).release().ptr()] = kcs::Kernel::kernel; \
        if (pure) pure_transect_.insert(transect.attr(name).ptr());                       \
    }
        KESTRIUM_CROSS_SECTION_KERNELS(KESTRIUM_REGISTER_TRANSECT)
#undef KESTRIUM_REGISTER_TRANSECT
    }

    // `module.name`, following a dotted name through attributes; nothing when the module is missing.
    static py::object optional_attr(const char* module, const char* name) {
        py::object found = optional_module(module);
        if (!found) return found;
        std::string path = name;
        for (size_t begin = 0;;) {
            const size_t dot = path.find('.', begin);
            found = found.attr(py::str(path.substr(begin, dot == std::string::npos ? dot : dot - begin)));
            if (dot == std::string::npos) return found;
            begin = dot + 1;
        }
    }

    // Whether the core kernel K of an operation gives numpy's values (see the checks below).
    template <Check C, class K>
    static bool agrees(py::module_& np, const char* name) {
        if constexpr (C == Check::Power)
            return agrees_power(np, name, K{}, K::by_number);
        else if constexpr (C == Check::Extreme)
            return agrees_extreme(np, name, [](double x, double y) { return K{}(x, y); });
        else if constexpr (C == Check::Transcendental)
            return agrees_unary(np, name, [](double v) { return K{}(v); });
        else
            return true;
    }

    static py::object optional_module(const char* name) {
        try {
            return py::module_::import(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return py::object();
        }
    }

    static bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

    // Whether `mine` gives numpy's float64 results bit for bit on `xs` and `ys`: as arrays of
    // every length up to 40 (numpy's vectorised body and its tail), and against each of `ys`
    // and `xs` given as a plain number (numpy's loops for a scalar operand).
    template <class F, class G>
    static bool agrees_binary(py::module_& np, const char* name, F mine, const std::vector<double>& xs,
                              const std::vector<double>& ys, G mine_by_number) {
        kx::QuietFloatingPoint quiet;  // numpy silenced for the checks
        py::object ufunc = np.attr(name);
        // Pairs (xs[k], ys[k mod len(ys)]) from several starting points, in arrays of each length.
        const size_t total = xs.size();
        for (py::ssize_t n = 1; n <= 40; ++n) {
            for (size_t start = 0; start < std::min<size_t>(total, 9); ++start) {
                std::vector<double> x(n), y(n);
                for (py::ssize_t i = 0; i < n; ++i) {
                    const size_t k = (start + (size_t)i) % total;
                    x[i] = xs[k];
                    y[i] = ys[k % ys.size()];
                }
                py::array_t<double> xa(n, x.data()), ya(n, y.data());
                py::array_t<double> got = ufunc(xa, ya);
                for (py::ssize_t i = 0; i < n; ++i)
                    if (!same(mine(x[i], y[i]), got.data()[i])) return false;
            }
        }
        {
            std::vector<double> y(total);
            for (size_t k = 0; k < total; ++k) y[k] = ys[k % ys.size()];
            py::array_t<double> xa((py::ssize_t)total, xs.data()), ya((py::ssize_t)total, y.data());
            py::array_t<double> got = ufunc(xa, ya);
            for (size_t k = 0; k < total; ++k)
                if (!same(mine(xs[k], y[k]), got.data()[k])) return false;
        }
        py::array_t<double> xa((py::ssize_t)xs.size(), xs.data()), ya((py::ssize_t)ys.size(), ys.data());
        for (double b : ys) {
            py::array_t<double> got = ufunc(xa, py::float_(b));
            for (size_t i = 0; i < xs.size(); ++i)
                if (!same(mine_by_number(xs[i], b), got.data()[i])) return false;
        }
        for (double a : xs) {
            py::array_t<double> got = ufunc(py::float_(a), ya);
            for (size_t i = 0; i < ys.size(); ++i)
                if (!same(mine(a, ys[i]), got.data()[i])) return false;
        }
        return true;
    }

    static bool agrees_extreme(py::module_& np, const char* name, double (*mine)(double, double)) {
        // Every pairing of these values at every position: ties of +0 and -0 among them.
        std::vector<double> xs, ys;
        const double values[] = {0.0, -0.0, 1.0, -1.0, (double)NAN, (double)INFINITY, -(double)INFINITY, 0.5};
        for (int shift = 0; shift < 8; ++shift)
            for (int i = 0; i < 8; ++i) {
                xs.push_back(values[i]);
                ys.push_back(values[(i + shift) % 8]);
            }
        return agrees_binary(np, name, mine, xs, ys, mine);
    }

    template <class F>
    static bool agrees_power(py::module_& np, const char* name, F mine, double (*mine_by_number)(double, double)) {
        std::vector<double> x;
        for (int i = -300; i <= 300; ++i) {
            x.push_back(i / 37.0);
            x.push_back(std::ldexp(1.0 + i / 512.0, i / 8));
        }
        for (double special : {0.0, -0.0, 1e-300, 1e300, (double)NAN, (double)INFINITY, -(double)INFINITY})
            x.push_back(special);
        const std::vector<double> y = {2.0, 0.5, -1.0, 3.0, 1.5, -0.5, 0.0, 1.0, 10.0, -2.0, 1.0 / 3.0, (double)NAN};
        return agrees_binary(np, name, mine, x, y, mine_by_number);
    }

    // Whether std::log / std::exp give numpy's float64 results on a probe set.
    static bool agrees_unary(py::module_& np, const char* name, double (*mine)(double)) {
        kx::QuietFloatingPoint quiet;  // numpy silenced for the checks
        std::vector<double> x;
        for (int i = -4000; i <= 4000; ++i) {
            x.push_back(i / 37.0);
            x.push_back(std::ldexp(1.0 + (i % 512) / 512.0, i / 16));
        }
        for (double special : {0.0, -0.0, 1e-300, 1e300, (double)NAN, (double)INFINITY, -(double)INFINITY})
            x.push_back(special);
        py::array_t<double> xa((py::ssize_t)x.size(), x.data());
        py::array_t<double> got = np.attr(name)(xa);
        for (size_t i = 0; i < x.size(); ++i)
            if (!same(mine(x[i]), got.data()[i])) return false;
        return true;
    }

    mutable std::unordered_map<PyObject*, Entry> kernels_;
    std::unordered_map<PyObject*, kcs::Kernel> transect_;
    std::unordered_set<PyObject*> pure_transect_;
};

// ------------------------------------------------------------------ node classes

// The node classes, looked up once per process (kx::MadeOnce) and never changed after.
struct Classes {
    py::handle leaf, unary_transect, combined_transect, fixed, np_bool, np_float64, np_int64, partial;
    static const Classes& get() {
        static kx::MadeOnce<Classes*> made;  // the classes' modules may be imported here
        return *made.get([] {
            auto* c = new Classes();
            auto attr = [](const char* module, const char* name) {
                return py::object(py::module_::import(module).attr(name)).release();
            };
            c->leaf = attr("kestrium.ruva", "_Factor");
            c->unary_transect = attr("kestrium.transect", "UnaryCrossSectionalFactor");
            c->combined_transect = attr("kestrium.transect", "CombinedCrossSectionalFactor");
            c->fixed = attr("kestrium.fix", "FixedFactor");
            c->np_bool = attr("numpy", "bool_");
            c->np_float64 = attr("numpy", "float64");
            c->np_int64 = attr("numpy", "int64");
            c->partial = attr("functools", "partial");
            return c;
        });
    }
};

inline bool exact(py::handle obj, py::handle cls) { return (PyObject*)Py_TYPE(obj.ptr()) == cls.ptr(); }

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
    std::optional<ke::Plan> compile(py::handle expr) {
        std::optional<Value> top = visit(expr);
        if (!top || top->is_const) return std::nullopt;
        return std::move(plan_);
    }

  private:
    // Each occurrence of a part is compiled where it is met, shared nodes included (the reference
    // loop reads a leaf-like node at each occurrence); a composite node met as an operand is a
    // constant to its kernel, as on the reference path, and a tuple that is no call is declined.
    std::optional<Value> visit(py::handle expr) {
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

    std::optional<Value> read(py::handle node, Part part) {
        const bool leaf = part == Part::Leaf;
        if (leaf && !exact(node, Classes::get().leaf)) return std::nullopt;  // a user's leaf
        std::string key = leaf ? "L" + py::str(node.attr("name")).cast<std::string>()
                               : "N" + std::to_string((std::uintptr_t)node.ptr());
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
    std::optional<py::array> table_values(py::handle table) {
        auto known = values_.arrays.find(table.ptr());
        if (known != values_.arrays.end()) return known->second;
        if (!one_dtype(table)) return std::nullopt;
        py::array data = table.attr("to_numpy")();
        if (!columns_apart(data)) data = fortran(data);
        values_.tables.push_back(py::reinterpret_borrow<py::object>(table));
        values_.arrays.emplace(table.ptr(), data);
        return data;
    }

    // Whether every column of the table has the same type (an empty table counts as one type):
    // `table.dtypes.nunique() <= 1`, without hashing a type per column.  The columns of a pandas
    // table live in blocks of one type each, and the tables read here are mostly one block of
    // thousands of columns: their blocks' types are compared, and only a table without blocks
    // (another frame class) has its columns' types listed.
    static bool one_dtype(py::handle table) {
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

    index column_stride(const py::array& a) const { return native::column_stride(a, ndays_); }

    static bool element_type(const py::array& a, Type* t) {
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

    std::optional<Value> apply(py::handle func, const KernelSpec& spec, std::vector<Value>& values) {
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
    bool take_operands(Kind kind, const std::vector<Value>& values, bool any_array, ke::Step& step, index& offset) {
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
    std::optional<Value> window_step(const KernelSpec& spec, const std::vector<Value>& values, ke::Step step,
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
    TableValues& values_;
    std::unordered_map<std::string, Value> memo_;
    std::vector<py::array> keep_;  // the arrays the sources point into
  public:
    std::vector<py::array> take_arrays() { return std::move(keep_); }
};

}  // namespace kx::native
