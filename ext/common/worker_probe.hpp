// A private entry point to the worker facility (core/common/workers.hpp) for its tests: runs
// numbered items of work on the module's worker team the way the kernels do, and reports what ran
// and which error came back.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/common/workers.hpp"

namespace kx::worker_probe {
namespace py = pybind11;
namespace kc = kestrium::common;

struct Items {
    std::vector<std::atomic<int>> ran;  // per item: how often it ran
    std::atomic<long long> nested{0};   // rows of the sections started inside the items
    std::set<std::size_t> failing;
    std::ptrdiff_t nested_rows = 0;
    int threads = 0;

    // One item: a moment's work, a section of its own when asked, then its failure if it fails.
    void run(std::size_t item, const char* kind) {
        volatile double sink = 0.0;
        for (int i = 0; i < 20000; ++i) sink = sink + (double)i;
        if (nested_rows > 0)
            kc::parallel_rows(nested_rows, 0.0, threads,
                              [this](std::ptrdiff_t begin, std::ptrdiff_t end) { nested.fetch_add(end - begin); });
        ran[item].fetch_add(1);
        if (failing.count(item)) throw std::runtime_error(std::string(kind) + " " + std::to_string(item));
    }
};

// kind: "rows" (parallel_rows over `count` rows on `threads` threads), "parts" (run_workers of
// `count` parts), "tasks" (a TaskStream of `count` tasks on `threads` threads, handed in with the
// GIL held), "dropped" (the same stream dropped unfinished).  Items in `failing` throw "<kind
// without s> <item>".  Gives (runs per item, rows of the nested sections, the error's message or
// None).
inline py::tuple probe(const std::string& kind, std::size_t count, py::iterable failing, int threads,
                       std::ptrdiff_t nested_rows) {
    Items items;
    items.ran = std::vector<std::atomic<int>>(count);
    for (py::handle item : failing) items.failing.insert(item.cast<std::size_t>());
    items.nested_rows = nested_rows;
    items.threads = threads;
    py::object error = py::none();
    try {
        if (kind == "rows") {
            py::gil_scoped_release release;
            kc::parallel_rows((std::ptrdiff_t)count, 0.0, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                for (std::ptrdiff_t r = begin; r < end; ++r) items.run((std::size_t)r, "row");
            });
        } else if (kind == "parts") {
            py::gil_scoped_release release;
            kc::run_workers((int)count, [&](int part) { items.run((std::size_t)part, "part"); });
        } else if (kind == "tasks" || kind == "dropped") {
            kc::TaskStream<int> stream(threads);
            for (std::size_t k = 0; k < count; ++k) stream.add([&items, k](int&) { items.run(k, "task"); });
            py::gil_scoped_release release;
            if (kind == "tasks") stream.finish();
        } else {
            throw std::invalid_argument("kind: rows, parts, tasks or dropped");
        }
    } catch (const std::exception& e) {
        error = py::str(e.what());
    }
    py::list ran;
    for (const auto& r : items.ran) ran.append(r.load());
    return py::make_tuple(ran, items.nested.load(), error);
}

inline void define(py::module_& m) {
    m.def("_worker_probe", &probe, py::arg("kind"), py::arg("count"), py::arg("failing"), py::arg("threads"),
          py::arg("nested_rows") = 0);
}

}  // namespace kx::worker_probe
