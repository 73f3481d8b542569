// Docstrings of kestrium.fix.
#pragma once

namespace fix_docs {

// The raw literal lets the quotes and line breaks of the example stand unescaped. It ends at the
// first closing parenthesis directly followed by a double quote, so new text must not contain that
// pair.
inline constexpr const char* FIXED_FACTOR_DOC = R"(固定股票的因子值类。

在表达式中任何位置，该因子的取值都是 factor 在股票 order_book_id 上的取值，
对参与计算的每一只股票都相同。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    需要固定的因子
order_book_id : str
    股票代码

Examples
--------
>>> from kestrium import Factor
>>> from kestrium.fix import FixedFactor
>>> from kestrium.engine_v2 import execute_factor
>>> f = FixedFactor(Factor('close'), '000001.XSHE')
>>> f
FIX(Factor('close'), 000001.XSHE)
>>> execute_factor(f, ['000001.XSHE', '000002.XSHE', '600000.XSHG'], '2019-01-02', '2019-01-04')
            000001.XSHE  000002.XSHE  600000.XSHG
2019-01-02      1010.28      1010.28      1010.28
2019-01-03      1024.33      1024.33      1024.33
2019-01-04      1067.88      1067.88      1067.88
)";

// The text promises that a factor already fixed, or containing a fixed one, is not accepted; it
// has to change together with that rule.
inline constexpr const char* FIX_DOC = R"(创建固定某只股票的因子对象。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子，不能是已经固定的因子，也不能包含已经固定的因子
order_book_id : str
    需要固定的股票代码

Returns
-------
kestrium.fix.FixedFactor
)";

}  // namespace fix_docs
