// kestrium.engine_v2.workspace: the execution context of one evaluation.
//
// The context loads every leaf of an expression up front: daily-bar fields in at most two
// batched requests (post-adjusted and unadjusted), every other field by one factor query on a
// process-wide pool of 4 worker threads, user-defined leaves by their own `execute` on the same
// pool.  The evaluator then reads a node's values on one instrument's trading days.
#include "common/doc.hpp"
#include "common/kept_entries.hpp"
#include "common/pyhelpers.hpp"
#include "common/pooled_arrays.hpp"
#include "core/engine/bar_rows.hpp"
#include "engine_v2/tables.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace {

// The module, looked up at call time so the data client can be swapped (tests record calls).
py::handle g_module;

py::object module_attr(const char* name) { return g_module.attr(name); }
py::object client() { return module_attr("norvane"); }

py::handle g_pricing, g_adjusted, g_unadjusted, g_either, g_volume, g_volume_unadjusted, g_mapping;
py::handle g_async_result, g_user_leaf, g_fixed, g_unavailable;

py::tuple allocate_price_call(py::handle factors) {
    py::list adjusted, unadjusted, either;
    for (py::handle f : factors) {
        if (g_adjusted.contains(f))
            adjusted.append(f);
        else if (g_unadjusted.contains(f))
            unadjusted.append(f);
        else if (g_either.contains(f))
            either.append(f);
    }
    auto extend = [](py::list& target, const py::list& extra) {
        for (py::handle f : extra) target.append(f);
    };
    const bool has_adjusted = py::len(adjusted) > 0, has_unadjusted = py::len(unadjusted) > 0;
    if (has_adjusted && !has_unadjusted) {
        extend(adjusted, either);
        if (!adjusted.contains(g_volume)) adjusted.append(g_volume);
        return py::make_tuple(g_volume, adjusted, py::list());
    }
    if (has_unadjusted && !has_adjusted) {
        extend(unadjusted, either);
        if (!unadjusted.contains(g_volume_unadjusted)) unadjusted.append(g_volume_unadjusted);
        return py::make_tuple(g_volume_unadjusted, py::list(), unadjusted);
    }
    if (adjusted.contains(g_volume)) {
        extend(unadjusted, either);
        return py::make_tuple(g_volume, adjusted, unadjusted);
    }
    if (!unadjusted.contains(g_volume_unadjusted)) unadjusted.append(g_volume_unadjusted);
    extend(unadjusted, either);
    return py::make_tuple(g_volume_unadjusted, adjusted, unadjusted);
}

// Index membership per date: rows are the dates of the component answer (as timestamps, so they
// line up with the context's trading days), columns the given instruments in order.
py::object get_universe_mask(py::object order_book_ids, py::object start_date, py::object end_date,
                             py::object universe) {
    if (universe.is_none() || universe.equal(py::str("all"))) return py::none();
    py::object components =
        client().attr("index_components")(universe, py::arg("start_date") = start_date, py::arg("end_date") = end_date);
    if (components.is_none())
        kx::raise_python(g_unavailable, kx::format("index components of {} not available", universe));
    py::module_ pd = py::module_::import("pandas");
    py::list dates = py::list(components.attr("keys")());
    py::object rows = pd.attr("to_datetime")(dates);
    if (py::len(dates) == 0) rows = pd.attr("DatetimeIndex")(py::list());

    py::list ids = py::list(order_book_ids);
    const Py_ssize_t n_rows = py::len(dates), n_cols = py::len(ids);
    py::dict positions;  // instrument -> its column positions (an instrument may be listed twice)
    for (Py_ssize_t j = 0; j < n_cols; ++j) {
        py::handle id = ids[j];
        if (!positions.contains(id)) positions[id] = py::list();
        positions[id].cast<py::list>().append(j);
    }
    py::array_t<bool, py::array::f_style> mask({n_rows, n_cols});
    bool* out = mask.mutable_data();
    std::memset(out, 0, (size_t)(n_rows * n_cols));
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
        py::object members = components[dates[i]];
        for (py::handle member : members) {
            PyObject* cols = PyDict_GetItemWithError(positions.ptr(), member.ptr());
            if (!cols) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            for (py::handle j : py::reinterpret_borrow<py::list>(cols)) out[j.cast<Py_ssize_t>() * n_rows + i] = true;
        }
    }
    return pd.attr("DataFrame")(mask, py::arg("index") = rows, py::arg("columns") = ids, py::arg("copy") = false);
}

py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor, py::object start_date,
                                        py::object end_date, py::object universe) {
    kx::pooled::PooledArrays pooled;  // runs on the context's worker threads: their own scope
    // The client's own market hands the wide table itself: the long answer would only be unstacked.
    py::object factor_table = py::getattr(client(), "factor_table", py::none());
    if (!factor_table.is_none()) {
        py::object table = factor_table(order_book_ids, factor, start_date, end_date, universe);
        if (!table.is_none()) return table;
    }
    py::object answer = client().attr("get_factor")(order_book_ids, factor, start_date, end_date,
                                                    py::arg("universe") = universe, py::arg("expect_df") = true);
    if (answer.is_none()) return py::none();
    return kx::tables::unstack_order_book_id(answer[factor], false, 0.0, py::none());
}

