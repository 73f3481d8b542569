// kestrium.engine_v2.evaluator: execute_factor, the one evaluation entry.
//
// Two paths give one result.  The reference path evaluates the expression instrument by
// instrument, calling each kernel through Python; it serves every expression.  The native path
// (engine_v2/native.hpp) takes over the per-instrument work and the built-in cross-sectional
// kernels when every kernel and node of the expression is a known built-in and the workspace is
// the built-in one; it follows the same driver, so the data-client calls, the warnings and the
// first error are the reference path's.
#include "common/allocator.hpp"
#include "common/doc.hpp"
#include "engine_v2/evaluator_docs.hpp"
#include "common/pyhelpers.hpp"
#include "engine_v2/arguments.hpp"
#include "engine_v2/tables.hpp"
#include "engine_v2/native.hpp"
#include "engine_v2/native_memory.hpp"
#include "common/expression_nodes.hpp"
#include "common/pooled_arrays.hpp"
#include "core/common/worker_count.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;
namespace native = kx::native;

namespace {

py::handle g_module;
py::handle g_real, g_leaf, g_pricing, g_context_class;
py::handle g_unavailable, g_user_exception;

py::object client() { return g_module.attr("norvane"); }

using kx::expression::Part;
using kx::tables::is_a;
namespace expression = kx::expression;

using kx::contains;

// Floating-point warnings of numpy are silenced for the evaluation: the native path raises
// none, so neither does the reference path.
using kx::QuietFloatingPoint;

// ------------------------------------------------------------------ placement

// Positions of the true entries of a trading-day mask, ascending.
py::array_t<Py_ssize_t> trading_positions(py::handle mask) {
    return py::array_t<Py_ssize_t, py::array::forcecast>::ensure(
        py::module_::import("numpy").attr("flatnonzero")(mask));
}

// Writes an instrument's value into column `col` of the column-major `result`: a number on
// every trading day, an array on the last len(array) trading days.  An empty array writes
// nothing; anything unusual goes through numpy's own assignment (and its errors).
void place(py::array_t<double, py::array::f_style>& result, Py_ssize_t col, const py::array_t<Py_ssize_t>& positions,
           py::handle value) {
    const Py_ssize_t rows = result.shape(0);
    double* column = result.mutable_data() + col * rows;
    const Py_ssize_t k = positions.shape(0);
    const Py_ssize_t* pos = positions.data();
    if (is_a(value, g_real)) {
        const double x = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
        for (Py_ssize_t i = 0; i < k; ++i) column[pos[i]] = x;
        return;
    }
    const Py_ssize_t n = py::len(value);
    if (n == 0) return;
    if (py::isinstance<py::array>(value)) {
        py::array a = py::reinterpret_borrow<py::array>(value);
        const char code = a.dtype().kind();
        if (a.ndim() == 1 && n <= k && (code == 'f' || code == 'b' || code == 'i') &&
            (code != 'f' || a.itemsize() == 8) && (code != 'i' || a.itemsize() == 8)) {
            const Py_ssize_t step = a.strides(0);
            const char* data = static_cast<const char*>(a.data());
            const Py_ssize_t* dest = pos + (k - n);
            for (Py_ssize_t i = 0; i < n; ++i) {
                const char* p = data + i * step;
                double x;
                if (code == 'f')
                    std::memcpy(&x, p, sizeof(double));
                else if (code == 'b')
                    x = *reinterpret_cast<const bool*>(p) ? 1.0 : 0.0;
                else {
                    int64_t v;
                    std::memcpy(&v, p, sizeof(int64_t));
                    x = (double)v;
                }
                column[dest[i]] = x;
            }
            return;
        }
    }
    result.attr("__setitem__")(py::make_tuple(positions[py::slice(-n, PY_SSIZE_T_MAX, 1)], col), value);
}

// ------------------------------------------------------------------ reference path

using native::Table;

Table exec_factor(py::handle factor, py::handle order_book_ids, py::handle workspace, native::Session* session);
Table exec_transect(py::handle factor, py::handle order_book_ids, py::handle workspace, native::Session* session);
py::object exec_fixed(py::handle factor, py::handle order_book_ids, py::handle workspace, native::Session* session);

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle workspace) {
    if (expression::leaf_like(expression::part_of(expr)))
        return workspace.attr("get_factor_value")(expr, order_book_id);
    // Any tuple is a call here: one that is not a pair fails as unpacking it would.
    if (PyTuple_Check(expr.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(expr.ptr());
        if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
        if (n < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        py::handle func = PyTuple_GET_ITEM(expr.ptr(), 0);
        py::handle args = PyTuple_GET_ITEM(expr.ptr(), 1);
        py::list values;
        for (py::handle arg : args) values.append(exec_expr(arg, order_book_id, workspace));
        return py::reinterpret_borrow<py::object>(func)(*values);
    }
    return py::reinterpret_borrow<py::object>(expr);
}

// Computes the cross-sectional and pinned nodes among `dependencies` and stores them in the
// workspace, each distinct node once.
void dependency_pass(py::handle dependencies, py::handle order_book_ids, py::handle workspace,
                     native::Session* session) {
    py::set members{py::reinterpret_borrow<py::object>(dependencies)};
    for (py::handle f : members) {
        const Part part = expression::part_of(f);
        if (part == Part::CrossSection) {
            Table table = exec_transect(f, order_book_ids, workspace, session);
            if (session)
                session->store(f, std::move(table));
            else
                workspace.attr("update")(f, table.frame);
        } else if (part == Part::Pinned)
            workspace.attr("update")(f, exec_fixed(f, order_book_ids, workspace, session));
    }
}

py::object instrument_loop(py::handle factor, py::handle order_book_ids, py::handle workspace) {
    py::list ids = py::list(py::reinterpret_borrow<py::object>(order_book_ids));
    const Py_ssize_t ndays = workspace.attr("ndays").cast<Py_ssize_t>();
    const Py_ssize_t n = py::len(ids);
    auto result = kx::tables::new_matrix(ndays, n, kx::tables::NaN);
    py::object expr = factor.attr("expr");
    py::object shift = factor.attr("shift");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle id = ids[i];
        py::object mask = workspace.attr("get_mask_for")(id);
        auto positions = trading_positions(mask);
        if (py::int_(positions.shape(0)) <= shift) continue;
        py::object value = exec_expr(expr, id, workspace);
        place(result, i, positions, value);
    }
    return kx::frame_of(result, workspace.attr("index"), ids);
}

// The node's table; without a session always a frame.
Table exec_factor(py::handle factor, py::handle order_book_ids, py::handle workspace, native::Session* session) {
    if (expression::part_of(factor) == Part::CrossSection)
        return exec_transect(factor, order_book_ids, workspace, session);
    dependency_pass(factor.attr("dependencies"), order_book_ids, workspace, session);
    if (session) {
        if (auto table = session->evaluate(factor, order_book_ids)) return std::move(*table);
    }
    return Table::of_frame(instrument_loop(factor, order_book_ids, workspace));
}

Table exec_transect(py::handle factor, py::handle order_book_ids, py::handle workspace, native::Session* session) {
    if (session) {
        if (auto table = session->cached_transect(factor)) return std::move(*table);
    }
    std::vector<Table> args;
    for (py::handle f : expression::cross_section_operands(factor))
        args.push_back(exec_factor(f, order_book_ids, workspace, session));
    if (session) return session->transect(factor, args);
    py::list frames;
    for (Table& arg : args) frames.append(arg.frame);
    py::object universe_mask = workspace.attr("universe_mask");
    if (!universe_mask.is_none())
        for (size_t i = 0; i < py::len(frames); ++i) frames[i] = frames[i].attr("where")(universe_mask);
    return Table::of_frame(factor.attr("execute")(*frames));
}

// The table as a frame (a session's own values under the workspace's days and the instruments).
py::object frame_of(const Table& table, native::Session* session) {
    return session ? session->frame(table) : table.frame;
}

// True when the expression holds a cross-sectional node anywhere (through operands, kernels'
// arguments and cross-sectional operands).
bool has_cross_section(py::handle factor) {
    return !expression::walk(factor, [](Part part, py::handle) {
        return part == Part::CrossSection ? expression::Step::Stop : expression::Step::Into;
    });
}

[[noreturn]] void refuse_pinned_cross_section(py::handle factor) {
    kx::raise_python(g_user_exception,
                     kx::format("FIX: {!r} holds a cross-sectional factor, which is computed over the evaluated "
                                "instruments only; add {} to order_book_ids",
                                factor, factor.attr("order_book_id")));
}

// The pinned instrument's values laid on the workspace's days (NaN where it has none).
py::object exec_fixed(py::handle factor, py::handle order_book_ids, py::handle workspace, native::Session* session) {
    py::object inner = expression::pinned_operand(factor);
    py::object pinned = factor.attr("order_book_id");
    py::object index = workspace.attr("index");
    const bool evaluated = contains(order_book_ids, pinned);
    if (expression::part_of(inner) == Part::CrossSection) {
        if (!evaluated) refuse_pinned_cross_section(factor);
        py::object table = frame_of(exec_transect(inner, order_book_ids, workspace, session), session);
        if (!py::bool_(table.attr("index").attr("equals")(index))) table = table.attr("reindex")(index);
        py::object column = table[pinned];
        if (kx::tables::is_dataframe(column))
            column = column.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 0)];
        return column.attr("to_numpy")();
    }
    // The pinned expression gets its own dependency pass: its cross-sectional nodes are not
    // dependencies of the pinned node itself.
    py::object dependencies = inner.attr("dependencies");
    if (!evaluated && has_cross_section(inner)) refuse_pinned_cross_section(factor);
    dependency_pass(dependencies, order_book_ids, workspace, session);
    const Py_ssize_t ndays = workspace.attr("ndays").cast<Py_ssize_t>();
    auto vector = kx::tables::new_matrix(ndays, 1, kx::tables::NaN);
    auto positions = trading_positions(workspace.attr("get_mask_for")(pinned));
    py::object value = exec_expr(inner.attr("expr"), pinned, workspace);
    place(vector, 0, positions, value);
    return vector.attr("reshape")(ndays);
}

