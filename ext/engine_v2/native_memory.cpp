// The labels and trading-day positions the native path keeps between calls (native_memory.hpp).
#include "engine_v2/native_memory.hpp"

#include "engine_v2/tables.hpp"

#include <limits>

namespace kx::native {
namespace {

py::list copy_of(const py::list& ids) {
    PyObject* copy = PyList_GetSlice(ids.ptr(), 0, PyList_GET_SIZE(ids.ptr()));
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// The same labels in the same order (each load makes column labels of its own: equal ones
// are common).
bool same_labels(const py::object& kept, py::handle columns) {
    if (kept.is(columns)) return true;
    if (Py_TYPE(kept.ptr()) != Py_TYPE(columns.ptr()) || py::len(kept) != py::len(columns)) return false;
    return kept.attr("dtype").equal(columns.attr("dtype")) && py::bool_(kept.attr("equals")(columns));
}

// Equal lists (element by element, as ==); lists whose elements cannot be compared are not.
bool same_ids(const py::list& a, const py::list& b) {
    if (a.size() != b.size()) return false;
    const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) {
        PyErr_Clear();
        return false;
    }
    return same == 1;
}

// The array whose rows `view` is (its row stride, column stride and columns), `first` the
// view's first row there; the view itself when it is not such rows of another array.
py::array whole_table(const py::array& view, index rows, index* first) {
    *first = 0;
    py::array table = view;
    for (py::object base = view.attr("base"); py::isinstance<py::array>(base); base = base.attr("base"))
        table = py::reinterpret_borrow<py::array>(base);
    if (table.is(view) || view.ndim() != 2 || table.ndim() != 2 || table.itemsize() != 8 ||
        table.dtype().kind() != 'f' || table.strides(0) != 8 || table.shape(1) != view.shape(1) ||
        (view.shape(1) > 1 && table.strides(1) != view.strides(1)) ||
        table.shape(0) > (index)std::numeric_limits<ke::DayPositions::Position>::max())
        return view;
    const std::ptrdiff_t offset = static_cast<const char*>(view.data()) - static_cast<const char*>(table.data());
    if (offset < 0 || offset % 8 != 0 || offset / 8 + rows > (index)table.shape(0)) return view;
    *first = offset / 8;
    return table;
}

}  // namespace

LabelMemory& LabelMemory::get() {
    static LabelMemory* memory = new LabelMemory();  // never destroyed: it holds Python objects
    return *memory;
}

py::object LabelMemory::ids_index(const py::list& ids) {
    if (auto kept = indexes_.find([&](const KeptIndex& k) { return same_ids(k.ids, ids); }))
        return kept->index.attr("view")();
    py::list copy = copy_of(ids);
    py::object index = kx::tables::read_only_index(KX_CACHED_ATTR("pandas", "Index")(copy));
    indexes_.keep(std::make_shared<const KeptIndex>(std::move(copy), index));
    return index.attr("view")();
}

std::optional<bool> LabelMemory::kept_distinct(const py::list& ids) {
    if (!all_texts(ids)) return std::nullopt;
    auto kept = indexes_.find([&](const KeptIndex& k) { return same_ids(k.ids, ids); });
    if (!kept) return std::nullopt;
    int distinct = kept->distinct.load(std::memory_order_relaxed);
    if (distinct < 0) {
        // Texts hash as they compare: a set of the list's own strs tells, where the index's
        // is_unique would make a new str of every label first.
        distinct = py::len(py::set(kept->ids)) == py::len(kept->ids) ? 1 : 0;
        kept->distinct.store(distinct, std::memory_order_relaxed);
    }
    return distinct == 1;
}

bool LabelMemory::all_texts(const py::list& ids) {
    for (py::handle id : ids)
        if (!PyUnicode_CheckExact(id.ptr())) return false;
    return true;
}

std::shared_ptr<const std::vector<ke::index>> LabelMemory::column_map(py::handle columns, const py::list& ids) {
    auto kept = maps_.find([&](const KeptMap& k) { return same_ids(k.ids, ids) && same_labels(k.columns, columns); });
    if (!kept) return nullptr;
    return std::shared_ptr<const std::vector<ke::index>>(kept, &kept->map);
}

void LabelMemory::keep_column_map(py::handle columns, const py::list& ids, std::vector<ke::index> map) {
    maps_.keep(
        std::make_shared<const KeptMap>(py::reinterpret_borrow<py::object>(columns), copy_of(ids), std::move(map)));
}

PositionsMemory& PositionsMemory::get() {
    static PositionsMemory* memory = new PositionsMemory();  // never destroyed: it holds Python objects
    return *memory;
}

PositionsMemory::Found PositionsMemory::find(const py::array& view, const ke::TradingDays& days, index instruments,
                                             int threads) {
    index first = 0;
    py::array table = whole_table(view, days.rows, &first);
    ke::TradingDays table_days = days;
    table_days.volume = static_cast<const double*>(table.data());
    table_days.rows = table.ndim() == 2 ? (index)table.shape(0) : days.rows;
    Found found;
    found.window.first = first;
    found.window.rows = days.rows;
    found.window.whole = first == 0 && table_days.rows == days.rows;
    // Only the workspace's kept tables are sure to keep their values while they live; a table
    // someone else made may still be written into, and has its positions found each call.
    const bool lasting = kx::tables::is_kept_rows(table);
    if (lasting) found.positions = kept(table, table_days, instruments);
    if (!found.positions) {
        {
            py::gil_scoped_release nogil;
            found.positions = std::make_shared<const ke::DayPositions>(table_days, instruments, threads);
        }
        if (lasting) keep(table, table_days, found.positions);
    }
    found.window.days = found.positions.get();
    return found;
}

std::shared_ptr<const ke::DayPositions> PositionsMemory::kept(const py::array& table, const ke::TradingDays& days,
                                                              index instruments) {
    kept_.forget_if([](const Kept& k) { return !alive(k); });
    auto found = kept_.find([&](const Kept& e) {
        return PyWeakref_GetObject(e.table.ptr()) == table.ptr() && e.data == table.data() && e.rows == days.rows &&
               e.column_step == days.column_step && e.column == days.column &&
               e.positions->instruments() == instruments;
    });
    return found ? found->positions : nullptr;
}

void PositionsMemory::keep(const py::array& table, const ke::TradingDays& days,
                           std::shared_ptr<const ke::DayPositions> positions) {
    PyObject* ref = PyWeakref_NewRef(table.ptr(), nullptr);
    if (!ref) {  // an array that cannot be referred to weakly is not kept
        PyErr_Clear();
        return;
    }
    kept_.keep(std::make_shared<const Kept>(Kept{py::reinterpret_steal<py::object>(ref), table.data(), days.rows,
                                                 days.column_step, days.column, std::move(positions)}));
    // At most kKeptBytes of positions, the newest always.
    const std::vector<kx::KeptEntries<Kept>::Entry> entries = kept_.entries();
    std::size_t bytes = 0, k = 0;
    for (; k < entries.size(); ++k) {
        bytes += entries[k]->positions->bytes();
        if (k > 0 && bytes > kKeptBytes) break;
    }
    kept_.trim(k);
}

}  // namespace kx::native
