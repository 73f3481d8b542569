// kestrium.analysis.verdicts: the result objects of the step-based factor test.
//
// A result holds its step's tables as given (never copied, never changed), computes its statistics
// on request (the expensive ones once, kept in a private attribute) and builds new bokeh figures at
// every show(), into the notebook or into "<step name>.html" (bokeh's JavaScript inline, so the page
// opens offline, unless the user chose bokeh's resources: report_pages.hpp).
//
// The classes are plain Python types (common/pyhelpers.hpp): results are ordinary objects whose
// attributes users read and replace.  Module-level names (np, pd, the figure builders, the bokeh
// output switches, USE_JUPYTER_NOTEBOOK) are looked up in this module at call time, as the
// functions of a Python module read their globals, so a host that rebinds one is heard.
#include "analysis/report_pages.hpp"
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"

#include "core/analysis/wealth.hpp"

#include <cmath>

namespace py = pybind11;
namespace ka = kestrium::analysis;
using namespace pybind11::literals;

namespace {

// ---------------------------------------------------------------- documentation texts

const char* const COLOR_GENERATOR_DOC = " 颜色生成器 ";
const char* const IC_RESULT_DOC = " IC检验结果 ";
const char* const QUANTILE_RESULT_DOC = " 分组收益率检验结果 ";
const char* const FACTOR_RETURN_RESULT_DOC = " 因子收益率检验结果 ";

const char* const SET_FIG_NAME_DOC = " 设置图像名称，初始化时进行设置，名称为管线步骤名称 ";
const char* const NEW_FIGURE_DOC = " 生成统一figure ";
const char* const BASE_FIGS_DOC = " 由子类继承，生成需要渲染展示的图像列表 ";
const char* const SHOW_DOC = " 图像展示 ";
const char* const ROLLING_DOC = "rolling ic";
const char* const SUMMARY_DOC = " ic summary ";
const char* const DRAW_RESULT_DOC = " 绘制结果 ";
const char* const MAX_DRAWDOWN_DOC = " 计算最大回撤 ";
const char* const STD_DOC = " 波动率 ";
const char* const FACTOR_RETURN_FIGS_DOC = " 绘制因子检验收益率曲线 ";

// ---------------------------------------------------------------- module globals

py::handle this_module;  // set once at import; the module outlives every call

py::object global(const char* name) { return this_module.attr(name); }

// ---------------------------------------------------------------- shared figure pieces

// The colour dispenser: the palette in order, starting again at its first colour after the last.
py::object next_color(py::object generator) {
    py::object palette = global("Category20_20");
    const Py_ssize_t idx = generator.attr("idx").cast<Py_ssize_t>();
    py::object color = palette[py::int_(idx % py::len(palette))];
    generator.attr("idx") = py::int_(idx + 1);
    return color;
}

// The uniform look of every figure the results build themselves; the caller's keywords win over
// the defaults, the colours and the title size always apply.
py::object new_figure(py::kwargs kwargs) {
    py::dict options;
    options["width"] = 600;
    options["height"] = 300;
    options["x_axis_type"] = "datetime";
    options["tools"] = global("TOOLS");
    options["sizing_mode"] = "scale_width";
    for (auto item : kwargs) options[item.first] = item.second;

    py::object fig = global("plotting").attr("figure")(**options);
    fig.attr("xgrid").attr("grid_line_color") = "white";
    fig.attr("ygrid").attr("grid_line_color") = "white";
    fig.attr("background_fill_color") = "#EFE8E2";
    fig.attr("title").attr("text_font_size") = "12pt";
    if (py::object(options["x_axis_type"]).equal(py::str("datetime")))
        fig.attr("xaxis").attr("formatter") = global("DatetimeTickFormatter")("months"_a = "%Y-%m");
    return fig;
}

// One line per column of `table` over its "datetime" index, each with its hover entry; used for the
// top-minus-bottom returns and the factor returns.
py::object period_lines_figure(py::object self, py::object table, const char* title) {
    py::object fig = self.attr("new_figure")("title"_a = title);
    py::object colors = global("ColorGenerator")();
    py::object source = global("models").attr("ColumnDataSource")(table.attr("reset_index")());
    py::list tooltips;
    tooltips.append(py::make_tuple("日期", "@datetime{%Y-%m-%d}"));
    for (py::handle column : table.attr("columns")) {
        fig.attr("line")("x"_a = "datetime", "y"_a = column, "color"_a = colors.attr("nxt_color")(),
                         "source"_a = source, "legend_label"_a = column, "line_width"_a = 2);
        // "@" + label fails for a label that is not a text, as the hover field needs one.
        tooltips.append(py::make_tuple(column, py::str("@") + column + py::str("{0.0000}")));
    }
    py::object hover = fig.attr("select_one")(global("HoverTool"));
    py::dict formatters;
    formatters["@datetime"] = "datetime";
    hover.attr("formatters") = formatters;
    hover.attr("tooltips") = tooltips;
    fig.attr("legend").attr("location") = "top_left";
    fig.attr("legend").attr("background_fill_alpha") = 0.4;
    return fig;
}

// ---------------------------------------------------------------- base result

void show(py::object self, py::args args, py::kwargs kwargs) {
    py::object figs = self.attr("_figs")(*args, **kwargs);
    if (figs.is_none()) return;
    if (py::bool_(global("USE_JUPYTER_NOTEBOOK")))
        global("output_notebook")();
    else
        global("output_file")(self.attr("fig_name"), "mode"_a = report_pages::resources_mode());
    py::object layout = global("layouts").attr("column")(figs, "sizing_mode"_a = "stretch_both");
    global("plotting").attr("show")(layout);
}

// ---------------------------------------------------------------- IC result

py::object ic_summary(py::object self) {
    py::object cached = self.attr("_ic_summary");
    if (!cached.is_none()) return cached;

    py::object pd = global("pd");
    py::object stats = global("stats");
    // A date dropped for one horizon is dropped for all: every horizon is measured on the same dates.
    py::object kept = self.attr("ic").attr("dropna")();
    py::object p_values = self.attr("_ic_p_value");
    py::object columns = kept.attr("columns");
    const double kept_dates = static_cast<double>(py::len(kept));
    auto per_column = [&](py::object values) { return pd.attr("Series")(values, "index"_a = columns); };

    py::object test = stats.attr("ttest_1samp")(kept, 0);
    py::object mean = kept.attr("mean")();
    py::object std = kept.attr("std")();
    // Significance counts among the dates that have a p-value: a date whose IC could not be
    // computed is missing in both tables and is left out of the denominator too.
    py::object significant = p_values.attr("lt")(0.01);
    py::object kept_significant =
        p_values.attr("reindex")("index"_a = kept.attr("index"), "columns"_a = columns).attr("lt")(0.01);

    py::dict rows;
    rows["mean"] = mean;
    rows["std"] = std;
    rows["positive"] = kept.attr("ge")(0).attr("sum")().attr("astype")("float64");
    rows["negative"] = kept.attr("lt")(0).attr("sum")().attr("astype")("float64");
    rows["significance"] = significant.attr("sum")().attr("astype")("float64") / p_values.attr("count")();
    rows["sig_positive"] = (kept.attr("gt")(0) & kept_significant).attr("sum")() / py::float_(kept_dates);
    rows["sig_negative"] = (kept.attr("lt")(0) & kept_significant).attr("sum")() / py::float_(kept_dates);
    rows["t_stat"] = per_column(test.attr("statistic"));
    rows["p_value"] = per_column(test.attr("pvalue"));
    rows["skew"] = per_column(stats.attr("skew")(kept));
    rows["kurtosis"] = per_column(stats.attr("kurtosis")(kept));
    rows["ir"] = mean / std;

    py::object summary = pd.attr("DataFrame").attr("from_dict")(rows).attr("T");
    self.attr("_ic_summary") = summary;
    return summary;
}

py::object ic_figs(py::object self, py::object rolling) {
    py::list figs;
    py::object ic = self.attr("ic");
    for (py::handle period : ic.attr("columns")) {
        figs.append(
            global("ic_series")(ic[period], "title"_a = kx::format("IC 变化图 - {}", period), "rolling"_a = rolling));
        py::object by_industry = self.attr("ic_industry_distribute");
        if (!by_industry.is_none())
            figs.append(global("ic_industry_distribute")(by_industry[period],
                                                         "title"_a = kx::format("IC行业分布 - {}", period)));
        py::object decay = self.attr("ic_decay");
        if (!decay.is_none()) {
            py::object lag_means = decay[period].attr("groupby")("level"_a = "decay").attr("mean")();
            figs.append(global("ic_decay")(lag_means, "title"_a = kx::format("IC衰减率 - {}", period)));
        }
    }
    return figs;
}

// ---------------------------------------------------------------- quantile return result

py::object quantile_figs(py::object self) {
    py::list figs;
    figs.append(self.attr("_fig_top_minus_bottom_returns")());

    py::object turnover = self.attr("quantile_turnover");
    py::object returns = self.attr("quantile_returns");
    py::object benchmark = self.attr("benchmark_return");
    // Groups in the order of their numbers ("q2" before "q10"): the builders label rows by position.
    py::object tags = turnover.attr("index").attr("get_level_values")("tag").attr("unique")();
    py::cpp_function group_number([](py::object label) { return py::int_(label[py::slice(1, {}, {})]); });
    py::object ordered = py::module_::import("builtins").attr("sorted")(tags, "key"_a = group_number);
    py::object tag_index = global("pd").attr("Index")(ordered, "name"_a = "tag");

    for (py::handle period : returns.attr("columns")) {
        py::object period_turnover =
            turnover[period].attr("unstack")("level"_a = "datetime").attr("reindex")(tag_index);
        figs.append(global("quantile_turnover")(period_turnover, "title"_a = kx::format("分组换手率 - {}", period)));
        py::object period_returns = returns[period].attr("unstack")("level"_a = "datetime").attr("reindex")(tag_index);
        figs.append(global("quantile_factor_returns")(period_returns, "benchmark"_a = benchmark,
                                                      "title"_a = kx::format("分组累积收益分析 - {}", period)));
    }
    return figs;
}

// ---------------------------------------------------------------- factor return result

// The cumulative returns as a float matrix (dates x periods), missing values of nullable columns
// as NaN; non-numeric tables fail here.
py::array_t<double> cumulative_matrix(py::object table) {
    py::object matrix = table.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = std::nan(""));
    py::array_t<double> values = py::array_t<double>::ensure(matrix);
    if (!values) throw py::error_already_set();
    if (values.ndim() != 2)
        kx::raise_value_error("factor_returns: a table with one column per holding period expected");
    return values;
}

