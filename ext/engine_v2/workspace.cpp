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
#include "common/worker_probe.hpp"
#include "engine_v2/tables.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <optional>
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

// ------------------------------------------------------------------ tables from a bar block
//
// A client may offer `bar_block(ids, start_date, end_date, fields, adjust_type)`: the daily bars
// of the get_price request laid out already, (days, ids, one days x ids float64 matrix per field,
// the positions among ids of the ids answered), with the values the long answer unstacked with 0
// gives; or None, when the client would rather answer get_price.  The tables are then those matrices under the
// context's days, and the long answer, which would only be read back into them, is never built.  A client without it,
// or that answers None, is asked get_price.

// Matrices the client keeps are read-only and never change, and a range's block is some rows of
// one of them: the engine keeps a table over a marked view of the last few such matrices
// (kx::tables::as_kept_rows), so that what the evaluation derives from one lasts between calls,
// for as long as the client keeps the matrix.  A context's table is a pandas view of some of its
// rows, which pandas copies before a write.
class KeptBlocks {
  public:
    // The table of `block` under `index` and `columns` as rows of the kept table of the matrix it
    // is a row range of; None when it is not such rows of a read-only, column-major float64 matrix.
    static py::object table_of(py::array block, py::handle index, py::handle columns) {
        py::array whole = block;
        for (py::object base = block.base(); py::isinstance<py::array>(base); base = base.attr("base"))
            whole = py::reinterpret_borrow<py::array>(base);
        if (whole.is(block) || whole.ndim() != 2 || block.ndim() != 2 || !whole.dtype().is(py::dtype::of<double>()) ||
            whole.writeable() || whole.strides(0) != (py::ssize_t)sizeof(double) || whole.shape(1) != block.shape(1) ||
            (block.shape(1) > 1 && whole.strides(1) != block.strides(1)) ||
            block.strides(0) != (py::ssize_t)sizeof(double))
            return py::none();
        const std::ptrdiff_t offset = static_cast<const char*>(block.data()) - static_cast<const char*>(whole.data());
        if (offset < 0 || offset % (std::ptrdiff_t)sizeof(double) != 0 ||
            offset / (std::ptrdiff_t)sizeof(double) + block.shape(0) > whole.shape(0))
            return py::none();
        const py::ssize_t first = offset / (py::ssize_t)sizeof(double);
        py::object table = kept_table(whole).attr("iloc")[py::slice(first, first + block.shape(0), 1)];
        table.attr("index") = index;
        table.attr("columns") = columns;
        return table;
    }

  private:
    struct Entry {
        py::object whole;  // the client's matrix
        py::object table;  // an unlabelled table of the marked view of it
    };
    static constexpr size_t kKept = 32;

    // Never destroyed: it holds Python objects past the interpreter's end.  Used with the GIL held,
    // and no Python runs while it is searched.
    static std::vector<Entry>& entries() {
        static auto* kept = new std::vector<Entry>();
        return *kept;
    }

    static py::object kept_table(const py::array& whole) {
        std::vector<Entry>& kept = entries();
        // A matrix held by nothing but its entry (here and in its marked view) is one the client
        // has dropped, with the rows it was laid out from: the entry goes, and the memory with the
        // last table over it.  (Released once the list is whole again.)
        auto held_elsewhere = [](const Entry& e) { return Py_REFCNT(e.whole.ptr()) > 2; };
        auto gone = std::stable_partition(kept.begin(), kept.end(), held_elsewhere);
        std::vector<Entry> dropped_by_client(std::make_move_iterator(gone), std::make_move_iterator(kept.end()));
        kept.erase(gone, kept.end());
        for (size_t k = 0; k < kept.size(); ++k)
            if (kept[k].whole.is(whole)) {
                std::rotate(kept.begin(), kept.begin() + (std::ptrdiff_t)k, kept.begin() + (std::ptrdiff_t)k + 1);
                return kept.front().table;
            }
        py::array view = kx::tables::as_kept_rows(py::array_t<double, py::array::f_style>::ensure(whole));
        Entry entry{whole, kx::tables::dataframe_class()(view, py::arg("copy") = false)};
        py::object table = entry.table;
        std::optional<Entry> dropped;  // released once the list is whole again
        if (kept.size() == kKept) {
            dropped = std::move(kept.back());
            kept.pop_back();
        }
        kept.insert(kept.begin(), std::move(entry));
        return table;
    }
};

[[noreturn]] void unexpected_block(const char* what) {
    throw py::value_error(std::string("bar_block of the data client: ") + what);
}

// The columns `answered` of `matrix` (float64, each column's rows contiguous) copied into a new
// column-major matrix, on the worker team for a large one.
py::array_t<double, py::array::f_style> answered_columns(const py::array& matrix,
                                                         const std::vector<Py_ssize_t>& answered) {
    const Py_ssize_t n_rows = matrix.shape(0), n_columns = (Py_ssize_t)answered.size();
    py::array_t<double, py::array::f_style> out({n_rows, n_columns});
    const char* from = static_cast<const char*>(matrix.data());
    const Py_ssize_t column_step = matrix.strides(1);
    double* to = out.mutable_data();
    py::gil_scoped_release nogil;
    kestrium::common::parallel_rows(
        n_columns, (double)n_columns * (double)n_rows, 0, [&](std::ptrdiff_t k0, std::ptrdiff_t k1) {
            for (Py_ssize_t k = k0; k < k1; ++k) {
                const double* column = reinterpret_cast<const double*>(from + answered[(size_t)k] * column_step);
                std::copy(column, column + n_rows, to + k * n_rows);
            }
        });
    return out;
}

