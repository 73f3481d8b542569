// kestrium.notebook.exposure: the two entry points notebook users call.
//
// The facade computes nothing itself: it completes the arguments, picks instruments and dates, aligns
// a table to the trading days and hands the work to the evaluation engine and the one-call analysis.
// Both are bound late, at each call, so the module loads with pandas and kestrium.interface alone and a
// rebinding of kestrium.engine_v2.execute_factor or kestrium.analysis.factor_analysis takes effect at
// the next call.  The analysis data source is made once per process and kept in `_almanac`.
#include "analysis/arguments.hpp"
#include "common/dates.hpp"
#include "common/pyhelpers.hpp"

#include <Python.h>

#include <string>

namespace py = pybind11;

namespace {

PyObject* g_module = nullptr;  // this module, for its attributes read at call time

py::object module_attr(const char* name) { return py::reinterpret_borrow<py::module_>(g_module).attr(name); }

// `from <module> import <name>`: the module's own import error, or an ImportError naming `name`.
py::object import_name(const char* module, const char* name) {
    py::module_ imported = py::module_::import(module);
    if (!py::hasattr(imported, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return imported.attr(name);
}

// Raises ValueError(message) while `caught` is being handled, so it stays attached as the context.
[[noreturn]] void raise_value_error_within(py::error_already_set& caught, const char* message) {
    caught.restore();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    py::object context = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    PyException_SetContext(error.ptr(), context.release().ptr());  // steals the reference
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

// Listed before the first requested day and not delisted by the last one, compared as "%Y-%m-%d" texts.
bool listed_throughout(py::handle listed, py::handle delisted, const py::str& first, const py::str& last) {
    return listed < first && (delisted.equal(py::str("0000-00-00")) || delisted > last);
}

// The row labels of a factor table as dates: timestamps as they are, texts and other labels in the
// forms kestrium reads dates in (a label that is no date, or a row number, raises ValueError naming it).
py::object row_dates(py::object labels) {
    py::object pd = module_attr("pd");
    if (py::isinstance(labels, pd.attr("DatetimeIndex"))) return labels;
    py::str kind = labels.attr("inferred_type");
    if (kind.equal(py::str("integer")) || kind.equal(py::str("floating")) || kind.equal(py::str("mixed-integer")))
        kx::raise_value_error(
            kx::format("f: the rows are labelled by numbers ({} first), not by dates", labels[py::int_(0)]));
    for (py::handle label : labels) kx::read_date(label, "f: row label");
    // read for their values as they stand: a time of day is refused by the daily check after
    return pd.attr("to_datetime")(labels);
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date, py::object end_date,
                          py::object universe) {
    py::object evaluate = import_name("kestrium.engine_v2", "execute_factor");
    return evaluate(factor, order_book_ids, start_date, end_date, py::arg("universe") = universe);
}

// The instruments an expression is evaluated for: the common stocks, or the members of `universe` over
// the sampled days, that are listed before the first and not delisted by the last requested day.
py::list choose_instruments(py::handle source, py::handle trading_dates, py::handle universe, py::handle period,
                            const py::str& first, const py::str& last) {
    py::list chosen;
    // "all" names no index: every common stock, as the engine and the analysis read it.
    if (universe.is_none() || universe.equal(py::str("all"))) {
        py::object stocks = source.attr("all_instruments")("CS");
        py::list ids = stocks.attr("order_book_id").attr("tolist")();
        py::list listed = stocks.attr("__getitem__")("listed_date").attr("tolist")();
        py::list delisted = stocks.attr("__getitem__")("de_listed_date").attr("tolist")();
        for (size_t i = 0; i < ids.size(); ++i)
            if (listed_throughout(listed[i], delisted[i], first, last)) chosen.append(ids[i]);
        return chosen;
    }
    // Sampled forwards whatever the sign of the period (a negative W/M period counts from the period's end).
    py::object step = py::reinterpret_steal<py::object>(PyNumber_Absolute(period.ptr()));
    if (!step) throw py::error_already_set();
    py::object dates = trading_dates[py::slice(py::none(), py::none(), step)];
    py::object members =
        source.attr("get_combined_index_components")(universe, dates[py::int_(0)], dates[py::int_(-1)]);
    for (py::handle instrument : source.attr("instruments")(members))
        if (listed_throughout(instrument.attr("listed_date"), instrument.attr("de_listed_date"), first, last))
            chosen.append(instrument.attr("order_book_id"));
    return chosen;
}

py::object factor_analysis(py::object f, py::object period, py::object start_date, py::object end_date,
                           py::object frequency, py::object universe, py::object shift, py::object rank_ic,
                           py::object quantile, py::object ascending, py::object winzorization,
                           py::object normalization, py::object neutralization, py::object include_st,
                           py::object include_new, py::object benchmark) {
    py::module_ self = py::reinterpret_borrow<py::module_>(g_module);
    if (module_attr("_almanac").is_none()) {
        py::object source_class = import_name("kestrium.analysis.almanac", "AnalysisDataSource");
        self.attr("_almanac") = source_class();
    }
    py::object _factor_analysis = import_name("kestrium.analysis", "factor_analysis");

    if (benchmark.is_none()) throw py::value_error("Benchmark required!");
    py::object pd = module_attr("pd");
    py::object dataframe = pd.attr("DataFrame");
    const bool is_table = py::isinstance(f, dataframe);
    if (f.is_none() || (is_table && f.attr("empty").cast<bool>()) ||
        (!is_table && !py::isinstance(f, module_attr("AbstractFactor"))))
        throw py::value_error("non-empty dataframe or AbstractFactor object is required!");

    analysis_arguments::integer(period, "period", INT64_MIN);  // its range depends on the frequency
    if (!is_table) {
        if (start_date.is_none() || end_date.is_none())
            throw py::value_error("both start_date and end_date must not be None!");
        auto [first_asked, last_asked] = analysis_arguments::date_range(start_date, end_date);
        py::object source = module_attr("_almanac");
        py::object trading_dates = source.attr("get_trading_dates")(first_asked, last_asked);
        if (py::len(trading_dates) == 0)
            kx::raise_value_error(kx::format("start_date, end_date: no trading day from {} to {}",
                                             kx::day_text(first_asked), kx::day_text(last_asked)));
        py::object first_day = trading_dates[py::int_(0)];
        py::object previous_day = source.attr("get_previous_trading_date")(first_day);
        py::object last_day = trading_dates[py::int_(-1)];
        py::str first = first_day.attr("strftime")("%Y-%m-%d");
        py::str last = last_day.attr("strftime")("%Y-%m-%d");
        py::list order_book_ids = choose_instruments(source, trading_dates, universe, period, first, last);
        f = module_attr("execute_factor")(f, order_book_ids, py::arg("start_date") = previous_day,
                                          py::arg("end_date") = last_day, py::arg("universe") = universe);
    }

    if (py::isinstance(f, dataframe)) {
        // Dates given beside a table cut the analysis to them.
        auto [first_asked, last_asked] = analysis_arguments::date_range(start_date, end_date);
        py::object index;
        try {
            index = row_dates(f.attr("index"));
            f = f.attr("copy")(py::arg("deep") = false);  // the caller's table keeps its own labels
            f.attr("index") = index;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_value_error_within(e, "index must be datetime likely object");
        } catch (py::value_error& e) {  // a label refused by kestrium's own date reading
            e.set_error();
            py::error_already_set caught;
            raise_value_error_within(caught, "index must be datetime likely object");
        }
        analysis_arguments::daily_rows(f, "f");
        analysis_arguments::instrument_columns(f, "f");
        py::object trading_dates =
            module_attr("_almanac").attr("get_trading_dates")(index[py::int_(0)], index[py::int_(-1)]);
        if (py::len(trading_dates) > py::len(index)) throw py::value_error("not enough trading dates!");
        py::object missing = trading_dates[~trading_dates.attr("isin")(index)];
        if (py::len(missing) > 0)
            throw py::value_error(
                kx::format("Ambiguous index! dates {} is outside the index!", missing.attr("tolist")()));
        f = f.attr("reindex")(trading_dates);
        py::object rows = f.attr("index");
        start_date = rows[py::int_(1)];
        end_date = rows[py::int_(-1)];
        if (!first_asked.is_none() && py::bool_(kx::compare(first_asked, start_date, Py_GT))) start_date = first_asked;
        if (!last_asked.is_none() && py::bool_(kx::compare(last_asked, end_date, Py_LT))) end_date = last_asked;
        if (py::bool_(kx::compare(start_date, end_date, Py_GT)))
            kx::raise_value_error(kx::format(
                "start_date, end_date: the table's analysis dates run from {} to {}, none of them from {} to {}",
                kx::day_text(rows[py::int_(1)]), kx::day_text(rows[py::int_(-1)]),
                first_asked.is_none() ? std::string("its start") : kx::day_text(first_asked),
                last_asked.is_none() ? std::string("its end") : kx::day_text(last_asked)));
    }

    return _factor_analysis(
        f, module_attr("_almanac"), period, py::arg("frequency") = frequency, py::arg("universe") = universe,
        py::arg("shift") = shift, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
        py::arg("rank_ic") = rank_ic, py::arg("quantile") = quantile, py::arg("ascending") = ascending,
        py::arg("winzorization") = winzorization, py::arg("normalization") = normalization,
        py::arg("neutralization") = neutralization, py::arg("include_st") = include_st,
        py::arg("include_new") = include_new, py::arg("update_class") = py::none(), py::arg("benchmark") = benchmark);
}

const char* const FACTOR_ANALYSIS_DOC =
    R"(factor_analysis(f, period, start_date=None, end_date=None, frequency='D', universe=None, shift=1, rank_ic=True, quantile=5, ascending=True, winzorization='mad', normalization=True, neutralization='none', include_st=True, include_new=True, benchmark='000300.XSHG')
--

因子检验。

Parameters
----------
f : pandas.DataFrame or kestrium.interface.AbstractFactor
    因子值表（行为日期，列为股票代码）或因子表达式
period : int
    调仓周期
start_date : str, int, float, datetime.date or datetime.datetime, 默认 None
    开始日期（仅对因子表达式使用）
end_date : 同 start_date, 默认 None
    结束日期（仅对因子表达式使用）
frequency : str, 默认 'D'
    调仓频率：D 日，W 周，M 月
universe : str, 默认 None
    股票池，指数代码（例如 000300.XSHG）
shift : int, 默认 1
    因子值的滞后期数
rank_ic : bool, 默认 True
    True 使用 Spearman 相关系数，False 使用 Pearson 相关系数
quantile : int, 默认 5
    分组数
ascending : bool, 默认 True
    是否升序
winzorization : str, 默认 'mad'
    去极值方法：'mad' 保留中位数上下 3 倍绝对中位差，'percentile' 保留 2.5% 至 97.5%，
    'std' 保留均值上下 3 倍标准差，'none' 不处理
normalization : bool, 默认 True
    是否标准化
neutralization : str or tuple, 默认 'none'
    中性化方法：'none'、'industry'、'style' 或 'industry_style'；后两者也可以是 (方法, 风格因子列表)，
    风格因子取自 beta、book_to_price、earnings_yield、growth、leverage、liquidity、momentum、
    non_linear_size、residual_volatility、size（不指定时使用全部）
include_st : bool, 默认 True
    是否包含 ST 股票
include_new : bool, 默认 True
    是否包含上市不足 180 天的新股
benchmark : str, 默认 '000300.XSHG'
    基准指数，不能为 None

Returns
-------
kestrium.analysis.FactorAnalysisResult

Examples
--------
>>> from kestrium import Factor
>>> result = factor_analysis(Factor('close'), period=5, start_date='20220104', end_date='20220630')
>>> result.show()
)";

const char* const EXECUTE_FACTOR_DOC =
    R"(execute_factor(factor, order_book_ids, start_date, end_date, universe=None)
--

因子计算。

Parameters
----------
factor : kestrium.interface.AbstractFactor
    因子对象
order_book_ids : list
    股票列表
start_date : str, int, float, datetime.date or datetime.datetime
    开始日期
end_date : str, int, float, datetime.date or datetime.datetime
    结束日期
universe : str, 默认 None
    股票池

Returns
-------
pandas.DataFrame
)";

void build_module(py::module_& m) {
    KX_MODULE_OPTIONS;
    g_module = m.ptr();
    m.attr("pd") = py::module_::import("pandas");
    m.attr("AbstractFactor") = import_name("kestrium.interface", "AbstractFactor");
    m.attr("_almanac") = py::none();
    m.def("factor_analysis", &factor_analysis, py::arg("f"), py::arg("period"), py::arg("start_date") = py::none(),
          py::arg("end_date") = py::none(), py::arg("frequency") = "D", py::arg("universe") = py::none(),
          py::arg("shift") = 1, py::arg("rank_ic") = true, py::arg("quantile") = 5, py::arg("ascending") = true,
          py::arg("winzorization") = "mad", py::arg("normalization") = true, py::arg("neutralization") = "none",
          py::arg("include_st") = true, py::arg("include_new") = true, py::arg("benchmark") = "000300.XSHG",
          FACTOR_ANALYSIS_DOC);
    m.def("execute_factor", &execute_factor, py::arg("factor"), py::arg("order_book_ids"), py::arg("start_date"),
          py::arg("end_date"), py::arg("universe") = py::none(), EXECUTE_FACTOR_DOC);
}

}  // namespace

KX_MODULE_UNWRAPPED(exposure, build_module)
