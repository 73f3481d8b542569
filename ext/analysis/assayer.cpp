// kestrium.analysis.assayer: the step-based factor test.
//
// FactorAnalysisEngine runs named steps over a factor value table (dates x instruments): the
// preprocessing steps (Winzorization, Normalization, Neutralization) turn the table into the next
// one, then every analysis step (ICAnalysis, QuantileReturnAnalysis, FactorReturnAnalysis) turns
// the final table and the returns into one result object of kestrium.analysis.verdicts.
//
// Step classes are plain Python types (users subclass the two step bases); their methods are C++
// functions (assayer_engine.cpp, assayer_analysers.cpp).  The per-date statistics (IC with p-values,
// quantile tagging, staggered holdings, turnover, weighted returns, least-squares residuals) run in
// core/ over float64 matrices with the GIL released; pandas, scipy and statsmodels are called where
// their result is the answer.  This file binds the module.
#include "assayer_ic.hpp"
#include "assayer_methods.hpp"
#include "assayer_tables.hpp"
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"

namespace py = pybind11;
using namespace assayer;

namespace {

// ------------------------------------------------------------------ docstrings

const char* const PREPROCESSOR_DOC = " 因子数据预处理基类 ";
const char* const NORMALIZATION_DOC = " 标准化方法 ";
const char* const FACTOR_RETURN_DOC = " 分析器：因子收益率检验 ";

// Class text of ICAnalysis. It goes to kx::doc behind a signature line, because the class has its
// own __init__ whose defaults the signature repeats; a changed default has to be changed in both
// places.
const char* const IC_DOC =
    " 分析器：因子IC检验\n"
    "\n"
    "        :param rank_ic: 是否使用秩相关系数 (Spearman) 计算IC，默认=True，False 为线性相关系数 (Pearson)\n"
    "        :param industry_classification: 行业分类，默认=None 不计算行业IC，可选 citics_2019/sws，"
    "或 order_book_id 到行业名称的 dict / pd.Series\n"
    "        :param max_decay: IC衰减的最大滞后期数，默认=None 不计算IC衰减\n"
    "        ";

const char* const IC_ANALYSIS_DOC =
    "\n"
    "        ic: 每个日期各持有期的IC, 及其p值\n"
    "        ic_decay: IC衰减 (指定 max_decay 时)\n"
    "        ic_industry_distribute: 各行业IC (指定 industry_classification 时)\n"
    "        :return: ICAnalysisResult\n"
    "        ";
const char* const ENGINE_DOC = " 因子检验引擎 ";

// Attached to __init__ and not to the class, which carries just a one-line signature;
// Neutralization and QuantileReturnAnalysis are documented in the same way.
const char* const WINZORIZATION_INIT_DOC =
    " 离群值数据处理\n"
    "\n"
    "        :param method: 处理方法，默认='mad'，可选 mad/std/percentile\n"
    "        ";

const char* const NEUTRALIZATION_INIT_DOC =
    " 因子中性化处理\n"
    "\n"
    "        :param industry: 行业中性化参数，指定行业数据源，默认='citics_2019', 可选citics_2019/sws/None, "
    "如果是None则不做行业中性化\n"
    "        :param style_factors: 风格因子中性化参数，默认='all', 如果指定None，则不做风格中性化处理\n"
    "        :param other_factors: 自定义的因子DataFrame列表\n"
    "\n"
    "        Note:\n"
    "        不可同时指定 industry 、style_factors 和 other_factors 为None\n"
    "        ";

const char* const QUANTILE_INIT_DOC =
    "因子分组收益率分析\n"
    "\n"
    "        :param quantile: 分组数，默认=5\n"
    "        :param benchmark: 指数基准合约代码，默认=None\n"
    "        ";

const char* const QUANTILE_ANALYSIS_DOC =
    "\n"
    "        quantile_factor_returns: 因子分组累积收益率\n"
    "        quantile_turnover: 各期分组换手率\n"
    "        quantile_long_short_returns：因子分组多空收益率\n"
    "        ";

const char* const APPEND_DOC =
    "\n"
    "        添加处理步骤\n"
    "\n"
    "        :param step: tuple(name, processor), 例如 ('winzorize', Winzorization(method='mad'))\n"
    "            预处理:\n"
    "                Winzorization: 离群值处理\n"
    "                Neutralization: 中性化处理\n"
    "                Normalization: 标准化处理\n"
    "            分析:\n"
    "                ICAnalysis: ic分析\n"
    "                QuantileReturnAnalysis: 分组收益分析\n"
    "                FactorReturnAnalysis: 因子收益分析\n"
    "        ";

// Joined to the engine's own signature in bind_engine. That signature orders the arguments
// differently from the one the steps share, so the two texts are not interchangeable.
const char* const ENGINE_ANALYSIS_DOC =
    "\n"
    "        因子检验\n"
    "\n"
    "        :param factor_data: 因子值, pd.DataFrame, index 为日期, columns 为 order_book_id\n"
    "        :param returns: 收益率, pd.DataFrame (index、columns 与 factor_data 相同) 或 'daily'\n"
    "        :param ascending: 因子排序方向, 默认 False (降序)\n"
    "        :param periods: 持有期, int 或 int 列表, 默认 1\n"
    "        :param keep_preprocess_result: 是否保留每一步预处理的结果, 默认 False\n"
    "        :return: dict, 步骤名 -> 结果\n"
    "\n"
    "        Example:\n"
    "            ids = norvane.index_components('000300.XSHG', '2020-01-02')\n"
    "            factor = norvane.get_factor(ids, 'pb_ratio', '2020-01-01', '2020-06-01', expect_df=True)\n"
    "            factor = factor['pb_ratio'].unstack('order_book_id')\n"
    "            engine = FactorAnalysisEngine()\n"
    "            engine.append(('ic_analysis', ICAnalysis()))\n"
    "            result = engine.analysis(factor_data=factor, returns='daily', ascending=False, periods=1,\n"
    "                                     keep_preprocess_result=False)\n"
    "            result['ic_analysis'].show()\n"
    "        ";

// Signature lines let inspect.signature read these functions (the result cache binds arguments).
const char* const INDUSTRY_DATA_DOC =
    "get_all_industry_data(source='citics_2019')\n--\n\n行业分类变更历史 (name, order_book_id, start_date)";
// CPython takes a built-in function's signature from its docstring when the text opens with the
// function's own name and the argument list is followed by the "--" line and a blank line.
// Renaming the function without this text would make the signature unreadable again.
const char* const INDUSTRY_CATEGORY_DOC =
    "get_all_industry_category(source='citics_2019')\n--\n\n行业分类编码表 (start_date x order_book_id)";
const char* const LOAD_INDUSTRY_DOC =
    "\n    加载行业分类数据\n\n    :return: MultiIndex(datetime, order_book_id) Series\n    ";
const char* const FORMAT_DOC = "\n    将因子数据格式化\n    ";
const char* const DATE_FREQUENCY_DOC = " 检查index是否为日频率 ";

// ------------------------------------------------------------------ industry table

py::object load_industry_data(py::object order_book_ids, py::object dates, py::object source, const py::module_& m) {
    // Asked through the module attribute, so the call lands on the cached wrapper that
    // bind_helpers puts there and not on the bare C++ function. The frame is only read here (pivot
    // builds a new one), so it needs no copy.
    py::object history = m.attr("get_all_industry_data")(source);
    // The column of the history that holds the industry name, for example "first_industry_name"
    // for citics_2019. A source without an entry ends in a KeyError.
    py::object field = m.attr("FIELD_MAPPING")[source];
    // One row per change date and one column per instrument; a cell is filled only where that
    // instrument has a record starting on that date. pivot sorts the dates, which the first and
    // last lookups below rely on, and raises ValueError if an instrument has two records with one
    // start date.
    py::object wide = history.attr("pivot")(py::arg("index") = "start_date", py::arg("columns") = "order_book_id",
                                            py::arg("values") = field);
    // Wrapping both requests in an Index lets callers pass lists, arrays or indexes alike, and
    // gives the max and reindex calls below one type to work with.
    py::object wanted_dates = ASSAYER_PD("Index")(dates);
    py::object wanted_ids = ASSAYER_PD("Index")(order_book_ids);
    py::object changes = wide.attr("index");
    // Has to come before the lookups of the first and last change, which would raise a bare
    // IndexError on an empty index.
    if (py::len(changes) == 0) kx::raise_value_error(kx::format("source: empty industry history for {}", source));
    // Records spread over the change dates and the trading dates, through the later of the last
    // change and the last requested date.
    py::object last = changes[py::int_(-1)];
    // With changes up to 2019-12-02 and dates requested up to 2020-06-01, last becomes 2020-06-01;
    // with dates up to 2019-05-01 it stays 2019-12-02. An empty request skips the block, as the
    // maximum of an empty index is no date to compare with.
    if (py::len(wanted_dates)) {
        py::object latest = wanted_dates.attr("max")();
        if (py::bool_(py::reinterpret_borrow<py::object>(latest).attr("__gt__")(last))) last = latest;
    }
    // The trading days give the table rows between two changes. Without them a requested date that
    // is not itself a change date would find no row in the last reindex and lose its industry.
    py::object trading = ASSAYER_PD("DatetimeIndex")(
        py::module_::import("norvane").attr("get_trading_dates")(changes[py::int_(0)], last));
    // A union and not just the trading days: a change dated on a non-trading day keeps its row, so
    // the fill below can carry it to the next trading day.
    py::object rows = changes.attr("union")(trading);
    // Columns are narrowed first, so the fills run over the wanted instruments only. An instrument
    // the history does not know becomes a column of NaN, which the final dropna removes.
    wide = wide.attr("reindex")(py::arg("columns") = wanted_ids).attr("reindex")(rows);
    // The order matters. An instrument with records A on 2019-01-02 and B on 2020-01-02 has A on
    // all rows between them, and rows before 2019-01-02 then take A from the backward fill.
    // Filling backward first would put B on the dates when A still held.
    wide = wide.attr("ffill")().attr("bfill")();
    // Picks exactly the requested dates. A date that is neither a change date nor a trading day in
    // the range gets a row of NaN, not the nearest row.
    wide = wide.attr("reindex")(py::arg("index") = wanted_dates, py::arg("columns") = wanted_ids);
    // From the wide table to a Series keyed by date and instrument. Pairs without an industry are
    // left out, so callers must align the result to their own rows and expect gaps.
    return wide.attr("stack")().attr("dropna")();
}

py::object get_all_industry_category(py::object source, const py::module_& m) {
    // The copy is needed because the next step overwrites a column: without it the codes would
    // replace the names in the very frame the cached function returned.
    py::object history = m.attr("get_all_industry_data")(source).attr("copy")();
    py::object field = m.attr("FIELD_MAPPING")[source];
    // Categories are sorted and numbered from 0 over the whole history, so a name has the same
    // code on all dates: Coal, Bank, Coal becomes 1, 0, 1. A missing name becomes -1. The codes
    // depend on the set of names present, so they are not fixed identifiers to store.
    history[field] = history[field].attr("astype")("category").attr("cat").attr("codes");
    py::object wide = history.attr("pivot")(py::arg("index") = "start_date", py::arg("columns") = "order_book_id",
                                            py::arg("values") = field);
    // The cast to int64 works only without NaN. Each column of the pivot comes from at least one
    // record and codes are never NaN, so the two fills together leave no gap; dropping either one
    // could make the cast raise.
    return wide.attr("ffill")().attr("bfill")().attr("astype")("int64");
}

// The modules and names the module exposes as its own attributes, then its public surface.
void bind_imports(py::module_& m) {
    // These attributes are more than a convenience for Python callers: bind_helpers reads
    // ttl_cache and stats back from the module. An import that fails here fails the import of this
    // module as a whole.
    py::module_ datetime = py::module_::import("datetime");
    m.attr("datetime") = datetime;
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("stats") = py::module_::import("scipy.stats");
    m.attr("OLS") = py::module_::import("statsmodels.api").attr("OLS");
    m.attr("norvane") = py::module_::import("norvane");
    m.attr("ttl_cache") = py::module_::import("kestrium._cache").attr("ttl_cache");
    m.attr("WINSORIZE_METHODS") = py::module_::import("kestrium.analysis.winsorize").attr("WINSORIZE_METHODS");
    // This puts the result classes on the module, where the analysis steps look them up by name
    // when they build their results. A result class missing from the __all__ of verdicts would
    // surface only when a step finishes.
    py::module_ verdicts = py::module_::import("kestrium.analysis.verdicts");
    for (py::handle name : verdicts.attr("__all__")) m.attr(name) = verdicts.attr(name);

    // The two step bases are left out, so a star import does not bring them in; a user who
    // subclasses them imports them by name.
    m.attr("__all__") = list_of("Winzorization", "Normalization", "Neutralization", "ICAnalysis",
                                "QuantileReturnAnalysis", "FactorReturnAnalysis", "FactorAnalysisEngine");
    // ic_init checks an industry name against this tuple, while load_industry_data looks it up in
    // FIELD_MAPPING. A source added here needs an entry there too, or it passes the constructor
    // and fails in the analysis.
    m.attr("VALID_INDUSTRY_SOURCE") = py::make_tuple("citics_2019", "sws");
    m.attr("VALID_WINSORIZE_METHODS") = py::make_tuple("none", "mad", "std", "percentile");
}

// The module-level helpers the steps call through the module: table checks, the industry tables
// (cached per market) and the IC routine.
void bind_helpers(py::module_& m) {
    py::object ttl_cache = m.attr("ttl_cache");
    m.def("_get_return_fields", &get_return_fields, py::arg("columns"), py::pos_only());
    m.def("_format_factor_data", &format_factor_data, py::arg("factor_data"), py::arg("returns"), py::arg("periods"),
          FORMAT_DOC);
    m.def("_validate_data_frame", &validate_data_frame, py::arg("df"), py::arg("name"));
    // The dict is shared: the function below captures the same object that Python sees as
    // FIELD_MAPPING. An entry added in place reaches both users, but rebinding the module
    // attribute reaches only the functions that look it up through the module.
    py::dict field_mapping;
    field_mapping["citics_2019"] = "first_industry_name";
    field_mapping["sws"] = "index_name";
    m.attr("FIELD_MAPPING") = field_mapping;

    // Built as a free function object and not with m.def, because the public name has to hold the
    // cached wrapper made from it.
    py::cpp_function industry_data(
        [field_mapping](py::object source) { return assayer::get_all_industry_data(field_mapping, source); },
        py::name("get_all_industry_data"), py::arg("source") = "citics_2019", INDUSTRY_DATA_DOC);
    // The histories kept belong to the market bound when they were read: the client's remote-call
    // handle, asked afresh on each call, is another object once the client is switched.
    py::cpp_function bound_handle([]() { return py::module_::import("norvane.client").attr("get_client")(); },
                                  py::name("bound_handle"));
    // ttl_cache is first called with its settings and returns a decorator, which then wraps the
    // C++ function. Callers inside the module fetch it by this name as well, so they share one
    // cache with Python users.
    m.attr("get_all_industry_data") = ttl_cache(10800, py::arg("owner") = bound_handle)(industry_data);
    // Captures the module so that the history is fetched through the cached get_all_industry_data.
    // A miss in the category cache can therefore still be answered from the history cache without
    // a new read.
    py::cpp_function industry_category([m](py::object source) { return get_all_industry_category(source, m); },
                                       py::name("get_all_industry_category"), py::arg("source") = "citics_2019",
                                       INDUSTRY_CATEGORY_DOC);
    m.attr("get_all_industry_category") = ttl_cache(10800, py::arg("owner") = bound_handle)(industry_category);

    // Not wrapped in the cache itself, since its result depends on the instruments and dates of
    // each call; the costly part, the history, is cached underneath.
    m.def(
        "_load_industry_data",
        [m](py::object ids, py::object dates, py::object source) { return load_industry_data(ids, dates, source, m); },
        py::arg("order_book_ids"), py::arg("dates"), py::arg("source") = "citics_2019", LOAD_INDUSTRY_DOC);
    // m.def returns the module, so the function object is read back by name. It is captured below,
    // and correlator_of later reads the same object from the module.
    py::object ic_wrapper =
        m.def("_ic_wrapper", &assayer::ic_wrapper, py::arg("func"), py::arg("fs"), py::arg("rs")).attr("_ic_wrapper");
    py::object stats = m.attr("stats");
    // Returns a callable of two arguments: partial fixes the scipy routine as the first argument
    // of _ic_wrapper, leaving fs and rs open. The default here is the linear correlation, whereas
    // ICAnalysis defaults to rank correlation; ic_init passes its flag explicitly, so the two do
    // not clash.
    m.def(
        "_get_ic_func",
        [ic_wrapper, stats](py::object rank_ic) {
            py::object routine = py::bool_(rank_ic) ? stats.attr("spearmanr") : stats.attr("pearsonr");
            return KX_CACHED_ATTR("functools", "partial")(ic_wrapper, routine);
        },
        py::arg("rank_ic") = false);
    m.def("_get_datetime_freq", &get_datetime_freq, py::arg("index"), py::pos_only());
    // The frequency is asked through the module attribute, so a replaced _get_datetime_freq takes
    // effect here too. Only the exact text "1d" counts as daily.
    m.def(
        "_is_date_frequency_index",
        [m](py::object index) { return m.attr("_get_datetime_freq")(index).equal(py::str("1d")); }, py::arg("index"),
        py::pos_only(), DATE_FREQUENCY_DOC);
}

// Shared by the base and its three steps, whose argument lists must keep this order and default.
// The engine's own analysis method takes ascending before periods and defaults it to False, so
// positional arguments cannot be carried over from one to the other.
const char* const ANALYSIS_SIGNATURE = "analysis(self, factor_data, returns, periods, ascending=True)";

// FactorPreprocessor and the preprocessing steps built on it; returns the base.
py::object bind_preprocessors(py::module_& m) {
    // The class object is returned as well as bound, because bind_engine hands it to the engine's
    // append.
    py::object preprocessor = kx::make_class(m, "FactorPreprocessor", py::make_tuple(), PREPROCESSOR_DOC);
    // The bases' operations raise NotImplementedError with their own messages.
    kx::def_method(
        preprocessor, "process",
        [](py::object self, py::object factor_data) -> py::object {
            // The Python error has to be set before the throw: error_already_set picks up the
            // pending exception. The lambda spells out its return type because it has no return
            // statement to deduce one from.
            PyErr_SetString(PyExc_NotImplementedError, "Need implement FactorPreprocessor.process");
            throw py::error_already_set();
        },
        py::arg("factor_data"), kx::doc("process(self, factor_data)"));

    py::object winzorization =
        kx::make_class(m, "Winzorization", py::make_tuple(preprocessor), kx::doc("Winzorization(method='mad')"));
    // The lambdas capture the module handle by value, which holds a counted reference. The C++
    // step functions receive it on each call and can look up module attributes at that moment, not
    // at import.
    kx::def_method(
        winzorization, "__init__", [m](py::object self, py::object method) { winzorization_init(self, method, m); },
        py::arg("method") = "mad", WINZORIZATION_INIT_DOC);
    kx::def_method(
        winzorization, "process",
        [m](py::object self, py::object factor_data) { return winzorization_process(self, factor_data, m); },
        py::arg("factor_data"), kx::doc("process(self, factor_data)"));

    // This step has no __init__ and no settings; its process ignores self and depends on the table
    // alone, which is why it needs no module handle.
    py::object normalization = kx::make_class(m, "Normalization", py::make_tuple(preprocessor), NORMALIZATION_DOC);
    kx::def_method(
        normalization, "process",
        [](py::object self, py::object factor_data) { return normalization_process(factor_data); },
        py::arg("factor_data"), kx::doc("process(self, factor_data)"));

    py::object neutralization =
        kx::make_class(m, "Neutralization", py::make_tuple(preprocessor),
                       kx::doc("Neutralization(industry='citics_2019', style_factors='all', other_factors=None)"));
    // By default the industry and the style factors are both taken out, and only other_factors is
    // off. The defaults appear again in the signature text of the class above.
    kx::def_method(
        neutralization, "__init__",
        [m](py::object self, py::object industry, py::object style_factors, py::object other_factors) {
            neutralization_init(self, industry, style_factors, other_factors, m);
        },
        py::arg("industry") = "citics_2019", py::arg("style_factors") = "all", py::arg("other_factors") = py::none(),
        NEUTRALIZATION_INIT_DOC);
    // The keyword is df here, while the base and the other two steps call it factor_data; a
    // positional call works for all of them.
    kx::def_method(
        neutralization, "process", [m](py::object self, py::object df) { return neutralization_process(self, df, m); },
        py::arg("df"), kx::doc("process(self, df)"));
    return preprocessor;
}

// FactorAnalyser and the analysis steps built on it; returns the base.
py::object bind_analysers(py::module_& m) {
    py::object analyser = kx::make_class(m, "FactorAnalyser", py::make_tuple());
    // A class attribute, so all analysers inherit it. The steps pass self.step_name on to their
    // results; one that has been given no name of its own reports this text.
    analyser.attr("step_name") = "FactorAnalysisStep";
    kx::def_method(
        analyser, "analysis",
        [](py::object self, py::object factor_data, py::object returns, py::object periods,
           py::object ascending) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "Need implement FactorAnalyser.analysis");
            throw py::error_already_set();
        },
        py::arg("factor_data"), py::arg("returns"), py::arg("periods"), py::arg("ascending") = true,
        kx::doc(ANALYSIS_SIGNATURE));

    py::object ic =
        kx::make_class(m, "ICAnalysis", py::make_tuple(analyser),
                       kx::doc("ICAnalysis(rank_ic=True, industry_classification=None, max_decay=None)", IC_DOC));
    kx::def_method(
        ic, "__init__",
        [m](py::object self, py::object rank_ic, py::object industry, py::object max_decay) {
            ic_init(self, rank_ic, industry, max_decay, m);
        },
        py::arg("rank_ic") = true, py::arg("industry_classification") = py::none(), py::arg("max_decay") = py::none());
    // The helpers below are bound as Python methods because ic_analysis and its parts call them
    // through self. A subclass can therefore replace one of them, for example the source of the
    // industry labels, and keep the rest.
    kx::def_method(
        ic, "_get_industry_data",
        [m](py::object self, py::object factor_data) { return ic_get_industry_data(self, factor_data, m); },
        py::arg("factor_data"));
    // The correlator is made anew from the instance on each call, so the method follows whatever
    // ic_func the instance holds at that time.
    kx::def_method(
        ic, "_calc_ic",
        [m](py::object self, py::object factor_data) { return calc_ic(factor_data, correlator_of(self, m)); },
        py::arg("factor_data"));
    // Takes the IC table that _calc_ic has already produced, so it can run only after that method;
    // the keyword for it is ic.
    kx::def_method(
        ic, "_calc_ic_decay",
        [m](py::object self, py::object factor_data, py::object ic_table) {
            return ic_calc_ic_decay(self, factor_data, ic_table, m);
        },
        py::arg("factor_data"), py::arg("ic"));
    kx::def_method(
        ic, "_calc_ic_industry_distribute",
        [m](py::object self, py::object factor_data) { return ic_calc_industry_distribute(self, factor_data, m); },
        py::arg("factor_data"));
    kx::def_method(
        ic, "analysis",
        [m](py::object self, py::object factor_data, py::object returns, py::object periods, py::object ascending) {
            return ic_analysis(self, factor_data, returns, periods, ascending, m);
        },
        py::arg("factor_data"), py::arg("returns"), py::arg("periods"), py::arg("ascending") = true,
        kx::doc(ANALYSIS_SIGNATURE, IC_ANALYSIS_DOC));

    py::object quantile = kx::make_class(m, "QuantileReturnAnalysis", py::make_tuple(analyser),
                                         kx::doc("QuantileReturnAnalysis(quantile=5, benchmark=None)"));
    kx::def_method(
        quantile, "__init__",
        [](py::object self, py::object quantile, py::object benchmark) { quantile_init(self, quantile, benchmark); },
        py::arg("quantile") = 5, py::arg("benchmark") = py::none(), QUANTILE_INIT_DOC);
    // Called through self by quantile_analysis, so a subclass can supply its own benchmark curve
    // by overriding this one method.
    kx::def_method(
        quantile, "_load_benchmark_series",
        [m](py::object self, py::object index) { return load_benchmark_series(self, index, m); }, py::arg("index"));
    kx::def_method(
        quantile, "analysis",
        [m](py::object self, py::object factor_data, py::object returns, py::object periods, py::object ascending) {
            return quantile_analysis(self, factor_data, returns, periods, ascending, m);
        },
        py::arg("factor_data"), py::arg("returns"), py::arg("periods"), py::arg("ascending") = true,
        kx::doc(ANALYSIS_SIGNATURE, QUANTILE_ANALYSIS_DOC));

    // Has no constructor arguments: the holding periods and the direction arrive with each
    // analysis call, so one instance can serve several runs.
    py::object factor_return = kx::make_class(m, "FactorReturnAnalysis", py::make_tuple(analyser), FACTOR_RETURN_DOC);
    kx::def_method(
        factor_return, "analysis",
        [m](py::object self, py::object factor_data, py::object returns, py::object periods, py::object ascending) {
            return factor_return_analysis(self, factor_data, returns, periods, ascending, m);
        },
        py::arg("factor_data"), py::arg("returns"), py::arg("periods"), py::arg("ascending") = true,
        kx::doc(ANALYSIS_SIGNATURE, "计算daily returns"));
    return analyser;
}

