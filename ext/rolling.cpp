// kestrium.rolling: time-series window operators.  Two node classes (a window over one operand, a
// window over several aligned operands), the window kernels the nodes carry and the upper-case
// constructors users call.  Kernel bodies live in core/rolling/; this file converts arguments.
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"

#include "core/rolling/ops.hpp"

#include <string>

namespace py = pybind11;
namespace kr = kestrium::rolling;

namespace {

// ---------------------------------------------------------------- kernel arguments

// The window of a kernel called directly: an integer (numpy integers too) of at least 1.
kr::index kernel_window(const char* kernel, py::handle window) {
    // PyIndex_Check lets through whatever defines __index__: Python ints, numpy integers and also
    // True, which then counts as a window of 1. The float test still refuses a float subclass that
    // defines __index__.
    if (!PyIndex_Check(window.ptr()) || PyFloat_Check(window.ptr()))
        kx::raise_value_error(kx::format("{}: window must be an integer, got {!r}", kernel, window));
    // Windows beyond the addressable range clip to it: they exceed every series.
    Py_ssize_t n = PyNumber_AsSsize_t(window.ptr(), nullptr);
    // -1 is both a legal result and the error return, so only PyErr_Occurred tells them apart.
    // With a null exception type an overflow is clipped without an error: 10**30 becomes the
    // largest Py_ssize_t and passes, -10**30 becomes the smallest and fails the test for at least
    // 1. What remains to be rethrown here is an exception raised by the object's own __index__.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 1) kx::raise_value_error(kx::format("{}: window must be at least 1, got {!r}", kernel, window));
    return n;
}

// Calls f(Strided<T>) with the element type of a kernel array.
template <class F>
decltype(auto) with_elements(const py::array& a, kx::Kind kind, F&& f) {
    // The element type is known only at run time, so f is instantiated once per branch. The return
    // type is deduced from all three branches together, so f must return the same type for each
    // element type; that is why the callers' lambdas spell out `-> py::array`.
    switch (kind) {
        case kx::Kind::Bool:
            return f(kx::strided<bool>(a));
        case kx::Kind::Int:
            return f(kx::strided<int64_t>(a));
        default:
            // Kinds other than Bool and Int are read as double, so the array has to hold float64
            // elements by then.
            return f(kx::strided<double>(a));
    }
}

// One-operand kernel: kernel(values, window) -> length - window + 1 values (element type by rule R).
template <kr::WindowOut R, class Kernel>
py::array run_one(const char* name, py::handle values, py::handle window_arg, Kernel kernel) {
    kx::Kind kind;
    // The array is converted before the window is checked, following the argument order: when both
    // are bad, the error about the values is the one raised. run_two takes its window first and
    // checks it first.
    py::array a = kx::kernel_array(values, &kind);
    const kr::index window = kernel_window(name, window_arg);
    return with_elements(a, kind, [&](auto x) -> py::array {
        using T = std::remove_const_t<std::remove_reference_t<decltype(*x.data)>>;
        // The result is allocated while the GIL is still held, because creating an array is a
        // Python operation. For 10 values and a window of 3 it has 10 - 3 + 1 = 8 elements, the
        // first one belonging to the window that ends at the third value.
        auto [result, out] = kx::new_array<kr::window_out_t<R, T>>(kr::output_length(x.size, window));
        // From here to the end of the lambda no Python object may be created or have its reference
        // count changed: the kernel sees only raw pointers, sizes and steps. `a` is held by the
        // enclosing function, so its memory outlives the call.
        py::gil_scoped_release release;
        kernel(x.data, x.step, x.size, window, out);
        // The explicit move matters: a structured binding is not moved implicitly on return, and a
        // copy would change a reference count while the GIL is released.
        return std::move(result);
    });
}

// Two-operand kernel: kernel(window, a, b) -> length - window + 1 float64 values.
template <class Kernel>
py::array run_two(const char* name, py::handle window_arg, py::handle first, py::handle second, Kernel kernel) {
    const kr::index window = kernel_window(name, window_arg);
    kx::Kind kind_a, kind_b;
    py::array a = kx::kernel_array(first, &kind_a);
    py::array b = kx::kernel_array(second, &kind_b);
    // The kernel is given a single length, that of the first series, so a shorter second series
    // would be read past its end without this check.
    if (a.shape(0) != b.shape(0))
        kx::raise_value_error(
            kx::format("{}: the two series differ in length ({} and {})", name, a.shape(0), b.shape(0)));
    // Nested dispatch: each operand keeps its own element type, so a kernel is compiled for all 3
    // x 3 = 9 pairs, for example a bool series against a float64 one. The result is float64 for
    // each pair.
    return with_elements(a, kind_a, [&](auto xa) -> py::array {
        return with_elements(b, kind_b, [&](auto xb) -> py::array {
            auto [result, out] = kx::new_array<double>(kr::output_length(xa.size, window));
            py::gil_scoped_release release;
            kernel(xa.data, xa.step, xb.data, xb.step, xa.size, window, out);
            return std::move(result);
        });
    });
}

// ---------------------------------------------------------------- node windows

// A window that is not an int of at least 1 would give the node a wrong look-back and misalign the
// kernel's output, and one that makes the node's look-back (operand look-back + window - 1)
// unrepresentable cannot be evaluated, so nodes refuse both when they are built.
void check_node_window(py::handle window) {
    bool valid = kx::is_py_int(window);
    if (valid) {
        // On overflow the conversion returns -1 without setting an exception and reports the
        // direction in `overflow`; a genuine -1 leaves `overflow` at 0 and fails the range test
        // below.
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(window.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int too large for long long counts as valid here: 2**70 is a proper int of at least
        // 1, and whether the look-back it gives can be represented is left to
        // check_window_lookback. One too far below zero has overflow < 0 and is refused.
        valid = overflow > 0 || (overflow == 0 && n >= 1);
    }
    if (!valid) kx::raise_value_error(kx::format("window must be an int of at least 1, got {!r}", window));
}

void check_window_lookback(py::handle window, py::handle operand_lookback) {
    // Added as Python objects, so a huge window cannot wrap around before it is checked. A window
    // of 5 over an operand with look-back 3 gives 3 + 5 - 1 = 7, the value the node's `shift` will
    // report.
    py::object lookback = (py::reinterpret_borrow<py::object>(operand_lookback) + window) - py::int_(1);
    kx::check_lookback(lookback, kx::format("window {!r}", window));
}

// Both __repr__ methods go through this, so a node prints only if its func carries a __name__; the
// constructors do not test for one.
py::object func_name(const py::object& func) { return func.attr("__name__"); }

// ---------------------------------------------------------------- numpy's reduction order

// The vector width of numpy's float64 maximum/minimum reduction on this machine (see
// kr::numpy_reduction_lanes): the candidate whose fold reproduces numpy's answers on rows of
// +0.0, -0.0 and -1.0 (maximum) and on their negations (minimum), of every length up to a few
// vectors of eight; 0 (one by one) if none does.  (Among zeros alone every fold keeps the newest,
// whatever the width: the smaller values in some lanes are what tell the widths apart.)
int detect_numpy_reduction_lanes() {
    // 160 is ten times the widest candidate of 16 lanes, so each candidate meets full vectors as
    // well as every possible length of leftover tail.
    constexpr kr::index kRows = 8, kLongest = 160;
    // A fixed start makes the probe rows the same at each import, so the answer depends only on
    // the numpy and the machine in use. The unsigned arithmetic wraps by definition.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // One row length with numpy's answers to it. Only the sign bits are kept, because +0.0 and
    // -0.0 compare equal and == could not show which of them a fold returned.
    struct Probe {
        std::vector<double> values, negated;  // kRows rows of `length`
        kr::index length;
        std::vector<bool> max_negative, min_negative;
    };
    std::vector<Probe> probes;
    for (kr::index length = 2; length <= kLongest; ++length) {
        Probe probe{std::vector<double>((std::size_t)(kRows * length)), {}, length, {}, {}};
        for (double& v : probe.values) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top two bits are taken because the low bits of a generator that wraps at a power
            // of two repeat with short periods. Of the four values 0 gives -1.0, 1 gives -0.0, and
            // 2 and 3 give +0.0, so about half the entries are +0.0.
            const unsigned pick = (unsigned)(state >> 62);
            v = pick == 0 ? -1.0 : (pick == 1 ? -0.0 : 0.0);
        }
        // Negation turns -1.0 into 1.0 and swaps the two zeros, so the minimum of these rows is
        // again a zero whose sign shows the folding order, unless a row holds nothing but 1.0.
        for (double v : probe.values) probe.negated.push_back(-v);
        for (bool maximum : {true, false}) {
            py::array_t<double> rows({kRows, length}, (maximum ? probe.values : probe.negated).data());
            // Reducing along axis 1 gives one answer per row, so one call yields the signs of all
            // eight rows of this length.
            py::array_t<double> answer = rows.attr(maximum ? "max" : "min")(py::arg("axis") = 1);
            for (kr::index r = 0; r < kRows; ++r)
                (maximum ? probe.max_negative : probe.min_negative).push_back(std::signbit(answer.at(r)));
        }
        probes.push_back(std::move(probe));
    }
    // The first width that agrees on all probes wins, so the order decides when several would
    // agree. numpy was asked once above; here only the local fold is run again for each width.
    for (int lanes : {4, 2, 8, 16, 0}) {
        bool all = true;
        for (const Probe& probe : probes) {
            // The `all` in the condition ends the comparison at the first mismatch, and for the
            // remaining probes this loop then does not start at all.
            for (kr::index r = 0; all && r < kRows; ++r) {
                const kr::index at = r * probe.length;
                // Both directions must match: the maximum over the values and the minimum over
                // their negations. Row r starts at r * length in the flat vector, so row 2 of
                // length 5 starts at element 10.
                all = std::signbit(kr::detail::numpy_reduction<true>(probe.values.data() + at, probe.length, lanes)) ==
                          probe.max_negative[(std::size_t)r] &&
                      std::signbit(kr::detail::numpy_reduction<false>(probe.negated.data() + at, probe.length,
                                                                      lanes)) == probe.min_negative[(std::size_t)r];
            }
        }
        if (all) return lanes;
    }
    return 0;
}

// ---------------------------------------------------------------- docstrings

const char* const ROLLING_WINDOW_FACTOR_DOC =
    "滑动窗口因子类\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "func : function\n"
    "    窗口计算函数\n"
    "window : int\n"
    "    窗口大小\n"
    "factor : kestrium.interface.AbstractFactor\n"
    "    因子\n";

const char* const COMBINED_ROLLING_WINDOW_FACTOR_DOC =
    "组合滑动因子类\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "func : function\n"
    "    窗口计算函数\n"
    "window : int\n"
    "    窗口大小\n"
    "args : kestrium.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "Note\n"
    "----\n"
    "args中所有参数都必须为AbstractFactor的子类对象\n";

// Docstring of a one-operand constructor.
std::string unary_doc(const char* summary, const char* window_name = "window", const char* see_also = nullptr,
                      const char* returns = "kestrium.rolling.RollingWindowFactor") {
    // window_name must be the keyword that def_unary_constructor binds, or help() would show a
    // parameter the function does not accept; the binding macro passes the same table entry to
    // both.
    std::string doc = std::string(summary) +
                      "\n"
                      "\n"
                      "Parameters\n"
                      "----------\n"
                      "factor : kestrium.interface.AbstractFactor\n"
                      "    因子\n" +
                      window_name +
                      " : int\n"
                      "    窗口大小\n";
    // A null see_also leaves the whole section out, heading included.
    if (see_also)
        doc += std::string(
                   "\n"
                   "See also\n"
                   "--------\n") +
               see_also + " : vice versa\n";
    doc += std::string(
               "\n"
               "Returns\n"
               "-------\n") +
           returns + "\n";
    return doc;
}

// Docstring of a two-operand constructor.
std::string binary_doc(const char* summary, const char* first, const char* second) {
    // first and second are named in the order the user passes them, even for constructors that
    // swap their operands before building the node.
    return std::string(summary) +
           "\n"
           "\n"
           "Parameters\n"
           "----------\n" +
           first +
           " : kestrium.interface.AbstractFactor\n"
           "    因子\n" +
           second +
           " : kestrium.interface.AbstractFactor\n"
           "    因子\n"
           "window : int\n"
           "    窗口大小\n"
           "\n"
           "Returns\n"
           "-------\n"
           "kestrium.rolling.CombinedRollingWindowFactor\n";
}

// ---------------------------------------------------------------- module pieces

py::object define_rolling_window_factor(py::module_& m, py::handle abstract_factor) {
    py::object cls = kx::make_class(m, "RollingWindowFactor", py::make_tuple(abstract_factor),
                                    kx::doc("RollingWindowFactor(func, window, factor)", ROLLING_WINDOW_FACTOR_DOC));
    kx::def_method(
        cls, "__init__",
        [](py::object self, py::object func, py::object window, py::object factor) {
            // The order counts: factor must be known to be a node before its `shift` is read, and
            // the window must be a valid int before it enters the look-back sum. The attributes
            // are set last, so a refused call leaves none of them on the object.
            kx::check(kx::is_node(factor));
            check_node_window(window);
            check_window_lookback(window, factor.attr("shift"));
            py::setattr(self, "_func", func);
            py::setattr(self, "_factor", factor);
            py::setattr(self, "_window", window);
        },
        py::arg("func"), py::arg("window"), py::arg("factor"));
    kx::def_property(cls, "dependencies",
                     [](py::object self) -> py::object { return self.attr("_factor").attr("dependencies"); });
    kx::def_property(cls, "expr", [](py::object self) -> py::object {
        // The nested tuple is (func, arguments) in the order the kernel takes them: one-operand
        // kernels are called as kernel(values, window), so the operand's expression comes before
        // the window. The combined class puts its window first for the same reason.
        return py::make_tuple(self.attr("_func"),
                              py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
    });
    kx::def_property(cls, "shift", [](py::object self) -> py::object {
        py::object window = self.attr("_window");
        // A window needs window - 1 earlier rows on top of what its operand needs, so nested
        // windows add up: 3 over 5 over an operand with shift 0 gives 2 + (4 + 0) = 6.
        return (window - py::int_(1)) + self.attr("_factor").attr("shift");
    });
    kx::def_method(cls, "__repr__", [](py::object self) {
        return kx::format("{}({!r}, {})", func_name(self.attr("_func")), self.attr("_factor"), self.attr("_window"));
    });
    return cls;
}

py::object define_combined_rolling_window_factor(py::module_& m, py::handle abstract_factor,
                                                 py::handle shifted_factor) {
    py::object cls =
        kx::make_class(m, "CombinedRollingWindowFactor", py::make_tuple(abstract_factor),
                       kx::doc("CombinedRollingWindowFactor(func, window, *args)", COMBINED_ROLLING_WINDOW_FACTOR_DOC));
    // An owning reference for the lambda to capture: the parameter is a plain handle, which would
    // not keep the class alive as long as the method that uses it.
    py::object shifted = py::reinterpret_borrow<py::object>(shifted_factor);
    kx::def_method(
        cls, "__init__",
        [shifted](py::object self, py::object func, py::object window, py::args args) {
            // All operands are checked before any `shift` is read, so a non-node in last place is
            // refused before the window or the look-backs are looked at.
            for (py::handle arg : args) kx::check(kx::is_node(arg));
            check_node_window(window);
            py::list shifts;
            for (py::handle arg : args) shifts.append(arg.attr("shift"));
            // The interpreter's max: no operands raises its ValueError.
            py::object max_shift = py::module_::import("builtins").attr("max")(shifts);
            // The largest operand look-back decides, since the other operands are shifted up to it
            // below.
            check_window_lookback(window, max_shift);
            py::list factors;
            for (size_t i = 0; i < args.size(); ++i) {
                py::object arg = args[i];
                py::object shift = shifts[i];
                // Operands with different look-backs would not start on the same row, and a
                // two-operand kernel pairs values by position and requires equal lengths. With
                // look-backs 4 and 1 the first operand is kept as it is and the second is wrapped
                // with a shift of 4 - 1 = 3.
                if (shift < max_shift)
                    factors.append(shifted(arg, max_shift - shift));
                else
                    factors.append(arg);
            }
            py::setattr(self, "_func", func);
            py::setattr(self, "_window", window);
            // These are the operands after alignment, so `expr`, `dependencies` and the repr show
            // the shifted wrappers rather than the arguments as passed.
            py::setattr(self, "_factors", factors);
            // Computed once, since max_shift is not stored: operand look-backs 4 and 1 with a
            // window of 5 give 4 + 5 - 1 = 8.
            py::setattr(self, "_shift", (max_shift + window) - py::int_(1));
        },
        py::arg("func"), py::arg("window"));
    kx::def_property(cls, "expr", [](py::object self) -> py::object {
        py::list args;
        // The window leads because two-operand kernels are called as kernel(window, a, b).
        args.append(self.attr("_window"));
        for (py::handle factor : self.attr("_factors")) args.append(factor.attr("expr"));
        return py::make_tuple(self.attr("_func"), py::tuple(args));
    });
    kx::def_property(cls, "shift", [](py::object self) -> py::object { return self.attr("_shift"); });
    kx::def_property(cls, "dependencies", [](py::object self) -> py::object {
        // The operands' dependencies are joined in operand order without removing duplicates: a
        // factor used by both operands is listed twice.
        py::list deps;
        for (py::handle factor : self.attr("_factors"))
            for (py::handle dep : factor.attr("dependencies")) deps.append(dep);
        return deps;
    });
    kx::def_method(cls, "__repr__", [](py::object self) {
        py::list parts;
        for (py::handle factor : self.attr("_factors")) parts.append(py::repr(factor));
        return kx::format("{}({})", func_name(self.attr("_func")), py::str(", ").attr("join")(parts));
    });
    return cls;
}

// Binds a one-operand constructor NAME(factor, <window_name>) building RollingWindowFactor(kernel, window, factor).
void def_unary_constructor(py::module_& m, const char* name, py::object node_class, const char* kernel,
                           const std::string& doc, const char* window_name = "window") {
    // Looked up now and captured, so the kernel must already be defined on m when this runs, and
    // rebinding the module attribute later does not change what the constructor builds.
    py::object kernel_fn = m.attr(kernel);
    m.def(
        name,
        [node_class, kernel_fn](py::object factor, py::object window) { return node_class(kernel_fn, window, factor); },
        py::arg("factor"), py::arg(window_name),
        kx::doc(std::string(name) + "(factor, " + window_name + ")", doc.c_str()));
}

// Binds a two-operand constructor NAME(first, second, window) building
// CombinedRollingWindowFactor(kernel, window, operands), the operands swapped when the kernel
// takes them the other way round.
void def_binary_constructor(py::module_& m, const char* name, py::object node_class, const char* kernel,
                            const char* first, const char* second, bool swap, const std::string& doc) {
    py::object kernel_fn = m.attr(kernel);
    m.def(
        name,
        [node_class, kernel_fn, swap](py::object a, py::object b, py::object window) {
            // Only the operands handed to the node change places. The keywords bound below keep
            // the user's order, so calls by name and by position mean the same.
            return swap ? node_class(kernel_fn, window, b, a) : node_class(kernel_fn, window, a, b);
        },
        py::arg(first), py::arg(second), py::arg("window"),
        kx::doc(std::string(name) + "(" + first + ", " + second + ", window)", doc.c_str()));
}

// The window a kernel is called with: as given, except that kurt, whose windows of 1 to 3 give
// constants without looking at the values, takes a float equal to one of them as that window.
py::object exact_window(const char* kernel, py::object n) {
    // The name is compared as a std::string because == on two char pointers would compare
    // addresses. Python floats and subclasses such as numpy.float64 pass the second test.
    if (std::string(kernel) == "kurt" && PyFloat_Check(n.ptr())) {
        const double w = PyFloat_AsDouble(n.ptr());
        // For kurt 2.0 becomes the int 2, while 4.0 and NaN match none of the three and go on
        // unchanged to kernel_window, which refuses floats.
        if (w == 1.0 || w == 2.0 || w == 3.0) return py::int_((long)w);
    }
    return n;
}

}  // namespace

PYBIND11_MODULE(rolling, m) {
    KX_MODULE_OPTIONS;
    // Stored in a variable shared with the kernel library before any kernel is bound, so no caller
    // can run one with the width still undetermined.
    kr::numpy_reduction_lanes = detect_numpy_reduction_lanes();
    m.attr("_numpy_reduction_lanes") = kr::numpy_reduction_lanes;

    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("np") = py::module_::import("numpy");
    // Both node classes derive from AbstractFactor, so the interface module must import before
    // they can be made; if it fails, importing this module fails with that error.
    py::module_ interface = py::module_::import("kestrium.interface");
    py::object abstract_factor = interface.attr("AbstractFactor");
    py::object shifted_factor = interface.attr("ShiftedFactor");
    py::object binary_combined_factor = interface.attr("BinaryCombinedFactor");
    m.attr("AbstractFactor") = abstract_factor;
    m.attr("ShiftedFactor") = shifted_factor;
    m.attr("BinaryCombinedFactor") = binary_combined_factor;
    m.attr("rolling_window") = py::module_::import("kestrium.utils").attr("rolling_window");

    // What a star import brings in: the constructors with their aliases and EVERY, but neither the
    // kernels nor the node classes, which stay reachable as module attributes. These are only
    // names, so they may be listed before the functions exist, but each must be defined by the end
    // of this function.
    m.attr("__all__") = py::list(py::make_tuple(
        "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW", "TS_KURT",
        "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD", "STDDEV", "VAR",
        "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV"));

    // Made before the table is expanded, because each one-operand constructor captures the class.
    py::object rolling_factor = define_rolling_window_factor(m, abstract_factor);

    // The kernels and their constructors, one row of the window table each.
#define KESTRIUM_BIND_ONE(op, function, output, kernel, first, window, constructor, constructor_window, see_also,   \
                          summary)                                                                                  \
    m.def(                                                                                                          \
        kernel,                                                                                                     \
        [](py::object x, py::object n) {                                                                            \
            return run_one<kr::WindowOut::output>(kernel, x, exact_window(kernel, n),                               \
                                                  [](auto... a) { kr::function(a...); });                           \
        },                                                                                                          \
        py::arg(first), py::arg(window));                                                                           \
    def_unary_constructor(m, constructor, rolling_factor, kernel, unary_doc(summary, constructor_window, see_also), \
                          constructor_window);
    // Each row defines the kernel first and then its constructor, which looks the kernel up on m
    // by name. The kernel's window passes through exact_window before kernel_window checks it.
    KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_BIND_ONE)