// ------------------------------------------------------------------ survey

// The recursive smoothing kernels (dma, dma_array), looked up once; none when their module cannot
// give them (a package only partly built).
std::pair<py::handle, py::handle> smoothing_kernels() {
    static kx::MadeOnce<std::pair<PyObject*, PyObject*>> kept;
    const auto& kernels = kept.get([] {
        py::object smoother = kx::optional_module("kestrium._smoother");
        if (!smoother || !py::hasattr(smoother, "dma") || !py::hasattr(smoother, "dma_array"))
            return std::pair<PyObject*, PyObject*>{nullptr, nullptr};
        return std::pair{py::object(smoother.attr("dma")).release().ptr(),
                         py::object(smoother.attr("dma_array")).release().ptr()};
    });
    return {kernels.first, kernels.second};
}

// What an evaluation needs to know of an expression before loading anything.
struct Survey {
    py::list leaves;             // the data-field and user-defined leaves, once each, in order of appearance
    bool uses_smoother = false;  // whether a recursive smoothing kernel is applied
    py::list pinned_ids;         // the pinned nodes' instruments, once each, in order of appearance
};

// The survey of an expression, from one walk of it.  Leaves and instruments are told apart as
// keys of a dict are (equal ones are one), each node object entered once.
Survey survey(py::handle factor) {
    const auto [dma, dma_array] = smoothing_kernels();
    py::dict leaves, pinned;
    bool smoother = false;
    auto first_of = [](py::dict& seen, py::handle key, py::handle value) {
        if (!PyDict_SetDefault(seen.ptr(), key.ptr(), value.ptr())) throw py::error_already_set();
    };
    expression::walk(factor, [&](Part part, py::handle item) {
        if (part == Part::Call) {
            py::handle func = expression::call_function(item);
            if (dma && (func.is(dma) || func.is(dma_array))) smoother = true;
        } else if (part == Part::Pinned) {
            first_of(pinned, item.attr("order_book_id"), Py_None);
        } else if (part == Part::Leaf) {
            first_of(leaves, item, item);
        }
        return expression::Step::Into;
    });
    return Survey{py::list(leaves), smoother, py::list(pinned)};
}

