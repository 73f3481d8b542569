// kestrium.analysis.assayer: the module functions on tables (checks, the long factor table,
// frequency inference, industry histories, the IC function).  Included by the assayer module's sources only.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "common/float_table.hpp"
#include "common/pyhelpers.hpp"
#include "core/analysis/correlation.hpp"
#include "core/analysis/magnitude.hpp"
#include "core/analysis/staggered.hpp"

namespace assayer {
namespace py = pybind11;
namespace ka = kestrium::analysis;
namespace kc = kestrium::common;
namespace kt = kestrium::transect;

// Library names looked up once per process.
#define ASSAYER_PD(name) py::reinterpret_borrow<py::object>(KX_CACHED_ATTR("pandas", name))
#define ASSAYER_NP(name) py::reinterpret_borrow<py::object>(KX_CACHED_ATTR("numpy", name))

inline py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

inline long long as_integer(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

template <class... Items>
py::list list_of(Items&&... items) {
    return py::list(py::make_tuple(std::forward<Items>(items)...));
}

// A 1-D float64 array of n values and a pointer to write them.
inline std::pair<py::array_t<double>, double*> new_vector(py::ssize_t n) {
    py::array_t<double> out(n);
    return {out, out.mutable_data()};
}

// ------------------------------------------------------------------ checks and frequency

inline void validate_data_frame(py::object df, py::object name) {
    if (!py::isinstance(df, ASSAYER_PD("DataFrame")))
        kx::raise_value_error(kx::format("{}: expect pd.DataFrame, got {}", name, py::type::of(df)));
    py::object index = df.attr("index");
    if (!py::isinstance(index, ASSAYER_PD("DatetimeIndex")))
        kx::raise_value_error(kx::format("{}: expect index type=pd.DatetimeIndex, got {}", name, py::type::of(index)));
}

inline py::list get_return_fields(py::object columns) {
    py::list fields;
    for (py::handle label : columns)
        if (py::bool_(label.attr("startswith")("P_"))) fields.append(label);
    return fields;
}

inline bool all_true(py::object values) { return py::bool_(ASSAYER_NP("all")(values)); }

inline std::string get_datetime_freq(py::object index) {
    if (!all_true(index.attr("second").attr("__eq__")(0))) return "tick";
    if (!all_true(index.attr("minute").attr("__eq__")(0))) return "1m";
    py::object midnight = py::module_::import("datetime").attr("time")(0, 0);
    py::object times = ASSAYER_NP("asarray")(index.attr("time"), py::arg("dtype") = "object");
    if (all_true(times.attr("__eq__")(midnight))) return "1d";
    kx::raise_value_error(kx::format("Unknown datetime index: {}", index));
}

// ------------------------------------------------------------------ the long factor table

// Cumulative growth of every column: 1 + return multiplied down the rows, a missing return leaving
// its own cell missing without interrupting the product; with `fill`, missing cells then take the
// last earlier value of their column, and those before the first return `leading`.
inline py::array cumulative_growth(const kx::FloatTable& returns, bool fill, double leading = kt::kNaN) {
    const kt::TableIn in = returns.view;
    auto [out, view] = kx::new_table<double>(in.rows, in.cols);
    {
        py::gil_scoped_release release;
        ka::cumulative_growth_table(in, fill, view, 0, leading);
    }
    return out;
}

// The growth table of `returns` as a table on its own rows and columns.
inline py::object growth_frame(py::object returns, bool fill, double leading = kt::kNaN) {
    return kx::frame_like(cumulative_growth(kx::float_table(returns), fill, leading), returns);
}

// Refuses a table whose dates do not strictly increase, naming it and the first date out of order:
// rows in another order would compound returns backwards.
inline void check_increasing_dates(py::object df, const char* name) {
    py::object index = df.attr("index");
    auto ns = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index.attr("asi8"));
    if (!ns) throw py::error_already_set();
    const std::int64_t* v = ns.data();  // contiguous: a reversed index gives a reversed view
    for (py::ssize_t i = 1; i < ns.size(); ++i) {
        if (v[i] == v[i - 1])
            kx::raise_value_error(kx::format("{}: date {} occurs in more than one row", name, index[py::int_(i)]));
        if (v[i] < v[i - 1])
            kx::raise_value_error(kx::format("{}: dates must be strictly increasing, {} follows {}", name,
                                             index[py::int_(i)], index[py::int_(i - 1)]));
    }
}

inline py::object format_factor_data(py::object factor_data, py::object returns, py::object periods) {
    py::object factor_index = factor_data.attr("index");
    py::object returns_index = returns.attr("index");
    py::object common = factor_index[factor_index.attr("isin")(returns_index)];
    const py::ssize_t dates = py::len(common);
    py::object columns = returns.attr("columns");
    const py::ssize_t n = py::len(columns);

    kx::FloatTable ret = kx::float_table(returns);
    // 1 before an instrument's first return: a missing return on the date itself (a stock's first
    // day, the first row of a percentage change) does not blank the return that follows it
    py::array growth_array = cumulative_growth(ret, true, 1.0);
    const double* growth = static_cast<const double*>(growth_array.data());
    const py::ssize_t rows = ret.view.rows;  // column-major growth: (t, j) at t + j * rows
    py::array_t<py::ssize_t> positions = returns_index.attr("get_indexer")(common).attr("astype")("intp");
    auto pos = positions.unchecked<1>();

    py::dict fields;  // name -> flattened forward returns, in first-seen order
    for (py::handle period : periods) {
        const long long p = as_integer(period);
        py::str name = py::str("P_{}").format(period);
        auto [column, out] = new_vector(dates * n);
        {
            py::gil_scoped_release release;
            for (py::ssize_t i = 0; i < dates; ++i) {
                const py::ssize_t t = pos(i), later = t + (py::ssize_t)p;
                const bool inside = later >= 0 && later < rows;
                for (py::ssize_t j = 0; j < n; ++j)
                    out[i * n + j] = inside ? growth[later + j * rows] / growth[t + j * rows] - 1.0 : kt::kNaN;
            }
        }
        fields[name] = column;
    }
    if (dates == 0) kx::raise_value_error("need at least one array to concatenate");

    py::object index = ASSAYER_PD("MultiIndex")
                           .attr("from_product")(py::make_tuple(common, columns),
                                                 py::arg("names") = py::make_tuple("datetime", "order_book_id"));
    py::object table = ASSAYER_PD("DataFrame")(fields, py::arg("index") = index);
    py::object factor = factor_data.attr("reindex")(py::arg("index") = common, py::arg("columns") = columns);
    table["factor"] = factor.attr("to_numpy")().attr("reshape")(-1);
    table.attr("index").attr("set_names")(py::make_tuple("datetime", "order_book_id"), py::arg("inplace") = true);
    return table;
}

// The long table's columns as (dates x instruments) matrices: it is date-major over the product of
// its dates and instruments.
struct WideLong {
    py::object dates;  // one label per date
    py::ssize_t rows = 0, cols = 0;
    bool ok = false;
};

inline WideLong wide_layout(py::object long_table) {
    WideLong w;
    py::object index = long_table.attr("index");
    const py::ssize_t size = py::len(index);
    py::tuple shape = index.attr("levshape");
    const py::ssize_t cols = shape[1].cast<py::ssize_t>();
    if (cols == 0 || size % cols) return w;
    w.cols = cols;
    w.rows = size / cols;
    py::object level0 = index.attr("get_level_values")(0);
    w.dates = level0[py::slice(0, size, cols)];
    // Date-major product: every block of `cols` rows holds one date and the instruments of the first
    // block in the same order.
    py::object codes = index.attr("codes");
    py::array_t<std::int64_t> outer = ASSAYER_NP("asarray")(codes[py::int_(0)], py::arg("dtype") = "int64");
    py::array_t<std::int64_t> inner = ASSAYER_NP("asarray")(codes[py::int_(1)], py::arg("dtype") = "int64");
    auto o = outer.unchecked<1>();
    auto c = inner.unchecked<1>();
    for (py::ssize_t i = 0; i < size; ++i)
        if (c(i) != c(i % cols) || o(i) != o(i - i % cols)) return w;
    w.ok = static_cast<py::ssize_t>(py::len(w.dates.attr("unique")())) == w.rows;
    return w;
}

inline kx::FloatTable column_matrix(py::object long_table, py::handle field, const WideLong& w) {
    py::object values = long_table[field].attr("to_numpy")(py::arg("dtype") = kx::numpy_float64());
    return kx::make_float_table(values.attr("reshape")(w.rows, w.cols));
}

// ------------------------------------------------------------------ industry histories

inline py::object get_all_industry_data(py::object field_mapping, py::object source) {
    py::object DataFrame = ASSAYER_PD("DataFrame");
    py::object table;
    py::object field;
    if (source.equal(py::str("citics_2019"))) {
        field = field_mapping["citics_2019"];
        py::object records =
            py::module_::import("norvane.client").attr("get_client")().attr("execute")("__internal__zx2019_industry");
        table = DataFrame(records, py::arg("columns") = py::make_tuple(field, "order_book_id", "start_date"));
        table["start_date"] = ASSAYER_PD("to_datetime")(table["start_date"]);
    } else if (source.equal(py::str("sws"))) {
        field = py::str("index_name");
        py::object records =
            py::module_::import("norvane.client").attr("get_client")().attr("execute")("__internal__shenwan_industry");
        table =
            DataFrame(records, py::arg("columns") = py::make_tuple(field, "order_book_id", "start_date", "version"));
        py::object start = ASSAYER_PD("to_datetime")(table["start_date"]);
        table["start_date"] = start;
        // The edition in force on each record's own start date.
        py::object Timestamp = ASSAYER_PD("Timestamp");
        py::object select =
            ASSAYER_NP("where")(start.attr("__gt__")(Timestamp("2021-07-31")), 3,
                                ASSAYER_NP("where")(start.attr("__gt__")(Timestamp("2014-01-01")), 2, 1));
        table["select"] = select;
        table = table[table["version"].attr("__eq__")(table["select"])];
    } else {
        kx::raise_value_error(kx::format("source: invalid source={}, expect one of [sws, citics_2019]", source));
    }
    table = table.attr("sort_values")(list_of("order_book_id", "start_date"));
    return table[list_of(field, "order_book_id", "start_date")];
}

}  // namespace assayer