#undef KESTRIUM_BIND_ONE

    {
        // Available only after the table above has been expanded, since COUNT is one of its
        // constructors.
        py::object count_constructor = m.attr("COUNT");
        py::object equal = py::module_::import("numpy").attr("equal");
        py::object combined = binary_combined_factor;
        m.def(
            "EVERY",
            [count_constructor, equal, combined](py::object factor, py::object window) {
                // All values in a window are true exactly when their count equals the window: for
                // a window of 3, true, true, false counts 2 and gives false, while three trues
                // count 3 and give true. No kernel of its own is needed, and the result is a
                // BinaryCombinedFactor instead of a window node.
                return combined(equal, count_constructor(factor, window), window);
            },
            py::arg("factor"), py::arg("window"),
            kx::doc(
                "EVERY(factor, window)",
                unary_doc("滑动计数全部为真", "window", nullptr, "kestrium.interface.BinaryCombinedFactor").c_str()));
    }

    // Also made before its table is expanded. It needs ShiftedFactor as well, to align operands
    // with different look-backs.
    py::object combined_factor = define_combined_rolling_window_factor(m, abstract_factor, shifted_factor);
#define KESTRIUM_BIND_PAIR(op, function, kernel, first, second, constructor, constructor_first, constructor_second, \
                           swap, summary)                                                                           \
    m.def(                                                                                                          \
        kernel,                                                                                                     \
        [](py::object window, py::object a, py::object b) {                                                         \
            return run_two(kernel, window, a, b, [](auto... args) { kr::function(args...); });                      \
        },                                                                                                          \
        py::arg("window"), py::arg(first), py::arg(second));                                                        \
    def_binary_constructor(m, constructor, combined_factor, kernel, constructor_first, constructor_second, swap,    \
                           binary_doc(summary, constructor_first, constructor_second));
    // As with the one-operand table, each kernel exists before its constructor captures it. `swap`
    // affects the constructor only; the kernel itself takes its operands in the order of its own
    // parameter names.
    KESTRIUM_WINDOW_PAIR_OPS(KESTRIUM_BIND_PAIR)