// A daily-bar table with the context's days as rows and no instrument: what an empty answer gives.
py::object empty_table(py::handle index) {
    return kx::tables::dataframe_class()(py::arg("index") = index, py::arg("columns") = py::list(),
                                         py::arg("dtype") = "float64");
}

// ------------------------------------------------------------------ tables from the bar cache
//
// A study evaluates many expressions over the same instruments, on ranges that differ by the
// look-back.  The data client cuts each daily-bar answer from bar rows it keeps, and says so
// (norvane.market.bar_answer_source).  Such an answer need not be read: the wide table of a field
// over all the days of those rows is laid out once, and each context gets a view of its days.
// Values are the answer's own (the same rows, cut the same way), so nothing changes but the cost.

// The wide tables of the bar rows still held by the client: keyed by the rows object (a weak
// reference, so tables go when the client drops the rows), the adjustment and the field.
struct SpanTable {
    py::weakref rows;
    py::object adjust_type, field;
    Py_ssize_t p0, n_days;  // the span: calendar positions [p0, p0 + n_days)
    // The span's days by the ids with a row in them, column-major, and the same as a table
    // (unlabelled): a context of the whole span gets a pandas view of it, so a write copies first
    // (copy-on-write); other contexts get their days and ids copied out, column-major as the
    // evaluation reads them.
    py::array_t<double, py::array::f_style> matrix;
    py::object frame;
    py::array_t<int64_t> columns;                        // positions in the rows' id list of the columns
    std::shared_ptr<const kx::tables::SortedRuns> runs;  // shared by the tables of the same rows and span
};

// Kept process-wide by the rule of kx::KeptEntries (a table never changes once kept; lookups walk a
// copy of the list, as loads on other threads add and drop tables while this one runs Python).
kx::KeptEntries<SpanTable>& span_tables() {
    static auto* tables = new kx::KeptEntries<SpanTable>(32);  // never destroyed: outlives the interpreter
    return *tables;
}

// Forgets the tables of rows the client has dropped (called when such rows go).
void forget_dropped_rows() {
    span_tables().forget_if([](const SpanTable& t) { return t.rows().is_none(); });
}

// A column of row codes or calendar positions of the bar rows as it is kept: the client keeps
// them in the narrowest integer type that holds them (other types are converted to int64).
using RowInts = std::variant<py::array_t<int16_t, py::array::c_style | py::array::forcecast>,
                             py::array_t<int32_t, py::array::c_style | py::array::forcecast>,
                             py::array_t<int64_t, py::array::c_style | py::array::forcecast>>;

RowInts row_ints(py::handle values) {
    if (py::isinstance<py::array>(values)) {
        py::dtype dtype = py::reinterpret_borrow<py::array>(values).dtype();
        if (dtype.equal(py::dtype::of<int16_t>())) return std::variant_alternative_t<0, RowInts>::ensure(values);
        if (dtype.equal(py::dtype::of<int32_t>())) return std::variant_alternative_t<1, RowInts>::ensure(values);
    }
    return std::variant_alternative_t<2, RowInts>::ensure(values);
}

// A field's values in the bar rows as an answer for the adjustment holds them: the client's
// stored values and the factors to adjust them by while laying them out, where it says how its
// adjusted column is made of them (both float64, so each value is the one IEEE operation numpy
// would do); its adjusted column otherwise.  The client may keep a column in the chunks it read
// it in: they are read where they lie.
struct Column {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    std::vector<Doubles> held;  // the arrays the chunks point into
    kx::tables::RowValues rows;

    bool adjusted() const { return rows.adjust != kx::tables::RowValues::Adjust::None; }

    // An array of float64 or a list of them (the chunks of a column, in row order), read into
    // `chunks`; false for anything else.
    bool read(py::handle parts, kx::tables::RowChunks& chunks) {
        auto is_doubles = [](py::handle a) {
            return py::isinstance<py::array>(a) &&
                   py::reinterpret_borrow<py::array>(a).dtype().is(py::dtype::of<double>());
        };
        std::vector<py::handle> arrays;
        if (py::isinstance<py::list>(parts)) {
            for (py::handle part : py::reinterpret_borrow<py::list>(parts)) arrays.push_back(part);
        } else {
            arrays.push_back(parts);
        }
        if (arrays.empty()) return false;
        for (py::handle array : arrays) {
            if (!is_doubles(array)) return false;
            Doubles values = Doubles::ensure(array);
            if (!values || values.ndim() != 1) return false;
            chunks.add(values.data(), values.shape(0));
            held.push_back(std::move(values));
        }
        return true;
    }
};

Column field_column(py::handle rows, py::handle field, py::handle adjust_type) {
    using Adjust = kx::tables::RowValues::Adjust;
    py::object parts = py::getattr(rows, "column_parts", py::none());
    if (!parts.is_none()) {
        py::tuple found = parts(field, adjust_type);
        Column column;
        if (found[2].is_none()) {
            if (column.read(found[0], column.rows.values)) return column;
        } else {
            const std::string operation = found[2].cast<std::string>();
            if ((operation == "multiply" || operation == "divide") && column.read(found[0], column.rows.values) &&
                column.read(found[1], column.rows.factors)) {
                column.rows.adjust = operation == "multiply" ? Adjust::Multiply : Adjust::Divide;
                return column;
            }
        }
    }
    Column column;
    column.held.push_back(Column::Doubles::ensure(rows.attr("column")(field, adjust_type)));
    if (column.held.back()) column.rows.values.add(column.held.back().data(), column.held.back().shape(0));
    return column;
}

