// kestrium.analysis.appraisal: the returns over the sampled dates, from the caller's data source or
// from the data client's close table.  Included by appraisal.cpp only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/appraisal_support.hpp"

namespace appraisal {

// Returns over the sampled dates `index` from a close table (dates x instruments).
inline py::object returns_from_closes(py::object close, py::object end_date, py::object index, py::object shift) {
    const std::string missing = kx::format("daily return @ {} is missing!", end_date);
    if (close.is_none() || py::len(close.attr("index")) == 0) raise_user(missing);
    // Daily closes are carried forward before sampling, so a date without a price takes the
    // latest close before it, not the previous sampled date's.
    py::object sampled = close.attr("ffill")().attr("reindex")(index, "method"_a = "ffill");
    py::object returns = sampled.attr("pct_change")("fill_method"_a = py::none());
    py::object last = close.attr("index")[py::int_(-1)];
    if (less(last, pd().attr("Timestamp")(end_date))) raise_user(missing);
    return returns.attr("shift")(shift, "fill_value"_a = 0);
}

inline py::object load_returns_v2(py::object order_book_ids, py::object start_date, py::object end_date,
                                  py::object index, py::object shift, py::object data_source) {
    if (py::isinstance<py::str>(order_book_ids)) order_book_ids = py::list(py::make_tuple(order_book_ids));
    py::object close = data_source.attr("get_close_price")(order_book_ids, start_date, end_date);
    return returns_from_closes(close, end_date, index, shift);
}

// load_returns_v2 for the library's own data source: the data client's wide close table is that
// source's answer already laid out (same rows, columns and values), without the long detour.
inline py::object load_own_returns(py::object order_book_ids, py::object start_date, py::object end_date,
                                   py::object index, py::object shift) {
    if (py::isinstance<py::str>(order_book_ids)) order_book_ids = py::list(py::make_tuple(order_book_ids));
    py::object close = py::module_::import("norvane").attr("get_price")(
        order_book_ids, start_date, end_date, "fields"_a = "close", "adjust_type"_a = "post", "expect_df"_a = false);
    return returns_from_closes(close, end_date, index, shift);
}

// The forward returns of load_own_returns(..., shift=-1) without their last row, as an array
// (rows: index[:-1], row-major) with the columns of the closes: the closes carried forward, sampled
// at `index` and divided as the table library divides (a / b - 1), without the tables between.
inline std::pair<py::array_t<double>, py::object> own_forward_returns(py::object order_book_ids, py::object start_date,
                                                                      py::object end_date, py::object index) {
    if (py::isinstance<py::str>(order_book_ids)) order_book_ids = py::list(py::make_tuple(order_book_ids));
    py::object close = py::module_::import("norvane").attr("get_price")(
        order_book_ids, start_date, end_date, "fields"_a = "close", "adjust_type"_a = "post", "expect_df"_a = false);
    const std::string missing = kx::format("daily return @ {} is missing!", end_date);
    if (close.is_none() || py::len(close.attr("index")) == 0) raise_user(missing);
    if (less(close.attr("index")[py::int_(-1)], pd().attr("Timestamp")(end_date))) raise_user(missing);
    auto closes = py::array_t<double, py::array::forcecast>::ensure(
        close.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
    if (!closes || closes.ndim() != 2) throw py::value_error("the data client's closes are not a table");
    const std::vector<std::int64_t> close_ns = nanos_of(close.attr("index")), sampled_ns = nanos_of(index);
    const std::size_t n_cols = (std::size_t)closes.shape(1), n_sampled = sampled_ns.size();
    const std::ptrdiff_t row_step = closes.strides(0) / (std::ptrdiff_t)sizeof(double);
    const std::ptrdiff_t col_step = closes.strides(1) / (std::ptrdiff_t)sizeof(double);
    // the close row each sampled date takes: the last on or before it (-1: none)
    std::vector<std::ptrdiff_t> source_row(n_sampled);
    for (std::size_t k = 0; k < n_sampled; ++k)
        source_row[k] = std::upper_bound(close_ns.begin(), close_ns.end(), sampled_ns[k]) - close_ns.begin() - 1;
    const std::size_t rows = n_sampled ? n_sampled - 1 : 0;
    py::array_t<double> out({(py::ssize_t)rows, (py::ssize_t)n_cols});
    const double* data = closes.data();
    double* target = out.mutable_data();
    {
        py::gil_scoped_release release;
        std::vector<double> sampled(n_sampled);
        for (std::size_t j = 0; j < n_cols; ++j) {
            const double* column = data + (std::ptrdiff_t)j * col_step;
            double carried = kNaN;
            std::ptrdiff_t next = 0;
            for (std::size_t k = 0; k < n_sampled; ++k) {
                for (; next <= source_row[k]; ++next) {
                    const double v = column[next * row_step];
                    if (!std::isnan(v)) carried = v;
                }
                sampled[k] = source_row[k] < 0 ? kNaN : carried;
            }
            for (std::size_t k = 0; k < rows; ++k) target[k * n_cols + j] = sampled[k + 1] / sampled[k] - 1.0;
        }
    }
    return {out, close.attr("columns")};
}

inline py::object load_returns(py::object data_source, py::object order_book_ids, py::object start_date,
                               py::object end_date, py::object interval) {
    py::object returns = data_source.attr("get_price_change_rate")(order_book_ids, start_date, end_date);
    const std::string missing = kx::format("daily return @ {} is missing!", end_date);
    if (py::len(returns.attr("index")) == 0) raise_user(missing);
    if (less(returns.attr("index")[py::int_(-1)], pd().attr("Timestamp")(end_date))) raise_user(missing);
    py::object growth = returns.attr("fillna")(0).attr("add")(1).attr("cumprod")();
    py::object kept = growth.attr("iloc")[slice_step(interval)];
    return kept.attr("pct_change")("fill_method"_a = py::none()).attr("shift")(-1);
}

}  // namespace appraisal
