// Help texts of kestrium.analysis.appraisal.
#pragma once

namespace appraisal_docs {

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