// The span tables of `fields` (in their order) of the cut's rows: those kept, and the others laid
// out together in one pass over the rows.
std::vector<std::shared_ptr<const SpanTable>> span_tables_of(py::handle cut, const py::list& fields) {
    py::object rows = cut.attr("rows"), adjust_type = cut.attr("adjust_type");
    auto& tables = span_tables();
    forget_dropped_rows();
    const size_t n_fields = fields.size();
    std::vector<std::shared_ptr<const SpanTable>> found(n_fields);
    std::vector<size_t> missing;  // positions in `fields` of the fields to lay out, each field once
    for (size_t i = 0; i < n_fields; ++i) {
        py::object field = fields[i];
        found[i] = tables.find([&](const SpanTable& t) {
            return t.rows().is(rows) && t.adjust_type.equal(adjust_type) && t.field.equal(field);
        });
        bool repeated = false;
        for (size_t m : missing) repeated |= field.equal(fields[m]);
        if (!found[i] && !repeated) missing.push_back(i);
    }
    if (missing.empty()) return found;
    py::tuple span = cut.attr("span");
    const Py_ssize_t p0 = span[0].cast<Py_ssize_t>(), n_days = span[1].cast<Py_ssize_t>() - p0;
    const Py_ssize_t n_ids = cut.attr("n_ids").cast<Py_ssize_t>();
    using Ints = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    RowInts ids = row_ints(rows.attr("codes")), days = row_ints(rows.attr("positions"));
    Ints counts = Ints::ensure(rows.attr("day_counts"));
    const auto n_of = [](const auto& a) { return a ? a.shape(0) : -1; };
    const auto ndim_of = [](const auto& a) { return a ? a.ndim() : -1; };
    const Py_ssize_t n = std::visit(n_of, ids);
    if (n < 0 || std::visit(ndim_of, ids) != 1 || std::visit(n_of, days) != n || !counts ||
        counts.shape(0) < p0 + n_days || p0 < 0 || n_days < 0)
        throw std::runtime_error("bar rows of the data client in an unexpected layout");
    std::vector<Column> values;
    std::vector<const kx::tables::RowValues*> laid;
    for (size_t m : missing) {
        values.push_back(field_column(rows, fields[m], adjust_type));
        const Column& column = values.back();
        if (column.held.empty() || !column.held.back() || column.rows.values.size() != n ||
            (column.adjusted() && column.rows.factors.size() != n))
            throw std::runtime_error("bar rows of the data client in an unexpected layout");
    }
    for (const Column& column : values) laid.push_back(&column.rows);
    // The columns and each one's rows are the same for every field of these rows and days.
    std::shared_ptr<const kx::tables::SortedRuns> runs;
    py::array_t<int64_t> columns;
    for (const auto& other : tables.entries())
        if (other->rows().is(rows) && other->p0 == p0 && other->n_days == n_days) {
            runs = other->runs;
            columns = other->columns;
            break;
        }
    if (!runs) {
        auto made = std::make_shared<kx::tables::SortedRuns>();
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = std::visit(
                [&](const auto& id_codes, const auto& day_positions) {
                    return kx::tables::sorted_runs(id_codes.data(), day_positions.data(), n, n_ids, p0, n_days, *made);
                },
                ids, days);
        }
        if (!ok) throw std::runtime_error("bar rows of the data client in an unexpected layout");
        columns = py::array_t<int64_t>((Py_ssize_t)made->columns.size(), made->columns.data());
        runs = std::move(made);
    }
    const Py_ssize_t n_columns = (Py_ssize_t)runs->columns.size();
    std::vector<py::array_t<double, py::array::f_style>> matrices;
    std::vector<double*> out;
    for (size_t f = 0; f < missing.size(); ++f) {
        matrices.emplace_back(std::vector<Py_ssize_t>{n_days, n_columns});
        out.push_back(matrices.back().mutable_data());
    }
    std::vector<double> row_fill((size_t)n_days);
    for (Py_ssize_t r = 0; r < n_days; ++r) row_fill[(size_t)r] = counts.data()[p0 + r] > 0 ? 0.0 : kx::tables::NaN;
    {
        py::gil_scoped_release nogil;
        std::visit(
            [&](const auto& day_positions) {
                kx::tables::sorted_runs_to_wide(*runs, day_positions.data(), laid, p0, n_days, row_fill.data(), out);
            },
            days);
    }
    py::weakref dropped(rows, py::cpp_function([](py::handle) { forget_dropped_rows(); }));
    for (size_t f = 0; f < missing.size(); ++f) {
        auto matrix = kx::tables::as_kept_rows(std::move(matrices[f]));
        py::object field = fields[missing[f]];
        auto table = std::make_shared<const SpanTable>(
            SpanTable{dropped, adjust_type, field, p0, n_days, matrix,
                      kx::tables::dataframe_class()(matrix, py::arg("copy") = false), columns, runs});
        tables.keep(table);
        for (size_t i = 0; i < n_fields; ++i)
            if (!found[i] && field.equal(fields[i])) found[i] = table;
    }
    return found;
}

