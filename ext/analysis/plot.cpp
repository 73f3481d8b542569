// kestrium.analysis.plot: the analysis figures.
//
// Each builder turns pandas data into one new bokeh figure through bokeh's Python API and returns
// it; nothing is shown, saved or written.  Every figure is made by _figure, which adds the sizing
// keyword that the installed bokeh needs.  The shared look: 600 x 300, background "#EFE8E2", white
// grid lines, a 12pt title, the TOOLS list with its hover tool configured, "%Y-%m" date ticks.
//
// The caller's tables and series are never changed.  Labels are replaced on copies, and index
// names are set by assigning a renamed index, never in place: the row index of a transposed table
// is the very column index object of its source.
//
// Bars on a category axis stand at their category's name: bokeh centres factor i at i + 0.5, so
// numeric positions would put every bar on a boundary between two categories.
//
// The module declares no __all__: the result classes take numpy, pandas, the tool list, the
// palette, HoverTool, DatetimeTickFormatter and the builders from it by importing all its public
// names.
#include "analysis/plot_docs.hpp"
#include "common/pyhelpers.hpp"
#include "core/analysis/normal.hpp"

#include <initializer_list>
#include <set>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* TOOLS = "hover, save, pan, box_zoom, reset, wheel_zoom";
constexpr const char* BACKGROUND = "#EFE8E2";
constexpr int WIDTH = 600;
constexpr int HEIGHT = 300;

