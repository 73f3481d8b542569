// Docstrings of kestrium.transect.
#pragma once

namespace transect_docs {

// Each constant is a pointer to a string literal with static storage, so it stays valid for the
// whole run and nobody frees it. Being inline constexpr, the constants can sit in a header
// included by several translation units without duplicate definitions. The Chinese text is in
// ordinary narrow literals, so its bytes follow the compiler's character set settings, while
// Python decodes docstrings as UTF-8.
inline constexpr const char* CROSS_SECTIONAL_DOC = R"(基础横截面因子抽象类)";

// Raw literals keep newlines and indentation exactly as typed, and end at the first closing
// parenthesis followed directly by a double quote. The examples quote names with single quotes,
// which keeps Factor('close') from ending the literal early. In the sample, axis=1 runs along the
// columns, so cummin accumulates across stocks within one date, not through time.
inline constexpr const char* UNARY_DOC = R"(单元横截面因子类

    Parameters
    ----------
    func : callable
        横截面计算函数，第一个参数为因子值表（pandas.DataFrame，行为日期，列为股票），
        其后依次为 args 与 kwargs，返回相同行列的 pandas.DataFrame
    factor : kestrium.interface.AbstractFactor
        因子
    args :
        传给 func 的其他位置参数
    kwargs :
        传给 func 的关键字参数

    Examples
    --------
    >>> def cummin(df, **kwargs):
    ...     return df.cummin(axis=1, **kwargs)
    >>> UnaryCrossSectionalFactor(cummin, Factor('close'))
    CrossSectional(cummin, Factor('close'))
    )";

// Unlike the unary form, func receives one table per factor, in the order the factors were passed.
// The sample starts sum from dfs[0] rather than the default 0, so two factors give dfs[0] +
// dfs[1]; with no factors, dfs[0] would raise an IndexError.
inline constexpr const char* COMBINED_DOC = R"(组合多个因子为新的横截面因子类

    Parameters
    ----------
    func : callable
        横截面计算函数，依次接收每个因子的因子值表（pandas.DataFrame，行为日期，列为股票），
        返回相同行列的 pandas.DataFrame
    factors :
        参与计算的因子（kestrium.interface.AbstractFactor）

    Examples
    --------
    >>> def add(*dfs):
    ...     return sum(dfs[1:], dfs[0])
    >>> CombinedCrossSectionalFactor(add, Factor('close'), Factor('open'))
    CrossSectional(<function add at 0x...>, (Factor('close'), Factor('open')))
    )";

// Kernel texts describe functions from DataFrame to DataFrame; the matching text without KERNEL
// describes the version that takes a factor and returns a factor object. For a row 10, 20, 20, 30
// ranked ascending, average gives 1, 2.5, 2.5, 4; min gives 1, 2, 2, 4; max gives 1, 3, 3, 4;
// first gives 1, 2, 3, 4; dense gives 1, 2, 2, 3.
inline constexpr const char* RANK_KERNEL_DOC = R"(
    横截面排名

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    kwargs :
        method : str, 默认 'average'
            相同值的排名方式：average 取相同值的平均排名；min 取最低排名；max 取最高排名；
            first 按在截面中出现的顺序排名；dense 与 min 相同，但组与组之间排名只增加 1
        ascending : boolean, 默认 True
            是否升序排名

    Returns
    -------
    pandas.DataFrame
    )";

// Repeats the method and ascending options of the kernel text, so a change to either option has to
// be made in both.
inline constexpr const char* RANK_DOC = R"(
    横截面排名

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    method : str, 默认 'average'
        相同值的排名方式：
        - average: 相同值取其所在组的平均排名
        - min: 相同值取其所在组的最低排名
        - max: 相同值取其所在组的最高排名
        - first: 相同值按照在截面中出现的顺序排名
        - dense: 与 min 相同，但组与组之间的排名只增加 1
    ascending : boolean, 默认 True
        是否升序排名

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// The divisor is the row's sum of absolute values, so signs survive: a row 1, -3 with to = 1 is
// divided by 4 and becomes 0.25, -0.75.
inline constexpr const char* SCALE_KERNEL_DOC = R"(
    横截面缩放函数

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    to : float or int, 默认 1
        缩放系数，缩放后每个截面因子值的绝对值之和等于该值

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* SCALE_DOC = R"(
    横截面缩放

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    to : float or int, 默认 1
        缩放系数，缩放后每个截面因子值的绝对值之和等于该值

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// The mean is taken per date across stocks, so a row 1, 2, 6 with mean 3 becomes -2, -1, 3.
inline constexpr const char* DEMEAN_KERNEL_DOC = R"(
    横截面去平均函数

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* DEMEAN_DOC = R"(
    横截面去平均

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