// FactorAnalysisEngine, which accepts the steps of the two bases.
void bind_engine(py::module_& m, py::object preprocessor, py::object analyser) {
    py::object engine =
        kx::make_class(m, "FactorAnalysisEngine", py::make_tuple(), kx::doc("FactorAnalysisEngine()", ENGINE_DOC));
    // Captures the analyser base by value, like append below. Rebinding the public class name in
    // Python does not change which classes the engine works with.
    kx::def_method(engine, "__init__", [analyser](py::object self) { engine_init(self, analyser); });
    kx::def_method(
        engine, "append",
        [preprocessor, analyser](py::object self, py::object step) {
            engine_append(self, step, preprocessor, analyser);
        },
        py::arg("step"), kx::doc("append(self, step)", APPEND_DOC));
    // The engine's defaults are what a user sees first: descending order, a holding period of 1
    // and no intermediate tables kept. They stand both in the argument list and in the signature
    // text, and the two must agree.
    kx::def_method(
        engine, "analysis",
        [m](py::object self, py::object factor_data, py::object returns, py::object ascending, py::object periods,
            py::object keep) { return engine_analysis(self, factor_data, returns, ascending, periods, keep, m); },
        py::arg("factor_data"), py::arg("returns"), py::arg("ascending") = false, py::arg("periods") = 1,
        py::arg("keep_preprocess_result") = false,
        kx::doc("analysis(self, factor_data, returns, ascending=False, periods=1, keep_preprocess_result=False)",
                ENGINE_ANALYSIS_DOC));
}

}  // namespace

// The calls below run in a fixed order: bind_helpers reads attributes that bind_imports has set,
// and bind_engine needs the two base classes returned before it. The name given here forms the
// init symbol Python looks for, so it must match the last part of the extension's import name.
PYBIND11_MODULE(assayer, m) {
    KX_MODULE_OPTIONS;
    bind_imports(m);
    bind_helpers(m);
    py::object preprocessor = bind_preprocessors(m);
    py::object analyser = bind_analysers(m);
    bind_engine(m, preprocessor, analyser);
}