py::object max_drawdown(py::object self) {
    py::object cached = self.attr("_mdd");
    if (!cached.is_none()) return cached;

    py::object table = self.attr("factor_returns");
    py::array_t<double> values = cumulative_matrix(table);
    const Py_ssize_t rows = values.shape(0), cols = values.shape(1);
    const Py_ssize_t row_step = values.strides(0) / (Py_ssize_t)sizeof(double);
    const Py_ssize_t col_step = values.strides(1) / (Py_ssize_t)sizeof(double);
    auto [result, out] = kx::new_array<double>(cols);
    const double* data = values.data();
    for (Py_ssize_t j = 0; j < cols; ++j) out[j] = ka::max_drawdown(data + j * col_step, row_step, rows);

    py::object drawdowns = global("pd").attr("Series")(result, "index"_a = table.attr("columns"));
    self.attr("_mdd") = drawdowns;
    return drawdowns;
}

py::object volatility(py::object self, py::object ddof) {
    py::object table = self.attr("factor_returns");
    py::array_t<double> values = cumulative_matrix(table);
    const Py_ssize_t rows = values.shape(0), cols = values.shape(1);
    const Py_ssize_t row_step = values.strides(0) / (Py_ssize_t)sizeof(double);
    const Py_ssize_t col_step = values.strides(1) / (Py_ssize_t)sizeof(double);
    py::array_t<double, py::array::f_style> returns({rows, cols});
    double* out = returns.mutable_data();
    const double* data = values.data();
    for (Py_ssize_t j = 0; j < cols; ++j)
        ka::returns_from_cumulative(data + j * col_step, row_step, rows, out + j * rows);

    py::object per_date =
        global("pd").attr("DataFrame")(returns, "index"_a = table.attr("index"), "columns"_a = table.attr("columns"));
    return per_date.attr("std")("ddof"_a = ddof);
}