// The leaves' tables straight from the bar rows a long answer is (or would be) cut from, described
// by `cut` (a BarCut of the data client) with `columns` the answer's ids; false (nothing stored)
// when those rows lack a field or their days are not the context's.  When the answer's ids are
// all the span's, a table is a view of the span's rows for the context's days (pandas copies
// before a write), which the evaluation reads in place; a table whose ids are some of the span's
// is copied out.
bool tables_from_cut(py::dict context, const py::list& leaves, const py::list& fields, py::handle cut,
                     py::handle columns, py::handle index) {
    py::list answered = cut.attr("fields");
    for (py::handle field : fields)
        if (!answered.contains(field)) return false;
    py::module_ np = py::module_::import("numpy");
    if (!np.attr("array_equal")(index.attr("values"), cut.attr("days")).cast<bool>()) return false;
    py::tuple span = cut.attr("span");
    const Py_ssize_t p0 = span[0].cast<Py_ssize_t>();
    const Py_ssize_t r0 = cut.attr("first").cast<Py_ssize_t>() - p0, r1 = cut.attr("stop").cast<Py_ssize_t>() - p0;
    using Ints = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    Ints used = Ints::ensure(cut.attr("used"));
    const Py_ssize_t n_used = used.shape(0), n_rows = r1 - r0;
    std::vector<py::object> tables;
    // The span's columns depend on its rows only, not on the field: the answer's ids are looked
    // up among them once.
    std::vector<Py_ssize_t> picked;
    bool all_columns = false;
    const std::vector<std::shared_ptr<const SpanTable>> span_tables = span_tables_of(cut, fields);
    for (size_t i = 0; i < py::len(leaves); ++i) {
        const SpanTable& table = *span_tables[i];
        const Py_ssize_t span_rows = table.matrix.shape(0);
        if (r0 < 0 || r1 > span_rows || n_rows != (Py_ssize_t)py::len(index)) return false;
        if (i == 0) {
            // The answer's ids are those of the span, or some of them (ranges that miss an id's rows).
            const int64_t* span_begin = table.columns.data();
            const int64_t* span_end = span_begin + table.columns.shape(0);
            all_columns = n_used == table.columns.shape(0) && std::equal(span_begin, span_end, used.data());
            if (!all_columns) {
                picked.resize((size_t)n_used);
                for (Py_ssize_t k = 0; k < n_used; ++k) {
                    const int64_t* at = std::lower_bound(span_begin, span_end, used.data()[k]);
                    if (at == span_end || *at != used.data()[k]) return false;
                    picked[(size_t)k] = at - span_begin;
                }
            }
        }
        if (all_columns) {
            py::object view = table.frame.attr("iloc")[py::slice(r0, r1, 1)];
            view.attr("index") = index;
            view.attr("columns") = columns;
            tables.push_back(view);
            continue;
        }
        py::array_t<double, py::array::f_style> out({n_rows, n_used});
        {
            const double* from = table.matrix.data() + r0;
            double* to = out.mutable_data();
            py::gil_scoped_release nogil;
            kestrium::common::parallel_rows(
                n_used, (double)n_used * (double)n_rows, 0, [&](std::ptrdiff_t k0, std::ptrdiff_t k1) {
                    for (Py_ssize_t k = k0; k < k1; ++k) {
                        const Py_ssize_t column = all_columns ? k : picked[(size_t)k];
                        std::copy(from + column * span_rows, from + column * span_rows + n_rows, to + k * n_rows);
                    }
                });
        }
        tables.push_back(kx::frame_of(out, index, columns));
    }
    for (size_t i = 0; i < tables.size(); ++i) context[leaves[i]] = tables[i];
    return true;
}

// The same from an answer of get_price the client vouches for; false for any other table.
bool tables_from_bar_rows(py::dict context, const py::list& leaves, const py::list& fields, py::handle answer,
                          py::handle index) {
    py::object cut = py::module_::import("norvane.market").attr("bar_answer_source")(answer);
    if (cut.is_none()) return false;
    return tables_from_cut(context, leaves, fields, cut, answer.attr("index").attr("levels")[py::int_(0)], index);
}

