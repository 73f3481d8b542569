// kestrium.analysis.assayer: the step-based factor test.
//
// FactorAnalysisEngine runs named steps over a factor value table (dates x instruments): the
// preprocessing steps (Winzorization, Normalization, Neutralization) turn the table into the next
// one, then every analysis step (ICAnalysis, QuantileReturnAnalysis, FactorReturnAnalysis) turns
// the final table and the returns into one result object of kestrium.analysis.verdicts.
//
// Step classes are plain Python types (users subclass the two step bases); their methods are C++
// functions.  The per-date statistics (IC with p-values, quantile tagging, staggered holdings,
// turnover, weighted returns, least-squares residuals) run in core/ over float64 matrices with the
// GIL released; pandas, scipy and statsmodels are called where their result is the answer.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/arguments.hpp"
#include "assayer_ic.hpp"
#include "assayer_steps.hpp"
#include "assayer_tables.hpp"
#include "common/float_table.hpp"
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"

namespace py = pybind11;
using namespace assayer;

namespace {

// ------------------------------------------------------------------ docstrings

const char* const PREPROCESSOR_DOC = " 因子数据预处理基类 ";
const char* const NORMALIZATION_DOC = " 标准化方法 ";
const char* const FACTOR_RETURN_DOC = " 分析器：因子收益率检验 ";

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
const char* const INDUSTRY_CATEGORY_DOC =
    "get_all_industry_category(source='citics_2019')\n--\n\n行业分类编码表 (start_date x order_book_id)";
const char* const LOAD_INDUSTRY_DOC =
    "\n    加载行业分类数据\n\n    :return: MultiIndex(datetime, order_book_id) Series\n    ";
const char* const FORMAT_DOC = "\n    将因子数据格式化\n    ";
const char* const DATE_FREQUENCY_DOC = " 检查index是否为日频率 ";

const char* const NO_REGRESSOR_MESSAGE =
    "Expect at least one of [industry, style_factors, other_factors] not None, but get both None.";

// ------------------------------------------------------------------ helpers

using kx::contains;

void warn(const std::string& message) { kx::warn(message, PyExc_UserWarning, 2); }

// A positive integer period or quantile, else ValueError naming it.
long long positive_count(py::handle value, const char* what) {
    bool ok = false;
    long long v = 0;
    PyObject* index = PyNumber_Index(value.ptr());
    if (index) {
        v = PyLong_AsLongLong(index);
        Py_DECREF(index);
        ok = !(v == -1 && PyErr_Occurred()) && v >= 1;
    }
    PyErr_Clear();
    if (!ok) kx::raise_value_error(kx::format("{}: expect an integer >= 1, got {!r}", what, value));
    return v;
}

py::str period_name(py::handle period) { return py::str("P_{}").format(period); }

py::object frame(py::object data, py::object index) { return ASSAYER_PD("DataFrame")(data, py::arg("index") = index); }

// A table's values row by row (C order): the staggered holdings read whole rows of several tables
// at once.
kx::FloatTable by_rows(py::handle values) {
    return kx::make_float_table(ASSAYER_NP("ascontiguousarray")(values, py::arg("dtype") = kx::numpy_float64()));
}

// The cumulative growth of `returns` aligned to the dates and instruments of `factor`, row by row;
// with `base`, carried over missing returns and 1 before the first: the growth later returns are
// measured from.
kx::FloatTable aligned_growth(py::object returns, py::object factor, py::object* keep, bool base = false) {
    *keep = growth_frame(returns, base, base ? 1.0 : kt::kNaN)
                .attr("reindex")(py::arg("index") = factor.attr("index"), py::arg("columns") = factor.attr("columns"));
    return by_rows(kx::float_table(*keep).values);
}

// ------------------------------------------------------------------ engine

void engine_init(py::object self, py::handle analyser_class) {
    py::setattr(self, "preprocess_pipelines", py::list());
    py::setattr(self, "analysis_pipelines", KX_CACHED_ATTR("collections", "defaultdict")(analyser_class));
    py::setattr(self, "_FactorAnalysisEngine__exists_step_names", py::list());
}

// An analysis step's result is shown into "<step name>.html": a name that is no file name (empty, or
// holding a path separator or a NUL) would write elsewhere or fail only then.
void check_page_name(py::handle name) {
    std::string text = py::str(name).cast<std::string>();
    py::object os = py::module_::import("os"), altsep = os.attr("altsep");
    std::string separators = std::string("/") + std::string(1, '\0') + os.attr("sep").cast<std::string>();
    if (!altsep.is_none()) separators += altsep.cast<std::string>();
    if (text.empty() || text.find_first_of(separators) != std::string::npos)
        kx::raise_value_error(kx::format(
            "step name={!r} is not a file name: an analysis step's figures are saved to '<step name>.html'", name));
}

void engine_append(py::object self, py::object step, py::handle preprocessor_class, py::handle analyser_class) {
    if (!step.is_none() && !py::type::of(step).is(py::type::of(py::tuple())))
        throw py::type_error(kx::format("step: expect type {}, got {}", py::type::of(py::tuple()), py::type::of(step)));
    if (step.is_none()) throw py::type_error("cannot unpack non-iterable NoneType object");
    py::tuple pair = step;
    if (pair.size() > 2) kx::raise_value_error("too many values to unpack (expected 2)");
    if (pair.size() < 2)
        kx::raise_value_error(kx::format("not enough values to unpack (expected 2, got {})", pair.size()));
    py::object name = pair[0], processor = pair[1];
    py::list names = self.attr("_FactorAnalysisEngine__exists_step_names");
    if (contains(names, name))
        throw std::runtime_error(kx::format("pipeline step name={} already exists, please use another name.", name));
    if (py::isinstance(processor, preprocessor_class)) {
        self.attr("preprocess_pipelines").attr("append")(step);
    } else if (py::isinstance(processor, analyser_class)) {
        check_page_name(name);
        py::setattr(processor, "step_name", name);
        self.attr("analysis_pipelines")[name] = processor;
    } else {
        kx::raise_value_error(kx::format("Invalid step={}, unknown processor={}", name, processor));
    }
    // Only an accepted step takes its name.
    names.append(name);
}

// The last trading day `n` trading days after `date`, or the calendar's last day when it runs out.
py::object forward_trading_date(py::module_ client, py::object date, long long n) {
    py::object Timedelta = ASSAYER_PD("Timedelta");
    py::object span = client.attr("get_trading_dates")(date, date + Timedelta(py::arg("days") = 2 * n + 30));
    py::list after;
    py::object day0 = ASSAYER_PD("Timestamp")(date);
    for (py::handle d : span)
        if (py::bool_(py::reinterpret_borrow<py::object>(d).attr("__gt__")(day0))) after.append(d);
    if ((long long)after.size() >= n) return client.attr("get_next_trading_date")(date, n);
    if (after.size()) return after[after.size() - 1];
    return day0;
}

py::object daily_returns(py::object factor_data, py::object periods) {
    py::module_ client = py::module_::import("norvane");
    long long largest;
    if (py::isinstance<py::list>(periods) || py::isinstance<py::tuple>(periods))
        largest = as_integer(py::module_::import("builtins").attr("max")(periods));
    else
        largest = as_integer(periods);
    py::object index = factor_data.attr("index");
    py::object end = forward_trading_date(client, index[py::int_(-1)], largest);
    // The returns start on the trading day before the first date; a table that starts on the
    // calendar's first day has none, and its first row keeps a missing return instead.
    py::object start;
    bool from_previous = true;
    try {
        start = client.attr("get_previous_trading_date")(index[py::int_(0)]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        start = index[py::int_(0)];
        from_previous = false;
    }
    py::object prices =
        client.attr("get_price")(py::arg("order_book_ids") = factor_data.attr("columns").attr("tolist")(),
                                 py::arg("start_date") = start, py::arg("end_date") = end, py::arg("fields") = "close",
                                 py::arg("adjust_type") = "post", py::arg("expect_df") = true);
    if (prices.is_none())
        kx::raise_value_error(kx::format("returns: no price data from {:%Y-%m-%d} to {:%Y-%m-%d}",
                                         ASSAYER_PD("Timestamp")(start), ASSAYER_PD("Timestamp")(end)));
    py::object close = prices["close"].attr("unstack")(py::arg("level") = 0);
    // The answer only holds the days on which some instrument traded: put it on the calendar, so
    // that the first row dropped below is always the trading day before the factor table's first date.
    py::object days = ASSAYER_PD("to_datetime")(client.attr("get_trading_dates")(start, end));
    close = close.attr("reindex")(days.attr("rename")(close.attr("index").attr("name")));
    py::object changes = close.attr("ffill")().attr("pct_change")(py::arg("fill_method") = py::none());
    return from_previous ? changes.attr("iloc")[py::slice(1, py::len(changes), 1)] : changes;
}

// One warning for the dates whose factor values have no spread across the instruments (a table
// that is not numeric is left to the steps).
void warn_without_spread(py::object factor) {
    py::object numeric = kx::numeric_values(factor);
    if (numeric.is_none()) return;
    kx::FloatTable values = kx::make_float_table(numeric);
    std::ptrdiff_t flat;
    {
        py::gil_scoped_release release;
        flat = ka::rows_without_spread(values.view);
    }
    if (flat)
        warn(
            kx::format("factor values without cross-sectional spread (all equal) on {} of {} dates: "
                       "no IC, groups or turnover on them",
                       flat, values.view.rows));
}

py::object engine_analysis(py::object self, py::object factor_data, py::object returns, py::object ascending,
                           py::object periods, py::object keep_preprocess_result, const py::module_& m) {
    py::list preprocess = self.attr("preprocess_pipelines");
    py::object analysers = self.attr("analysis_pipelines");
    if (preprocess.size() == 0 && py::len(analysers) == 0) {
        warn("no pipelines to execute.");
        return py::none();
    }
    periods = analysis_arguments::step_periods(periods);
    if (!(py::isinstance<py::tuple>(periods) || py::isinstance<py::list>(periods) || PyLong_Check(periods.ptr()))) {
        PyErr_SetObject(PyExc_AssertionError,
                        py::str(kx::format("periods must be tuple/list/int, but got {}", py::type::of(periods))).ptr());
        throw py::error_already_set();
    }
    analysis_arguments::boolean(ascending, "ascending");
    m.attr("_validate_data_frame")(py::arg("df") = factor_data, py::arg("name") = "factor_data");
    check_increasing_dates(factor_data, "factor_data");
    analysis_arguments::instrument_columns(factor_data, "factor_data");
    if (py::isinstance<py::str>(returns)) {
        if (!returns.equal(py::str("daily")))
            kx::raise_value_error(kx::format("returns: expect pd.DataFrame or \"daily\", got {}", returns));
        returns = daily_returns(factor_data, periods);
    } else {
        m.attr("_validate_data_frame")(py::arg("df") = returns, py::arg("name") = "returns");
        check_increasing_dates(returns, "returns");
        analysis_arguments::instrument_columns(returns, "returns");
        analysis_arguments::finite_returns(returns, "returns");
    }
    if (!(py::isinstance<py::list>(periods) || py::isinstance<py::tuple>(periods))) periods = list_of(periods);
    // The axes are named on shallow copies: the caller's tables keep their own.
    for (py::object* table : {&factor_data, &returns}) {
        *table = table->attr("copy")(py::arg("deep") = false);
        table->attr("index") = table->attr("index").attr("rename")("datetime");
        table->attr("columns") = table->attr("columns").attr("rename")("order_book_id");
    }

    py::dict result;
    const bool keep = py::bool_(keep_preprocess_result);
    py::object table = factor_data;
    for (py::handle entry : preprocess) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        table = pair[1].attr("process")(table);
        if (keep) result[pair[0]] = table.attr("copy")();
    }
    if (py::len(analysers)) warn_without_spread(factor_data);
    for (py::handle item : analysers.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        result[pair[0]] = pair[1].attr("analysis")(table, returns, periods, py::arg("ascending") = ascending);
    }
    return result;
}

// ------------------------------------------------------------------ preprocessing steps

void winzorization_init(py::object self, py::object method, const py::module_& m) {
    py::object valid = m.attr("VALID_WINSORIZE_METHODS");
    if (!contains(valid, method)) kx::raise_value_error(kx::format("method: expect one of {}, got {}", valid, method));
    py::setattr(self, "method", method);
}

py::object winzorization_process(py::object self, py::object factor_data, const py::module_& m) {
    py::object fn = m.attr("WINSORIZE_METHODS")[self.attr("method")];
    return factor_data.attr("apply")(fn, py::arg("axis") = 1);
}

py::object normalization_process(py::object factor_data) {
    // Rows whose squares would leave the range of doubles are scaled by a power of two first
    // (exact; a z-score does not see the scale).
    std::vector<double> scales = ka::row_scales(kx::float_table(factor_data).view);
    if (std::any_of(scales.begin(), scales.end(), [](double v) { return v != 1.0; })) {
        auto [factors, data] = new_vector((py::ssize_t)scales.size());
        std::copy(scales.begin(), scales.end(), data);
        factor_data = factor_data.attr("mul")(factors, py::arg("axis") = 0);
    }
    py::object mean = factor_data.attr("mean")(py::arg("axis") = 1);
    py::object demeaned = factor_data.attr("sub")(mean, py::arg("axis") = 0);
    py::object std_dev = factor_data.attr("std")(py::arg("axis") = 1);
    py::object z = demeaned.attr("div")(std_dev, py::arg("axis") = 0);
    py::object infinite = ASSAYER_NP("isinf")(z);
    z = z.attr("where")(infinite.attr("__invert__")(), 0);
    // A date whose present values are all equal has no spread to standardise by: its rounding noise
    // is no z-score.
    py::object flat =
        factor_data.attr("max")(py::arg("axis") = 1).attr("__eq__")(factor_data.attr("min")(py::arg("axis") = 1));
    return z.attr("mask")(flat, py::arg("axis") = 0);
}

bool has_regressor_setting(py::object industry, py::object style_factors, py::object other_factors) {
    if (py::bool_(industry) || py::bool_(style_factors)) return true;
    if (other_factors.is_none()) return false;
    for (py::handle table : other_factors)
        if (!table.is_none()) return true;
    return false;
}

void neutralization_init(py::object self, py::object industry, py::object style_factors, py::object other_factors,
                         const py::module_& m) {
    py::object valid = m.attr("VALID_INDUSTRY_SOURCE");
    if (py::bool_(industry) && !contains(valid, industry))
        kx::raise_value_error(kx::format("industry: expect one of {}, got {}", valid, industry));
    if (industry.is_none() && style_factors.is_none() && other_factors.is_none())
        kx::raise_value_error(NO_REGRESSOR_MESSAGE);
    if (!has_regressor_setting(industry, style_factors, other_factors))
        kx::raise_value_error(
            kx::format("Expect at least one regressor of [industry, style_factors, other_factors], "
                       "but got industry={!r}, style_factors={!r}, other_factors={!r}.",
                       industry, style_factors, other_factors));
    py::setattr(self, "industry", industry);
    const bool style = py::bool_(style_factors);
    py::setattr(self, "style_neutralize", py::bool_(style));
    py::setattr(self, "style_factors", style_factors.equal(py::str("all")) ? py::none() : style_factors);
    py::setattr(self, "other_factors", other_factors);
}

py::object neutralization_process(py::object self, py::object df, const py::module_& m) {
    py::object np = py::module_::import("numpy");
    py::object index = df.attr("index");
    py::list ids = df.attr("columns").attr("tolist")();
    const py::ssize_t T = py::len(index), N = (py::ssize_t)ids.size();
    Regressors x;
    std::vector<py::object> keep;  // owners of the regressor buffers

    if (py::bool_(self.attr("style_neutralize"))) {
        py::object style = py::module_::import("norvane").attr("get_style_factor_exposure")(
            py::arg("order_book_ids") = ids, py::arg("start_date") = index[py::int_(0)],
            py::arg("end_date") = index[py::int_(-1)], py::arg("factors") = self.attr("style_factors"));
        py::list names = style.attr("columns").attr("tolist")();
        py::object wide = style.attr("unstack")(py::arg("level") = "order_book_id");
        if (py::bool_(m.attr("_is_date_frequency_index")(index))) {
            wide = wide.attr("reindex")(index);
        } else {
            wide = wide.attr("reindex")(index.attr("normalize")());
            wide.attr("index") = index;
        }
        py::list blocks;
        for (py::handle name : names)
            blocks.append(wide[name]
                              .attr("reindex")(py::arg("columns") = ids)
                              .attr("to_numpy")(py::arg("dtype") = kx::numpy_float64()));
        py::object stacked = blocks.size() ? np.attr("ascontiguousarray")(np.attr("stack")(blocks))
                                           : np.attr("zeros")(py::make_tuple(0, T, N));
        keep.push_back(stacked);
        x.style = static_cast<const double*>(py::array(stacked).data());
        x.n_style = (std::ptrdiff_t)names.size();
    }
    if (py::bool_(self.attr("industry"))) {
        py::object category = m.attr("get_all_industry_category")(self.attr("industry"));
        py::object codes = category.attr("reindex")(py::arg("columns") = ids, py::arg("fill_value") = -1);
        py::object matrix = np.attr("ascontiguousarray")(codes.attr("to_numpy")(py::arg("dtype") = "int64"));
        keep.push_back(matrix);
        py::array_t<std::int64_t> code_array = matrix;
        x.codes = code_array.data();
        std::int64_t largest = -1;
        for (py::ssize_t i = 0; i < code_array.size(); ++i) largest = std::max(largest, x.codes[i]);
        x.n_industries = (std::ptrdiff_t)(largest + 1);
        // Codes in force on each date: the latest change on or before it (the earliest one for the
        // dates before every change).
        py::array_t<std::int64_t> found = np.attr("asarray")(
            category.attr("index").attr("searchsorted")(index, py::arg("side") = "right"), py::arg("dtype") = "int64");
        for (py::ssize_t t = 0; t < T; ++t)
            x.code_row.push_back((std::ptrdiff_t)std::max<std::int64_t>(found.at(t) - 1, 0));
        if (code_array.shape(0) == 0) x.n_industries = 0;
    }
    py::object others = self.attr("other_factors");
    bool had_tables = false;
    if (!others.is_none()) {
        for (py::handle table : others) {
            if (table.is_none()) continue;
            had_tables = true;
            if (py::len(table) == 0) continue;
            py::object aligned = py::reinterpret_borrow<py::object>(table).attr("reindex")(py::arg("index") = index,
                                                                                           py::arg("columns") = ids);
            py::object matrix =
                np.attr("ascontiguousarray")(aligned.attr("to_numpy")(py::arg("dtype") = kx::numpy_float64()));
            keep.push_back(matrix);
            x.others.push_back(static_cast<const double*>(py::array(matrix).data()));
        }
    }
    if (x.n_style + x.n_industries + (std::ptrdiff_t)x.others.size() == 0) {
        if (had_tables && !py::bool_(self.attr("industry")) && !py::bool_(self.attr("style_neutralize")))
            kx::raise_value_error("other_factors: every table is empty, nothing to neutralize against");
        kx::raise_value_error("Neutralization: no regressor for the table's instruments and dates");
    }

    kx::FloatTable y = kx::float_table(df);
    auto [out, view] = kx::new_table<double>(T, N);
    {
        py::gil_scoped_release release;
        neutralize_table(y.view, x, view);
    }
    // A date with values but no instrument complete in every regressor has nothing to fit.
    auto residuals = py::array_t<double, py::array::f_style>(out).unchecked<2>();
    for (py::ssize_t t = 0; t < T; ++t) {
        bool has_value = false, fitted = false;
        for (py::ssize_t j = 0; j < N && !fitted; ++j) {
            has_value = has_value || !std::isnan(y.view.row(t)[j]);
            fitted = !std::isnan(residuals(t, j));
        }
        if (has_value && !fitted)
            warn(
                kx::format("Neutralization: no instrument has a value for every regressor on {}, "
                           "its factor values are left missing.",
                           index[py::int_(t)]));
    }
    return ASSAYER_PD("DataFrame")(out, py::arg("index") = index, py::arg("columns") = ids, py::arg("copy") = false);
}

// ------------------------------------------------------------------ IC analysis

void ic_init(py::object self, py::object rank_ic, py::object industry_classification, py::object max_decay,
             const py::module_& m) {
    if (!industry_classification.is_none()) {
        const bool text = py::isinstance<py::str>(industry_classification);
        if (!text && !py::isinstance<py::dict>(industry_classification) &&
            !py::isinstance(industry_classification, ASSAYER_PD("Series")))
            kx::raise_value_error(kx::format(
                "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type={}",
                py::type::of(industry_classification)));
        py::object valid = m.attr("VALID_INDUSTRY_SOURCE");
        if (text && !contains(valid, industry_classification))
            kx::raise_value_error(
                kx::format("industry_classification: expect one of {}, got {}", valid, industry_classification));
    }
    analysis_arguments::max_decay(max_decay);
    py::setattr(self, "rank_ic", rank_ic);
    py::setattr(self, "ic_func", m.attr("_get_ic_func")(rank_ic));
    py::setattr(self, "industry", industry_classification);
    py::setattr(self, "max_decay", max_decay);
}

Correlator correlator_of(py::object self, const py::module_& m) {
    return Correlator(self.attr("ic_func"), m.attr("_ic_wrapper"));
}

py::object ic_get_industry_data(py::object self, py::object long_table, const py::module_& m) {
    py::object industry = self.attr("industry");
    py::object index = long_table.attr("index");
    if (py::isinstance<py::str>(industry)) {
        return m.attr("_load_industry_data")(
            py::arg("order_book_ids") = index.attr("get_level_values")("order_book_id").attr("unique")(),
            py::arg("dates") = index.attr("get_level_values")("datetime").attr("unique")(),
            py::arg("source") = industry);
    }
    py::object mapping;
    if (py::isinstance<py::dict>(industry))
        mapping = ASSAYER_PD("Series")(industry);
    else if (py::isinstance(industry, ASSAYER_PD("Series")))
        mapping = industry.attr("copy")();
    else
        throw std::runtime_error(
            kx::format("Invalid industry type, expect str/dict/pd.Series, go {} ", py::type::of(industry)));
    py::object ids = index.attr("get_level_values")("order_book_id");
    mapping = mapping.attr("reindex")(ids.attr("unique")()).attr("fillna")("Unknown");
    return ASSAYER_PD("Series")(mapping.attr("reindex")(ids).attr("values"), py::arg("index") = index);
}

py::object ic_calc_industry_distribute(py::object self, py::object long_table, const py::module_& m) {
    if (self.attr("industry").is_none()) return py::none();
    py::object labels = self.attr("_get_industry_data")(long_table);
    py::object aligned = labels.attr("reindex")(long_table.attr("index"));
    py::tuple factorized = ASSAYER_PD("factorize")(aligned, py::arg("sort") = true);
    py::array_t<std::int64_t> codes = ASSAYER_NP("asarray")(factorized[0], py::arg("dtype") = "int64");
    return calc_ic_by_group(long_table, codes, factorized[1], correlator_of(self, m));
}

py::object ic_calc_ic_decay(py::object self, py::object long_table, py::object ic, const py::module_& m) {
    py::object max_decay = self.attr("max_decay");
    if (!py::bool_(max_decay)) return py::none();
    const long long lags = as_integer(max_decay);
    return calc_ic_decay(long_table, ic, lags, correlator_of(self, m));
}

py::object ic_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                       py::object ascending, const py::module_& m) {
    py::object long_table = m.attr("_format_factor_data")(factor_data, returns, periods);
    // The ranking direction turns the factor round for the Spearman and the Pearson IC alike.
    if (py::bool_(ascending)) long_table["factor"] = long_table["factor"].attr("__mul__")(-1);
    py::tuple ic = self.attr("_calc_ic")(long_table);
    py::object decay = self.attr("_calc_ic_decay")(long_table, ic[0]);
    py::object by_industry = self.attr("_calc_ic_industry_distribute")(long_table);
    return m.attr("ICAnalysisResult")(py::arg("ic") = ic[0], py::arg("ic_p_value") = ic[1], py::arg("ic_decay") = decay,
                                      py::arg("ic_industry_distribute") = by_industry,
                                      py::arg("name") = self.attr("step_name"));
}