#undef KESTRIUM_BIND_PAIR

    // The table's constructors, in its order: the public lists (__all__, the stub) are checked against it.
    py::list operators;
// The same tables expanded a second time, now keeping only the constructor column; the trailing
// `...` swallows the columns after it. EVERY and the aliases are bound outside the tables and so
// do not appear in `_operators`.
#define KESTRIUM_LIST_ONE(op, function, output, kernel, first, window, constructor, ...) operators.append(constructor);
#define KESTRIUM_LIST_PAIR(op, function, kernel, first, second, constructor, ...) operators.append(constructor);
    KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_LIST_ONE)
    KESTRIUM_WINDOW_PAIR_OPS(KESTRIUM_LIST_PAIR)
#undef KESTRIUM_LIST_ONE
#undef KESTRIUM_LIST_PAIR
    m.attr("_operators") = py::tuple(operators);

    // Aliases are the same function objects, not copies, so COV reports COVARIANCE as its __name__
    // and shows that docstring. They come last because each right-hand side must already have been
    // bound by one of the tables.
    m.attr("COV") = m.attr("COVARIANCE");
    m.attr("CORR") = m.attr("CORRELATION");
    m.attr("SMA") = m.attr("MA");
    m.attr("DECAY_LINEAR") = m.attr("WMA");
    m.attr("STDDEV") = m.attr("STD");
    m.attr("HHV") = m.attr("TS_MAX");
    m.attr("LLV") = m.attr("TS_MIN");
}
