// Docstrings of kestrium.analysis.winsorize.
#pragma once

namespace winsorize_docs {

// With mean 10, deviation 2 and n=3, values are clipped to the range 4 to 16.
inline constexpr const char* STD_DOC = R"(winsorize_std(series, n=3)
--

按均值加减 n 倍标准差去极值

    :param series: 因子值截面，pandas.Series
    :param n: 标准差倍数，默认 3
    :return: 去极值后的新 pandas.Series
)";

// Both limits are fractions, multiplied by 100 before the range check: 0.025 becomes rank 2.5,
// while passing 2.5 becomes 250 and raises ValueError.
inline constexpr const char* PERCENTILE_DOC = R"(winsorize_percentile(series, left=0.025, right=0.975)
--

按分位数去极值

    :param series: 因子值截面，pandas.Series
    :param left: 下分位数，默认 0.025
    :param right: 上分位数，默认 0.975
    :return: 去极值后的新 pandas.Series
)";

inline constexpr const char* MAD_DOC = R"(winsorize_mad(series, n=3)
--

按中位数加减 n 倍绝对中位差去极值

    :param series: 因子值截面，pandas.Series
    :param n: 绝对中位差倍数，默认 3
    :return: 去极值后的新 pandas.Series
)";

// "none" returns the input object itself, so the result is not promised to be new here.
inline constexpr const char* WINSORIZE_DOC = R"(winsorize(series, how)
--

去极值

    :param series: 因子值截面，pandas.Series
    :param how: 去极值方法，WINSORIZE_METHODS 的键：std, percentile, mad, none
    :return: 去极值后的 pandas.Series
)";

}  // namespace winsorize_docs
