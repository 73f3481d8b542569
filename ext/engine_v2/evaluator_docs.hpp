// Docstrings of kestrium.engine_v2.evaluator.
#pragma once

namespace evaluator_docs {

// Raw literal, so line breaks and indentation reach the reader exactly as typed, and a parenthesis
// followed directly by a double quote would end the text early.
inline constexpr const char* EXECUTE_FACTOR = R"(计算因子值。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子表达式
order_book_ids : list of str
    股票代码列表
start_date, end_date : str, int YYYYMMDD, datetime.date or pandas.Timestamp
    起止日期
universe : str, 默认 None
    股票池，指数代码（例如 000300.XSHG），None 或 'all' 表示不限制
workspace_class : type, 默认 None
    执行环境类，None 表示 ThreadingExecContext

Returns
-------
pandas.DataFrame
    行为交易日，列为股票代码
)";

}  // namespace evaluator_docs
