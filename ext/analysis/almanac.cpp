// kestrium.analysis.almanac: the analysis side's one road to market and reference data.
//
// AnalysisDataSource keeps nothing: each method turns one request into calls of the data client and
// reshapes the answer into the layout the analysis works with (a DatetimeIndex, a series indexed by
// order_book_id, a table of dates by instruments).  The client is looked up through this module's
// global `norvane` at every call, and an instance forwards every attribute the class lacks to it.
// The class is a plain Python type (see ext/common/pyhelpers.hpp) whose methods are C++ functions.
#include <string>

#include "common/dates.hpp"
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"
#include "analysis/almanac_docs.hpp"

namespace py = pybind11;

namespace {

using namespace almanac_docs;

// This module's globals, where `norvane` is bound at import (kept for the process, like the module
// itself).
PyObject* module_dict = nullptr;

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(module_dict, name);
    if (!value)
        throw py::attribute_error(std::string("module 'kestrium.analysis.almanac' has no attribute '") + name + "'");
    return py::reinterpret_borrow<py::object>(value);
}

py::object client() { return global("norvane"); }
// Dates are read as every entry point of kestrium reads them (common/dates.hpp).
py::object date_int(py::handle date, const char* argument = "date") {
    return py::int_(kx::read_date_int(date, argument));
}
py::object remote() { return client().attr("client").attr("get_client")(); }

py::object timestamp(py::handle date, const char* argument = "date") { return kx::read_date(date, argument); }

// One identifier given as text stands for the list of that identifier.
py::object as_id_list(py::object ids) {
    if (py::isinstance<py::str>(ids)) return py::list(py::make_tuple(ids));
    return ids;
}

py::array_t<bool> bool_array(const std::vector<char>& flags) {
    auto [out, data] = kx::new_array<bool>((py::ssize_t)flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) data[i] = flags[i] != 0;
    return out;
}

// An empty series with the name and index name the analysis expects.
py::object empty_series(const char* name, py::handle dtype) {
    py::object index =
        KX_CACHED_ATTR("pandas", "Index")(py::list(), py::arg("dtype") = "object", py::arg("name") = "order_book_id");
    return KX_CACHED_ATTR("pandas", "Series")(py::arg("index") = index, py::arg("name") = name,
                                              py::arg("dtype") = dtype);
}

// ------------------------------------------------------------------ market data

py::object get_trading_dates(py::object start, py::object end) {
    return KX_CACHED_ATTR("pandas", "to_datetime")(client().attr("get_trading_dates")(start, end));
}

py::object get_close_price(py::object order_book_ids, py::object start_date, py::object end_date) {
    py::object answer = client().attr("get_price")(order_book_ids, start_date, end_date, py::arg("fields") = "close",
                                                   py::arg("adjust_type") = "post", py::arg("expect_df") = true);
    if (answer.is_none()) return KX_CACHED_ATTR("pandas", "DataFrame")();
    return answer[py::str("close")].attr("unstack")(py::arg("level") = "order_book_id");
}

py::object get_industry_tag(py::object self, py::object order_book_ids, py::object date) {
    py::object when = timestamp(date);
    py::object answer = client().attr("get_instrument_industry")(order_book_ids, py::arg("source") = "citics_2019",
                                                                 py::arg("date") = when);
    if (answer.is_none()) return empty_series("first_industry_name", py::str("object"));
    return answer[py::str("first_industry_name")];
}

// Daily returns of post-adjusted closes, one row for every trading day from start_date to end_date.
// The prices are put on the calendar first: the client's wide answer starts at the first day any of
// the instruments traded, which would otherwise lose the first requested row.
py::object get_price_change_rate(py::object stocks, py::object start_date, py::object end_date) {
    stocks = as_id_list(stocks);
    py::object norvane = client();
    py::object previous = norvane.attr("get_previous_trading_date")(start_date);
    py::object prices = norvane.attr("get_price")(stocks, previous, end_date, py::arg("fields") = "close",
                                                  py::arg("adjust_type") = "post");
    py::object days = KX_CACHED_ATTR("pandas", "to_datetime")(norvane.attr("get_trading_dates")(previous, end_date));
    if (prices.is_none()) prices = KX_CACHED_ATTR("pandas", "DataFrame")(py::arg("dtype") = "float64");
    py::object on_calendar = prices.attr("reindex")(days.attr("rename")(prices.attr("index").attr("name")));
    py::object changes =
        on_calendar.attr("ffill")().attr("pct_change")(py::arg("axis") = 0, py::arg("fill_method") = py::none());
    return changes.attr("iloc")[py::slice(1, {}, {})];
}

py::object get_style_factor(py::object stocks, py::object date, py::object factors) {
    py::object answer = client().attr("get_style_factor_exposure")(stocks, date, date, factors);
    if (answer.is_none()) {
        py::module_::import("logging").attr("warning")(kx::format("got none style factors at date: {}, ignore.", date));
        return py::none();
    }
    return answer.attr("reset_index")(py::arg("level") = "date", py::arg("drop") = true);
}

py::object get_market_cap(py::object stocks, py::object date) {
    py::object answer = client().attr("get_factor")(stocks, "market_cap", date, date, py::arg("expect_df") = true);
    if (answer.is_none()) return empty_series("market_cap", py::str("float64"));
    return answer[py::str("market_cap")].attr("droplevel")("date");
}