// ------------------------------------------------------------------ quantile returns

void quantile_init(py::object self, py::object quantile, py::object benchmark) {
    positive_count(quantile, "quantile");
    py::setattr(self, "quantile", quantile);
    py::setattr(self, "benchmark", py::none());
    if (benchmark.is_none()) return;
    if (!py::isinstance<py::str>(benchmark))
        analysis_arguments::wrong_type("benchmark", "an index order_book_id such as '000300.XSHG'", benchmark);
    py::object record = py::module_::import("norvane").attr("instruments")(benchmark);
    if (record.is_none() || !py::object(record.attr("type")).equal(py::str("INDX"))) {
        warn(kx::format("Invalid benchmark: {} is not INDX order_book_id.", benchmark));
        return;
    }
    py::setattr(self, "benchmark", benchmark);
}

py::object load_benchmark_series(py::object self, py::object index, const py::module_& m) {
    py::object benchmark = self.attr("benchmark");
    if (benchmark.is_none()) return py::none();
    py::str frequency = m.attr("_get_datetime_freq")(index);
    const char* field = frequency.cast<std::string>() == "tick" ? "last" : "close";
    py::object first = index[py::int_(0)].attr("date")(), last = index[py::int_(-1)].attr("date")();
    py::object prices = py::module_::import("norvane").attr("get_price")(
        benchmark, py::arg("start_date") = first, py::arg("end_date") = last, py::arg("frequency") = frequency,
        py::arg("fields") = list_of(field), py::arg("expect_df") = true);
    if (prices.is_none()) {
        warn(kx::format("no price data for benchmark {} from {:%Y-%m-%d} to {:%Y-%m-%d}", benchmark, first, last));
        return py::none();
    }
    py::object series = prices[py::str(field)].attr("droplevel")("order_book_id");
    py::object changes =
        series.attr("reindex")(index).attr("ffill")().attr("pct_change")(py::arg("fill_method") = py::none());
    changes = changes.attr("fillna")(0);
    changes.attr("name") = benchmark;
    return changes.attr("__add__")(1).attr("cumprod")().attr("__sub__")(1);
}

