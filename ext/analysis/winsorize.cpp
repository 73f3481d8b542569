// kestrium.analysis.winsorize: limiting the extreme values of one date's factor values.
//
// Each clipping method computes its two bounds from the non-NaN values (core/analysis/winsorize.hpp) and
// returns a new series with the input's index and name; "none" hands back the very object it got.
// WINSORIZE_METHODS is an ordinary dict read at every call of `winsorize`, so entries that callers
// add are honoured.
#include <vector>

#include "common/pyhelpers.hpp"
#include "analysis/winsorize_docs.hpp"
#include "common/series.hpp"
#include "core/analysis/winsorize.hpp"

namespace py = pybind11;
namespace ka = kestrium::analysis;
namespace kt = kestrium::transect;

namespace {

using namespace winsorize_docs;

double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Bounds from the values, then the clip, into a new series shaped like the input.
template <class BoundsFn>
py::object clipped(py::handle series, BoundsFn bounds_of) {
    // One cross-section: a list or an array has no instruments to keep the clipped values on.
    if (!py::isinstance(series, KX_CACHED_ATTR("pandas", "Series")))
        throw py::type_error(kx::format("series: expect a pandas Series of one date's values, got {} {!r}",
                                        py::type::of(series).attr("__name__"), series));
    kx::FloatValues in = kx::float_values(series);
    auto [out, row] = kx::new_row(in.row.size);
    {
        py::gil_scoped_release release;
        ka::clip_row(in.row, bounds_of(in.row), row);
    }
    return kx::series_like(out, series);
}

py::object winsorize_std(py::object series, py::object n) {
    const double times = as_double(n);
    return clipped(series, [&](kt::RowIn x) { return ka::std_bounds(x, times); });
}

py::object winsorize_percentile(py::object series, py::object left, py::object right) {
    const double lower_rank = as_double(left) * 100.0, upper_rank = as_double(right) * 100.0;
    for (double rank : {lower_rank, upper_rank})
        if (!(rank >= 0.0 && rank <= 100.0)) kx::raise_value_error("Percentiles must be in the range [0, 100]");
    std::vector<double> scratch;
    return clipped(series, [&](kt::RowIn x) { return ka::percentile_bounds(x, lower_rank, upper_rank, scratch); });
}

py::object winsorize_mad(py::object series, py::object n) {
    const double times = as_double(n);
    std::vector<double> scratch;
    return clipped(series, [&](kt::RowIn x) { return ka::mad_bounds(x, times, scratch); });
}

}  // namespace

PYBIND11_MODULE(winsorize, m) {
    KX_MODULE_OPTIONS;
    m.doc() = "截面去极值";
    m.attr("np") = py::module_::import("numpy");
    py::object invalid_argument = py::module_::import("kestrium.exception").attr("InvalidArgument");
    m.attr("InvalidArgument") = invalid_argument;

    m.def("winsorize_std", &winsorize_std, py::arg("series"), py::arg("n") = 3, STD_DOC);
    m.def("winsorize_percentile", &winsorize_percentile, py::arg("series"), py::arg("left") = 0.025,
          py::arg("right") = 0.975, PERCENTILE_DOC);
    m.def("winsorize_mad", &winsorize_mad, py::arg("series"), py::arg("n") = 3, MAD_DOC);

    py::dict methods;
    methods["std"] = m.attr("winsorize_std");
    methods["percentile"] = m.attr("winsorize_percentile");
    methods["mad"] = m.attr("winsorize_mad");
    methods["none"] =
        py::cpp_function([](py::object series) { return series; }, py::name("<lambda>"), py::arg("series"));
    m.attr("WINSORIZE_METHODS") = methods;

    py::handle module = m;
    m.def(
        "winsorize",
        [module, invalid_argument](py::object series, py::object how) -> py::object {
            py::object table = module.attr("WINSORIZE_METHODS");
            if (!table.contains(how)) {
                py::list keys = py::list(table);
                kx::raise_python(invalid_argument,
                                 kx::format("invalid winsorize method: {}. valid methods: {}", py::str(how), keys));
            }
            return table[how](series);
        },
        py::arg("series"), py::arg("how"), WINSORIZE_DOC);
}