void fetch_bars(py::object self, py::dict context, const py::list& leaves, py::object order_book_ids,
                py::object start_date, py::object end_date, const char* adjust_type, bool translate) {
    py::list fields;
    for (py::handle leaf : leaves) {
        py::object name = leaf.attr("name");
        fields.append(translate ? g_mapping[name] : name);
    }
    py::object index = self.attr("index");
    // The client's own market can say which of its rows the answer would be cut from: the tables
    // are read from those, and the long answer, which would only be read back into them, is skipped.
    py::object bar_source = py::getattr(client(), "long_bar_source", py::none());
    if (!bar_source.is_none()) {
        // The rows are laid out on the worker team: its threads start while the client reads them.
        kestrium::common::start_worker_team();
        py::object source = bar_source(order_book_ids, start_date, end_date, fields, adjust_type);
        if (!source.is_none()) {
            py::tuple found = source;
            if (tables_from_cut(context, leaves, fields, found[0], found[1], index)) return;
        }
    }
    py::object answer = client().attr("get_price")(order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
                                                   py::arg("adjust_type") = adjust_type, py::arg("fields") = fields,
                                                   py::arg("expect_df") = true);
    if (answer.is_none() || py::len(answer) == 0) {
        for (py::handle leaf : leaves) context[leaf] = empty_table(index);
        return;
    }
    if (tables_from_bar_rows(context, leaves, fields, answer, index)) return;
    kx::tables::LongLayout layout(answer, index);
    std::vector<py::object> columns;
    for (py::handle field : fields) columns.push_back(answer[field]);
    std::vector<py::object> tables = layout.wide_all(columns, true, 0.0);
    for (size_t i = 0; i < tables.size(); ++i) context[leaves[i]] = tables[i];
}

// pd.to_datetime of `n` days that are all naive Timestamps in nanoseconds (the client's): the
// index of their values, made at a fraction of to_datetime's cost (which reads each day the way it
// reads any object).  None for any other list.
py::object nanosecond_days(PyObject* const* items, Py_ssize_t n, py::handle timestamp) {
    py::array_t<int64_t> values(n);
    int64_t* out = values.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle day = items[i];
        if (Py_TYPE(day.ptr()) != (PyTypeObject*)timestamp.ptr() || !day.attr("tz").is_none() ||
            !py::str(day.attr("unit")).equal(py::str("ns")))
            return py::none();
        out[i] = day.attr("value").cast<int64_t>();
    }
    return KX_CACHED_ATTR("pandas", "DatetimeIndex")(values.attr("view")("datetime64[ns]"));
}

// The context's rows: pd.to_datetime of the client's trading days.  Every evaluation asks for its
// days, ranges that differ by their look-backs, and the client hands out the same Timestamp
// objects for a day: the index of a few such lists is kept, and a list that is a run of the very
// same objects within a kept one gets that run of its index (a new index object, which a caller
// may rename; its values are read-only, shared by every table over the kept days).  Only lists of
// naive Timestamps of the index's unit are kept, for which to_datetime of any run of them is that
// run of the index.  Kept process-wide by the rule of kx::KeptEntries.
py::object trading_index(py::object days) {
    struct Kept {
        py::list days;
        py::object index;
    };
    static auto* kept = new kx::KeptEntries<Kept>(8);  // never destroyed: outlives the interpreter
    py::module_ pd = py::module_::import("pandas");
    if (!PyList_CheckExact(days.ptr()) || PyList_GET_SIZE(days.ptr()) == 0) return pd.attr("to_datetime")(days);
    // A copy: the answer is the caller's to change, the copy is only read.
    PyObject* copy = PyList_GetSlice(days.ptr(), 0, PyList_GET_SIZE(days.ptr()));
    if (!copy) throw py::error_already_set();
    py::list list = py::reinterpret_steal<py::list>(copy);
    PyObject* const* items = PySequence_Fast_ITEMS(list.ptr());
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    Py_ssize_t first = 0;
    auto holds_run = [&](const Kept& k) {
        PyObject* const* held = PySequence_Fast_ITEMS(k.days.ptr());
        const Py_ssize_t m = PyList_GET_SIZE(k.days.ptr());
        first = std::find(held, held + m, items[0]) - held;
        return m - first >= n && std::equal(items, items + n, held + first);
    };
    if (auto found = kept->find(holds_run)) return found->index[py::slice(first, first + n, 1)];
    py::object timestamp = pd.attr("Timestamp");
    py::object index = nanosecond_days(items, n, timestamp);
    if (index.is_none()) {
        index = pd.attr("to_datetime")(list);
        py::object unit = py::getattr(index, "unit", py::none());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle day = items[i];
            if (Py_TYPE(day.ptr()) != (PyTypeObject*)timestamp.ptr() || !day.attr("tz").is_none() ||
                !unit.equal(py::object(day.attr("unit"))))
                return index;
        }
    }
    kx::tables::read_only_index(index);
    kept->keep(std::make_shared<const Kept>(Kept{list, index}));
    return index[py::slice(0, n, 1)];
}

