// Help texts of kestrium.analysis.appraisal.
#pragma once

namespace appraisal_docs {

// These are docstrings held as raw string literals, laid out the way CPython expects for built-in
// functions: the signature comes first, then a line holding only "--", then a blank line. Python
// can split the signature off for inspect and help() only if the text starts right after the
// opening parenthesis with the function's own name, so put no newline or indent there. The
// literals have no custom delimiter, so a closing parenthesis directly followed by a double quote
// inside the text would end the string early.
inline const char* const DRAW_VERDICTS = R"(draw_verdicts(result, mode='column', **kwargs)
--

    绘制因子分析结果图表

    Parameters
    ----------
    result : FactorAnalysisResult
        factor_analysis 返回的分析结果
    mode : str, 默认 'column'
        split: 每张图单独显示；column: 所有图排成一列；grid: 网格排列（默认每行 2 张）
    kwargs :
        传给 bokeh 布局函数的参数，如 sizing_mode、ncols（仅 column/grid 模式有效）

    Examples
    --------
    >>> result.show()
    >>> result.draw(mode='grid', ncols=3)
    )";

// The suffix rule in the text follows page_name and save_analysis_figs: one trailing ".html" is
// cut from `to` in any letter case, and that same ending is put back. With to='/tmp/result.HTML',
// split mode writes /tmp/result_ic.HTML and so on, while column and grid write /tmp/result.HTML. A
// `to` of just ".html" leaves an empty stem and raises ValueError.
inline const char* const SAVE_ANALYSIS_FIGS =
    R"(save_analysis_figs(result, mode='split', to='factor_analysis', filetype='html', silent=True, **kwargs)
--

    将因子分析结果图表保存为 HTML 文件

    Parameters
    ----------
    result : FactorAnalysisResult
        factor_analysis 返回的分析结果
    mode : str, 默认 'split'
        split: 每张图保存为单独文件（文件名为 to 加后缀 _ic、_ic_decay 等）；
        column/grid: 所有图保存在一个文件 to.html 中
    to : str, 默认 'factor_analysis'
        文件名（可带或不带 .html 后缀，可为相对或绝对路径）
    filetype : str, 默认 'html'
        文件类型，仅支持 html
    silent : bool, 默认 True
        为 False 时保存后在浏览器中打开
    kwargs :
        传给 bokeh 布局函数的参数（仅 column/grid 模式有效）

    Examples
    --------
    >>> result.save_figs()
    >>> result.save_figs(mode='column', to='/tmp/result.html')
    )";

// The fields of FactorAnalysisResult, in order, each with its help text.
inline const char* const RESULT_FIELDS[][2] = {
    {"ic", "每个分析日的 IC：当日因子值与下一期收益率的相关系数（pandas.Series，以日期为索引）"},
    {"ic_rolling", "ic 的 12 期滚动均值（索引同 ic，前 11 项为 NaN）"},
    {"ic_summary",
     "IC 统计汇总（dict）：mean、std、positive、negative、significance、sig_positive、"
     "sig_negative、t_stat、p_value、skew、kurtosis、ir"},
    {"ic_decay",
     "IC 衰减（pandas.Series，以滞后期为索引）：滞后 1、2、… 为因子值与其后多期累积收益率的 "
     "IC 均值，最后一项滞后 0 为 ic 的均值"},
    {"quantile_factor_returns",
     "各分组的累积收益率（pandas.DataFrame）：行为分组 q0、q1、…，列为分析日，"
     "首个分析日为 0"},
    {"quantile_turnover",
     "各分组每期的换手率（pandas.DataFrame）：行为分组，列为第二个分析日起的各日期，"
     "缺失为 0.0"},
    {"ic_industry_distribute",
     "各行业的 IC：该行业全部分析日的因子值与收益率合并计算（pandas.Series，"
     "以行业名称为索引）"},
    {"benchmark_return",
     "基准指数的累积收益率（pandas.Series，以分析日为索引，首项为 0，名称为基准代码）；"
     "未指定基准时为 None"},
    {"total_return",
     "因子加权多空组合每期的收益率，不是累积收益率（pandas.Series）：每期收益记在该期结束的"
     "日期上，首项为 0"},
    {"max_drawdown", "多空组合累积净值的最大回撤（无法计算时为 0）"},
    {"volatility",
     "多空组合收益率的年化波动率：total_return 的样本标准差乘以 (252 / 每期交易日数) 的平方根"
     "（不足两期时为 0）"},
};

// The defaults here are plain text that no compiler checks, so change them together with the code
// they describe. The 180 days are calendar days from listing to the analysis date: day 180 is
// kept, day 179 is dropped. Delisted and suspended stocks are dropped whatever include_st and
// include_new say.
inline const char* const FACTOR_ANALYSIS =
    R"(factor_analysis(full_factor_value, data_source, interval, frequency='D', universe=None, shift=1, start_date=None, end_date=None, rank_ic=True, quantile=5, ascending=True, winzorization='mad', normalization=True, neutralization='none', include_st=False, include_new=False, update_class=None, benchmark=None)
--

    因子分析：按频率和间隔抽样分析日，计算 IC、分组收益、换手率、IC 衰减、行业 IC 与多空组合收益

    Parameters
    ----------
    full_factor_value : pandas.DataFrame
        因子值，行为日期，列为股票（其中的正负无穷会被原地替换为表中的最大、最小有限值）
    data_source : AnalysisDataSource
        分析数据源
    interval : int
        抽样间隔
    frequency : str, 默认 'D'
        D/W/M：按日、周、月抽样
    universe : str, 默认 None
        股票池指数，None 或 'all' 为全部股票
    shift : int, 默认 1
        因子值滞后的行数
    start_date, end_date :
        收益数据的起止日期；end_date 为 None 时取因子值表的最后一天
    rank_ic : bool, 默认 True
        True 为秩相关 IC，False 为线性相关 IC
    quantile : int, 默认 5
        分组数
    ascending : bool, 默认 True
        因子方向
    winzorization : str, 默认 'mad'
        去极值方法
    normalization : bool, 默认 True
        是否标准化
    neutralization : str 或 (str, list), 默认 'none'
        中性化方法（style/industry_style 可附带风格因子列表）
    include_st : bool, 默认 False
        是否包含 ST 股票
    include_new : bool, 默认 False
        是否包含上市不足 180 天的新股
    update_class : 默认 None
        进度对象（需有 current、end、more(value)、update_state(value)）
    benchmark : str, 默认 None
        基准指数；None 时不计算基准收益

    Returns
    -------
    FactorAnalysisResult
    )";

}  // namespace appraisal_docs
