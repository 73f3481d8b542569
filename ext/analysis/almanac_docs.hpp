// Docstrings of kestrium.analysis.almanac.
#pragma once

namespace almanac_docs {

// Python decodes docstrings as UTF-8, so these narrow literals must be compiled with that
// encoding.
inline constexpr const char* CLASS_DOC = R"(因子分析数据源)";

// The name with its arguments, the "--" line and the blank line follow CPython's signature
// convention for built-in functions, so the text starts right after the raw-string opener. Both
// ends count: weekly sampling asks from a Monday, and without that day interval 1 would pick
// Tuesday.
inline constexpr const char* TRADING_DATES_DOC = R"(get_trading_dates(start, end)
--

获取交易日

    :param start: 开始日期
    :param end: 结束日期
    :return: pandas.DatetimeIndex，包含首尾
)";

inline constexpr const char* IS_ST_DOC = R"(is_st_stock(order_book_ids, date)
--

判断股票在指定日期是否为 ST 股票

    :param order_book_ids: 股票列表
    :param date: 日期
    :return: numpy bool 数组，与 order_book_ids 逐个对应
)";

inline constexpr const char* CLOSE_PRICE_DOC = R"(get_close_price(order_book_ids, start_date, end_date)
--

获取后复权收盘价

    :param order_book_ids: 股票列表
    :param start_date: 开始日期
    :param end_date: 结束日期
    :return: pandas.DataFrame，行为日期，列为股票
)";

// Takes one code and gives one bool, unlike the ST and suspension checks, which answer with
// arrays.
inline constexpr const char* IS_NEW_DOC = R"(is_new_stock(order_book_id, date)
--

判断股票在指定日期是否为上市不满 180 天的新股

    :param order_book_id: 股票代码
    :param date: 日期，pandas.Timestamp
    :return: bool
)";

inline constexpr const char* IS_SUSPENDED_DOC = R"(is_suspended(order_book_ids, date)
--

判断股票在指定日期是否停牌

    :param order_book_ids: 股票列表或单个股票代码
    :param date: 日期
    :return: numpy bool 数组，与 order_book_ids 逐个对应
)";

inline constexpr const char* INDUSTRY_TAG_DOC = R"(get_industry_tag(self, order_book_ids, date)
--

获取中信 2019 一级行业

    :param order_book_ids: 股票列表
    :param date: 日期
    :return: pandas.Series，名为 first_industry_name，以 order_book_id 为索引
)";

// Rates are per day, so longer periods need compounding: 10% on two days gives 1.1 * 1.1 - 1 =
// 21%.
inline constexpr const char* PRICE_CHANGE_DOC = R"(get_price_change_rate(stocks, start_date, end_date)
--

获取后复权日收益率

    :param stocks: 股票列表或单个股票代码
    :param start_date: 开始日期
    :param end_date: 结束日期
    :return: pandas.DataFrame，行为交易日，列为股票
)";

// A union over the range: a stock that left the index midway is still listed, so the result does
// not show membership on a given day.
inline constexpr const char* COMBINED_COMPONENTS_DOC =
    R"(get_combined_index_components(index_name, start_date, end_date)
--

获取指数在一段时间内所有出现过的成分股

    :param index_name: 指数代码，如 000300.XSHG
    :param start_date: 开始日期
    :param end_date: 结束日期
    :return: 成分股列表，升序
)";

// None has two meanings here: as factors it selects every style factor, as the result it means no
// data, so check it before indexing.
inline constexpr const char* STYLE_FACTOR_DOC = R"(get_style_factor(stocks, date, factors)
--

获取风格因子暴露度

    :param stocks: 股票列表
    :param date: 日期
    :param factors: 风格因子，None 为全部
    :return: pandas.DataFrame，以 order_book_id 为索引，每个风格因子一列；无数据时为 None
)";

inline constexpr const char* MARKET_CAP_DOC = R"(get_market_cap(stocks, date)
--

获取总市值

    :param stocks: 股票列表
    :param date: 日期
    :return: pandas.Series，名为 market_cap，以 order_book_id 为索引
)";

}  // namespace almanac_docs
