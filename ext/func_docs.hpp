// Docstrings of kestrium.func.
#pragma once

namespace func_docs {

// The raw literal keeps line breaks and quotes exactly as typed, and the text starts right after
// the opening parenthesis so the docstring has no blank first line. A closing parenthesis directly
// followed by a double quote ends the literal, so that pair must not occur inside the text. Being
// inline constexpr, the pointer can be defined in a header included by several sources, and the
// characters it points to live as long as the process.
inline constexpr const char* AS_FLOAT_DOC = R"(将因子值转换为浮点数 (float64)。

比较、逻辑运算得到的布尔值和计数得到的整数，在使用 DMA、SMA_CN、EMA_CN 之前
需要先转换为浮点数。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子

Returns
-------
kestrium.interface.UnaryCombinedFactor
)";

inline constexpr const char* SIGN_DOC = R"(符号函数: 负数为 -1, 零为 0, 正数为 1, NaN 仍为 NaN。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子

Returns
-------
kestrium.interface.UnaryCombinedFactor
)";

inline constexpr const char* LOG_DOC = R"(自然对数 (以 e 为底)。0 的对数为负无穷, 负数的对数为 NaN。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子

Returns
-------
kestrium.interface.UnaryCombinedFactor
)";

inline constexpr const char* EXP_DOC = R"(指数函数: e 的 factor 次方。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子

Returns
-------
kestrium.interface.UnaryCombinedFactor
)";

inline constexpr const char* EQUAL_DOC = R"(逐元素判断两个值是否相等, NaN 与任何值都不相等。

两个参数都不是因子时直接计算并返回结果。

Parameters
----------
left : kestrium.interface.AbstractFactor or number
right : kestrium.interface.AbstractFactor or number

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

// Taking the power of abs(x) keeps a fractional exponent defined for negative x: x = -4 with e =
// 0.5 gives -1 * 2 = -2, where a plain power would have no real result.
inline constexpr const char* SIGNEDPOWER_DOC = R"(带符号的幂: sign(x) * abs(x) ** e, 结果保留 x 的符号。

Parameters
----------
x : kestrium.interface.AbstractFactor
    因子
e : float or kestrium.interface.AbstractFactor
    指数

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

// Because a shift of 0 hands back the factor itself, callers cannot count on getting a RefFactor
// in that case.
inline constexpr const char* REF_DOC = R"(因子在 shift 个交易日之前的取值。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
shift : int
    向前引用的交易日数, 大于等于 0; 为 0 时返回 factor 本身

Returns
-------
kestrium.func.RefFactor
)";

inline constexpr const char* REF_FACTOR_DOC = R"(引用因子: factor 在 n 个交易日之前的取值。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
n : int
    向前引用的交易日数
)";

// With x at 12 today and 10 d days ago the result is 2.
inline constexpr const char* DELTA_DOC = R"(因子当前值与 d 个交易日之前取值的差: x - REF(x, d)。

Parameters
----------
x : kestrium.interface.AbstractFactor
    因子
d : int
    间隔的交易日数, 大于 0

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

// A move from 10 to 11 gives 11 / 10 - 1 = 0.1: the result is a fraction, not a percentage.
inline constexpr const char* PCT_CHANGE_DOC = R"(因子相对 n 个交易日之前取值的变化率: factor / REF(factor, n) - 1。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
n : int
    间隔的交易日数, 大于 0

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

inline constexpr const char* MIN_DOC = R"(逐元素取两者中的较小值, 任一为 NaN 时结果为 NaN。

两个参数都不是因子时直接计算并返回结果。

Parameters
----------
left : kestrium.interface.AbstractFactor or number
right : kestrium.interface.AbstractFactor or number

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

// The difference from MIN shows only with NaN: for 3 and NaN this gives 3, while MIN gives NaN.
inline constexpr const char* FMIN_DOC = R"(逐元素取两者中的较小值, 忽略 NaN: 仅当两者都为 NaN 时结果为 NaN。

两个参数都不是因子时直接计算并返回结果。

Parameters
----------
left : kestrium.interface.AbstractFactor or number
right : kestrium.interface.AbstractFactor or number

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

