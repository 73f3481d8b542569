// The window operators, one row each.  The rows are read by the engine's operation enum and its
// plan switch (core/engine/), by the engine's registry of native kernels and by the
// bindings of kestrium.rolling: adding a window operator is adding a row here (and its kernel).
//
// One-series rows:   X(Op, function, output, kernel name, first argument, window argument,
//                      constructor, constructor's window argument, see also, summary)
// Two-series rows:   X(Op, function, kernel name, first argument, second argument,
//                      constructor, constructor's first argument, constructor's second argument,
//                      operands swapped for the kernel, summary)
//
// `function` is the core kernel in kestrium::rolling; `output` the rule for its element type
// (WindowOut below); the names and texts are those of the module's functions and docstrings.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/rolling/moments.hpp"
#include "core/rolling/pair.hpp"
#include "core/rolling/rank.hpp"
#include "core/rolling/stats.hpp"
#include "core/rolling/weighted.hpp"

#define KESTRIUM_WINDOW_ONE_OPS(X)                                                                                \
    X(Count, count, Int64, "count", "x", "window", "COUNT", "window", nullptr, "滑动真值计数")                    \
    X(TsRank, ts_rank, Float, "ts_rank", "x", "window", "TS_RANK", "window", nullptr, "滑动排序（在时间序列上）") \
    X(Product, product, Sum, "product", "s", "window", "PRODUCT", "window", nullptr, "滑动乘积")                  \
    X(TsZscore, zscore, Float, "zscore", "s", "window", "TS_ZSCORE", "window", nullptr, "滑动z分数")              \
    X(Skew, skew, Float, "skew", "s", "n", "TS_SKEW", "window", nullptr, "滑动偏度")                              \
    X(Kurt, kurt, Float, "kurt", "s", "n", "TS_KURT", "window", nullptr, "滑动峰度")                              \
    X(Avedev, avedev, Float, "avedev", "s", "window", "AVEDEV", "window", nullptr, "滑动平均绝对离差")            \
    X(TsArgmax, ts_argmax, Float, "ts_argmax", "x", "n", "TS_ARGMAX", "n", "TS_ARGMIN", "滑动最大值索引")         \
    X(TsArgmin, ts_argmin, Float, "ts_argmin", "x", "n", "TS_ARGMIN", "n", "TS_ARGMAX", "滑动最小值索引")         \
    X(Ma, ma, Float, "ma", "x", "n", "MA", "window", nullptr, "简单移动平均")                                     \
    X(Ema, ema, Float, "ema", "x", "n", "EMA", "window", nullptr, "指数移动平均 (平滑系数=2)")                    \
    X(Wma, wma, Float, "wma", "x", "n", "WMA", "window", nullptr, "加权移动平均")                                 \
    X(Std, stddev, Float, "std", "x", "n", "STD", "window", nullptr, "移动标准差")                                \
    X(Var, var, Float, "var", "x", "n", "VAR", "window", nullptr, "移动方差")                                     \
    X(Slope, slope, Float, "slope", "y", "n", "SLOPE", "window", nullptr, "滑动线性拟合斜率")                     \
    X(Sum, sum, Sum, "sum", "x", "n", "SUM", "window", nullptr, "滑动求和")                                       \
    X(TsMin, ts_min, Same, "ts_min", "x", "n", "TS_MIN", "window", nullptr, "滑动最小值")                         \
    X(TsMax, ts_max, Same, "ts_max", "x", "n", "TS_MAX", "window", nullptr, "滑动最大值")

// The dependent series comes first for the user of TS_REGRESSION; its kernel takes the regressor first.
#define KESTRIUM_WINDOW_PAIR_OPS(X)                                                                    \
    X(Covariance, covariance, "covariance", "a", "b", "COVARIANCE", "a", "b", false, "滑动协方差")     \
    X(Regression, regression, "regression", "x", "y", "TS_REGRESSION", "Y", "X", true, "滑动拟合回归") \
    X(Correlation, correlation, "correlation", "a", "b", "CORRELATION", "a", "b", false, "滑动皮尔逊相关系数")

namespace kestrium::rolling {

// The element type of a one-series window kernel's output, for input elements of type T:
// float64 always, the input's own type, int64 always, or float64 for float64 input and int64
// for integers and booleans (sums and products, as numpy's reductions give them).
enum class WindowOut { Float, Same, Int64, Sum };

template <WindowOut R, class T>
using window_out_t = std::conditional_t<
    R == WindowOut::Float, double,
    std::conditional_t<R == WindowOut::Same, T, std::conditional_t<R == WindowOut::Int64, std::int64_t, SumType<T>>>>;

}  // namespace kestrium::rolling