// ---------------------------------------------------------------- import

// Whether this process runs inside a notebook kernel.  Never fails the import: without IPython,
// or with anything unexpected, the flag stays false.
void probe_notebook(py::module_& m) {
    m.attr("USE_JUPYTER_NOTEBOOK") = false;
    try {
        py::module_ ipython = py::module_::import("IPython");
        m.attr("IPython") = ipython;
        py::object shell = ipython.attr("get_ipython")();
        py::object shell_module = py::type::handle_of(shell).attr("__module__");
        if (py::bool_(shell_module.attr("startswith")("ipykernel."))) m.attr("USE_JUPYTER_NOTEBOOK") = true;
    } catch (py::error_already_set&) {
    }
}

}  // namespace

PYBIND11_MODULE(verdicts, m) {
    KX_MODULE_OPTIONS;
    this_module = m.inc_ref();

    m.attr("stats") = py::module_::import("scipy.stats");
    m.attr("plotting") = py::module_::import("bokeh.plotting");
    m.attr("layouts") = py::module_::import("bokeh.layouts");
    m.attr("models") = py::module_::import("bokeh.models");
    py::module_ bokeh_io = py::module_::import("bokeh.io");
    m.attr("output_notebook") = bokeh_io.attr("output_notebook");
    m.attr("output_file") = bokeh_io.attr("output_file");
    // numpy, pandas, the palette, the bokeh names and the figure builders all come from here.
    kx::import_public_names(m, "kestrium.analysis.plot");
    m.attr("__all__") =
        py::list(py::make_tuple("ICAnalysisResult", "QuantileReturnAnalysisResult", "FactorReturnAnalysisResult"));
    probe_notebook(m);

    // ColorGenerator
    py::object color_generator =
        kx::make_class(m, "ColorGenerator", py::tuple(), kx::doc("ColorGenerator()", COLOR_GENERATOR_DOC));
    kx::def_method(color_generator, "__init__", [](py::object self) { self.attr("idx") = 0; });
    kx::def_method(color_generator, "nxt_color", &next_color, kx::doc("nxt_color(self)"));

    // BaseResult
    py::object base = kx::make_class(m, "BaseResult", py::tuple());
    base.attr("fig_name") = "AnalysisResult.html";
    kx::def_method(
        base, "_set_fig_name",
        [](py::object self, py::object name) { self.attr("fig_name") = kx::format("{}.html", name); }, py::arg("name"),
        SET_FIG_NAME_DOC);
    kx::def_static(base, "new_figure", &new_figure, kx::doc("new_figure(**kwargs)", NEW_FIGURE_DOC));
    kx::def_method(
        base, "_figs", [](py::object self, py::args, py::kwargs) { return py::none(); }, BASE_FIGS_DOC);
    kx::def_method(base, "show", &show, kx::doc("show(self, *args, **kwargs)", SHOW_DOC));
    py::tuple result_bases = py::make_tuple(base);

    // ICAnalysisResult
    py::object ic_result = kx::make_class(
        m, "ICAnalysisResult", result_bases,
        kx::doc("ICAnalysisResult(ic, ic_p_value, ic_decay, ic_industry_distribute, name)", IC_RESULT_DOC));
    kx::def_method(
        ic_result, "__init__",
        [](py::object self, py::object ic, py::object ic_p_value, py::object ic_decay,
           py::object ic_industry_distribute, py::object name) {
            self.attr("ic") = ic;
            self.attr("ic_decay") = ic_decay;
            self.attr("ic_industry_distribute") = ic_industry_distribute;
            self.attr("_ic_summary") = py::none();
            self.attr("_ic_p_value") = ic_p_value;
            self.attr("_set_fig_name")(name);
        },
        py::arg("ic"), py::arg("ic_p_value"), py::arg("ic_decay"), py::arg("ic_industry_distribute"), py::arg("name"));
    kx::def_method(
        ic_result, "rolling",
        [](py::object self, py::object window) { return self.attr("ic").attr("rolling")(window).attr("mean")(); },
        py::arg("window") = 12, kx::doc("rolling(self, window=12)", ROLLING_DOC));
    kx::def_method(ic_result, "summary", &ic_summary, kx::doc("summary(self)", SUMMARY_DOC));
    kx::def_method(ic_result, "_figs", &ic_figs, py::arg("rolling") = py::none(), DRAW_RESULT_DOC);

    // QuantileReturnAnalysisResult
    py::object quantile_result = kx::make_class(
        m, "QuantileReturnAnalysisResult", result_bases,
        kx::doc("QuantileReturnAnalysisResult(quantile_turnover=None, quantile_returns=None, quantile_detail=None, "
                "benchmark_return=None, top_minus_bottom_returns=None, name=None)",
                QUANTILE_RESULT_DOC));
    kx::def_method(
        quantile_result, "__init__",
        [](py::object self, py::object quantile_turnover, py::object quantile_returns, py::object quantile_detail,
           py::object benchmark_return, py::object top_minus_bottom_returns, py::object name) {
            self.attr("quantile_turnover") = quantile_turnover;
            self.attr("quantile_returns") = quantile_returns;
            self.attr("quantile_detail") = quantile_detail;
            self.attr("benchmark_return") = benchmark_return;
            self.attr("top_minus_bottom_returns") = top_minus_bottom_returns;
            self.attr("_set_fig_name")(name);
        },
        py::arg("quantile_turnover") = py::none(), py::arg("quantile_returns") = py::none(),
        py::arg("quantile_detail") = py::none(), py::arg("benchmark_return") = py::none(),
        py::arg("top_minus_bottom_returns") = py::none(), py::arg("name") = py::none());
    kx::def_method(quantile_result, "_fig_top_minus_bottom_returns", [](py::object self) {
        return period_lines_figure(self, self.attr("top_minus_bottom_returns"), "分组多空收益率");
    });
    kx::def_method(quantile_result, "_figs", &quantile_figs, DRAW_RESULT_DOC);

    // FactorReturnAnalysisResult
    py::object factor_return_result =
        kx::make_class(m, "FactorReturnAnalysisResult", result_bases,
                       kx::doc("FactorReturnAnalysisResult(factor_returns=None, name=None)", FACTOR_RETURN_RESULT_DOC));
    kx::def_method(
        factor_return_result, "__init__",
        [](py::object self, py::object factor_returns, py::object name) {
            self.attr("factor_returns") = factor_returns;
            self.attr("_mdd") = py::none();
            self.attr("_set_fig_name")(name);
        },
        py::arg("factor_returns") = py::none(), py::arg("name") = py::none());
    kx::def_method(factor_return_result, "max_drawdown", &max_drawdown,
                   kx::doc("max_drawdown(self)", MAX_DRAWDOWN_DOC));
    kx::def_method(factor_return_result, "std", &volatility, py::arg("ddof") = 1,
                   kx::doc("std(self, ddof=1)", STD_DOC));
    kx::def_method(
        factor_return_result, "_figs",
        [](py::object self) {
            py::list figs;
            figs.append(period_lines_figure(self, self.attr("factor_returns"), "因子收益率"));
            return figs;
        },
        FACTOR_RETURN_FIGS_DOC);
}
