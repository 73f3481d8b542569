// The element-wise operators, one row each.  The rows are read by the engine's operation enum,
// the compiler's registry of kernels and its type rules, and the plan's switch: adding an
// element-wise operator is adding a row here and its kernel below.
//
// Rows:   X(Op, kind, output, kernel, check, module, name)
//
// `kind` is how the compiler takes the operands and how the plan runs the kernel (Kind below);
// `output` the rule for the step's element types (ElementOut below); `kernel` the kernel in
// kestrium::engine::kernels; `check` the probe the engine runs once against the Python kernel
// before trusting the operation (None: exact by construction); `module.name` the Python kernel
// whose values the operation reproduces (a dotted name is an attribute path).  The window
// operators have their own table (core/rolling/ops.hpp).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/common/is_nan.hpp"
#include "core/func/fillna.hpp"
#include "core/func/reference.hpp"
#include "core/func/smoother.hpp"

#define KESTRIUM_ELEMENTWISE_OPS(X)                                                               \
    X(DropFirst, DropFirst, Common, view, None, "kestrium.interface", "drop_first")               \
    X(Ref, Ref, Common, view, None, "kestrium.func", "RefFactor._ref")                            \
    X(Add, Binary, Common, add, None, "numpy", "add")                                             \
    X(Subtract, Binary, Number, subtract, None, "numpy", "subtract")                              \
    X(Multiply, Binary, Common, multiply, None, "numpy", "multiply")                              \
    X(Divide, Binary, Float, divide, None, "numpy", "true_divide")                                \
    X(Power, Binary, FloatCommon, power, Power, "numpy", "power")                                 \
    X(Maximum, Binary, Common, maximum, Extreme, "numpy", "maximum")                              \
    X(Minimum, Binary, Common, minimum, Extreme, "numpy", "minimum")                              \
    X(FMax, Binary, Common, fmax, Extreme, "numpy", "fmax")                                       \
    X(FMin, Binary, Common, fmin, Extreme, "numpy", "fmin")                                       \
    X(Less, Binary, Bool, less, None, "numpy", "less")                                            \
    X(LessEqual, Binary, Bool, less_equal, None, "numpy", "less_equal")                           \
    X(Greater, Binary, Bool, greater, None, "numpy", "greater")                                   \
    X(GreaterEqual, Binary, Bool, greater_equal, None, "numpy", "greater_equal")                  \
    X(Equal, Binary, Bool, equal, None, "numpy", "equal")                                         \
    X(NotEqual, Binary, Bool, not_equal, None, "numpy", "not_equal")                              \
    X(LogicalAnd, Binary, Bool, logical_and, None, "numpy", "logical_and")                        \
    X(LogicalOr, Binary, Bool, logical_or, None, "numpy", "logical_or")                           \
    X(Absolute, Unary, Common, absolute, None, "numpy", "absolute")                               \
    X(Sign, Unary, Number, sign, None, "numpy", "sign")                                           \
    X(Log, Unary, Float, log, Transcendental, "numpy", "log")                                     \
    X(Exp, Unary, Float, exp, Transcendental, "numpy", "exp")                                     \
    X(AsFloat, Unary, ToFloat, as_float, None, "kestrium.func", "as_float")                       \
    X(Where, Where, Common, where, None, "numpy", "where")                                        \
    X(Cross, Cross, Bool, cross, None, "kestrium.func", "cross")                                  \
    X(FillValue, FillValue, FloatOnly, fillna_value, None, "kestrium.func", "fillna_value")       \
    X(FillForward, FillForward, NanFree, fillna_forward, None, "kestrium.func", "fillna_forward") \
    X(Dma, Dma, FloatOnly, dma, None, "kestrium._smoother", "dma")                                \
    X(DmaArray, DmaArray, FloatOnly, dma_array, None, "kestrium._smoother", "dma_array")

// Other Python kernels computing an operation of the table above: X(Op, module, name).
#define KESTRIUM_ELEMENTWISE_ALIASES(X) \
    X(Divide, "numpy", "divide")        \
    X(Divide, "kestrium.interface", "true_divide")