// The leaves' tables from the client's block; false when it has none to give.  Each table holds
// the columns of the ids answered: the block's rows themselves when they are all its columns (a
// view of a matrix the client keeps), else those columns copied out.
bool tables_from_block(py::dict context, const py::list& leaves, py::object block, py::handle index) {
    if (block.is_none()) return false;
    py::tuple parts = py::tuple(block);
    if (py::len(parts) != 4) unexpected_block("expected (days, ids, matrices, answered)");
    py::object days = parts[0], ids = parts[1];
    py::list matrices = py::list(parts[2]);
    if (py::len(matrices) != py::len(leaves)) unexpected_block("expected one matrix per field");
    py::module_ np = py::module_::import("numpy");
    py::object day_values = KX_CACHED_ATTR("pandas", "DatetimeIndex")(days).attr("values");
    if (!np.attr("array_equal")(index.attr("values"), day_values).cast<bool>())
        unexpected_block("its days are not the trading days of the range");
    py::object columns = ids;
    if (!py::isinstance(ids, KX_CACHED_ATTR("pandas", "Index")))
        columns = KX_CACHED_ATTR("pandas", "Index")(ids, py::arg("name") = "order_book_id");
    const py::ssize_t n_days = (py::ssize_t)py::len(index), n_ids = (py::ssize_t)py::len(columns);
    using Positions = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    Positions given = Positions::ensure(parts[3]);
    if (!given || given.ndim() != 1) unexpected_block("expected the positions of the ids answered");
    std::vector<Py_ssize_t> answered(given.data(), given.data() + given.shape(0));
    for (size_t k = 0; k < answered.size(); ++k)
        if (answered[k] < 0 || answered[k] >= n_ids || (k > 0 && answered[k] <= answered[k - 1]))
            unexpected_block("expected the positions of the ids answered");
    const bool all_columns = (py::ssize_t)answered.size() == n_ids;
    py::object answered_ids = all_columns ? columns : columns.attr("take")(given);
    std::vector<py::object> tables;
    for (py::handle item : matrices) {
        if (!py::isinstance<py::array>(item)) unexpected_block("expected numpy matrices");
        py::array matrix = py::reinterpret_borrow<py::array>(item);
        if (matrix.ndim() != 2 || !matrix.dtype().is(py::dtype::of<double>()) || matrix.shape(0) != n_days ||
            matrix.shape(1) != n_ids)
            unexpected_block("expected float64 matrices of its days by its ids");
        if (!all_columns && matrix.strides(0) == (py::ssize_t)sizeof(double)) {
            tables.push_back(kx::frame_of(answered_columns(matrix, answered), index, answered_ids));
            continue;
        }
        if (!all_columns)  // another layout: numpy takes the columns
            matrix = np.attr("asfortranarray")(matrix.attr("take")(given, py::arg("axis") = 1));
        py::object table = all_columns ? KeptBlocks::table_of(matrix, index, columns) : py::object(py::none());
        tables.push_back(table.is_none() ? kx::frame_of(matrix, index, answered_ids) : table);
    }
    for (size_t i = 0; i < tables.size(); ++i) context[leaves[i]] = tables[i];
    return true;
}

void fetch_bars(py::object self, py::dict context, const py::list& leaves, py::object order_book_ids,
                py::object start_date, py::object end_date, const char* adjust_type, bool translate) {
    py::list fields;
    for (py::handle leaf : leaves) {
        py::object name = leaf.attr("name");
        fields.append(translate ? g_mapping[name] : name);
    }
    py::object index = self.attr("index");
    py::object bar_block = py::getattr(client(), "bar_block", py::none());
    if (!bar_block.is_none() &&
        tables_from_block(context, leaves, bar_block(order_book_ids, start_date, end_date, fields, adjust_type), index))
        return;
    py::object answer = client().attr("get_price")(order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
                                                   py::arg("adjust_type") = adjust_type, py::arg("fields") = fields,
                                                   py::arg("expect_df") = true);
    if (answer.is_none() || py::len(answer) == 0) {
        for (py::handle leaf : leaves) context[leaf] = empty_table(index);
        return;
    }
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
    m.def("_ensure_data_frame_get_factor", &ensure_data_frame_get_factor, py::arg("order_book_ids"), py::arg("factor"),
          py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none(),
          kx::doc("_ensure_data_frame_get_factor(order_book_ids, factor, start_date, end_date, universe=None)",
                  "One field of the data client as a table of dates by instruments, or None."));
    kx::worker_probe::define(m);  // the worker facility's entry point for its tests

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
