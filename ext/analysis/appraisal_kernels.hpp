// kestrium.analysis.appraisal: private entry points to the replay kernels of the one-call analysis
// (core/analysis/date_replay.hpp), for their tests.  Included by appraisal.cpp only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/appraisal_support.hpp"
#include "core/analysis/date_replay.hpp"

namespace appraisal {

namespace ka = kestrium::analysis;

template <class T>
std::vector<T> vector_of(py::handle values) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(np().attr("asarray")(values));
    if (!a) throw py::error_already_set();
    return std::vector<T>(a.data(), a.data() + a.size());
}

template <class T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> out((py::ssize_t)values.size());
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Replays `dates` (each a dict: position, stocks, factor, column, industry, returns_row, group,
// group_size, decay, flat) over `instruments` instrument positions and `groups` groups, industry
// codes naming `names`; gives survivors, decay (a list by lag), industries (a list of (name,
// factor values, returns) in order of first appearance) and turnover (groups x dates from the
// second).
inline py::dict replay_kernel(py::list dates, py::list name_list, std::size_t instruments, std::int64_t groups) {
    std::vector<std::string> names;
    for (py::handle name : name_list) names.push_back(py::str(name).cast<std::string>());
    struct Date {
        std::vector<std::int64_t> stocks, column;
        std::vector<double> factor, returns_row;
        std::vector<std::int32_t> industry;
        ka::FactorDateResult result;
        std::size_t position;
    };
    std::vector<Date> held;
    for (py::handle d : dates) {
        Date x;
        x.position = d["position"].cast<std::size_t>();
        x.stocks = vector_of<std::int64_t>(d["stocks"]);
        x.column = vector_of<std::int64_t>(d["column"]);
        x.factor = vector_of<double>(d["factor"]);
        x.returns_row = vector_of<double>(d["returns_row"]);
        x.industry = vector_of<std::int32_t>(d["industry"]);
        x.result.group = vector_of<std::int32_t>(d["group"]);
        x.result.group_size = vector_of<std::int64_t>(d["group_size"]);
        x.result.decay = vector_of<double>(d["decay"]);
        x.result.flat = py::bool_(d["flat"]);
        const std::size_t n = x.stocks.size();
        if (x.column.size() != n || x.factor.size() != n || x.industry.size() != n || x.result.group.size() != n ||
            x.result.group_size.size() != (std::size_t)groups)
            throw py::value_error("a date's arrays do not match its stocks and groups");
        for (std::int64_t c : x.column)
            if (c < -1 || c >= (std::int64_t)x.returns_row.size())
                throw py::value_error("a date's columns must index its returns row (or be -1)");
        held.push_back(std::move(x));
    }
    ka::DateReplay replay(names, instruments, groups);
    for (const Date& x : held) replay.expect(x.industry.data(), (std::ptrdiff_t)x.industry.size());
    for (const Date& x : held)
        replay.add({x.position, x.stocks.data(), x.factor.data(), x.column.data(), x.industry.data(),
                    (std::ptrdiff_t)x.stocks.size(), x.returns_row.data()},
                   x.result);
    py::dict out;
    out["survivors"] = array_of(std::vector<std::int64_t>(replay.survivors.begin(), replay.survivors.end()));
    py::list decay, industries;
    for (const auto& lag : replay.decay) decay.append(array_of(lag));
    for (std::size_t k = 0; k < replay.industry_order.size(); ++k)
        industries.append(py::make_tuple(names[(std::size_t)replay.industry_order[k]], array_of(replay.industry_f[k]),
                                         array_of(replay.industry_r[k])));
    out["decay"] = decay;
    out["industries"] = industries;
    py::array_t<double> turnover = array_of(replay.turnover_by_group());
    out["turnover"] = turnover.reshape({(py::ssize_t)groups, (py::ssize_t)replay.turnover.size()});
    return out;
}

// Each column of `periods` (dates - 1 x columns) compounded over the dates: columns x dates.
inline py::array_t<double> compound_periods_kernel(py::object periods) {
    auto p = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(periods);
    if (!p || p.ndim() != 2) throw py::value_error("periods: expect a two-dimensional array");
    const std::size_t rows = (std::size_t)p.shape(0), cols = (std::size_t)p.shape(1);
    py::array_t<double> out({(py::ssize_t)cols, (py::ssize_t)(rows + 1)});
    ka::compound_periods(p.data(), rows, cols, out.mutable_data());
    return out;
}

// Daily returns compounded from `base_day` (days as integers).
inline py::array_t<double> compound_from_kernel(py::object days, py::object daily, std::int64_t base_day) {
    const std::vector<std::int64_t> d = vector_of<std::int64_t>(days);
    const std::vector<double> v = vector_of<double>(daily);
    if (d.size() != v.size()) throw py::value_error("days and daily returns differ in length");
    std::vector<double> out(d.size());
    ka::compound_from(d.data(), v.data(), d.size(), base_day, out.data());
    return array_of(out);
}

inline double mean_of_present_kernel(py::object values) { return ka::mean_of_present(vector_of<double>(values)); }

}  // namespace appraisal