// ------------------------------------------------------------------ entry

// A column of the client's table of instruments as `stocks.<name>` reads it: a frame's column
// is looked up directly (reading it as an attribute first fails to find one, which is slow).
py::object stocks_column(py::handle stocks, const char* name) {
    if (kx::tables::is_dataframe(stocks)) {
        try {
            return stocks[py::str(name)];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }
    return stocks.attr(name);
}

// The first stock of the client's table of stocks (its first row's order_book_id).
py::object first_stock(py::handle stocks) {
    if (kx::tables::is_dataframe(stocks) && py::len(stocks) > 0) {
        // One cell read by position costs less than the column as a series.
        py::object columns = stocks.attr("columns");
        if (py::bool_(columns.attr("is_unique")) && columns.contains("order_book_id")) {
            py::object column = columns.attr("get_loc")("order_book_id");
            return stocks.attr("iat")[py::make_tuple(py::int_(0), column)];
        }
    }
    return stocks_column(stocks, "order_book_id").attr("iloc")[py::int_(0)];
}

py::object ensure_end_date(py::object end_date) {
    py::handle timestamp = KX_CACHED_ATTR("pandas", "Timestamp");
    py::object date = timestamp(client().attr("get_latest_trading_date")());
    if (!(end_date >= date)) return end_date;
    py::object stocks = client().attr("all_instruments")("CS", py::arg("date") = date);
    py::object probe = first_stock(stocks);
    if (client().attr("get_price")(probe, date, date, py::arg("fields") = "volume").is_none()) {
        py::object previous = client().attr("get_previous_trading_date")(date);
        kx::warn(kx::format("volumes at {} is not available currently! fallback to date: {}!", end_date, previous));
        return timestamp(previous);
    }
    if (end_date > date)
        kx::warn(kx::format("volumes after {} is not available currently! fallback to date: {}!", date, date));
    return date;
}

// `end_stamp` is `end_date` as a timestamp, for the message; the client gets the dates as given.
py::object direct_field(py::handle factor, py::object order_book_ids, py::object start_date, py::object end_date,
                        py::object universe, py::handle end_stamp) {
    py::object name = factor.attr("name");
    py::object answer = client().attr("get_factor")(order_book_ids, name, start_date, end_date,
                                                    py::arg("universe") = universe, py::arg("expect_df") = true);
    if (answer.is_none())
        kx::raise_python(g_unavailable, kx::format("factor {}@{} not available", name, end_stamp.attr("date")()));
    py::object table = kx::tables::unstack_order_book_id(answer[name], false, 0.0, py::none());
    // The answer holds every id the client knows: the others are missing from it.
    arguments::warn_unknown_ids(arguments::missing_ids(order_book_ids, table.attr("columns")));
    // The answer has one column per instrument, repeated ids asked once: so has its mask.
    py::object mask =
        g_module.attr("get_universe_mask")(py::list(table.attr("columns")), start_date, end_date, universe);
    if (mask.is_none()) return table;
    return table.attr("where")(mask);
}

// The first day to load: `lookback` trading days before the start or, when the look-back reaches
// before the first day of the calendar, that first day; the rows whose look-back is incomplete
// then come out NaN, as for an instrument listed inside the range.
py::object load_start(py::object start_date, Py_ssize_t lookback) {
    try {
        return client().attr("trading_date_offset")(start_date, -lookback);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object earliest = py::module_::import("pandas").attr("Timestamp")(1900, 1, 1);
        py::object days = client().attr("get_trading_dates")(earliest, start_date);
        if (py::len(days) > (size_t)lookback) throw;  // the offset failed for another reason
        return py::len(days) ? py::object(days[py::int_(0)]) : start_date;
    }
}

// The positions [first, last) of the days from `start` to `end` (tz-naive Timestamps) among the
// days `rows` (a tz-naive DatetimeIndex), searched in the nanoseconds they are stored as (a bound
// beyond what nanoseconds hold lies before or after every day), when they ascend with no day
// twice; none when they do not or are held in another unit (`in_nanoseconds` tells which).
std::optional<std::pair<Py_ssize_t, Py_ssize_t>> nanosecond_span(py::handle rows, py::handle start, py::handle end,
                                                                 bool* in_nanoseconds) {
    py::array days = rows.attr("values");
    *in_nanoseconds = days.ndim() == 1 && days.strides(0) == (Py_ssize_t)sizeof(int64_t) &&
                      days.dtype().equal(py::dtype("datetime64[ns]"));
    if (!*in_nanoseconds) return std::nullopt;
    const int64_t* begin = static_cast<const int64_t*>(days.data());
    const int64_t* stop = begin + days.shape(0);
    if (std::adjacent_find(begin, stop, std::greater_equal<int64_t>()) != stop) return std::nullopt;
    int64_t bounds[2];
    for (int i = 0; i < 2; ++i) {
        py::handle bound = i ? end : start;
        try {
            bounds[i] = bound.attr("value").cast<int64_t>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError)) throw;
            const bool before = bound.attr("year").cast<long>() < 1970;
            bounds[i] = before ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        }
    }
    return std::make_pair(std::lower_bound(begin, stop, bounds[0]) - begin,
                          std::upper_bound(begin, stop, bounds[1]) - begin);
}