py::object quantile_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                             py::object ascending, const py::module_& m) {
    const py::ssize_t rows = py::len(factor_data);
    py::list kept, unavailable;
    for (py::handle period : periods) {
        positive_count(period, "periods");
        if (as_integer(period) >= rows)
            unavailable.append(period);
        else
            kept.append(period);
    }
    if (unavailable.size()) {
        if (kept.size() == 0) kx::raise_value_error(kx::format("Invalid periods, must be less than {}", rows));
        warn(kx::format("Invalid periods found: {}, will ignore.", unavailable));
    }
    const std::int64_t q = positive_count(self.attr("quantile"), "quantile");
    const py::ssize_t instruments = py::len(factor_data.attr("columns"));
    if (q > (std::int64_t)instruments)
        kx::raise_value_error(
            kx::format("quantile: expect at most {} (the number of instruments of the table), got {}", instruments, q));
    py::list tags;
    for (std::int64_t g = 1; g <= q; ++g) tags.append(py::str("q{}").format(g));

    py::object factor = factor_data.attr("shift")(1);
    py::object dates = factor.attr("index");
    py::object growth, base_growth;
    kx::FloatTable cum = aligned_growth(returns, factor, &growth);
    kx::FloatTable base = aligned_growth(returns, factor, &base_growth, true);
    py::array groups = quantile_groups(kx::float_table(factor), q, py::bool_(ascending));
    const py::ssize_t T = py::len(dates);

    py::dict returns_columns, turnover_columns, long_short_columns;
    const py::array group_rows = by_rows(groups).values;
    for (py::handle period : kept) {
        GroupReturns g = group_period_returns(group_rows, cum, base, as_integer(period), q);
        // (tag, date) order: the q x T rows flattened row by row.
        py::array daily = py::array(ASSAYER_NP("ascontiguousarray")(g.returns));
        py::array turnover = py::array(ASSAYER_NP("ascontiguousarray")(g.turnover));
        double* r = static_cast<double*>(daily.mutable_data());
        for (py::ssize_t i = 0; i < q * T; ++i)
            if (std::isnan(r[i])) r[i] = 0.0;
        auto [long_short, ls] = new_vector(T);
        for (py::ssize_t t = 0; t < T; ++t) ls[t] = r[t] - r[(q - 1) * T + t];
        compound(ls, T);
        for (std::int64_t tag = 0; tag < q; ++tag) compound(r + tag * T, T);
        py::str name = period_name(period);
        returns_columns[name] = daily.attr("reshape")(-1);
        turnover_columns[name] = turnover.attr("reshape")(-1);
        long_short_columns[name] = long_short;
    }
    py::object tag_index =
        ASSAYER_PD("MultiIndex")
            .attr("from_product")(list_of(tags, dates), py::arg("names") = list_of("tag", "datetime"));
    py::object quantile_returns = frame(returns_columns, tag_index);
    py::object quantile_turnover = frame(turnover_columns, tag_index);
    py::object top_minus_bottom = frame(long_short_columns, dates.attr("rename")("datetime"));
    py::object benchmark = self.attr("_load_benchmark_series")(dates);
    py::object detail = ASSAYER_PD("DataFrame")(group_labels(groups, tags), py::arg("index") = dates,
                                                py::arg("columns") = factor.attr("columns"),
                                                py::arg("dtype") = "object", py::arg("copy") = false);
    return m.attr("QuantileReturnAnalysisResult")(
        py::arg("quantile_turnover") = quantile_turnover, py::arg("quantile_returns") = quantile_returns,
        py::arg("quantile_detail") = detail, py::arg("benchmark_return") = benchmark,
        py::arg("top_minus_bottom_returns") = top_minus_bottom, py::arg("name") = self.attr("step_name"));
}