// ColorBrewer's eleven-class RdYlBu, reversed: dark blue (low) to dark red (high).
constexpr const char* HEATMAP_COLORS[] = {"#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                                          "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"};

constexpr std::pair<const char*, const char*> MARKET_CAP_LABELS[] = {
    {"smallest", "超小型"}, {"small", "小型"}, {"medium", "中型"}, {"large", "大型"}, {"largest", "超大型"}};

// ---------------------------------------------------------------- names looked up once

#define BOKEH_MODEL(name) KX_CACHED_ATTR("bokeh.models", name)
#define PALETTE(name) KX_CACHED_ATTR("bokeh.palettes", name)

py::handle numpy() { return KX_CACHED_MODULE("numpy"); }
py::handle pandas() { return KX_CACHED_MODULE("pandas"); }

// The module's own MARKET_CAP_LABELS dict, bound at import.
PyObject* g_market_cap_labels = nullptr;

// ---------------------------------------------------------------- the figure constructor

// The keyword _figure adds, fixed at import from the installed bokeh's version.
struct SizingKeyword {
    std::string name;
    py::object value;
};
const SizingKeyword* g_sizing = nullptr;  // lives as long as the process, like the module

// Releases from 0.12.10 on size figures with sizing_mode, earlier ones with responsive.
// packaging's Version reads pre-releases and development builds (3.10.0rc1, 3.10.0.dev1).
py::tuple figure_keyword(py::handle version) {
    py::handle Version = KX_CACHED_ATTR("packaging.version", "Version");
    if (Version(version) >= Version("0.12.10")) return py::make_tuple("sizing_mode", "scale_width");
    return py::make_tuple("responsive", true);
}

py::object make_figure(const py::tuple& args, const py::dict& kwargs) {
    py::dict all;
    all[py::str(g_sizing->name)] = g_sizing->value;
    for (auto item : kwargs) {
        if (py::str(item.first).cast<std::string>() == g_sizing->name)
            throw py::type_error("_figure() got multiple values for keyword argument '" + g_sizing->name + "'");
        all[item.first] = item.second;
    }
    return KX_CACHED_ATTR("bokeh.plotting", "figure")(*args, **all);
}

py::object new_figure(const py::dict& kwargs) { return make_figure(py::tuple(), kwargs); }

// ---------------------------------------------------------------- the common look

enum Look : unsigned { CoreLook = 0, WhiteXGrid = 1, LegendTopLeft = 2 };

// Background, white y grid (and x grid), the legend's place, the 12pt title: set after the glyphs.
void apply_look(py::handle fig, unsigned extras) {
    fig.attr("background_fill_color") = BACKGROUND;
    fig.attr("ygrid").attr("grid_line_color") = "white";
    if (extras & WhiteXGrid) fig.attr("xgrid").attr("grid_line_color") = "white";
    // A figure without legend entries has no legend to place (bokeh warns when one is set).
    if ((extras & LegendTopLeft) && py::len(fig.attr("legend")) > 0) {
        fig.attr("legend").attr("location") = "top_left";
        fig.attr("legend").attr("background_fill_alpha") = 0.4;
    }
    fig.attr("title").attr("text_font_size") = "12pt";
}

void date_ticks(py::handle fig) {
    fig.attr("xaxis").attr("formatter") = BOKEH_MODEL("DatetimeTickFormatter")("months"_a = "%Y-%m");
}

py::object hover_tool(py::handle fig) { return fig.attr("select_one")(BOKEH_MODEL("HoverTool")); }

py::tuple tooltip(py::handle label, py::handle field) { return py::make_tuple(label, field); }

// Tooltip rows (label, field) in order.
py::list tooltip_rows(std::initializer_list<std::pair<const char*, const char*>> rows) {
    py::list list;
    for (auto [label, field] : rows) list.append(py::make_tuple(label, field));
    return list;
}

void set_tooltips(py::handle fig, std::initializer_list<std::pair<const char*, const char*>> rows) {
    hover_tool(fig).attr("tooltips") = tooltip_rows(rows);
}

// A tooltip field naming a data-source column: "@name", or "@{name}" when the name is not one
// word of ASCII letters, digits and "_" (bokeh reads "@q 1" as the column "q" followed by text).
std::string field_ref(const std::string& column, const char* format) {
    bool plain = !column.empty();
    for (char c : column)
        plain = plain && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_');
    return (plain ? "@" + column : "@{" + column + "}") + format;
}

py::object column_source(py::handle data) { return BOKEH_MODEL("ColumnDataSource")(data); }

// The width of a bar on a datetime axis, in milliseconds: `factor` of the span from the first to
// the last date, divided among all dates (not the gaps between them).
double date_bar_width(py::handle dates, double factor) {
    py::object first = dates[py::int_(0)];
    py::object last = dates[py::int_(-1)];
    double seconds = (last - first).attr("total_seconds")().cast<double>();
    return factor * seconds * 1000.0 / (double)py::len(dates);
}

// The text form of each label.  Labels become data-source columns or category names, so two labels
// with one text, or a label naming a column the builder fills itself, would be drawn as one.
py::list text_labels(py::handle labels, const char* builder, std::initializer_list<const char*> taken = {}) {
    py::list texts;
    std::set<std::string> seen;
    for (py::handle label : labels) {
        py::str text(label);
        std::string s = text;
        for (const char* name : taken)
            if (s == name) throw py::value_error(kx::format("{}: the row label {!r} is reserved", builder, text));
        if (!seen.insert(s).second)
            throw py::value_error(kx::format("{}: the label {!r} appears more than once", builder, text));
        texts.append(text);
    }
    return texts;
}

// Prepares a table for a ColumnDataSource: plain column labels for categorical ones (on a copy) and
// a row index named "index", which the data source keeps as its date column.
py::object ensure_column(py::object df) {
    py::object columns = df.attr("columns");
    if (py::isinstance(columns, pandas().attr("CategoricalIndex"))) {
        df = df.attr("copy")();
        df.attr("columns") = py::list(columns);
    }
    df.attr("index") = df.attr("index").attr("rename")("index");
    return df;
}

// A data source of a table prepared by ensure_column: the row index in the column "index", then one
// column per table column.  Built column by column, as bokeh would build it from the table, without
// the in-place reset of the table's index that pandas now warns about.
py::object table_source(py::handle table) {
    py::dict data;
    data["index"] = table.attr("index");
    py::object items = table.attr("items")();
    for (py::handle item : items) data[item[py::int_(0)]] = item[py::int_(1)].attr("to_numpy")();
    return column_source(data);
}

// ---------------------------------------------------------------- factor distribution figures

py::object factor_distribute(py::object factors) {
    py::object q1 = factors.attr("quantile")(0.25, "axis"_a = 1);
    py::object q2 = factors.attr("quantile")(0.5, "axis"_a = 1);
    py::object q3 = factors.attr("quantile")(0.75, "axis"_a = 1);
    py::object iqr = q3 - q1;
    py::object upper = q3 + py::float_(1.5) * iqr;
    py::object lower = q1 - py::float_(1.5) * iqr;

    // Beyond a fence, strictly; a missing value or fence marks nothing.  The marks' positions in
    // row-major order list the outliers date by date, and within a date in column order.
    py::object marked = factors.attr("gt")(upper, "axis"_a = 0) | factors.attr("lt")(lower, "axis"_a = 0);
    py::tuple where = numpy().attr("nonzero")(marked.attr("to_numpy")("dtype"_a = "bool"));
    py::object dates = factors.attr("index");
    py::object outliers_x = dates[where[0]].attr("tolist")();
    py::object outliers_y = factors.attr("to_numpy")()[py::make_tuple(where[0], where[1])].attr("tolist")();

    double bar_width = date_bar_width(dates, 0.7);
    double cap_width = 0.5 * bar_width;

    py::dict data;
    data["index"] = dates.attr("tolist")();
    data["upper"] = upper.attr("to_numpy")();
    data["lower"] = lower.attr("to_numpy")();
    data["q1"] = q1.attr("to_numpy")();
    data["q2"] = q2.attr("to_numpy")();
    data["q3"] = q3.attr("to_numpy")();
    py::object source = column_source(data);

    py::object fig = new_figure(
        py::dict("width"_a = WIDTH, "height"_a = HEIGHT, "title"_a = "因子分布箱形图", "x_axis_type"_a = "datetime"));
    date_ticks(fig);
    fig.attr("segment")("x0"_a = "index", "y0"_a = "upper", "x1"_a = "index", "y1"_a = "q3", "line_color"_a = "black",
                        "source"_a = source);
    fig.attr("segment")("x0"_a = "index", "y0"_a = "lower", "x1"_a = "index", "y1"_a = "q1", "line_color"_a = "black",
                        "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "width"_a = bar_width, "bottom"_a = "q2", "top"_a = "q3",
                     "fill_color"_a = "#E08E79", "line_color"_a = "black", "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "width"_a = bar_width, "bottom"_a = "q1", "top"_a = "q2",
                     "fill_color"_a = "#3B8686", "line_color"_a = "black", "source"_a = source);
    for (const char* fence : {"lower", "upper"})
        fig.attr("rect")("x"_a = "index", "y"_a = fence, "width"_a = cap_width, "height"_a = 0.01,
                         "line_color"_a = "black", "source"_a = source);
    fig.attr("scatter")("x"_a = outliers_x, "y"_a = outliers_y, "marker"_a = "circle", "size"_a = 6,
                        "color"_a = "#F38630", "fill_alpha"_a = 0.6);

    apply_look(fig, CoreLook);
    fig.attr("grid").attr("grid_line_width") = 2;
    return fig;
}

py::object factor_correlation(py::object corr) {
    Py_ssize_t n = (Py_ssize_t)py::len(corr);
    py::object fig = new_figure(py::dict("width"_a = WIDTH, "height"_a = HEIGHT, "title"_a = "因子自相关性",
                                         "tools"_a = TOOLS, "y_range"_a = py::make_tuple(0, 1.1)));
    py::dict data;
    data["index"] = numpy().attr("arange")(n);
    data["correlation"] = numpy().attr("asarray")(corr);
    fig.attr("vbar")("x"_a = "index", "top"_a = "correlation", "color"_a = "#3B8686", "width"_a = 0.5, "alpha"_a = 0.7,
                     "source"_a = column_source(data));
    set_tooltips(fig, {{"滞后期数", "@index"}, {"自相关系数", "@correlation"}});
    apply_look(fig, CoreLook);
    return fig;
}

// One bar per industry, standing at the industry's name on a category axis (shared by the factor
// means and the IC by industry).
py::object industry_bars(const char* builder, py::handle values, py::handle title, const char* value_label,
                         unsigned look) {
    py::list names = text_labels(values.attr("index"), builder);
    py::dict data;
    data["industry"] = names;
    data["value"] = values.attr("to_numpy")();
    py::object fig = new_figure(py::dict("width"_a = WIDTH, "height"_a = HEIGHT, "title"_a = title, "tools"_a = TOOLS,
                                         "x_range"_a = py::list(names)));
    fig.attr("vbar")("x"_a = "industry", "top"_a = "value", "color"_a = "firebrick", "width"_a = 0.4, "alpha"_a = 0.7,
                     "source"_a = column_source(data));
    fig.attr("xaxis").attr("major_label_orientation") = py::float_(numpy().attr("pi")).cast<double>() / 2;
    set_tooltips(fig, {{"申万一级", "@industry"}, {value_label, "@value{0.0000}"}});
    apply_look(fig, look);
    return fig;
}

py::object factor_industry_distribute(py::object distribute, py::object title) {
    py::object means = distribute.attr("mean")("axis"_a = 1);
    return industry_bars("factor_industry_distribute", means, title, "因子值", CoreLook);
}

// One line per row of a table of dates (columns), from a data source of its transpose, in row order:
// the row at position p takes the palette's colour p (wrapping at `wrap` when given) and is named by
// names_for(p, label), a pair (legend entry, tooltip label).  Returns the tooltip rows, one per line.
template <class Names>
py::list row_lines(py::handle fig, py::handle table, py::handle palette, Py_ssize_t wrap, py::handle source,
                   Names names_for) {
    py::list rows;
    Py_ssize_t p = 0;
    for (py::handle label : table.attr("index")) {
        std::pair<py::object, py::object> names = names_for(p, label);
        py::object colour = palette[py::int_(wrap ? p % wrap : p)];
        fig.attr("line")("x"_a = "index", "y"_a = label, "legend_label"_a = names.first, "line_width"_a = 2,
                         "color"_a = colour, "source"_a = source);
        rows.append(tooltip(names.second, py::str(field_ref(py::str(label), "{0.0000}"))));
        ++p;
    }
    return rows;
}

void date_hover(py::handle fig, const char* date_column, py::list value_rows) {
    std::string column = date_column;
    py::object hover = hover_tool(fig);
    py::dict formatters;
    formatters[py::str("@" + column)] = "datetime";
    hover.attr("formatters") = formatters;
    py::list rows;
    rows.append(tooltip(py::str("日期"), py::str("@" + column + "{%Y-%m-%d}")));
    for (py::handle row : value_rows) rows.append(row);
    hover.attr("tooltips") = rows;
}

py::object date_figure(py::handle title, bool toolbar_above = false) {
    py::dict kwargs("width"_a = WIDTH, "height"_a = HEIGHT, "title"_a = title, "tools"_a = TOOLS,
                    "x_axis_type"_a = "datetime");
    if (toolbar_above) kwargs["toolbar_location"] = "above";
    py::object fig = new_figure(kwargs);
    date_ticks(fig);
    return fig;
}

py::object factor_market_cap_distribute(py::object distribute, py::object title) {
    py::object fig = date_figure(title);
    text_labels(distribute.attr("index"), "factor_market_cap_distribute", {"index"});
    py::object source = table_source(ensure_column(distribute.attr("T")));
    py::dict labels = py::reinterpret_borrow<py::dict>(g_market_cap_labels);
    py::list rows = row_lines(fig, distribute, PALETTE("Set1_5"), 0, source, [&](Py_ssize_t, py::handle key) {
        py::object label = labels[key];
        return std::make_pair(label, label);
    });
    date_hover(fig, "index", rows);
    apply_look(fig, WhiteXGrid | LegendTopLeft);
    return fig;
}

// ---------------------------------------------------------------- IC figures

py::object ic_series(py::object series, py::object title, py::object rolling) {
    py::object fig = date_figure(title);
    date_hover(fig, "date", tooltip_rows({{"IC", "@value{0.0000}"}}));

    py::dict data;
    data["date"] = series.attr("index");
    data["value"] = series.attr("to_numpy")();
    py::object source = column_source(data);
    double bar_width = date_bar_width(series.attr("index"), 0.8);
    fig.attr("vbar")("x"_a = "date", "top"_a = "value", "bottom"_a = 0, "width"_a = bar_width, "legend_label"_a = "IC",
                     "source"_a = source);

    int draw_rolling = PyObject_IsTrue(rolling.ptr());
    if (draw_rolling < 0) throw py::error_already_set();
    if (draw_rolling) {
        source.attr("data")["rolling"] = series.attr("rolling")("window"_a = rolling).attr("mean")().attr("to_numpy")();
        fig.attr("line")("x"_a = "date", "y"_a = "rolling", "legend_label"_a = kx::format("滚动IC(n={})", rolling),
                         "color"_a = "firebrick", "line_width"_a = 2, "source"_a = source);
        py::object hover = hover_tool(fig);
        hover.attr("tooltips") = py::object(hover.attr("tooltips")) + tooltip_rows({{"滚动IC", "@rolling{0.0000}"}});
    }
    apply_look(fig, WhiteXGrid | LegendTopLeft);
    return fig;
}

py::object ic_decay(py::object decay, py::object title) {
    py::dict data;
    data["period"] = (py::object(decay.attr("index")) + py::int_(1)).attr("to_numpy")();
    data["value"] = decay.attr("to_numpy")();
    py::object fig = new_figure(py::dict("width"_a = WIDTH, "height"_a = HEIGHT, "title"_a = title, "tools"_a = TOOLS));
    fig.attr("vbar")("x"_a = "period", "top"_a = "value", "bottom"_a = 0, "width"_a = 0.5, "color"_a = "purple",
                     "source"_a = column_source(data));
    set_tooltips(fig, {{"滞后期数", "@period"}, {"衰减率", "@value{0.0000}"}});
    apply_look(fig, CoreLook);
    return fig;
}

py::object ic_industry_distribute(py::object distribute, py::object title) {
    return industry_bars("ic_industry_distribute", distribute, title, "IC", WhiteXGrid);
}

// Monthly means grouped by (year, month): a month is one cell whatever the times of day of its dates.
py::object ic_heatmap(py::object series) {
    py::object index = series.attr("index");
    py::list keys;
    if (py::hasattr(index, "year") && py::hasattr(index, "month")) {
        keys.append(index.attr("year"));
        keys.append(index.attr("month"));
    } else {
        py::list years, months;
        for (py::handle label : index) {
            years.append(label.attr("year"));
            months.append(label.attr("month"));
        }
        keys.append(numpy().attr("asarray")(years));
        keys.append(numpy().attr("asarray")(months));
    }
    py::object monthly = series.attr("groupby")(keys).attr("mean")();

    py::list year_text, month_text;
    std::set<long long> month_set;
    std::set<std::string> year_set;
    long long first_year = 0, last_year = 0;
    bool first = true;
    for (py::handle key : monthly.attr("index")) {
        long long year = py::int_(key[py::int_(0)]).cast<long long>();
        long long month = py::int_(key[py::int_(1)]).cast<long long>();
        if (first) first_year = year;
        first = false;
        last_year = year;
        year_text.append(std::to_string(year));
        month_text.append(std::to_string(month));
        year_set.insert(std::to_string(year));
        month_set.insert(month);
    }
    if (first) throw py::index_error("ic_heatmap: the series holds no dated value");

    py::dict data;
    data["year"] = year_text;
    data["month"] = month_text;
    data["ic"] = monthly.attr("to_numpy")();
    py::list month_factors, year_factors, palette;
    for (long long month : month_set) month_factors.append(std::to_string(month));
    for (const std::string& year : year_set) year_factors.append(year);
    for (const char* colour : HEATMAP_COLORS) palette.append(colour);

    py::object mapper = BOKEH_MODEL("LinearColorMapper")("palette"_a = palette);
    py::object fig = new_figure(py::dict("title"_a = kx::format("IC 热度图 ({}-{})", first_year, last_year),
                                         "x_range"_a = month_factors, "y_range"_a = year_factors, "tools"_a = TOOLS,
                                         "toolbar_location"_a = "above", "x_axis_location"_a = "below",
                                         "width"_a = WIDTH, "height"_a = HEIGHT));
    fig.attr("rect")("x"_a = "month", "y"_a = "year", "width"_a = 1, "height"_a = 1, "source"_a = column_source(data),
                     "fill_color"_a = py::dict("field"_a = "ic", "transform"_a = mapper), "line_color"_a = "white");
    // The scale reads mean IC values as they are: no percent sign, nothing scaled.
    py::object bar = BOKEH_MODEL("ColorBar")(
        "color_mapper"_a = mapper, "ticker"_a = BOKEH_MODEL("BasicTicker")("desired_num_ticks"_a = py::len(palette)),
        "formatter"_a = BOKEH_MODEL("PrintfTickFormatter")("format"_a = "%.2f"), "label_standoff"_a = 6,
        "major_label_text_font_size"_a = "5pt", "border_line_color"_a = py::none(),
        "location"_a = py::make_tuple(0, 0));
    fig.attr("add_layout")(bar, "right");
    set_tooltips(fig, {{"日期", "@year年@month月"}, {"IC值", "@ic{0.00}"}});
    fig.attr("xaxis").attr("major_label_text_font_size") = "10pt";
    fig.attr("yaxis").attr("major_label_text_font_size") = "10pt";
    return fig;
}

py::object ic_histogram(py::object series) {
    const double mu = py::float_(series.attr("mean")());
    const double sigma = py::float_(series.attr("std")());
    py::handle np = numpy();
    py::array_t<double, py::array::forcecast> hist, edges, grid;
    {
        kx::QuietFloatingPoint quiet;  // an empty sample's densities are 0 / 0
        py::tuple counted =
            np.attr("histogram")(series.attr("dropna")().attr("to_numpy")(), "bins"_a = "auto", "density"_a = true);
        hist = counted[0].cast<py::array_t<double, py::array::forcecast>>();
        edges = counted[1].cast<py::array_t<double, py::array::forcecast>>();
        const double low = py::float_(series.attr("min")());
        const double high = py::float_(series.attr("max")());
        grid = np.attr("linspace")(low - 0.05, high + 0.05, 1000).cast<py::array_t<double, py::array::forcecast>>();
    }

    auto [pdf, pdf_out] = kx::new_array<double>(grid.size());
    kestrium::analysis::normal_density(grid.data(), (size_t)grid.size(), mu, sigma, pdf_out);

    // Per bar: its edges (rounded to 3 places as the hover shows them) and the fitted density at
    // its centre.
    const Py_ssize_t bars = hist.size();
    py::handle round = KX_CACHED_ATTR("builtins", "round");
    py::list interval;
    auto [point, point_out] = kx::new_array<double>(bars);
    auto [bottom, bottom_out] = kx::new_array<double>(bars);
    auto [left, left_out] = kx::new_array<double>(bars);
    auto [right, right_out] = kx::new_array<double>(bars);
    const double* e = edges.data();
    for (Py_ssize_t i = 0; i < bars; ++i) {
        interval.append(py::make_tuple(round(py::float_(e[i]), 3), round(py::float_(e[i + 1]), 3)));
        point_out[i] = kestrium::analysis::normal_density(0.5 * (e[i] + e[i + 1]), mu, sigma);
        bottom_out[i] = 0.0;
        left_out[i] = e[i];
        right_out[i] = e[i + 1];
    }
    py::dict bar_data;
    bar_data["interval"] = interval;
    bar_data["point"] = point;
    bar_data["hist"] = hist;
    bar_data["bottom"] = bottom;
    bar_data["left"] = left;
    bar_data["right"] = right;
    py::dict curve_data;
    curve_data["x"] = grid;
    curve_data["pdf"] = pdf;

    py::object fig = new_figure(py::dict("width"_a = WIDTH, "height"_a = HEIGHT,
                                         "title"_a = kx::format("IC频率分布图(mu={:.2f}, sigma={:.2f})", mu, sigma)));
    fig.attr("quad")("top"_a = "hist", "bottom"_a = "bottom", "left"_a = "left", "right"_a = "right",
                     "fill_color"_a = PALETTE("Spectral6")[py::int_(-2)], "line_color"_a = "firebrick", "alpha"_a = 0.7,
                     "source"_a = column_source(bar_data));
    fig.attr("line")("x"_a = "x", "y"_a = "pdf", "line_color"_a = "purple", "line_width"_a = 2, "alpha"_a = 0.7,
                     "source"_a = column_source(curve_data));
    if (mu == mu) {
        fig.attr("add_layout")(BOKEH_MODEL("Span")("location"_a = mu, "dimension"_a = "height",
                                                   "line_color"_a = "white", "line_dash"_a = "dashed",
                                                   "line_width"_a = 3, "name"_a = "mean_ic_data"));
    }
    fig.attr("add_tools")(BOKEH_MODEL("HoverTool")(
        "tooltips"_a = tooltip_rows({{"IC", "(@interval)"}, {"PDF", "@point{0.000}"}, {"频率", "@hist"}})));
    apply_look(fig, CoreLook);
    return fig;
}

// ---------------------------------------------------------------- quantile figures

// A shallow copy of a table of groups (rows) by dates (columns) whose row labels are their text
// form; the caller's table keeps its own labels.
py::object text_labelled(py::handle table, const char* builder, std::initializer_list<const char*> taken) {
    py::object frame = table.attr("copy")("deep"_a = false);
    frame.attr("index") = pandas().attr("Index")(text_labels(table.attr("index"), builder, taken));
    return frame;
}

// The benchmark's name in the legend: the instrument's symbol, or its identifier with "_" for "."
// when the data client's answer has no symbol.
py::object benchmark_display_name(py::handle order_book_id) {
    py::object instrument = py::module_::import("norvane").attr("instruments")(order_book_id);
    try {
        return py::str(instrument.attr("symbol"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    return py::str(order_book_id).attr("replace")(".", "_");
}

// One line per row of `frame` in row order: the first `groups` rows are the groups 分组1, 分组2, ...
// by position, a row after them is the benchmark.
void quantile_lines(py::handle fig, py::handle frame, Py_ssize_t groups, py::handle benchmark_name) {
    py::object source = table_source(ensure_column(frame.attr("T")));
    py::list rows = row_lines(fig, frame, PALETTE("Category20_20"), 20, source, [&](Py_ssize_t p, py::handle) {
        if (p < groups) {
            py::str name(kx::format("分组{}", p + 1));
            return std::make_pair(py::object(name), py::object(name));
        }
        return std::make_pair(py::object(py::str("基准（{}）").attr("format")(benchmark_name)),
                              py::object(py::str("基准")));
    });
    date_hover(fig, "index", rows);
    apply_look(fig, WhiteXGrid | LegendTopLeft);
}

py::object quantile_factor_returns(py::object cumulative_returns, py::object benchmark, py::object title) {
    py::object fig = date_figure(title);
    const bool with_benchmark = !benchmark.is_none();
    py::object frame = with_benchmark
                           ? text_labelled(cumulative_returns, "quantile_factor_returns", {"index", "benchmark"})
                           : text_labelled(cumulative_returns, "quantile_factor_returns", {"index"});
    const Py_ssize_t groups = (Py_ssize_t)py::len(frame);
    py::object name = py::none();
    if (with_benchmark) {
        name = benchmark_display_name(benchmark.attr("name"));
        // A row of its own: dates on one side only are missing on the other, kept in date order.
        py::object row = benchmark.attr("to_frame")("benchmark").attr("T");
        frame = pandas().attr("concat")(py::make_tuple(frame, row), "sort"_a = true);
    }
    quantile_lines(fig, frame, groups, name);
    return fig;
}

py::object quantile_turnover(py::object turnover, py::object title) {
    py::object fig = date_figure(title);
    py::object frame = text_labelled(turnover, "quantile_turnover", {"index"});
    quantile_lines(fig, frame, (Py_ssize_t)py::len(frame), py::none());
    return fig;
}

// Top row minus bottom row as bars on the left axis, its compounded sum as a line on the right.
py::object top_bottom_spread_returns(py::object returns) {
    py::object fig = date_figure(py::str("高低分组收益分析"), true);
    py::object iloc = returns.attr("iloc");
    py::object diff = iloc[py::int_(0)] - iloc[py::int_(-1)];
    py::object cumulative = (diff + py::int_(1)).attr("cumprod")() - py::int_(1);
    // 10 per cent beyond the extremes, always including 0 (NaN extremes give 0).
    auto bounds = [](py::handle s) {
        const double low = 1.1 * py::float_(s.attr("min")()).cast<double>();
        const double high = 1.1 * py::float_(s.attr("max")()).cast<double>();
        return std::make_pair(low < 0 ? low : 0.0, high > 0 ? high : 0.0);
    };
    auto [left_ymin, left_ymax] = bounds(diff);
    auto [right_ymin, right_ymax] = bounds(cumulative);

    py::dict data;
    data["date"] = diff.attr("index");
    data["diff"] = diff.attr("to_numpy")();
    data["cumulative"] = cumulative.attr("to_numpy")();
    py::object source = column_source(data);
    const double width = date_bar_width(diff.attr("index"), 0.7);

    fig.attr("vbar")("x"_a = "date", "top"_a = "diff", "width"_a = width, "bottom"_a = 0,
                     "color"_a = PALETTE("Spectral6")[py::int_(-1)], "alpha"_a = 0.7,
                     "legend_label"_a = "高低分组收益差值", "source"_a = source);
    py::handle Range1d = BOKEH_MODEL("Range1d");
    fig.attr("y_range") = Range1d(left_ymin, left_ymax);
    py::dict extra;
    extra["Cumulative Returns"] = Range1d(right_ymin, right_ymax);
    fig.attr("extra_y_ranges") = extra;
    fig.attr("add_layout")(BOKEH_MODEL("LinearAxis")("y_range_name"_a = "Cumulative Returns"), "right");
    fig.attr("line")("x"_a = "date", "y"_a = "cumulative", "y_range_name"_a = "Cumulative Returns",
                     "legend_label"_a = "高低分组累积收益", "color"_a = "navy", "line_width"_a = 2,
                     "source"_a = source);
    date_hover(fig, "date",
               tooltip_rows({{"高低分组收益差值", "@diff{0.0000}"}, {"高低分组累积收益", "@cumulative{0.0000}"}}));
    apply_look(fig, WhiteXGrid | LegendTopLeft);
    return fig;
}

}  // namespace

// ---------------------------------------------------------------- module

PYBIND11_MODULE(plot, m) {
    KX_MODULE_OPTIONS;
    m.doc() = plot_docs::MODULE;

    // Imports first, then the definitions, in the order users see them in the module.
    m.attr("Version") = py::module_::import("packaging.version").attr("Version");
    m.attr("np") = numpy();
    m.attr("pd") = pandas();
    m.attr("norvane") = py::module_::import("norvane");
    m.attr("figure") = py::module_::import("bokeh.plotting").attr("figure");
    py::module_ models = py::module_::import("bokeh.models");
    for (const char* name : {"ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span", "Range1d", "LinearAxis",
                             "LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter"})
        m.attr(name) = models.attr(name);
    py::module_ palettes = py::module_::import("bokeh.palettes");
    for (const char* name : {"Set1_5", "Spectral5", "Spectral6", "Category20_20"}) m.attr(name) = palettes.attr(name);
    py::module_ bokeh = py::module_::import("bokeh");
    m.attr("bokeh") = bokeh;

    py::tuple keyword = figure_keyword(bokeh.attr("__version__"));
    g_sizing = new SizingKeyword{keyword[0].cast<std::string>(), keyword[1]};

    m.def(
        "_figure", [](py::args args, py::kwargs kwargs) { return make_figure(args, kwargs); }, plot_docs::FIGURE);
    m.def("_figure_keyword", &figure_keyword, py::arg("version"), plot_docs::FIGURE_KEYWORD);
    m.def("factor_distribute", &factor_distribute, py::arg("factors"), plot_docs::FACTOR_DISTRIBUTE);
    m.attr("TOOLS") = TOOLS;
    m.def("factor_correlation", &factor_correlation, py::arg("corr"), plot_docs::FACTOR_CORRELATION);
    m.def("factor_industry_distribute", &factor_industry_distribute, py::arg("distribute"), py::arg("title"),
          plot_docs::FACTOR_INDUSTRY_DISTRIBUTE);

    py::dict market_cap_labels;
    for (auto [key, label] : MARKET_CAP_LABELS) market_cap_labels[key] = label;
    m.attr("MARKET_CAP_LABELS") = market_cap_labels;
    g_market_cap_labels = market_cap_labels.release().ptr();

    m.def("_ensure_column", &ensure_column, py::arg("df"), plot_docs::ENSURE_COLUMN);
    m.def("factor_market_cap_distribute", &factor_market_cap_distribute, py::arg("distribute"), py::arg("title"),
          plot_docs::FACTOR_MARKET_CAP_DISTRIBUTE);
    m.def("ic_series", &ic_series, py::arg("series"), py::arg("title") = "IC 变化图", py::arg("rolling") = 12,
          plot_docs::IC_SERIES);

    py::list heatmap_colors;
    for (const char* colour : HEATMAP_COLORS) heatmap_colors.append(colour);
    m.attr("HEATMAP_COLORS") = heatmap_colors;

    m.def("ic_heatmap", &ic_heatmap, py::arg("series"), plot_docs::IC_HEATMAP);
    m.def("ic_histogram", &ic_histogram, py::arg("series"), plot_docs::IC_HISTOGRAM);
    m.def("ic_industry_distribute", &ic_industry_distribute, py::arg("distribute"), py::arg("title"),
          plot_docs::IC_INDUSTRY_DISTRIBUTE);
    m.def("ic_decay", &ic_decay, py::arg("decay"), py::arg("title") = "IC衰减率", plot_docs::IC_DECAY);
    m.def("quantile_factor_returns", &quantile_factor_returns, py::arg("cumulative_returns"),
          py::arg("benchmark") = py::none(), py::arg("title") = "分组累积收益分析", plot_docs::QUANTILE_FACTOR_RETURNS);
    m.def("top_bottom_spread_returns", &top_bottom_spread_returns, py::arg("returns"),
          plot_docs::TOP_BOTTOM_SPREAD_RETURNS);
    m.def("quantile_turnover", &quantile_turnover, py::arg("turnover"), py::arg("title") = "分组换手率",
          plot_docs::QUANTILE_TURNOVER);
}
