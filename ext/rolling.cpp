// kestrium.rolling: time-series window operators.  Two node classes (a window over one operand, a
// window over several aligned operands), the window kernels the nodes carry and the upper-case
// constructors users call.  Kernel bodies live in core/window*.hpp; this file converts arguments.
#include "common/pyhelpers.hpp"

#include "window_moments.hpp"
#include "window_pair.hpp"
#include "window_rank.hpp"
#include "window_stats.hpp"
#include "window_weighted.hpp"

#include <string>

namespace py = pybind11;
namespace kr = kestrium::rolling;

namespace {

// ---------------------------------------------------------------- kernel arguments

// The window of a kernel called directly: an integer (numpy integers too) of at least 1.
kr::index kernel_window(const char* kernel, py::handle window) {
    if (!PyIndex_Check(window.ptr()) || PyFloat_Check(window.ptr()))
        kx::raise_value_error(kx::format("{}: window must be an integer, got {!r}", kernel, window));
    // Windows beyond the addressable range clip to it: they exceed every series.
    Py_ssize_t n = PyNumber_AsSsize_t(window.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 1) kx::raise_value_error(kx::format("{}: window must be at least 1, got {!r}", kernel, window));
    return n;
}

template <class T>
using FloatOut = double;
template <class T>
using SameOut = T;
template <class T>
using Int64Out = int64_t;
template <class T>
using SumOut = kr::SumType<T>;

// Calls f(Strided<T>) with the element type of a kernel array.
template <class F>
decltype(auto) with_elements(const py::array& a, kx::Kind kind, F&& f) {
    switch (kind) {
        case kx::Kind::Bool: return f(kx::strided<bool>(a));
        case kx::Kind::Int: return f(kx::strided<int64_t>(a));
        default: return f(kx::strided<double>(a));
    }
}

// One-operand kernel: kernel(values, window) -> length - window + 1 values of type OutOf<T>.
template <template <class> class OutOf, class Kernel>
py::array run_one(const char* name, py::handle values, py::handle window_arg, Kernel kernel) {
    kx::Kind kind;
    py::array a = kx::kernel_array(values, &kind);
    const kr::index window = kernel_window(name, window_arg);
    return with_elements(a, kind, [&](auto x) -> py::array {
        using T = std::remove_const_t<std::remove_reference_t<decltype(*x.data)>>;
        auto [result, out] = kx::new_array<OutOf<T>>(kr::output_length(x.size, window));
        py::gil_scoped_release release;
        kernel(x.data, x.step, x.size, window, out);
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
    if (a.shape(0) != b.shape(0))
        kx::raise_value_error(kx::format("{}: the two series differ in length ({} and {})", name, a.shape(0),
                                         b.shape(0)));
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
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(window.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        valid = overflow > 0 || (overflow == 0 && n >= 1);
    }
    if (!valid) kx::raise_value_error(kx::format("window must be an int of at least 1, got {!r}", window));
}

void check_window_lookback(py::handle window, py::handle operand_lookback) {
    py::object lookback = (py::reinterpret_borrow<py::object>(operand_lookback) + window) - py::int_(1);
    kx::check_lookback(lookback, kx::format("window {!r}", window));
}

py::object func_name(const py::object& func) { return func.attr("__name__"); }

// ---------------------------------------------------------------- numpy's reduction order

// The vector width of numpy's float64 maximum/minimum reduction on this machine (see
// kr::numpy_reduction_lanes): the candidate whose fold reproduces numpy's answers on rows of
// +0.0, -0.0 and -1.0 (maximum) and on their negations (minimum), of every length up to a few
// vectors of eight; 0 (one by one) if none does.  (Among zeros alone every fold keeps the newest,
// whatever the width: the smaller values in some lanes are what tell the widths apart.)
int detect_numpy_reduction_lanes() {
    constexpr kr::index kRows = 8, kLongest = 160;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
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
            const unsigned pick = (unsigned)(state >> 62);
            v = pick == 0 ? -1.0 : (pick == 1 ? -0.0 : 0.0);
        }
        for (double v : probe.values) probe.negated.push_back(-v);
        for (bool maximum : {true, false}) {
            py::array_t<double> rows({kRows, length}, (maximum ? probe.values : probe.negated).data());
            py::array_t<double> answer = rows.attr(maximum ? "max" : "min")(py::arg("axis") = 1);
            for (kr::index r = 0; r < kRows; ++r)
                (maximum ? probe.max_negative : probe.min_negative).push_back(std::signbit(answer.at(r)));
        }
        probes.push_back(std::move(probe));
    }
    for (int lanes : {4, 2, 8, 16, 0}) {
        bool all = true;
        for (const Probe& probe : probes) {
            for (kr::index r = 0; all && r < kRows; ++r) {
                const kr::index at = r * probe.length;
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
    if (see_also)
        doc += std::string("\n"
                           "See also\n"
                           "--------\n") +
               see_also + " : vice versa\n";
    doc += std::string("\n"
                       "Returns\n"
                       "-------\n") +
           returns + "\n";
    return doc;
}

// Docstring of a two-operand constructor.
std::string binary_doc(const char* summary, const char* first, const char* second) {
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
                                    ROLLING_WINDOW_FACTOR_DOC);
    kx::def_method(cls, "__init__", [](py::object self, py::object func, py::object window, py::object factor) {
        kx::check(kx::is_node(factor));
        check_node_window(window);
        check_window_lookback(window, factor.attr("shift"));
        py::setattr(self, "_func", func);
        py::setattr(self, "_factor", factor);
        py::setattr(self, "_window", window);
    }, py::arg("func"), py::arg("window"), py::arg("factor"));
    kx::def_property(cls, "dependencies", [](py::object self) -> py::object {
        return self.attr("_factor").attr("dependencies");
    });
    kx::def_property(cls, "expr", [](py::object self) -> py::object {
        return py::make_tuple(self.attr("_func"),
                              py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
    });
    kx::def_property(cls, "shift", [](py::object self) -> py::object {
        py::object window = self.attr("_window");
        return (window - py::int_(1)) + self.attr("_factor").attr("shift");
    });
    kx::def_method(cls, "__repr__", [](py::object self) {
        return kx::format("{}({!r}, {})", func_name(self.attr("_func")), self.attr("_factor"),
                          self.attr("_window"));
    });
    return cls;
}

py::object define_combined_rolling_window_factor(py::module_& m, py::handle abstract_factor,
                                                 py::handle shifted_factor) {
    py::object cls = kx::make_class(m, "CombinedRollingWindowFactor", py::make_tuple(abstract_factor),
                                    COMBINED_ROLLING_WINDOW_FACTOR_DOC);
    py::object shifted = py::reinterpret_borrow<py::object>(shifted_factor);
    kx::def_method(cls, "__init__",
        [shifted](py::object self, py::object func, py::object window, py::args args) {
            for (py::handle arg : args) kx::check(kx::is_node(arg));
            check_node_window(window);
            py::list shifts;
            for (py::handle arg : args) shifts.append(arg.attr("shift"));
            // The interpreter's max: no operands raises its ValueError.
            py::object max_shift = py::module_::import("builtins").attr("max")(shifts);
            check_window_lookback(window, max_shift);
            py::list factors;
            for (size_t i = 0; i < args.size(); ++i) {
                py::object arg = args[i];
                py::object shift = shifts[i];
                if (shift < max_shift) factors.append(shifted(arg, max_shift - shift));
                else factors.append(arg);
            }
            py::setattr(self, "_func", func);
            py::setattr(self, "_window", window);
            py::setattr(self, "_factors", factors);
            py::setattr(self, "_shift", (max_shift + window) - py::int_(1));
        },
        py::arg("func"), py::arg("window"));
    kx::def_property(cls, "expr", [](py::object self) -> py::object {
        py::list args;
        args.append(self.attr("_window"));
        for (py::handle factor : self.attr("_factors")) args.append(factor.attr("expr"));
        return py::make_tuple(self.attr("_func"), py::tuple(args));
    });
    kx::def_property(cls, "shift", [](py::object self) -> py::object { return self.attr("_shift"); });
    kx::def_property(cls, "dependencies", [](py::object self) -> py::object {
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
    py::object kernel_fn = m.attr(kernel);
    m.def(name, [node_class, kernel_fn](py::object factor, py::object window) {
        return node_class(kernel_fn, window, factor);
    }, py::arg("factor"), py::arg(window_name), doc.c_str());
}

}  // namespace

PYBIND11_MODULE(rolling, m) {
    KX_MODULE_OPTIONS;
    kr::numpy_reduction_lanes = detect_numpy_reduction_lanes();
    m.attr("_numpy_reduction_lanes") = kr::numpy_reduction_lanes;

    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("np") = py::module_::import("numpy");
    py::module_ interface = py::module_::import("kestrium.interface");
    py::object abstract_factor = interface.attr("AbstractFactor");
    py::object shifted_factor = interface.attr("ShiftedFactor");
    py::object binary_combined_factor = interface.attr("BinaryCombinedFactor");
    m.attr("AbstractFactor") = abstract_factor;
    m.attr("ShiftedFactor") = shifted_factor;
    m.attr("BinaryCombinedFactor") = binary_combined_factor;
    m.attr("rolling_window") = py::module_::import("kestrium.utils").attr("rolling_window");

    m.attr("__all__") = py::list(py::make_tuple(
        "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW",
        "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD",
        "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV"));

    py::object rolling_factor = define_rolling_window_factor(m, abstract_factor);

    m.def("count", [](py::object x, py::object window) {
        return run_one<Int64Out>("count", x, window, [](auto... a) { kr::count(a...); });
    }, py::arg("x"), py::arg("window"));
    def_unary_constructor(m, "COUNT", rolling_factor, "count", unary_doc("滑动真值计数"));

    m.def("ts_rank", [](py::object x, py::object window) {
        return run_one<FloatOut>("ts_rank", x, window, [](auto... a) { kr::ts_rank(a...); });
    }, py::arg("x"), py::arg("window"));
    def_unary_constructor(m, "TS_RANK", rolling_factor, "ts_rank", unary_doc("滑动排序（在时间序列上）"));

    {
        py::object count_constructor = m.attr("COUNT");
        py::object equal = py::module_::import("numpy").attr("equal");
        py::object combined = binary_combined_factor;
        m.def("EVERY", [count_constructor, equal, combined](py::object factor, py::object window) {
            return combined(equal, count_constructor(factor, window), window);
        }, py::arg("factor"), py::arg("window"),
        unary_doc("滑动计数全部为真", "window", nullptr, "kestrium.interface.BinaryCombinedFactor").c_str());
    }

    m.def("product", [](py::object s, py::object window) {
        return run_one<SumOut>("product", s, window, [](auto... a) { kr::product(a...); });
    }, py::arg("s"), py::arg("window"));
    def_unary_constructor(m, "PRODUCT", rolling_factor, "product", unary_doc("滑动乘积"));

    py::object combined_factor = define_combined_rolling_window_factor(m, abstract_factor, shifted_factor);

    auto def_binary_constructor = [&m, combined_factor](const char* name, const char* kernel, const char* first,
                                                        const char* second, bool swap, const std::string& doc) {
        py::object kernel_fn = m.attr(kernel);
        py::object node_class = combined_factor;
        m.def(name, [node_class, kernel_fn, swap](py::object a, py::object b, py::object window) {
            return swap ? node_class(kernel_fn, window, b, a) : node_class(kernel_fn, window, a, b);
        }, py::arg(first), py::arg(second), py::arg("window"), doc.c_str());
    };

    m.def("covariance", [](py::object window, py::object a, py::object b) {
        return run_two("covariance", window, a, b, [](auto... args) { kr::covariance(args...); });
    }, py::arg("window"), py::arg("a"), py::arg("b"));
    def_binary_constructor("COVARIANCE", "covariance", "a", "b", false, binary_doc("滑动协方差", "a", "b"));
    m.attr("COV") = m.attr("COVARIANCE");

    m.def("regression", [](py::object window, py::object x, py::object y) {
        return run_two("regression", window, x, y, [](auto... args) { kr::regression(args...); });
    }, py::arg("window"), py::arg("x"), py::arg("y"));
    // The dependent series comes first for the user; the kernel takes the regressor first.
    def_binary_constructor("TS_REGRESSION", "regression", "Y", "X", true, binary_doc("滑动拟合回归", "Y", "X"));

    m.def("zscore", [](py::object s, py::object window) {
        return run_one<FloatOut>("zscore", s, window, [](auto... a) { kr::zscore(a...); });
    }, py::arg("s"), py::arg("window"));
    def_unary_constructor(m, "TS_ZSCORE", rolling_factor, "zscore", unary_doc("滑动z分数"));

    m.def("skew", [](py::object s, py::object n) {
        return run_one<FloatOut>("skew", s, n, [](auto... a) { kr::skew(a...); });
    }, py::arg("s"), py::arg("n"));
    def_unary_constructor(m, "TS_SKEW", rolling_factor, "skew", unary_doc("滑动偏度"));

    m.def("kurt", [](py::object s, py::object n) -> py::array {
        // Windows of 1 to 3 give constants without looking at the values; a float window equal to
        // one of them counts as that window.
        if (PyFloat_Check(n.ptr())) {
            const double w = PyFloat_AsDouble(n.ptr());
            if (w == 1.0 || w == 2.0 || w == 3.0) return run_one<FloatOut>("kurt", s, py::int_((long)w),
                                                                           [](auto... a) { kr::kurt(a...); });
        }
        return run_one<FloatOut>("kurt", s, n, [](auto... a) { kr::kurt(a...); });
    }, py::arg("s"), py::arg("n"));
    def_unary_constructor(m, "TS_KURT", rolling_factor, "kurt", unary_doc("滑动峰度"));

    m.def("avedev", [](py::object s, py::object window) {
        return run_one<FloatOut>("avedev", s, window, [](auto... a) { kr::avedev(a...); });
    }, py::arg("s"), py::arg("window"));
    def_unary_constructor(m, "AVEDEV", rolling_factor, "avedev", unary_doc("滑动平均绝对离差"));

    m.def("ts_argmax", [](py::object x, py::object n) {
        return run_one<FloatOut>("ts_argmax", x, n, [](auto... a) { kr::ts_argmax(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "TS_ARGMAX", rolling_factor, "ts_argmax", unary_doc("滑动最大值索引", "n", "TS_ARGMIN"),
                          "n");

    m.def("ts_argmin", [](py::object x, py::object n) {
        return run_one<FloatOut>("ts_argmin", x, n, [](auto... a) { kr::ts_argmin(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "TS_ARGMIN", rolling_factor, "ts_argmin", unary_doc("滑动最小值索引", "n", "TS_ARGMAX"),
                          "n");

    m.def("correlation", [](py::object window, py::object a, py::object b) {
        return run_two("correlation", window, a, b, [](auto... args) { kr::correlation(args...); });
    }, py::arg("window"), py::arg("a"), py::arg("b"));
    def_binary_constructor("CORRELATION", "correlation", "a", "b", false, binary_doc("滑动皮尔逊相关系数", "a", "b"));
    m.attr("CORR") = m.attr("CORRELATION");

    m.def("ma", [](py::object x, py::object n) {
        return run_one<FloatOut>("ma", x, n, [](auto... a) { kr::ma(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "MA", rolling_factor, "ma", unary_doc("简单移动平均"));
    m.attr("SMA") = m.attr("MA");

    m.def("ema", [](py::object x, py::object n) {
        return run_one<FloatOut>("ema", x, n, [](auto... a) { kr::ema(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "EMA", rolling_factor, "ema", unary_doc("指数移动平均 (平滑系数=2)"));

    m.def("wma", [](py::object x, py::object n) {
        return run_one<FloatOut>("wma", x, n, [](auto... a) { kr::wma(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "WMA", rolling_factor, "wma", unary_doc("加权移动平均"));
    m.attr("DECAY_LINEAR") = m.attr("WMA");

    m.def("std", [](py::object x, py::object n) {
        return run_one<FloatOut>("std", x, n, [](auto... a) { kr::stddev(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "STD", rolling_factor, "std", unary_doc("移动标准差"));
    m.attr("STDDEV") = m.attr("STD");

    m.def("var", [](py::object x, py::object n) {
        return run_one<FloatOut>("var", x, n, [](auto... a) { kr::var(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "VAR", rolling_factor, "var", unary_doc("移动方差"));

    m.def("slope", [](py::object y, py::object n) {
        return run_one<FloatOut>("slope", y, n, [](auto... a) { kr::slope(a...); });
    }, py::arg("y"), py::arg("n"));
    def_unary_constructor(m, "SLOPE", rolling_factor, "slope", unary_doc("滑动线性拟合斜率"));

    m.def("sum", [](py::object x, py::object n) {
        return run_one<SumOut>("sum", x, n, [](auto... a) { kr::sum(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "SUM", rolling_factor, "sum", unary_doc("滑动求和"));

    m.def("ts_min", [](py::object x, py::object n) {
        return run_one<SameOut>("ts_min", x, n, [](auto... a) { kr::ts_min(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "TS_MIN", rolling_factor, "ts_min", unary_doc("滑动最小值"));

    m.def("ts_max", [](py::object x, py::object n) {
        return run_one<SameOut>("ts_max", x, n, [](auto... a) { kr::ts_max(a...); });
    }, py::arg("x"), py::arg("n"));
    def_unary_constructor(m, "TS_MAX", rolling_factor, "ts_max", unary_doc("滑动最大值"));

    m.attr("HHV") = m.attr("TS_MAX");
    m.attr("LLV") = m.attr("TS_MIN");
}