namespace kestrium::engine {

// How an operation takes its operands (the compiler) and runs (the plan).  Unary, Binary and
// Where compute each value from the operands' values at its position (Where: the condition, then
// the values chosen between); DropFirst and Ref are views of their operand (values[k:] and
// values[:len - k], k a number); Cross yields one value fewer than its operands; FillValue,
// FillForward and Dma take a number (fill value, fill limit, weight); DmaArray two series.
// Window and WindowPair are the window table's two shapes.
enum class Kind : std::uint8_t {
    Unary,
    Binary,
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

// The element types of an operation's output, as numpy gives them, from its operands' common
// type (bool < int64 < float64; Where's condition takes no part), and the type the kernel runs
// in.  A refused combination (numpy answers it in a type the plan has not, refuses it, or the core
// kernel takes float64 only) leaves the expression to the reference path.
enum class ElementOut : std::uint8_t {
    Common,       // the common type
    Number,       // the common type, refused for bool (numpy has no subtract or sign of booleans)
    Bool,         // bool (comparisons, logical operations, crossings)
    Float,        // float64, refused for bool (numpy answers float16)
    FloatCommon,  // float64, from a float64 common type only (numpy's integer power is its own)
    FloatOnly,    // float64, every operand float64 (core kernels of float64 values)
    ToFloat,      // float64; a float64 operand is passed on as it is
    NanFree,      // the common type; an int64 or bool operand (no NaN in it) is passed on as it is
};

namespace kernels {

// The kernels of the table's rows, each the numpy (or core) function of its row.  A kernel of
// Unary, Binary or Where takes values in the type the operation runs in and returns the output
// value; the rest call the core kernels of the operator modules as their Python kernels do.

// float64 arithmetic, and wrapping int64 arithmetic as numpy's int64 loops.  A bool output holds
// the truth of the int64 result: numpy's add and multiply of booleans are or and and, as the
// maximum and minimum of 0 and 1 are.
#define KESTRIUM_ARITHMETIC(name, symbol)                                    \
    struct name {                                                            \
        double operator()(double x, double y) const { return x symbol y; }   \
        std::int64_t operator()(std::int64_t x, std::int64_t y) const {      \
            return (std::int64_t)(std::uint64_t(x) symbol std::uint64_t(y)); \
        }                                                                    \
    };
KESTRIUM_ARITHMETIC(add, +)
KESTRIUM_ARITHMETIC(subtract, -)
KESTRIUM_ARITHMETIC(multiply, *)
#undef KESTRIUM_ARITHMETIC

struct divide {
    double operator()(double x, double y) const { return x / y; }
};

// numpy's float64 power: pow() between arrays; against a number, the shortcuts of its loop for
// the exponents 2 (a square), 0.5 (a square root) and -1 (a reciprocal).
struct power {
    double operator()(double x, double y) const { return std::pow(x, y); }
    static double by_number(double x, double y) {
        if (y == 2.0) return x * x;
        if (y == 0.5) return std::sqrt(x);
        if (y == -1.0) return 1.0 / x;
        return std::pow(x, y);
    }
};

// The extremes of two values as numpy's vectorised loops give them: NaN wins for maximum and
// minimum and loses for fmax and fmin, and of two equal values (+0 and -0) the second.
#define KESTRIUM_EXTREME(name, order, order_or_equal, nan_operand)                                                 \
    struct name {                                                                                                  \
        double operator()(double x, double y) const { return (x order y || common::is_nan(nan_operand)) ? x : y; } \
        std::int64_t operator()(std::int64_t x, std::int64_t y) const { return x order_or_equal y ? x : y; }       \
    };
KESTRIUM_EXTREME(maximum, >, >=, x)
KESTRIUM_EXTREME(minimum, <, <=, x)
KESTRIUM_EXTREME(fmax, >, >=, y)
KESTRIUM_EXTREME(fmin, <, <=, y)
#undef KESTRIUM_EXTREME

#define KESTRIUM_COMPARISON(name, symbol) \
    struct name {                         \
        template <class W>                \
        bool operator()(W x, W y) const { \
            return x symbol y;            \
        }                                 \
    };
KESTRIUM_COMPARISON(less, <)
KESTRIUM_COMPARISON(less_equal, <=)
KESTRIUM_COMPARISON(greater, >)
KESTRIUM_COMPARISON(greater_equal, >=)
KESTRIUM_COMPARISON(equal, ==)
KESTRIUM_COMPARISON(not_equal, !=)
#undef KESTRIUM_COMPARISON

template <class W>
inline bool truth(W v) {
    return v != W(0);  // NaN is true
}

struct logical_and {
    template <class W>
    bool operator()(W x, W y) const {
        return truth(x) && truth(y);
    }
};
struct logical_or {
    template <class W>
    bool operator()(W x, W y) const {
        return truth(x) || truth(y);
    }
};

struct absolute {
    double operator()(double v) const { return std::fabs(v); }
    std::int64_t operator()(std::int64_t v) const { return v < 0 ? (std::int64_t)(0 - (std::uint64_t)v) : v; }
    bool operator()(bool v) const { return v; }
};

// -1, 0, 1, and NaN for NaN (a negative zero gives 0).
struct sign {
    double operator()(double v) const { return v > 0 ? 1.0 : (v < 0 ? -1.0 : (v == 0 ? 0.0 : v)); }
    std::int64_t operator()(std::int64_t v) const { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
};

struct log {
    template <class T>
    double operator()(T v) const {
        return std::log((double)v);
    }
};
struct exp {
    template <class T>
    double operator()(T v) const {
        return std::exp((double)v);
    }
};
struct as_float {
    template <class T>
    double operator()(T v) const {
        return (double)v;
    }
};

// The value chosen by the condition, read as float64.
struct where {
    template <class W>
    W operator()(double condition, W a, W b) const {
        return truth(condition) ? a : b;
    }
};

struct view {};  // the plan hands on a view of the operand's values

#define KESTRIUM_CORE_KERNEL(name)      \
    struct name {                       \
        template <class... A>           \
        void operator()(A... a) const { \
            kestrium::func::name(a...); \
        }                               \
    };
KESTRIUM_CORE_KERNEL(cross)
KESTRIUM_CORE_KERNEL(fillna_value)
KESTRIUM_CORE_KERNEL(fillna_forward)
KESTRIUM_CORE_KERNEL(dma)
KESTRIUM_CORE_KERNEL(dma_array)
#undef KESTRIUM_CORE_KERNEL

}  // namespace kernels

}  // namespace kestrium::engine