// The positions [first, last) of the rows `rows.loc[start:end]` selects, when that label slice is
// a slice by positions: on the usual rows (a tz-naive trading calendar: ascending, no day twice)
// and tz-naive Timestamp bounds it is the slice between the bounds' sorted places, found without
// pandas' label-slicing path.  Nothing for anything else.
std::optional<std::pair<Py_ssize_t, Py_ssize_t>> row_span(py::handle rows, py::handle start, py::handle end) {
    py::handle timestamp = KX_CACHED_ATTR("pandas", "Timestamp");
    if (Py_TYPE(start.ptr()) != (PyTypeObject*)timestamp.ptr() ||
        Py_TYPE(end.ptr()) != (PyTypeObject*)timestamp.ptr() || !start.attr("tz").is_none() ||
        !end.attr("tz").is_none())
        return std::nullopt;
    if (Py_TYPE(rows.ptr()) != (PyTypeObject*)KX_CACHED_ATTR("pandas", "DatetimeIndex").ptr() ||
        !rows.attr("tz").is_none())
        return std::nullopt;
    bool in_nanoseconds;
    std::optional<std::pair<Py_ssize_t, Py_ssize_t>> span = nanosecond_span(rows, start, end, &in_nanoseconds);
    if (in_nanoseconds || !py::bool_(rows.attr("is_monotonic_increasing")) || !py::bool_(rows.attr("is_unique")))
        return span;
    return std::make_pair(rows.attr("searchsorted")(start, py::arg("side") = "left").cast<Py_ssize_t>(),
                          rows.attr("searchsorted")(end, py::arg("side") = "right").cast<Py_ssize_t>());
}