void context_init(py::object self, py::object leaves, py::object order_book_ids, py::object start_date,
                  py::object end_date, py::object universe) {
    kx::pooled::PooledArrays pooled;
    self.attr("index") = trading_index(client().attr("get_trading_dates")(start_date, end_date));

    py::list non_price;
    for (py::handle leaf : leaves)
        if (!g_pricing.contains(leaf)) non_price.append(leaf);
    py::object pool = self.attr("pool");
    py::object fetch = module_attr("_ensure_data_frame_get_factor");
    py::dict context;
    for (py::handle leaf : non_price) {
        if (kx::tables::is_a(leaf, g_user_leaf)) continue;
        context[leaf] = pool.attr("apply_async")(
            fetch, py::make_tuple(order_book_ids, leaf.attr("name"), start_date, end_date, universe));
    }
    for (py::handle leaf : leaves) {
        if (!kx::tables::is_a(leaf, g_user_leaf)) continue;
        context[leaf] =
            pool.attr("apply_async")(leaf.attr("execute"), py::make_tuple(order_book_ids, start_date, end_date));
    }
    self.attr("_context") = context;

    py::list price;
    for (py::handle leaf : leaves)
        if (g_pricing.contains(leaf)) price.append(leaf);
    py::tuple allocation = allocate_price_call(price);
    self.attr("_volume_factor") = allocation[0];
    py::list adjusted = allocation[1], unadjusted = allocation[2];
    if (py::len(adjusted))
        fetch_bars(self, context, adjusted, order_book_ids, start_date, end_date, "post_volume", false);
    if (py::len(unadjusted)) fetch_bars(self, context, unadjusted, order_book_ids, start_date, end_date, "none", true);
    self.attr("_mask_ob") = py::none();
    self.attr("_mask") = py::none();
    self.attr("_checked") = py::set();
}

py::object get_mask_for(py::object self, py::object order_book_id) {
    py::object cached_ob = self.attr("_mask_ob");
    if (cached_ob.equal(order_book_id)) return self.attr("_mask");
    py::object volume = self.attr("_context")[self.attr("_volume_factor")];
    py::object mask;
    if (volume.attr("columns").contains(order_book_id)) {
        py::object column = volume[order_book_id];
        mask = column.attr("values").attr("__gt__")(0);
    } else {
        mask = py::module_::import("numpy").attr("zeros")(py::len(self.attr("index")), py::arg("dtype") = "bool");
    }
    self.attr("_mask_ob") = order_book_id;
    self.attr("_mask") = mask;
    return mask;
}

// The name a node goes by in messages: a leaf's field name; nodes without one by their repr.
py::object display_name(py::handle factor) {
    if (py::hasattr(factor, "name")) return factor.attr("name");
    return py::repr(factor);
}

// The node's stored value, waited for when still loading, checked once for availability and,
// for a table, aligned to the context's days by date (rows the table lacks become NaN).
py::object resolved(py::object self, py::object factor) {
    py::dict context = self.attr("_context");
    py::object value = context[factor];
    if (kx::tables::is_a(value, g_async_result)) {
        value = value.attr("get")();
        context[factor] = value;
    }
    py::object checked = self.attr("_checked");
    if (checked.contains(factor)) return value;
    py::object index = self.attr("index");
    bool available = !value.is_none();
    const bool table = available && kx::tables::is_dataframe(value);
    // The tables the context builds have its own days as rows (the same index object): those
    // need no date compared.
    bool own_rows = false;
    if (table) {
        py::object rows = value.attr("index");
        own_rows = rows.is(index);
        available = py::len(rows) > 0 && py::len(value.attr("columns")) > 0 && py::len(index) > 0 &&
                    (own_rows || rows[py::int_(-1)].equal(index[py::int_(-1)]));
    }
    if (!available) {
        py::object last = py::len(index) ? index[py::int_(-1)].attr("date")() : py::object(py::none());
        kx::raise_python(g_unavailable, kx::format("factor {}@{} not available", display_name(factor), last));
    }
    if (table && !own_rows && !py::bool_(value.attr("index").attr("equals")(index))) {
        value = value.attr("reindex")(index);
        context[factor] = value;
    }
    checked.attr("add")(factor);
    return value;
}

py::object get_factor_value(py::object self, py::object factor, py::object order_book_id) {
    py::object value = resolved(self, factor);
    py::object mask = get_mask_for(self, order_book_id);
    py::object v;
    if (kx::tables::is_a(factor, g_fixed)) {
        v = value[mask];
    } else if (value.contains(order_book_id)) {
        py::object column = value[order_book_id];
        // A table evaluated for an instrument listed twice holds two equal columns.
        if (kx::tables::is_dataframe(column))
            column = column.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 0)];
        v = column.attr("values")[mask];
    } else {
        py::module_ np = py::module_::import("numpy");
        v = np.attr("full")(mask.attr("sum")(), np.attr("nan"));
    }
    return v[py::slice(factor.attr("shift").cast<Py_ssize_t>(), PY_SSIZE_T_MAX, 1)];
}

// ------------------------------------------------------------------ the client's large reads

// Calls f(T{}) with the integer type of `dtype` (int8 .. int64); false for any other type.
template <class F>
bool with_int_type(const py::dtype& dtype, F&& f) {
    if (dtype.equal(py::dtype::of<int8_t>())) return f(int8_t{}), true;
    if (dtype.equal(py::dtype::of<int16_t>())) return f(int16_t{}), true;
    if (dtype.equal(py::dtype::of<int32_t>())) return f(int32_t{}), true;
    if (dtype.equal(py::dtype::of<int64_t>())) return f(int64_t{}), true;
    return false;
}

