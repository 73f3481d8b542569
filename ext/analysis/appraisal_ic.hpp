// kestrium.analysis.appraisal: the IC of one cross-section (the function get_ic_func makes) and the
// summary of an IC series.  Included by appraisal.cpp only.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/appraisal_support.hpp"
#include "core/analysis/correlation.hpp"
#include "core/analysis/factor_dates.hpp"

namespace appraisal {

namespace ka = kestrium::analysis;
namespace kt = kestrium::transect;

// Correlates factor values with returns over one cross-section, and condenses a series of such
// results into a dict of statistics. The callable made by get_ic_func fixes the rank and direction
// options, then passes each pair of inputs to correlate, which matches them by position and
// computes without the GIL. ic_summary works on the collected coefficients and p-values through
// pandas and scipy, inside quietly.
inline ka::Correlation correlate(py::handle fs, py::handle rs, bool rank, double sign) {
    auto f = float_values(fs);
    auto r = float_values(rs);
    if (f.size() != r.size())
        throw py::value_error(kx::format("fs and rs must have the same length, got {} and {}", f.size(), r.size()));
    std::vector<double> x, y, xr, yr;
    // Only a NaN factor drops a pair; a NaN return stays in y. Factors 1, NaN, 3 with returns 0.1,
    // 0.2, NaN leave x = 1, 3 and y = 0.1, NaN.
    for (py::ssize_t i = 0; i < f.size(); ++i)
        if (!std::isnan(f.data()[i])) {
            x.push_back(sign * f.data()[i]);
            y.push_back(r.data()[i]);
        }
    const std::ptrdiff_t m = (std::ptrdiff_t)x.size();
    kt::RankScratch scratch;
    // Only C++ data is used from here on. The GIL is taken back before f and r are destroyed,
    // because this guard is declared after them.
    py::gil_scoped_release release;
    xr.resize(x.size());
    // With fewer than two pairs no ranks are made, and xr keeps the zeros from resize.
    if (rank && m >= 2) ka::average_ranks(x.data(), m, xr.data(), scratch);
    return ka::Correlation::of(x.data(), rank ? xr.data() : x.data(), y.data(), m, rank, yr, scratch);
}

inline py::object get_ic_func(py::object rank_ic, py::object ascending) {
    const bool rank = py::bool_(rank_ic);
    // An ascending factor is measured turned round, for the rank and the linear IC alike.
    const double sign = py::bool_(ascending) ? -1.0 : 1.0;
    return py::cpp_function(
        [rank, sign](py::object fs, py::object rs) {
            const ka::Correlation c = correlate(fs, rs, rank, sign);
            return py::make_tuple(c.coefficient, c.p_value);
        },
        py::name("wrapper"), py::arg("fs"), py::arg("rs"));
}

// Runs `fn` with the warnings of the statistics quieted (the NaN they warn about is the answer).
template <class Fn>
inline auto quietly(Fn&& fn) {
    py::object warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    try {
        // Must follow __enter__, which saves the filters that __exit__ puts back.
        warnings.attr("simplefilter")("ignore");
        auto result = fn();
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

inline py::dict ic_summary(py::object ic, py::object ic_p_value) {
    // Dates without a measurable IC (NaN) say nothing about the factor: they are left out, with
    // their p-values.
    py::object keep = ic.attr("notna")().attr("to_numpy")();
    py::object values = pd().attr("Series")(ic.attr("to_numpy")()[keep], "dtype"_a = "float64");
    // The mask applies by position, so the p-values must match ic in length and order. Both new
    // series get a fresh index, which keeps the & below aligned.
    py::object p = pd().attr("Series")(ic_p_value.attr("to_numpy")()[keep], "dtype"_a = "float64");
    py::object stats = py::module_::import("scipy.stats");
    const long n_ic = (long)py::len(values), n_p = (long)py::len(p);
    auto share = [](py::object count, long n) -> double { return n ? count.cast<double>() / (double)n : kNaN; };
    return quietly([&] {
        py::object test = stats.attr("ttest_1samp")(values, 0);
        py::dict out;
        py::object mean = values.attr("mean")(), std_dev = values.attr("std")();
        // A NaN p-value compares false, so it is not significant but still counts in n_p.
        py::object sig = compare(p, py::float_(0.01), Py_LT);
        out["mean"] = py::float_(mean.cast<double>());
        out["std"] = py::float_(std_dev.cast<double>());
        // A zero IC counts as positive here but not in sig_positive. ICs 0.03, 0, -0.02 with
        // p-values 0.001, 0.002, 0.4 give positive 2, negative 1, significance 2/3, sig_positive
        // 1/3 and sig_negative 0.
        out["positive"] = py::int_(compare(values, py::int_(0), Py_GE).attr("sum")());
        out["negative"] = py::int_(compare(values, py::int_(0), Py_LT).attr("sum")());
        out["significance"] = share(sig.attr("sum")(), n_p);
        out["sig_positive"] = share(compare(values, py::int_(0), Py_GT).attr("__and__")(sig).attr("sum")(), n_ic);
        out["sig_negative"] = share(compare(values, py::int_(0), Py_LT).attr("__and__")(sig).attr("sum")(), n_ic);
        out["t_stat"] = py::float_(test.attr("statistic").cast<double>());
        out["p_value"] = py::float_(test.attr("pvalue").cast<double>());
        out["skew"] = py::float_(stats.attr("skew")(values.attr("to_numpy")()).cast<double>());
        out["kurtosis"] = py::float_(stats.attr("kurtosis")(values.attr("to_numpy")()).cast<double>());
        // The pandas std divides by n - 1, so a single IC gives NaN here.
        out["ir"] = py::float_(mean.cast<double>() / std_dev.cast<double>());
        return out;
    });
}

}  // namespace appraisal