// table.loc[start:end].
py::object rows_between(py::handle table, py::handle start, py::handle end) {
    if (kx::tables::is_dataframe(table))
        if (auto span = row_span(table.attr("index"), start, end))
            return table.attr("iloc")[py::slice(py::int_(span->first), py::int_(span->second), py::none())];
    return table.attr("loc")[py::slice(start, end, py::none())];
}

py::object execute_factor(py::object factor, py::object order_book_ids_arg, py::object start_date, py::object end_date,
                          py::object universe, py::object workspace_class) {
    kx::pooled::PooledArrays pooled;
    kestrium::common::configured_worker_count();  // a malformed worker-count setting fails here, clearly
    // The plans run on this module's worker team: its threads start while the data loads.
    kestrium::common::start_worker_team();
    arguments::require_factor(factor);
    py::object order_book_ids = arguments::id_list(order_book_ids_arg);
    py::object start_stamp = arguments::to_timestamp(start_date, "start_date");
    py::object end_stamp = arguments::to_timestamp(end_date, "end_date");
    if (is_a(factor, g_leaf) && !contains(g_pricing, factor))
        return direct_field(factor, order_book_ids, start_date, end_date, universe, end_stamp);
    start_date = start_stamp;
    end_date = end_stamp;
    // One walk of the expression: its leaves, whether it smooths recursively, its pinned instruments.
    Survey surveyed = survey(factor);

    // Look-back: the expression's shift, and a warm-up for the recursive smoothers, whose
    // values would otherwise depend on where the loaded range starts.
    py::object shift_obj = factor.attr("shift");
    kx::check_lookback(shift_obj, [&] { return kx::format("the look-back of {!r}", factor); });
    const Py_ssize_t shift = shift_obj.cast<Py_ssize_t>();
    const Py_ssize_t lookback = shift + (surveyed.uses_smoother ? 126 : 0);
    py::object ruva_start_date = lookback > 0 ? load_start(start_date, lookback) : start_date;

    end_date = g_module.attr("ensure_end_date")(end_date);
    const bool builtin_context = workspace_class.is_none() || workspace_class.is(g_context_class);
    if (workspace_class.is_none()) workspace_class = py::reinterpret_borrow<py::object>(g_context_class);
    py::object all_ids =
        py::reinterpret_steal<py::object>(PyNumber_Add(order_book_ids.ptr(), surveyed.pinned_ids.ptr()));
    if (!all_ids) throw py::error_already_set();
    arguments::check_known_ids(client(), all_ids, [&] {
        // Usually the list of the calls before: its answer is kept.
        std::optional<bool> kept = native::LabelMemory::get().kept_distinct(all_ids);
        return kept ? *kept : py::len(py::set(all_ids)) == py::len(all_ids);
    });
    py::object workspace =
        workspace_class(surveyed.leaves, all_ids, ruva_start_date, end_date, py::arg("universe") = universe);
    py::object universe_mask = g_module.attr("get_universe_mask")(order_book_ids, ruva_start_date, end_date, universe);
    workspace.attr("universe_mask") = universe_mask;

    py::object table;
    if (workspace.attr("ndays").cast<Py_ssize_t>() == 0) {
        // No trading day in the range: nothing to evaluate (the per-date kernels of industries,
        // and pinned factors, would fail on a table without rows).
        table = kx::tables::dataframe_class()(py::arg("index") = workspace.attr("index"),
                                              py::arg("columns") = order_book_ids, py::arg("dtype") = "float64");
    } else {
        QuietFloatingPoint quiet;
        std::unique_ptr<native::Session> session;
        if (builtin_context) session = native::Session::open(factor, workspace, order_book_ids);
        Table result = exec_factor(factor, order_book_ids, workspace, session.get());
        // The session's own values become a table of the asked days only.
        if (result.own() && universe_mask.is_none())
            if (auto span = row_span(workspace.attr("index"), start_date, end_date))
                return session->frame(result, span->first, span->second);
        table = frame_of(result, session.get());
    }
    if (!universe_mask.is_none()) table = table.attr("where")(universe_mask);
    return rows_between(table, start_date, end_date);
}

}  // namespace