// The id codes, calendar positions and breaks of a large scanned read of the data client (see
// core/engine/bar_rows.hpp), filled on the worker team: (codes, positions, breaks), positions
// and breaks None when some day is off the calendar; None for inputs it does not take (the client
// then fills them itself).
py::object fill_bar_rows(py::array kept, py::array lengths, py::list day_parts, int64_t base, py::array table) {
    using Lengths = py::array_t<int64_t, py::array::c_style>;
    if (!Lengths::check_(lengths) || kept.ndim() != 1 || table.ndim() != 1 || lengths.ndim() != 1 ||
        kept.shape(0) != lengths.shape(0) || !(kept.flags() & py::array::c_style) ||
        !(table.flags() & py::array::c_style) || table.shape(0) < 1)
        return py::none();
    std::vector<py::array_t<int32_t, py::array::c_style>> held;
    std::vector<kestrium::engine::DayNumbers> chunks;
    for (py::handle part : day_parts) {
        if (!py::array_t<int32_t, py::array::c_style>::check_(part)) return py::none();
        auto days = py::reinterpret_borrow<py::array_t<int32_t, py::array::c_style>>(part);
        if (days.ndim() != 1) return py::none();
        chunks.push_back({days.data(), (std::ptrdiff_t)days.shape(0)});
        held.push_back(std::move(days));
    }
    // Lengths that do not cover the rows read exactly are not a scan's: the client's own fill
    // tells what is wrong with them.
    std::ptrdiff_t rows = 0, covered = 0;
    for (const auto& chunk : chunks) rows += chunk.size;
    const int64_t* length = static_cast<const int64_t*>(lengths.data());
    for (Py_ssize_t k = 0; k < lengths.shape(0); ++k) {
        if (length[k] < 0) return py::none();
        covered += length[k];
    }
    if (covered != rows) return py::none();
    py::object result = py::none();
    with_int_type(kept.dtype(), [&](auto code) {
        using Code = decltype(code);
        with_int_type(table.dtype(), [&](auto position) {
            using Position = decltype(position);
            py::array_t<Code> codes(rows);
            py::array_t<Position> positions(rows);
            std::vector<int64_t> breaks;
            bool on_calendar;
            {
                py::gil_scoped_release nogil;
                on_calendar = kestrium::engine::fill_bar_rows(
                    static_cast<const Code*>(kept.data()), length, (std::ptrdiff_t)kept.shape(0), chunks, base,
                    static_cast<const Position*>(table.data()), (std::ptrdiff_t)table.shape(0), codes.mutable_data(),
                    positions.mutable_data(), breaks);
            }
            if (!on_calendar) {
                result = py::make_tuple(codes, py::none(), py::none());
                return;
            }
            py::array_t<Py_ssize_t> found((Py_ssize_t)breaks.size());
            std::copy(breaks.begin(), breaks.end(), found.mutable_data());
            result = py::make_tuple(codes, positions, found);
        });
    });
    return result;
}

}  // namespace

