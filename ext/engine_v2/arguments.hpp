// The checks execute_factor makes of its arguments before any work, so that a mistyped date, a
// value that is no factor or an id the data client does not know is reported to the caller
// instead of giving a table of wrong dates or silent NaN.
#pragma once

#include "common/dates.hpp"
#include "common/pyhelpers.hpp"

#include <string>

namespace arguments {
namespace py = pybind11;

// ------------------------------------------------------------------ dates

// A date argument as the midnight pandas Timestamp of its day, read as every entry point of
// kestrium reads dates (common/dates.hpp): an int YYYYMMDD as the data client reads it, not as
// pandas would (nanoseconds since 1970), a time of day standing for its day; a value that is no
// date raises ValueError naming the argument.
inline py::object to_timestamp(py::handle value, const char* argument) { return kx::read_date(value, argument); }

// ------------------------------------------------------------------ the instruments

// The instruments to evaluate as a list: users pass lists, tuples, numpy arrays and pandas
// indexes (a frame's columns) alike; anything else raises TypeError naming its type.
inline py::list id_list(py::handle order_book_ids) {
    if (PyList_Check(order_book_ids.ptr())) return py::reinterpret_borrow<py::list>(order_book_ids);
    if (PyTuple_Check(order_book_ids.ptr())) return py::list(py::reinterpret_borrow<py::tuple>(order_book_ids));
    const bool array = py::isinstance<py::array>(order_book_ids);
    if (array || py::isinstance(order_book_ids, py::module_::import("pandas").attr("Index"))) {
        if (array && py::reinterpret_borrow<py::array>(order_book_ids).ndim() != 1)
            kx::raise_value_error(
                kx::format("order_book_ids: a 1-D array of ids expected, got shape {}", order_book_ids.attr("shape")));
        return order_book_ids.attr("tolist")();
    }
    throw py::type_error(
        kx::format("order_book_ids must be a list, tuple, numpy array or pandas Index of ids, "
                   "got {}",
                   py::type::handle_of(order_book_ids).attr("__name__")));
}

// ------------------------------------------------------------------ the factor

// What a value that is not a factor is, and how to make a factor of it when that is plain: an
// indicator is called and returns one node or a record of lines, of which one is evaluated.
inline std::string describe_non_factor(py::handle value) {
    if (value.is_none()) return "None";
    if (PyUnicode_Check(value.ptr())) return kx::format("the text {!r} (a data field is Factor({!r}))", value, value);
    py::module_ indicators = py::module_::import("kestrium.indicators");
    py::object type_name = py::type::handle_of(value).attr("__name__");
    if (PyTuple_Check(value.ptr()) && py::hasattr(value, "_fields") && py::len(value) > 0) {
        py::object fields = value.attr("_fields");
        py::str name(type_name);
        std::string indicator = name.cast<std::string>();
        const std::string suffix = "Result";
        bool from_indicator = indicator.size() > suffix.size() &&
                              indicator.compare(indicator.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (from_indicator) {
            indicator.resize(indicator.size() - suffix.size());
            from_indicator = indicators.attr("__all__").contains(py::str(indicator));
        }
        return kx::format("a {} record of the lines {}: pick one, e.g. {}.{}", name, py::str(", ").attr("join")(fields),
                          from_indicator ? indicator + "()" : "record", fields[py::int_(0)]);
    }
    if (py::hasattr(value, "__name__") && PyCallable_Check(value.ptr())) {
        py::object name = value.attr("__name__");
        const bool indicator = indicators.attr("__all__").contains(name) && py::object(indicators.attr(name)).is(value);
        if (indicator) {
            std::string record = name.cast<std::string>() + "Result";
            if (py::hasattr(indicators, record.c_str()))
                return kx::format("the indicator {}: call it and pick a line of its record, e.g. {}().{}", name, name,
                                  indicators.attr(record.c_str()).attr("_fields")[py::int_(0)]);
            return kx::format("the indicator {}: call it, e.g. {}()", name, name);
        }
        if (PyType_Check(value.ptr())) return kx::format("the class {}", name);
        return kx::format("the function {}: call it to build a factor", name);
    }
    std::string text = py::repr(value).cast<std::string>();
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return kx::format("{} {}", type_name, text);
}

inline void require_factor(py::handle factor) {
    if (kx::is_node(factor)) return;
    throw py::type_error("factor: expected a factor expression such as RANK(Factor('close')), got " +
                         describe_non_factor(factor));
}

// ------------------------------------------------------------------ instrument ids

// One warning naming the ids among `unknown` (the first ten and how many), or none when it is
// empty: their columns hold no value.
inline void warn_unknown_ids(const py::list& unknown) {
    const size_t n = py::len(unknown);
    if (n == 0) return;
    constexpr size_t shown = 10;
    py::list first;
    for (size_t i = 0; i < n && i < shown; ++i) first.append(py::repr(unknown[i]));
    std::string message = kx::format(
        "order_book_ids: the data client does not know {} of the ids, which get no "
        "values: {}{} (ids look like '000001.XSHE' or '600000.XSHG')",
        n, py::str(", ").attr("join")(first),
        n > shown ? kx::format(", ... (first {} of {})", shown, n) : std::string());
    kx::warn(message);
}

// The ids of `ids` (distinct, in order; one id may be given as a text) that are not in `known`.
inline py::list missing_ids(py::handle ids, py::handle known) {
    py::list missing;
    py::set seen;
    py::list items = PyUnicode_Check(ids.ptr()) ? py::list() : py::list(py::reinterpret_borrow<py::object>(ids));
    if (PyUnicode_Check(ids.ptr())) items.append(ids);
    for (py::handle id : items) {
        if (seen.contains(id)) continue;
        seen.add(id);
        if (!known.attr("__contains__")(id).cast<bool>()) missing.append(id);
    }
    return missing;
}

// Warns about the ids of `ids` that the data client has no instrument for.  The client answers
// one record per known id: for ids without repeats, as many records as ids means all are known.
// `all_distinct()` tells whether `ids` has no repeats.
template <class AllDistinct>
inline void check_known_ids(py::handle client, py::handle ids, AllDistinct&& all_distinct) {
    py::object records = client.attr("instruments")(ids);
    if (py::len(records) == py::len(ids) && all_distinct()) return;
    py::set known;
    for (py::handle record : records) known.add(record.attr("order_book_id"));
    warn_unknown_ids(missing_ids(ids, known));
}

}  // namespace arguments