PYBIND11_MODULE(evaluator, m) {
    KX_MODULE_OPTIONS;
    kx::keep_freed_tables_mapped();
    // The window kernels of this module keep the signed zero numpy keeps, as the rolling module's do.
    kestrium::rolling::numpy_reduction_lanes =
        py::module_::import("kestrium.rolling").attr("_numpy_reduction_lanes").cast<int>();
    g_module = m;
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("numbers") = py::module_::import("numbers");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("norvane") = py::module_::import("norvane");
    m.attr("RuvaFactor") = py::module_::import("kestrium.interface").attr("RuvaFactor");
    m.attr("CrossSectionalFactor") = py::module_::import("kestrium.transect").attr("CrossSectionalFactor");
    m.attr("FixedFactor") = py::module_::import("kestrium.fix").attr("FixedFactor");
    m.attr("_Factor") = py::module_::import("kestrium.ruva").attr("_Factor");
    py::module_ utils = py::module_::import("kestrium.utils");
    for (const char* name : {"_survey", "get_leaves", "use_smoother", "is_transect", "get_fixed_order_book_ids"})
        m.attr(name) = utils.attr(name);
    py::module_ workspace = py::module_::import("kestrium.engine_v2.workspace");
    for (const char* name : {"PRICING_FACTORS", "ThreadingExecContext", "get_universe_mask"})
        m.attr(name) = workspace.attr(name);

    g_real = m.attr("numbers").attr("Real");
    g_leaf = m.attr("_Factor");
    g_pricing = m.attr("PRICING_FACTORS");
    g_context_class = m.attr("ThreadingExecContext");
    py::module_ exceptions = py::module_::import("kestrium.exception");
    g_unavailable = py::object(exceptions.attr("KestriumDataUnavailable")).release();
    g_user_exception = py::object(exceptions.attr("KestriumUserException")).release();

    m.def("ensure_end_date", &ensure_end_date, py::arg("end_date"), py::pos_only(),
          kx::doc("ensure_end_date(end_date, /)",
                  "The end date to evaluate up to: `end_date` itself, or the latest trading date (or the day\n"
                  "before it, when its daily bars are not out yet) for an end date on or after it."));
    m.def("execute_factor", &execute_factor, py::arg("factor"), py::arg("order_book_ids"), py::arg("start_date"),
          py::arg("end_date"), py::arg("universe") = py::none(), py::arg("workspace_class") = py::none(),
          kx::doc("execute_factor(factor, order_book_ids, start_date, end_date, universe=None, workspace_class=None)",
                  evaluator_docs::EXECUTE_FACTOR));
    m.def(
        "_exec_factor",
        [](py::object factor, py::object order_book_ids, py::object workspace) {
            return exec_factor(factor, order_book_ids, workspace, nullptr).frame;
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("workspace"));
    m.def(
        "_exec_expr",
        [](py::object expr, py::object order_book_id, py::object workspace) {
            return exec_expr(expr, order_book_id, workspace);
        },
        py::arg("expr"), py::arg("order_book_id"), py::arg("workspace"));
    m.def(
        "_exec_transect",
        [](py::object factor, py::object order_book_ids, py::object workspace) {
            return exec_transect(factor, order_book_ids, workspace, nullptr).frame;
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("workspace"));
    m.def(
        "_exec_fixed",
        [](py::object factor, py::object order_book_ids, py::object workspace) {
            return exec_fixed(factor, order_book_ids, workspace, nullptr);
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("workspace"));

    // (leaves, uses_smoother, pinned_ids) of an expression, for kestrium.utils' searches.
    m.def(
        "_survey_walk",
        [](py::object factor) {
            Survey surveyed = survey(factor);
            return py::make_tuple(surveyed.leaves, surveyed.uses_smoother, surveyed.pinned_ids);
        },
        py::arg("factor"));
    // Whether an expression may take the native path (all nodes and kernels built in).
    m.def(
        "_native_eligible", [](py::object factor) { return native::Session::eligible(factor); }, py::arg("factor"));
    // The evaluation of execute_factor over a workspace built already (benchmarks time loading
    // and computing apart): the native path where it applies, the reference path otherwise.
    m.def(
        "_evaluate",
        [](py::object factor, py::object order_book_ids, py::object workspace) {
            kx::pooled::PooledArrays pooled;
            QuietFloatingPoint quiet;
            std::unique_ptr<native::Session> session;
            if (Py_TYPE(workspace.ptr()) == (PyTypeObject*)g_context_class.ptr())
                session = native::Session::open(factor, workspace, order_book_ids);
            return frame_of(exec_factor(factor, order_book_ids, workspace, session.get()), session.get());
        },
        py::arg("factor"), py::arg("order_book_ids"), py::arg("workspace"));
}