// ------------------------------------------------------------------ status and components

py::array_t<bool> is_st_stock(py::object order_book_ids, py::object date) {
    order_book_ids = as_id_list(order_book_ids);
    py::object day = date_int(date);
    py::object answer = remote().attr("execute")("get_st_days", order_book_ids, day, day);
    std::vector<char> flags;
    for (py::handle id : order_book_ids) {
        // An instrument the answer does not mention is not under special treatment.
        flags.push_back(answer.contains(id) && py::bool_(answer[id]));
    }
    return bool_array(flags);
}

py::array_t<bool> is_suspended(py::object order_book_ids, py::object date) {
    py::object when = timestamp(date);
    const long year = when.attr("year").cast<long>(), month = when.attr("month").cast<long>(),
               day_of_month = when.attr("day").cast<long>();
    py::int_ day(year * 10000 + month * 100 + day_of_month);
    order_book_ids = as_id_list(order_book_ids);
    py::object answer = remote().attr("execute")("get_suspended_days", order_book_ids, day, day);
    py::set suspended;
    for (py::handle item : answer.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (py::bool_(pair[1])) suspended.add(pair[0]);
    }
    std::vector<char> flags;
    for (py::handle id : order_book_ids) flags.push_back(suspended.contains(id));
    return bool_array(flags);
}

bool is_new_stock(py::object order_book_id, py::object date) {
    py::object day = timestamp(date);
    py::object instrument = client().attr("instruments")(order_book_id);
    if (instrument.is_none())
        kx::raise_value_error(kx::format("order_book_id: the data client does not know {!r}", order_book_id));
    py::object listed = KX_CACHED_ATTR("pandas", "Timestamp")(instrument.attr("listed_date"));
    py::object elapsed = day - listed;
    return elapsed.attr("days").cast<long long>() < 180;
}

// Every instrument that belonged to the index at some time from start_date to end_date: the union
// of the recorded changes, plus the constituents on start_date when the records begin later.  A
// missing answer (before the index's history, an unknown index) counts as no constituents.
py::list get_combined_index_components(py::object index_name, py::object start_date, py::object end_date) {
    py::object records = remote().attr("execute")("__internal__index_components", py::arg("index_name") = index_name,
                                                  py::arg("start_date") = date_int(start_date, "start_date"),
                                                  py::arg("end_date") = date_int(end_date, "end_date"));
    if (records.is_none()) records = py::list();
    py::set components;
    if (!py::bool_(records) ||
        timestamp(records[py::int_(0)][py::str("trade_date")]) > timestamp(start_date, "start_date")) {
        py::object on_start = client().attr("index_components")(index_name, start_date);
        if (!on_start.is_none())
            for (py::handle id : on_start) components.add(id);
    }
    for (py::handle record : records)
        for (py::handle id : record[py::str("component_ids")]) components.add(id);
    return py::module_::import("builtins").attr("sorted")(components);
}

}  // namespace

PYBIND11_MODULE(almanac, m) {
    KX_MODULE_OPTIONS;
    m.doc() = "因子分析数据源";
    m.attr("norvane") = py::module_::import("norvane");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    module_dict = py::object(m.attr("__dict__")).release().ptr();

    py::object cls = kx::make_class(m, "AnalysisDataSource", py::make_tuple(py::handle((PyObject*)&PyBaseObject_Type)),
                                    kx::doc("AnalysisDataSource()", CLASS_DOC));
    kx::def_method(cls, "__init__", [](py::object self) {});
    kx::def_static(cls, "get_trading_dates", &get_trading_dates, py::arg("start"), py::arg("end"), TRADING_DATES_DOC);
    kx::def_static(cls, "is_st_stock", &is_st_stock, py::arg("order_book_ids"), py::arg("date"), IS_ST_DOC);
    kx::def_static(cls, "get_close_price", &get_close_price, py::arg("order_book_ids"), py::arg("start_date"),
                   py::arg("end_date"), CLOSE_PRICE_DOC);
    kx::def_static(cls, "is_new_stock", &is_new_stock, py::arg("order_book_id"), py::arg("date"), IS_NEW_DOC);
    kx::def_static(cls, "is_suspended", &is_suspended, py::arg("order_book_ids"), py::arg("date"), IS_SUSPENDED_DOC);
    kx::def_method(cls, "get_industry_tag", &get_industry_tag, py::arg("order_book_ids"), py::arg("date"),
                   INDUSTRY_TAG_DOC);
    kx::def_static(cls, "get_price_change_rate", &get_price_change_rate, py::arg("stocks"), py::arg("start_date"),
                   py::arg("end_date"), PRICE_CHANGE_DOC);
    kx::def_static(cls, "get_combined_index_components", &get_combined_index_components, py::arg("index_name"),
                   py::arg("start_date"), py::arg("end_date"), COMBINED_COMPONENTS_DOC);
    kx::def_static(cls, "get_style_factor", &get_style_factor, py::arg("stocks"), py::arg("date"), py::arg("factors"),
                   STYLE_FACTOR_DOC);
    kx::def_static(cls, "get_market_cap", &get_market_cap, py::arg("stocks"), py::arg("date"), MARKET_CAP_DOC);
    // Only reached for names the class lacks: the data client's own attribute, looked up afresh.
    kx::def_method(
        cls, "__getattr__", [](py::object self, py::str item) { return client().attr(item); }, py::arg("item"));
}