PYBIND11_MODULE(workspace, m) {
    KX_MODULE_OPTIONS;
    g_module = m;
    m.attr("_array_memory") = kx::pooled::PooledArrays::make_shared_state();
    py::module_ pool_module = py::module_::import("multiprocessing.pool");
    m.attr("ThreadPool") = pool_module.attr("ThreadPool");
    m.attr("AsyncResult") = pool_module.attr("AsyncResult");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("norvane") = py::module_::import("norvane");
    py::object Factor = py::module_::import("kestrium.ruva").attr("Factor");
    m.attr("Factor") = Factor;
    m.attr("AbstractUserDefinedRuvaFactor") =
        py::module_::import("kestrium.interface").attr("AbstractUserDefinedRuvaFactor");
    m.attr("FixedFactor") = py::module_::import("kestrium.fix").attr("FixedFactor");
    m.attr("KestriumDataUnavailable") = py::module_::import("kestrium.exception").attr("KestriumDataUnavailable");

    auto leaf_set = [&](std::initializer_list<const char*> names) {
        py::set s;
        for (const char* name : names) s.add(Factor(name));
        return s;
    };
    m.attr("VOLUME_FACTOR") = Factor("volume");
    m.attr("ADJUSTED_PRICING_FACTORS") = leaf_set({"open", "close", "high", "low", "volume"});
    m.attr("TURNOVER_NUM_TRADES") = leaf_set({"total_turnover", "num_trades"});
    m.attr("VOLUME_UNADJUSTED_FACTOR") = Factor("volume_unadjusted");
    m.attr("UNADJUSTED_PRICING_FACTORS") =
        leaf_set({"open_unadjusted", "close_unadjusted", "high_unadjusted", "low_unadjusted", "volume_unadjusted"});
    py::set pricing;
    for (const char* table : {"ADJUSTED_PRICING_FACTORS", "UNADJUSTED_PRICING_FACTORS", "TURNOVER_NUM_TRADES"})
        for (py::handle leaf : m.attr(table)) pricing.add(leaf);
    m.attr("PRICING_FACTORS") = pricing;

    // Module-lifetime references: the module keeps these objects alive.
    g_volume = m.attr("VOLUME_FACTOR");
    g_volume_unadjusted = m.attr("VOLUME_UNADJUSTED_FACTOR");
    g_adjusted = m.attr("ADJUSTED_PRICING_FACTORS");
    g_unadjusted = m.attr("UNADJUSTED_PRICING_FACTORS");
    g_either = m.attr("TURNOVER_NUM_TRADES");
    g_pricing = m.attr("PRICING_FACTORS");
    g_async_result = m.attr("AsyncResult");
    g_user_leaf = m.attr("AbstractUserDefinedRuvaFactor");
    g_fixed = m.attr("FixedFactor");
    g_unavailable = m.attr("KestriumDataUnavailable");

    m.def("_allocate_price_call", &allocate_price_call, py::arg("factors"),
          kx::doc("_allocate_price_call(factors)",
                  "Splits daily-bar leaves between the post-adjusted and the unadjusted request.\n\n"
                  "Returns (volume leaf, post-adjusted leaves, unadjusted leaves); an empty list means that\n"
                  "request is not made, and the volume leaf is always in one of the lists."));

    py::dict mapping;
    for (const char* name : {"open", "close", "high", "low", "volume"})
        mapping[py::str(std::string(name) + "_unadjusted")] = py::str(name);
    mapping["total_turnover"] = "total_turnover";
    mapping["num_trades"] = "num_trades";
    m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;
    g_mapping = m.attr("UNADJUSTED_FIELD_MAPPING");

    m.def("get_universe_mask", &get_universe_mask, py::arg("order_book_ids"), py::arg("start_date"),
          py::arg("end_date"), py::arg("universe"),
          kx::doc("get_universe_mask(order_book_ids, start_date, end_date, universe)",
                  "Which instruments belong to the index `universe` on each date: a boolean table of the\n"
                  "component dates by `order_book_ids`, or None for no universe (None or \"all\")."));
    m.def("_fill_bar_rows", &fill_bar_rows, py::arg("kept"), py::arg("lengths"), py::arg("day_parts"), py::arg("base"),
          py::arg("table"),
          kx::doc("_fill_bar_rows(kept, lengths, day_parts, base, table)",
                  "The id codes, calendar positions and position breaks of a large bar read of the data\n"
                  "client, filled natively: (codes, positions, breaks), positions and breaks None when some\n"
                  "day is off the calendar; None for inputs it does not take."));
    // The data client fills its large reads' rows with it (its own numpy fill gives the same).
    py::module_::import("norvane.market").attr("use_row_filler")(m.attr("_fill_bar_rows"));
    m.def("_ensure_data_frame_get_factor", &ensure_data_frame_get_factor, py::arg("order_book_ids"), py::arg("factor"),
          py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none(),
          kx::doc("_ensure_data_frame_get_factor(order_book_ids, factor, start_date, end_date, universe=None)",
                  "One field of the data client as a table of dates by instruments, or None."));

    py::object cls = kx::make_class(
        m, "ThreadingExecContext", py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type)),
        kx::doc("ThreadingExecContext(leaves, order_book_ids, start_date, end_date, universe=None)",
                "The execution context of one evaluation: loads every leaf of an expression up front and\n"
                "serves a node's values on one instrument's trading days."));
    cls.attr("pool") = m.attr("ThreadPool")(4);
    // Jobs left running at interpreter exit would be cut off mid-call when their thread next asks
    // for the interpreter (worker threads are daemons), unwinding native frames that still hold
    // Python objects: let them run to their end first.
    py::module_::import("atexit").attr("register")(py::cpp_function([cls]() {
        try {
            py::object pool = cls.attr("pool");
            pool.attr("close")();
            pool.attr("join")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("ThreadingExecContext.pool at exit");
        }
    }));
    kx::def_method(cls, "__init__", &context_init, py::arg("leaves"), py::arg("order_book_ids"), py::arg("start_date"),
                   py::arg("end_date"), py::arg("universe") = py::none());
    kx::def_property(cls, "ndays", [](py::object self) { return py::len(self.attr("index")); });
    kx::def_method(
        cls, "update",
        [](py::object self, py::object factor, py::object value) {
            self.attr("_context")[factor] = value;
            self.attr("_checked").attr("discard")(factor);
        },
        py::arg("factor"), py::arg("value"), kx::doc("update(self, factor, value)"));
    kx::def_method(cls, "get_mask_for", &get_mask_for, py::arg("order_book_id"),
                   kx::doc("get_mask_for(self, order_book_id)"));
    kx::def_method(cls, "get_factor_value", &get_factor_value, py::arg("factor"), py::arg("order_book_id"),
                   kx::doc("get_factor_value(self, factor, order_book_id)"));
    // The native evaluation's hooks (not part of the context protocol; a caller's context class
    // is evaluated by the reference path and needs none of them):
    //   _resolved(node)     the node's stored value, loaded and checked as get_factor_value reads it;
    //   _trading_volume()   the volume table whose positive entries are the instruments' trading days;
    //   _release(node)      forgets a stored value no computation of the evaluation reads again.
    kx::def_method(cls, "_resolved", &resolved, py::arg("factor"));
    kx::def_method(cls, "_trading_volume",
                   [](py::object self) -> py::object { return self.attr("_context")[self.attr("_volume_factor")]; });
    kx::def_method(
        cls, "_release",
        [](py::object self, py::object factor) {
            self.attr("_context").attr("pop")(factor, py::none());
            self.attr("_checked").attr("discard")(factor);
        },
        py::arg("factor"));
}