// ------------------------------------------------------------------ factor returns

py::object factor_return_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                                  py::object ascending, const py::module_& m) {
    for (py::handle period : periods) positive_count(period, "periods");
    py::object factor = factor_data.attr("shift")(1);
    py::object growth, base_growth;
    kx::FloatTable cum = aligned_growth(returns, factor, &growth);
    kx::FloatTable base = aligned_growth(returns, factor, &base_growth, true);
    const py::array weight_rows = by_rows(factor_weights(kx::float_table(factor), py::bool_(ascending))).values;
    py::dict columns;
    for (py::handle period : periods) {
        py::array_t<double> daily = weighted_period_returns(weight_rows, cum, base, as_integer(period));
        compound(daily.mutable_data(), daily.size());
        columns[period_name(period)] = daily;
    }
    // The result's dates under the name "datetime"; the factor table keeps its own index.
    py::object index = factor_data.attr("index").attr("rename")("datetime");
    py::object result = frame(columns, index);
    return m.attr("FactorReturnAnalysisResult")(py::arg("factor_returns") = result,
                                                py::arg("name") = self.attr("step_name"));
}

// ------------------------------------------------------------------ industry table

py::object load_industry_data(py::object order_book_ids, py::object dates, py::object source, const py::module_& m) {
    py::object history = m.attr("get_all_industry_data")(source);
    py::object field = m.attr("FIELD_MAPPING")[source];
    py::object wide = history.attr("pivot")(py::arg("index") = "start_date", py::arg("columns") = "order_book_id",
                                            py::arg("values") = field);
    py::object wanted_dates = ASSAYER_PD("Index")(dates);
    py::object wanted_ids = ASSAYER_PD("Index")(order_book_ids);
    py::object changes = wide.attr("index");
    if (py::len(changes) == 0) kx::raise_value_error(kx::format("source: empty industry history for {}", source));
    // Records spread over the change dates and the trading dates, through the later of the last
    // change and the last requested date.
    py::object last = changes[py::int_(-1)];
    if (py::len(wanted_dates)) {
        py::object latest = wanted_dates.attr("max")();
        if (py::bool_(py::reinterpret_borrow<py::object>(latest).attr("__gt__")(last))) last = latest;
    }
    py::object trading = ASSAYER_PD("DatetimeIndex")(
        py::module_::import("norvane").attr("get_trading_dates")(changes[py::int_(0)], last));
    py::object rows = changes.attr("union")(trading);
    wide = wide.attr("reindex")(py::arg("columns") = wanted_ids).attr("reindex")(rows);
    wide = wide.attr("ffill")().attr("bfill")();
    wide = wide.attr("reindex")(py::arg("index") = wanted_dates, py::arg("columns") = wanted_ids);
    return wide.attr("stack")().attr("dropna")();
}

