// The HTML pages the analysis results are saved to.
//
// A page carries bokeh's JavaScript inline, so it opens without a network (bokeh's own default links
// its CDN, and a saved page is blank offline); a resources mode the user chose (BOKEH_RESOURCES, or
// bokeh's settings) wins.  A set of pages is written whole or not at all: each goes to a temporary
// folder beside its target first, and only when every one is written are they moved into place (the
// pages they replace are put back when a move fails).
#pragma once

#include "common/pyhelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace report_pages {

namespace py = pybind11;
using namespace pybind11::literals;

// bokeh's resources mode for a page: the user's setting, else "inline".
inline py::object resources_mode() {
    return KX_CACHED_ATTR("bokeh.settings", "settings").attr("resources")("default"_a = "inline");
}

// Runs `step`, swallowing what it raises: clean-up must not hide the error that caused it.
template <class F>
void quietly(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

// Writes each (file name, figure or layout) page with bokeh's save, then moves them all into place;
// on a failure no page of the set is left behind, the pages they were to replace are put back, and no
// temporary remains.  All targets share one folder.  `browser` is bokeh's browser name ("none" opens
// nothing, None the system's default); each written page is opened in it.
inline void save_pages(const std::vector<std::pair<py::object, py::object>>& pages, py::handle browser) {
    if (pages.empty()) return;
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object save = py::module_::import("bokeh.io").attr("save");
    py::object resources = py::module_::import("bokeh.resources").attr("Resources")("mode"_a = resources_mode());
    py::object rmtree = py::module_::import("shutil").attr("rmtree");

    py::object folder = path.attr("dirname")(path.attr("abspath")(pages.front().first));
    if (!py::bool_(path.attr("isdir")(folder)))
        kx::raise_python(PyExc_FileNotFoundError, "to: no folder " + py::str(folder).cast<std::string>() + " to save " +
                                                      py::str(pages.front().first).cast<std::string>() + " in");
    py::object staging = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = ".kestrium-", "dir"_a = folder);
    std::vector<py::object> placed;
    std::vector<std::pair<py::object, py::object>> earlier;  // (target, the page it held, moved aside)
    try {
        std::vector<py::object> written;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            py::object temporary = path.attr("join")(staging, py::str("page{}.html").format(i));
            save(pages[i].second, "filename"_a = temporary, "resources"_a = resources, "title"_a = "Bokeh Plot");
            written.push_back(temporary);
        }
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const py::object& target = pages[i].first;
            if (py::bool_(path.attr("isfile")(target))) {
                py::object aside = path.attr("join")(staging, py::str("earlier{}.html").format(i));
                os.attr("replace")(target, aside);
                earlier.emplace_back(target, aside);
            }
            os.attr("replace")(written[i], target);
            placed.push_back(target);
        }
    } catch (...) {
        for (auto& target : placed) quietly([&] { os.attr("remove")(target); });
        for (auto& [target, aside] : earlier) quietly([&] { os.attr("replace")(aside, target); });
        quietly([&] { rmtree(staging, "ignore_errors"_a = true); });
        throw;
    }
    rmtree(staging);
    py::object view = py::module_::import("bokeh.util.browser").attr("view");
    for (auto& page : pages) view(page.first, "browser"_a = browser, "new"_a = "tab");
}

}  // namespace report_pages
