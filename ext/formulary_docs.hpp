// Docstrings of kestrium.formulary.
#pragma once

namespace formulary_docs {

// CPython takes the first line, up to the dashes and the blank line, as the signature and leaves
// it out of __doc__. It must stay first and carry the function's name.
inline constexpr const char* ALPHA_DOC =
    "ALPHA_($module, n, /)\n--\n\n"
    R"(按编号取一个 WorldQuant 101 alpha 因子。

Parameters
----------
n : int
    编号，1 至 101

Returns
-------
kestrium.interface.AbstractFactor or None
    alpha 因子的表达式，即模块属性 alpha001 ... alpha101 中的同一个对象；编号不在 1 至 101 时为 None

Examples
--------
>>> from kestrium.engine_v2 import execute_factor
>>> from kestrium.formulary import ALPHA_
>>> execute_factor(ALPHA_(12), ['000001.XSHE', '600000.XSHG'], '2024-01-02', '2024-06-28')
)";

// The signature is an ordinary literal because its \n must be real line breaks; the compiler joins
// it to the raw text.
inline constexpr const char* ALPHAS_DOC =
    "ALPHAS($module, /)\n--\n\n"
    R"(全部 101 个 WorldQuant alpha 因子。

Returns
-------
dict
    键为 'WorldQuant_alpha001' ... 'WorldQuant_alpha101'，值为对应的因子表达式，按编号排列（与模块属性
    alpha001 ... alpha101 是同一个对象）

Examples
--------
>>> from kestrium.formulary import ALPHAS
>>> alphas = ALPHAS()
>>> alphas['WorldQuant_alpha012']
)";

}  // namespace formulary_docs