py::object get_all_industry_category(py::object source, const py::module_& m) {
    py::object history = m.attr("get_all_industry_data")(source).attr("copy")();
    py::object field = m.attr("FIELD_MAPPING")[source];
    history[field] = history[field].attr("astype")("category").attr("cat").attr("codes");
    py::object wide = history.attr("pivot")(py::arg("index") = "start_date", py::arg("columns") = "order_book_id",
                                            py::arg("values") = field);
    return wide.attr("ffill")().attr("bfill")().attr("astype")("int64");
}

}  // namespace

PYBIND11_MODULE(assayer, m) {
    KX_MODULE_OPTIONS;
    py::module_ datetime = py::module_::import("datetime");
    m.attr("datetime") = datetime;
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("stats") = py::module_::import("scipy.stats");
    m.attr("OLS") = py::module_::import("statsmodels.api").attr("OLS");
    m.attr("norvane") = py::module_::import("norvane");
    py::object ttl_cache = py::module_::import("kestrium._cache").attr("ttl_cache");
    m.attr("ttl_cache") = ttl_cache;
    m.attr("WINSORIZE_METHODS") = py::module_::import("kestrium.analysis.winsorize").attr("WINSORIZE_METHODS");
    py::module_ verdicts = py::module_::import("kestrium.analysis.verdicts");
    for (py::handle name : verdicts.attr("__all__")) m.attr(name) = verdicts.attr(name);

    m.attr("__all__") = list_of("Winzorization", "Normalization", "Neutralization", "ICAnalysis",
                                "QuantileReturnAnalysis", "FactorReturnAnalysis", "FactorAnalysisEngine");
    m.attr("VALID_INDUSTRY_SOURCE") = py::make_tuple("citics_2019", "sws");
    m.attr("VALID_WINSORIZE_METHODS") = py::make_tuple("none", "mad", "std", "percentile");

    m.def("_get_return_fields", &get_return_fields, py::arg("columns"), py::pos_only());
    m.def("_format_factor_data", &format_factor_data, py::arg("factor_data"), py::arg("returns"), py::arg("periods"),
          FORMAT_DOC);
    m.def("_validate_data_frame", &validate_data_frame, py::arg("df"), py::arg("name"));
    py::dict field_mapping;
    field_mapping["citics_2019"] = "first_industry_name";
    field_mapping["sws"] = "index_name";
    m.attr("FIELD_MAPPING") = field_mapping;

    py::cpp_function industry_data(
        [field_mapping](py::object source) { return assayer::get_all_industry_data(field_mapping, source); },
        py::name("get_all_industry_data"), py::arg("source") = "citics_2019", INDUSTRY_DATA_DOC);
    // The histories kept belong to the market bound when they were read: the client's remote-call
    // handle, asked afresh on each call, is another object once the client is switched.
    py::cpp_function bound_handle([]() { return py::module_::import("norvane.client").attr("get_client")(); },
                                  py::name("bound_handle"));
    m.attr("get_all_industry_data") = ttl_cache(10800, py::arg("owner") = bound_handle)(industry_data);
    py::cpp_function industry_category([m](py::object source) { return get_all_industry_category(source, m); },
                                       py::name("get_all_industry_category"), py::arg("source") = "citics_2019",
                                       INDUSTRY_CATEGORY_DOC);
    m.attr("get_all_industry_category") = ttl_cache(10800, py::arg("owner") = bound_handle)(industry_category);

    m.def(
        "_load_industry_data",
        [m](py::object ids, py::object dates, py::object source) { return load_industry_data(ids, dates, source, m); },
        py::arg("order_book_ids"), py::arg("dates"), py::arg("source") = "citics_2019", LOAD_INDUSTRY_DOC);
    py::object ic_wrapper =
        m.def("_ic_wrapper", &assayer::ic_wrapper, py::arg("func"), py::arg("fs"), py::arg("rs")).attr("_ic_wrapper");
    py::object stats = m.attr("stats");
    m.def(
        "_get_ic_func",
        [ic_wrapper, stats](py::object rank_ic) {
            py::object routine = py::bool_(rank_ic) ? stats.attr("spearmanr") : stats.attr("pearsonr");
            return KX_CACHED_ATTR("functools", "partial")(ic_wrapper, routine);
        },
        py::arg("rank_ic") = false);
    m.def("_get_datetime_freq", &get_datetime_freq, py::arg("index"), py::pos_only());
    m.def(
        "_is_date_frequency_index",
        [m](py::object index) { return m.attr("_get_datetime_freq")(index).equal(py::str("1d")); }, py::arg("index"),
        py::pos_only(), DATE_FREQUENCY_DOC);

    // ---------------------------------------------------------------- step bases
    const char* const ANALYSIS_SIGNATURE = "analysis(self, factor_data, returns, periods, ascending=True)";
    py::object preprocessor = kx::make_class(m, "FactorPreprocessor", py::make_tuple(), PREPROCESSOR_DOC);
    // The bases' operations raise NotImplementedError with their own messages.
    kx::def_method(
        preprocessor, "process",
        [](py::object self, py::object factor_data) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "Need implement FactorPreprocessor.process");
            throw py::error_already_set();
        },
        py::arg("factor_data"), kx::doc("process(self, factor_data)"));

    py::object winzorization =
        kx::make_class(m, "Winzorization", py::make_tuple(preprocessor), kx::doc("Winzorization(method='mad')"));
    kx::def_method(
        winzorization, "__init__", [m](py::object self, py::object method) { winzorization_init(self, method, m); },
        py::arg("method") = "mad", WINZORIZATION_INIT_DOC);
    kx::def_method(
        winzorization, "process",
        [m](py::object self, py::object factor_data) { return winzorization_process(self, factor_data, m); },
        py::arg("factor_data"), kx::doc("process(self, factor_data)"));

    py::object normalization = kx::make_class(m, "Normalization", py::make_tuple(preprocessor), NORMALIZATION_DOC);
    kx::def_method(
        normalization, "process",
        [](py::object self, py::object factor_data) { return normalization_process(factor_data); },
        py::arg("factor_data"), kx::doc("process(self, factor_data)"));

    py::object neutralization =
        kx::make_class(m, "Neutralization", py::make_tuple(preprocessor),
                       kx::doc("Neutralization(industry='citics_2019', style_factors='all', other_factors=None)"));
    kx::def_method(
        neutralization, "__init__",
        [m](py::object self, py::object industry, py::object style_factors, py::object other_factors) {
            neutralization_init(self, industry, style_factors, other_factors, m);
        },
        py::arg("industry") = "citics_2019", py::arg("style_factors") = "all", py::arg("other_factors") = py::none(),
        NEUTRALIZATION_INIT_DOC);
    kx::def_method(
        neutralization, "process", [m](py::object self, py::object df) { return neutralization_process(self, df, m); },
        py::arg("df"), kx::doc("process(self, df)"));

    py::object analyser = kx::make_class(m, "FactorAnalyser", py::make_tuple());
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

    // ---------------------------------------------------------------- analysis steps
    py::object ic =
        kx::make_class(m, "ICAnalysis", py::make_tuple(analyser),
                       kx::doc("ICAnalysis(rank_ic=True, industry_classification=None, max_decay=None)", IC_DOC));
    kx::def_method(
        ic, "__init__",
        [m](py::object self, py::object rank_ic, py::object industry, py::object max_decay) {
            ic_init(self, rank_ic, industry, max_decay, m);
        },
        py::arg("rank_ic") = true, py::arg("industry_classification") = py::none(), py::arg("max_decay") = py::none());
    kx::def_method(
        ic, "_get_industry_data",
        [m](py::object self, py::object factor_data) { return ic_get_industry_data(self, factor_data, m); },
        py::arg("factor_data"));
    kx::def_method(
        ic, "_calc_ic",
        [m](py::object self, py::object factor_data) { return calc_ic(factor_data, correlator_of(self, m)); },
        py::arg("factor_data"));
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

    py::object factor_return = kx::make_class(m, "FactorReturnAnalysis", py::make_tuple(analyser), FACTOR_RETURN_DOC);
    kx::def_method(
        factor_return, "analysis",
        [m](py::object self, py::object factor_data, py::object returns, py::object periods, py::object ascending) {
            return factor_return_analysis(self, factor_data, returns, periods, ascending, m);
        },
        py::arg("factor_data"), py::arg("returns"), py::arg("periods"), py::arg("ascending") = true,
        kx::doc(ANALYSIS_SIGNATURE, "计算daily returns"));

    // ---------------------------------------------------------------- engine
    py::object engine =
        kx::make_class(m, "FactorAnalysisEngine", py::make_tuple(), kx::doc("FactorAnalysisEngine()", ENGINE_DOC));
    kx::def_method(engine, "__init__", [analyser](py::object self) { engine_init(self, analyser); });
    kx::def_method(
        engine, "append",
        [preprocessor, analyser](py::object self, py::object step) {
            engine_append(self, step, preprocessor, analyser);
        },
        py::arg("step"), kx::doc("append(self, step)", APPEND_DOC));
    kx::def_method(
        engine, "analysis",
        [m](py::object self, py::object factor_data, py::object returns, py::object ascending, py::object periods,
            py::object keep) { return engine_analysis(self, factor_data, returns, ascending, periods, keep, m); },
        py::arg("factor_data"), py::arg("returns"), py::arg("ascending") = false, py::arg("periods") = 1,
        py::arg("keep_preprocess_result") = false,
        kx::doc("analysis(self, factor_data, returns, ascending=False, periods=1, keep_preprocess_result=False)",
                ENGINE_ANALYSIS_DOC));
}