inline constexpr const char* MAX_DOC = R"(逐元素取两者中的较大值, 任一为 NaN 时结果为 NaN。

两个参数都不是因子时直接计算并返回结果。

Parameters
----------
left : kestrium.interface.AbstractFactor or number
right : kestrium.interface.AbstractFactor or number

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

inline constexpr const char* FMAX_DOC = R"(逐元素取两者中的较大值, 忽略 NaN: 仅当两者都为 NaN 时结果为 NaN。

两个参数都不是因子时直接计算并返回结果。

Parameters
----------
left : kestrium.interface.AbstractFactor or number
right : kestrium.interface.AbstractFactor or number

Returns
-------
kestrium.interface.BinaryCombinedFactor
)";

// NaN selects true_value because it is not equal to zero. A comparison with a NaN operand yields
// false instead, so it selects false_value.
inline constexpr const char* IF_DOC = R"(条件选择: condition 为真时取 true_value, 否则取 false_value。

condition 不是因子时直接按其真假返回 true_value 或 false_value。

Parameters
----------
condition : kestrium.interface.AbstractFactor
    条件, 非零 (包括 NaN) 为真
true_value : kestrium.interface.AbstractFactor or number
false_value : kestrium.interface.AbstractFactor or number

Returns
-------
kestrium.interface.CombinedFactor
)";

// Equality counts on the previous day but not on the current one: f1 going 10, 11 against a
// constant f2 of 10 crosses, while 9, 10 does not.
inline constexpr const char* CROSS_DOC = R"(上穿: 前一交易日 f1 小于等于 f2, 且当日 f1 大于 f2 时为真。

Parameters
----------
f1 : kestrium.interface.AbstractFactor or number
f2 : kestrium.interface.AbstractFactor or number
    f1 与 f2 中至少有一个是因子

Returns
-------
kestrium.interface.AbstractFactor
)";

// For 'forward' with nv = 2, the series 5, NaN, NaN, NaN becomes 5, 5, 5, NaN, since the third gap
// exceeds the limit.
inline constexpr const char* TS_FILLNA_DOC = R"(沿时间序列填充缺失值 (NaN)。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
nv : float or int
    method 为 'value' 时是填充值; 为 'forward' 时是在最近一个有效值之后
    最多填充的连续缺失值个数; 为 'MA' 时是计算均值的窗口长度 (交易日数)。
    后两种情况下 nv 必须是大于 0 的整数
method : str
    填充方式, 'value', 'forward' 或 'MA', 默认为 'value'

Returns
-------
kestrium.interface.UnaryCombinedFactor
)";

// With alpha = 0.25, a previous Y of 8 and an X of 12, the new Y is 3 + 6 = 9. The factor form of
// alpha is what MCST and FSL rely on, as they pass a weight that varies by day.
inline constexpr const char* DMA_DOC = R"(动态移动平均, 参数alpha

递归公式:
(1) 当alpha是一个浮点数
Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)
(2) 当alpha是一个序列
Y[n] = X[n] * alpha[n] + Y[n-1] * (1 - alpha[n])

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
alpha : array_like
    权重, 一个浮点数或一个因子

Returns
-------
kestrium.interface.CombinedFactor
)";

// M / N is the weight of the new value, so N = 3 and M = 1 give 1/3 to today and 2/3 to the
// previous result.
inline constexpr const char* SMA_CN_DOC = R"(简单移动平均

递归公式:
Y[n] = X[n] * (M / N) + Y[n-1] * (1 - M / N)

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
N : int
M : int

Returns
-------
kestrium.interface.CombinedFactor
)";

// The weight equals that of SMA_CN with M = 1 when N here is twice the other N minus 1: N = 5
// gives 2 / 6 = 1/3, the same as SMA_CN with 3 and 1. KDJ uses this by passing M1 * 2 - 1.
inline constexpr const char* EMA_CN_DOC = R"(指数移动平均

递归公式:
Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1))

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子
N : int

Returns
-------
kestrium.interface.CombinedFactor
)";

}  // namespace func_docs
