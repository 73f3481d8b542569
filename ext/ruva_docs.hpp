// Docstrings of kestrium.ruva.
#pragma once

namespace ruva_docs {

// Supplies the help text that the module attaches to its Factor function, as a raw string that
// keeps its line breaks and indentation.
inline constexpr const char* FACTOR_DOC = R"(基础叶子节点因子。

Parameters
----------
name : str
    因子名称，可以是以下几种：

    - 行情字段：open, close, high, low, volume, total_turnover。价格默认为后复权价格，
      在名称后加后缀 _unadjusted（例如 close_unadjusted）表示不复权价格；
    - 财务因子：数据服务提供的基本面字段，例如 num_trades, pb_ratio, pe_ratio, market_cap；
    - 私有因子：写作 private.<因子名称>。

Returns
-------
kestrium.ruva._Factor

Notes
-----
全部可用的财务因子名称可以通过 norvane.get_all_factor_names() 查看。
)";

}  // namespace ruva_docs