inline constexpr const char* ZSCORE_KERNEL_DOC = R"(
    横截面z-score函数

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* ZSCORE_DOC = R"(
    横截面z-score

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// With bins = 5 the group labels run 1 to 5 when ascending and 5 down to 1 when descending; the
// direction changes the labels, not the number of groups.
inline constexpr const char* QUANTILE_KERNEL_DOC = R"(
    横截面分为数函数

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    bins : int, 默认 5
        分位数个数，例如 10 表示分为十组
    ascending : boolean, 默认 True
        升序或降序，降序时组号为 [bins, bins-1, ..., 1]

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* QUANTILE_DOC = R"(
    横截面分位数

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    bins : int, 默认 5
        分位数个数，例如 10 表示分为十组
    ascending : boolean, 默认 True
        升序或降序，降序时组号为 [bins, bins-1, ..., 1]

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// The result is a 0/1 mask, not the selected factor values. With pct false the threshold is a
// count: threshold 2 on a row 10, 20, 30, 40 marks 0, 0, 1, 1.
inline constexpr const char* TOP_KERNEL_DOC = R"(
    横截面截取排名最高（顶部）函数
    按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    threshold : int or float, 默认 50(%)
        截取阈值
    pct : boolean, 默认 False
        是否按照百分比截取

    See also
    --------
    bottom : 截取底部

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* BOTTOM_KERNEL_DOC = R"(
    横截面截取排名最低（底部）函数
    按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    threshold : int or float, 默认 50(%)
        截取阈值
    pct : boolean, 默认 False
        是否按照百分比截取

    See also
    --------
    top : 截取顶部

    Returns
    -------
    pandas.DataFrame
    )";

// The cross-reference uses the upper-case name for the factor version, while the kernel text uses
// lower case; keep the two styles apart when renaming.
inline constexpr const char* TOP_DOC = R"(
    横截面截取排名最高（顶部）
    按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    threshold : int or float, 默认 50(%)
        截取阈值
    pct : boolean, 默认 False
        是否按照百分比截取

    See also
    --------
    BOTTOM : 底部 N(%)

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

inline constexpr const char* BOTTOM_DOC = R"(
    横截面截取排名最低（底部）
    按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    threshold : int or float, 默认 50(%)
        截取阈值
    pct : boolean, 默认 False
        是否按照百分比截取

    See also
    --------
    TOP : 顶部 N(%)

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// Grouping is by date and industry together: two stocks of one industry at 2 and 4 have mean 3 and
// become -1 and 1.
inline constexpr const char* INDUSTRY_NEUTRALIZE_KERNEL_DOC = R"(
    行业中性化函数：每个交易日的因子值减去其所属行业当日的均值

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    source : str, 默认 'citics_2019'
        行业分类来源，例如 sws: 申万, citics: 中信, citics_2019: 中信, gildata: 聚源，
        其他取值参见 norvane 文档

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* INDUSTRY_NEUTRALIZE_DOC = R"(
    行业中性化：每个交易日的因子值减去其所属行业当日的均值

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    source : str, 默认 'citics_2019'
        行业分类来源，可选 sws: 申万, citics: 中信, citics_2019: 中信, jy: 聚源

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// Only missing entries change: an industry holding 2, missing, 4 on one date is filled to 2, 3, 4.
inline constexpr const char* FILLNA_KERNEL_DOC = R"(
    行业均值填充函数：每个交易日的缺失值用其所属行业当日的均值填充

    Parameters
    ----------
    df : pandas.DataFrame
        因子值，行为日期，列为股票
    source : str, 默认 'citics_2019'
        行业分类来源，例如 sws: 申万, citics: 中信, citics_2019: 中信, gildata: 聚源，
        其他取值参见 norvane 文档

    Returns
    -------
    pandas.DataFrame
    )";

inline constexpr const char* FILLNA_DOC = R"(
    行业均值填充：每个交易日的缺失值用其所属行业当日的均值填充

    Parameters
    ----------
    factor : kestrium.interface.AbstractFactor
        因子
    source : str, 默认 'citics_2019'
        行业分类来源，可选 sws: 申万, citics: 中信, citics_2019: 中信, jy: 聚源

    Returns
    -------
    kestrium.transect.UnaryCrossSectionalFactor
    )";

// The result is what the fit leaves over, Y minus the fitted value. For X = 1, 2, 3 and Y = 3, 5,
// 7, a constant allows θ = 2 and C = 1 with zero residuals; without it, least squares gives θ =
// 34/14 and the residuals no longer vanish.
inline constexpr const char* REGRESSION_KERNEL_DOC = R"(
    横截面回归残差函数

    Parameters
    ----------
    Y : pandas.DataFrame
        拟合目标的因子值，行为日期，列为股票
    X : pandas.DataFrame
        回归因子 X1, X2, ..., Xk 的因子值，与 Y 行列相同
    add_const : boolean, 默认 True
        是否添加常数项：True 时拟合 X·θ + C = Y，False 时拟合 X·θ = Y

    Returns
    -------
    pandas.DataFrame
    )";

// Returns the combined type rather than the unary one because Y and X are both factors; Y comes
// first, as in the kernel.
inline constexpr const char* REGRESSION_DOC = R"(
    横截面回归残差

    Parameters
    ----------
    Y : kestrium.interface.AbstractFactor
        拟合目标
    X : kestrium.interface.AbstractFactor
        回归因子 X1, X2, ..., Xk
    add_const : boolean, 默认 True
        是否添加常数项：True 时拟合 X·θ + C = Y，False 时拟合 X·θ = Y

    Returns
    -------
    kestrium.transect.CombinedCrossSectionalFactor

    Examples
    --------
    >>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))
    )";

}  // namespace transect_docs
