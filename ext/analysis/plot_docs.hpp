// Docstrings of kestrium.analysis.plot.  The first line gives each function its signature
// (CPython reads it up to the "--" line and strips it from __doc__); it must be ASCII, so default
// titles are written with \u escapes there.
#pragma once

namespace plot_docs {

// A module has no call signature, so this text has no "--" block and may begin with Chinese
// directly.
inline constexpr const char* MODULE = "分析图表：每个函数由分析结果构建一个 bokeh 图形并返回，不显示也不保存。";

// The name before "(" must equal the function's registered name, and the closing ")" must be
// followed by the "--" line and an empty line; otherwise CPython finds no signature and leaves the
// whole text in __doc__.
inline constexpr const char* FIGURE = R"(_figure(*args, **kwargs)
--

按已安装的 bokeh 版本添加 sizing_mode="scale_width"（0.12.10 之前为 responsive=True）后创建图形。)";

inline constexpr const char* FIGURE_KEYWORD = R"(_figure_keyword(version)
--

给定 bokeh 版本号时 _figure 添加的关键字参数 (名称, 取值)。)";

inline constexpr const char* ENSURE_COLUMN = R"(_ensure_column(df)
--

为 ColumnDataSource 准备表格：分类列索引换成普通列标签（在副本上），行索引命名为 "index"。)";

inline constexpr const char* FACTOR_DISTRIBUTE = R"(factor_distribute(factors)
--

因子分布箱形图：每个日期一个箱体（四分位数、1.5 倍四分位距的须线）及须线以外的离群点。)";

inline constexpr const char* FACTOR_CORRELATION = R"(factor_correlation(corr)
--

因子自相关性：每个滞后期一根柱子。)";

inline constexpr const char* FACTOR_INDUSTRY_DISTRIBUTE = R"(factor_industry_distribute(distribute, title)
--

行业因子均值：每个行业一根柱子。)";

inline constexpr const char* FACTOR_MARKET_CAP_DISTRIBUTE = R"(factor_market_cap_distribute(distribute, title)
--

市值分组因子值：每个市值分组一条随时间变化的折线。)";

inline constexpr const char* IC_SERIES = R"(ic_series(series, title='IC \u53d8\u5316\u56fe', rolling=12)
--

IC 变化图：每个日期的 IC 柱状图，rolling 为真时加上滚动均值线。)";

inline constexpr const char* IC_HEATMAP = R"(ic_heatmap(series)
--

IC 热度图：年份对月份的网格，颜色为当月 IC 均值。)";

inline constexpr const char* IC_HISTOGRAM = R"(ic_histogram(series)
--

IC 频率分布图：IC 直方图、拟合的正态密度曲线及均值线。)";

inline constexpr const char* IC_INDUSTRY_DISTRIBUTE = R"(ic_industry_distribute(distribute, title)
--

IC 行业分布：每个行业一根柱子。)";

inline constexpr const char* IC_DECAY = R"(ic_decay(decay, title='IC\u8870\u51cf\u7387')
--

IC 衰减率：每个滞后期一根柱子，滞后期 k 画在 k + 1 处。)";

// quantile_figs passes one benchmark object to this builder for every holding period, so changing
// it in place would alter the later figures.
inline constexpr const char* QUANTILE_FACTOR_RETURNS =
    R"(quantile_factor_returns(cumulative_returns, benchmark=None, title='\u5206\u7ec4\u7d2f\u79ef\u6536\u76ca\u5206\u6790')
--

分组累积收益：每个分组一条折线，给定基准时另加一条基准线。不修改传入的表格和基准序列。)";

// Row order sets the sign: 0.05 in the first row and 0.02 in the last give 0.03, the reverse gives
// -0.03.
inline constexpr const char* TOP_BOTTOM_SPREAD_RETURNS = R"(top_bottom_spread_returns(returns)
--

高低分组收益：首行减末行的收益差柱状图，及右轴上的累积收益差折线。)";

inline constexpr const char* QUANTILE_TURNOVER = R"(quantile_turnover(turnover, title='\u5206\u7ec4\u6362\u624b\u7387')
--

分组换手率：每个分组一条折线。不修改传入的表格。)";

}  // namespace plot_docs
