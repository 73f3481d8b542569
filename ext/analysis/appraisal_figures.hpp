// kestrium.analysis.appraisal: the record's figures, shown (draw_verdicts) or saved as pages
// (save_analysis_figs).  Included by appraisal.cpp only.
#pragma once

#include <utility>
#include <vector>

#include "analysis/appraisal_support.hpp"
#include "analysis/report_pages.hpp"

namespace appraisal {

inline void check_mode(py::object mode) {
    if (!mode.equal(py::str("split")) && !mode.equal(py::str("column")) && !mode.equal(py::str("grid")))
        raise_invalid(kx::format("Invalid mode {}, support [split/column/grid] only.", mode));
}

inline py::dict layout_config(py::dict kwargs) {
    py::dict config;
    config["sizing_mode"] = "stretch_both";
    for (auto item : kwargs) config[item.first] = item.second;
    return config;
}

// The five figures in display order.  The builders rewrite labels and names of what they get,
// so they draw copies: a record looks the same however often it is drawn.
inline std::vector<std::pair<const char*, py::object>> build_figures(py::object result) {
    py::object plot = py::module_::import("kestrium.analysis.plot");
    auto copy = [](py::object v) { return v.is_none() ? v : v.attr("copy")(); };
    std::vector<std::pair<const char*, py::object>> figures;
    figures.emplace_back("_ic", plot.attr("ic_series")(result.attr("ic")));
    figures.emplace_back("_ic_decay", plot.attr("ic_decay")(result.attr("ic_decay")));
    figures.emplace_back("_ic_industry_distribute",
                         plot.attr("ic_industry_distribute")(result.attr("ic_industry_distribute"), "IC 行业分布"));
    py::object groups = copy(result.attr("quantile_factor_returns"));
    figures.emplace_back("_quantile_factor_returns",
                         plot.attr("quantile_factor_returns")(groups, copy(result.attr("benchmark_return"))));
    figures.emplace_back("_quantile_turnover", plot.attr("quantile_turnover")(copy(result.attr("quantile_turnover"))));
    return figures;
}

inline py::object layout(py::object mode, py::list figures, py::dict config) {
    py::object layouts = py::module_::import("bokeh.layouts");
    if (mode.equal(py::str("grid"))) {
        if (!config.contains("ncols")) config["ncols"] = 2;
        return layouts.attr("gridplot")(figures, **py::dict(config));
    }
    return layouts.attr("column")(figures, **py::dict(config));
}

// A record without analysis dates (its IC series is empty) has nothing to draw: say so, naming it,
// before the figure builders fail on the empty tables.
inline void check_something_to_draw(py::object result) {
    py::object ic = result.attr("ic");
    if (py::hasattr(ic, "__len__") && py::len(ic) == 0)
        kx::raise_value_error(
            kx::format("{} has no analysis dates: nothing to draw", py::type::of(result).attr("__name__")));
}

// The file name of a page: `to` less one trailing ".html" (in any case), and the ending it is written
// with: the one `to` has, else ".html".  A text that names no file is refused.
inline std::pair<py::object, py::object> page_name(py::object to, py::object filetype) {
    if (!py::isinstance<py::str>(to))
        throw py::type_error(kx::format("to: expect a file name (str), got {}", py::type::of(to).attr("__name__")));
    py::object found = py::module_::import("re").attr("search")(kx::format("\\.{}$", filetype), to,
                                                                py::module_::import("re").attr("IGNORECASE"));
    py::object stem = to, ending = py::str(".") + py::str(filetype);
    if (!found.is_none()) {
        stem = to[slice(py::none(), found.attr("start")())];
        ending = found.attr("group")();
    }
    if (py::len(py::module_::import("os").attr("path").attr("basename")(stem)) == 0)
        kx::raise_value_error(kx::format("to: expect a file name, got {!r}", to));
    return {stem, ending};
}

inline void draw_verdicts(py::object result, py::object mode, py::kwargs kwargs) {
    check_mode(mode);
    check_something_to_draw(result);
    py::object io = py::module_::import("bokeh.io");
    py::object show = py::module_::import("bokeh.plotting").attr("show");
    io.attr("reset_output")();
    if (py::bool_(mod("USE_JUPYTER_NOTEBOOK"))) io.attr("output_notebook")();
    py::dict config = layout_config(kwargs);
    auto built = build_figures(result);
    py::list figures;
    for (auto& f : built) figures.append(f.second);
    if (mode.equal(py::str("split"))) {
        for (auto& f : built) show(f.second);
        return;
    }
    show(layout(mode, figures, config));
}

// Every page of a call is written, or none (report_pages.hpp): a failure on the third split page
// leaves neither the first two nor a temporary behind.
inline void save_analysis_figs(py::object result, py::object mode, py::object to, py::object filetype,
                               py::object silent, py::kwargs kwargs) {
    check_mode(mode);
    if (!is_text(filetype, "html")) raise_invalid(kx::format("Invalid filetype {}, support [html] only.", filetype));
    check_something_to_draw(result);
    auto [stem, ending] = page_name(to, filetype);
    py::object io = py::module_::import("bokeh.io");
    io.attr("reset_output")();
    py::dict config = layout_config(kwargs);
    py::object browser = py::bool_(silent) ? py::object(py::str("none")) : py::object(py::none());
    auto built = build_figures(result);
    std::vector<std::pair<py::object, py::object>> pages;
    if (mode.equal(py::str("split"))) {
        for (auto& f : built) pages.emplace_back(stem + py::str(f.first) + ending, f.second);
    } else {
        py::list figures;
        for (auto& f : built) figures.append(f.second);
        pages.emplace_back(stem + ending, layout(mode, figures, config));
    }
    report_pages::save_pages(pages, browser);
    // bokeh's output then names the last page written, as when each page was shown into its file.
    io.attr("output_file")(pages.back().first, "mode"_a = report_pages::resources_mode());
}

}  // namespace appraisal
