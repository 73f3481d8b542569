// The native evaluation path of execute_factor.
//
// The evaluator's driver (dependency passes, cross-sectional and pinned nodes) is shared by both
// paths; a Session takes over two things when the expression is made only of built-in nodes and
// kernels and the workspace is the built-in one:
//   * the per-instrument loop: the expression is compiled once into a plan (common
//     sub-expressions merged) and evaluated for every instrument in parallel with the core
//     kernels, the GIL released (core/engine/plan.hpp);
//   * the universe masking of cross-sectional operands, RANK's kernel (a faster sort, the same
//     values), and the reuse of cross-sectional tables and operand tables that were already
//     computed (pure kernels only: the industry kernels ask the data client at every call).
// Anything the compiler does not know exactly (a kernel, an element type, a constant) makes the
// session decline, and the reference loop runs instead.  The compiler reads the leaves in the
// order the reference loop would, and declines at the first thing it cannot do, so errors (an
// unavailable leaf, a kernel refusing its input) surface from the same place as on the reference
// path.
#pragma once

#include "common/kept_entries.hpp"
#include "common/pyhelpers.hpp"
#include "core/engine/plan.hpp"
#include "engine_v2/native_compile.hpp"
#include "engine_v2/tables.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kx::native {
namespace py = pybind11;
namespace ke = kestrium::engine;
namespace kcs = kx::cross_section;
using expression::Part;
using ke::index;
using ke::Op;
using ke::Type;

// ------------------------------------------------------------------ labels kept between calls

// Column labels and column lookups recur from call to call: a study evaluates many expressions
// over one list of instruments, and the loads of those calls have equal column labels.  The last
// few are kept here, process-wide (the rule of kx::KeptEntries: entries never change, lookups
// walk a copy of the list, since comparing labels runs Python and lets other threads change it).
// The values of an index never change, so a lookup kept for some column labels stays right for
// equal labels; each session gets its own view of a kept instruments index (a new index object
// over the same values, read-only), since a caller may rename the columns of a result.
class LabelMemory {
  public:
    static LabelMemory& get() {
        static LabelMemory* memory = new LabelMemory();  // never destroyed: it holds Python objects
        return *memory;
    }

    // pd.Index(ids), made once for equal lists.
    py::object ids_index(const py::list& ids) {
        if (auto kept = indexes_.find([&](const KeptIndex& k) { return same_ids(k.ids, ids); }))
            return kept->index.attr("view")();
        py::list copy = copy_of(ids);
        py::object index = kx::tables::read_only_index(py::module_::import("pandas").attr("Index")(copy));
        indexes_.keep(std::make_shared<const KeptIndex>(std::move(copy), index));
        return index.attr("view")();
    }

    // Whether no id of a list of texts is listed twice, when an equal list is kept (worked out
    // once per kept list); nothing otherwise.
    std::optional<bool> kept_distinct(const py::list& ids) {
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

    static bool all_texts(const py::list& ids) {
        for (py::handle id : ids)
            if (!PyUnicode_CheckExact(id.ptr())) return false;
        return true;
    }

    // The column of each of `ids` among `columns` found before, or nothing (a map that stays
    // valid whatever other threads keep or drop meanwhile).
    std::shared_ptr<const std::vector<ke::index>> column_map(py::handle columns, const py::list& ids) {
        auto kept =
            maps_.find([&](const KeptMap& k) { return same_ids(k.ids, ids) && same_labels(k.columns, columns); });
        if (!kept) return nullptr;
        return std::shared_ptr<const std::vector<ke::index>>(kept, &kept->map);
    }

    void keep_column_map(py::handle columns, const py::list& ids, std::vector<ke::index> map) {
        maps_.keep(
            std::make_shared<const KeptMap>(py::reinterpret_borrow<py::object>(columns), copy_of(ids), std::move(map)));
    }

  private:
    struct KeptIndex {
        KeptIndex(py::list ids, py::object index) : ids(std::move(ids)), index(std::move(index)) {}
        py::list ids;  // a copy: the caller's list may change
        py::object index;
        mutable std::atomic<int> distinct{-1};  // whether no id is listed twice; -1 until asked
    };
    struct KeptMap {
        py::object columns;
        py::list ids;
        std::vector<ke::index> map;
    };
    static constexpr std::size_t kKept = 8;

    static py::list copy_of(const py::list& ids) {
        PyObject* copy = PyList_GetSlice(ids.ptr(), 0, PyList_GET_SIZE(ids.ptr()));
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(copy);
    }

    // The same labels in the same order (each load makes column labels of its own: equal ones
    // are common).
    static bool same_labels(const py::object& kept, py::handle columns) {
        if (kept.is(columns)) return true;
        if (Py_TYPE(kept.ptr()) != Py_TYPE(columns.ptr()) || py::len(kept) != py::len(columns)) return false;
        return kept.attr("dtype").equal(columns.attr("dtype")) && py::bool_(kept.attr("equals")(columns));
    }

    // Equal lists (element by element, as ==); lists whose elements cannot be compared are not.
    static bool same_ids(const py::list& a, const py::list& b) {
        if (a.size() != b.size()) return false;
        const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (same < 0) {
            PyErr_Clear();
            return false;
        }
        return same == 1;
    }

    kx::KeptEntries<KeptIndex> indexes_{kKept};
    kx::KeptEntries<KeptMap> maps_{kKept};
};

// ------------------------------------------------------------------ trading days kept between calls

// The trading-day positions of a volume table are the same for every evaluation over rows of one
// load: the context of each call has a volume table of its own, mostly some rows of a longer table
// the loads keep.  The positions of the last few such tables are kept here, process-wide (the
// rule of kx::KeptEntries: entries never change, lookups walk a copy of the list), each with a
// weak reference to the kept table that holds its values (see kx::tables::as_kept_rows): they are
// used only while that table lives and are dropped once it is gone.  A session holds the
// positions it uses (a shared_ptr), whatever the list drops meanwhile.
class PositionsMemory {
  public:
    static PositionsMemory& get() {
        static PositionsMemory* memory = new PositionsMemory();  // never destroyed: it holds Python objects
        return *memory;
    }

    // The trading days of `view` (days: its rows, columns and column map) for `instruments`
    // instruments; `positions` keeps the table's positions alive for the window.  Found with the
    // GIL released when they are not kept.
    struct Found {
        std::shared_ptr<const ke::DayPositions> positions;
        ke::DayWindow window;
    };
    Found find(const py::array& view, const ke::TradingDays& days, index instruments, int threads) {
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

  private:
    struct Kept {
        py::object table;  // a weak reference
        const void* data;
        index rows, column_step;
        std::vector<index> column;
        std::shared_ptr<const ke::DayPositions> positions;
    };
    static constexpr std::size_t kKept = 4;
    static constexpr std::size_t kKeptBytes = std::size_t(128) << 20;

    // The array whose rows `view` is (its row stride, column stride and columns), `first` the
    // view's first row there; the view itself when it is not such rows of another array.
    static py::array whole_table(const py::array& view, index rows, index* first) {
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

    static bool alive(const Kept& k) { return PyWeakref_GetObject(k.table.ptr()) != Py_None; }

    std::shared_ptr<const ke::DayPositions> kept(const py::array& table, const ke::TradingDays& days,
                                                 index instruments) {
        kept_.forget_if([](const Kept& k) { return !alive(k); });
        auto found = kept_.find([&](const Kept& e) {
            return PyWeakref_GetObject(e.table.ptr()) == table.ptr() && e.data == table.data() && e.rows == days.rows &&
                   e.column_step == days.column_step && e.column == days.column &&
                   e.positions->instruments() == instruments;
        });
        return found ? found->positions : nullptr;
    }

    void keep(const py::array& table, const ke::TradingDays& days, std::shared_ptr<const ke::DayPositions> positions) {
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

    kx::KeptEntries<Kept> kept_{kKept};
};

// ------------------------------------------------------------------ session

// A node's table during one evaluation.  A table the session computes keeps only its values (a
// column-major matrix over the workspace's days and the instruments, in their order), and is
// made a frame only where one is needed: the result, a kernel run through Python, the reference
// loop.  Tables made elsewhere are frames.
struct Table {
    py::object frame;   // a table made elsewhere, or
    py::object values;  // the session's own values (an array)

    static Table of_frame(py::object frame) { return Table{std::move(frame), py::object()}; }
    static Table of_values(py::object values) { return Table{py::object(), std::move(values)}; }
    bool own() const { return (bool)values; }
};

class Session {
  public:
    // A session when the evaluation can run natively, else nothing (the reference path runs).
    static std::unique_ptr<Session> open(py::handle factor, py::handle workspace, py::handle order_book_ids) {
        if (!PyList_Check(order_book_ids.ptr())) return nullptr;
        if (!native_tree(factor)) return nullptr;
        return std::unique_ptr<Session>(new Session(factor, workspace, order_book_ids));
    }

    static bool eligible(py::handle factor) { return native_tree(factor); }

    // The table of a node that is not cross-sectional, or nothing to let the reference loop run.
    std::optional<Table> evaluate(py::handle factor, py::handle order_book_ids) {
        py::object shift_obj = factor.attr("shift");
        if (!order_book_ids.is(ids_) || !PyLong_Check(shift_obj.ptr())) return decline();
        const index shift = shift_obj.cast<index>();
        py::object expr = factor.attr("expr");
        const TableKey key = factor_key(factor);
        if (std::optional<Table> hit = cached(key)) return hit;
        const index n = (index)ids_.size();
        py::array_t<double, py::array::f_style> result({ndays_, n});
        const ke::DayWindow& days = day_window();
        bool any = false;
        for (index j = 0; j < n && !any; ++j) {
            index count = 0;
            days.of(j, count);
            any = count > shift;
        }
        if (!any) {
            double* out = result.mutable_data();
            for (index k = 0; k < ndays_ * n; ++k) out[k] = kx::tables::NaN;
        } else {
            Compiler compiler(
                ids_, ndays_, [this](py::handle node) { return stored_value(node); },
                [this](py::handle columns) -> const std::vector<index>& { return column_map(columns); }, table_values_);
            std::optional<ke::Plan> plan = compiler.compile(expr);
            if (!plan) return decline();
            std::vector<py::array> arrays = compiler.take_arrays();
            double* out = result.mutable_data();
            {
                py::gil_scoped_release nogil;
                ke::run(*plan, days, ndays_, n, shift, out, threads());
            }
        }
        Table table = Table::of_values(std::move(result));
        keep(key, table);
        release_reads(factor);
        return table;
    }

    // A cross-sectional table computed before for an equal node (pure kernels only).
    std::optional<Table> cached_transect(py::handle factor) { return cached(transect_key(factor)); }

    // Masks the operand tables with the universe and runs the node's kernel.
    Table transect(py::handle factor, std::vector<Table>& args) {
        py::object mask = workspace_.attr("universe_mask");
        if (!mask.is_none())
            for (Table& arg : args) arg = mask_with_universe(arg, mask);
        std::optional<Table> computed = native_transect(factor, args);
        Table table = computed ? std::move(*computed) : Table::of_frame(factor.attr("execute")(*frames(args)));
        keep(transect_key(factor), table);
        return table;
    }

    // A cross-sectional node's table, stored for the computations that read it: the session's own
    // values stay here; a frame goes to the workspace, where the reference loop reads it too.
    void store(py::handle node, Table table) {
        if (holding_ && table.own()) {
            held_[node.ptr()] =
                Held{py::reinterpret_borrow<py::object>(node), py::reinterpret_borrow<py::array>(table.values)};
            return;
        }
        held_.erase(node.ptr());
        py::object stored = frame(table);
        // A plan that reads the node takes these values as they are, not read back from the frame
        // (the plans keep the tables they read until the session ends, this one included).
        if (table.own() && reads_.count(node.ptr())) {
            table_values_.tables.push_back(stored);
            table_values_.arrays.emplace(stored.ptr(), py::reinterpret_borrow<py::array>(table.values));
        }
        workspace_.attr("update")(node, stored);
    }

    // The table as a frame: the session's own values under the workspace's days and the
    // instruments.
    py::object frame(const Table& table) {
        if (table.frame) return table.frame;
        return kx::frame_of(table.values, index_, ids_index());
    }

    // The session's own values of the days [first, last) as a table (the frame of all days,
    // sliced by positions).
    py::object frame(const Table& table, index first, index last) {
        py::slice days(first, last, 1);
        return kx::frame_of(table.values[days], index_[days], ids_index());
    }

  private:
    Session(py::handle factor, py::handle workspace, py::handle order_book_ids)
        : workspace_(py::reinterpret_borrow<py::object>(workspace)),
          ids_(py::reinterpret_borrow<py::list>(order_book_ids)) {
        index_ = workspace_.attr("index");
        ndays_ = (index)py::len(index_);
        trading_days();
        if (ids_.empty()) holding_ = false;
        count_uses(factor);
    }

    // ---------------------------------------------------------------- cache and liveness
    //
    // Tables are kept under a TableKey for the requests of equal computations that follow, and
    // only as long as one follows: before evaluating, the session walks the expression the way
    // the driver will (each dependency pass, each cross-sectional node computed once per key)
    // and counts, per key, the requests to come, and per cross-sectional node, the computations
    // that read its stored value.  A table leaves the cache at its last request and a node's
    // value leaves the workspace after its last read, so the memory held follows the values
    // still to be used rather than everything computed.  Expressions with pinned nodes (whose
    // evaluation reads the workspace along other roads) keep everything.

    struct TableKey {
        std::string text;
        bool reusable = false;  // false: computed again at every request (pinned nodes, kernels with side effects)
    };
    static TableKey reusable(std::string text) { return TableKey{std::move(text), true}; }

    // (Asked for each node at the walk and again at its computation: made once.)
    TableKey factor_key(py::handle factor) {
        auto known = factor_keys_.find(factor.ptr());
        if (known != factor_keys_.end()) return known->second;
        TableKey key = structural_key(factor.attr("expr"));
        if (key.reusable) key.text += "@" + py::str(factor.attr("shift")).cast<std::string>();
        keep_.push_back(py::reinterpret_borrow<py::object>(factor));
        factor_keys_[factor.ptr()] = key;
        return key;
    }

    std::optional<Table> cached(const TableKey& key) {
        if (!key.reusable) return std::nullopt;
        auto hit = tables_.find(key.text);
        if (hit == tables_.end()) return std::nullopt;
        Table table = hit->second;
        if (liveness_) {
            auto left = uses_.find(key.text);
            if (left != uses_.end() && --left->second <= 0) {
                uses_.erase(left);
                tables_.erase(hit);
            }
        }
        return table;
    }

    void keep(const TableKey& key, const Table& table) {
        if (!key.reusable) return;
        if (liveness_) {
            // this computation was the first request: keep the table only for requests to come
            auto left = uses_.find(key.text);
            if (left == uses_.end() || --left->second <= 0) {
                if (left != uses_.end()) uses_.erase(left);
                return;
            }
        }
        tables_[key.text] = table;
    }

    static py::list distinct(py::handle nodes) {
        py::list out;
        py::set seen;
        for (py::handle node : nodes)
            if (!seen.contains(node)) {
                seen.add(node);
                out.append(node);
            }
        return out;
    }

    void count_uses(py::handle factor) {
        try {
            walk_factor(factor);
        } catch (const PinnedNode&) {
            liveness_ = false;
            holding_ = false;
            uses_.clear();
            reads_.clear();
        }
    }

    struct PinnedNode {};

    // The reference loop computes this one, and nothing keeps its table: the counts no longer
    // hold, so nothing is released from here on.  The loop reads the cross-sectional values from
    // the workspace: the ones held here go there, and so do those computed from here on.
    std::nullopt_t decline() {
        liveness_ = false;
        if (holding_) {
            holding_ = false;
            std::unordered_map<PyObject*, Held> held = std::move(held_);
            held_.clear();
            for (auto& [node, kept] : held) store(kept.node, Table::of_values(kept.values));
        }
        return std::nullopt;
    }

    // A node's stored value as a plan reads it: the values held here, or the workspace's.  A
    // leaf's value, once read, is the same at every read (the driver stores only cross-sectional
    // and pinned nodes): the workspace is asked once per session.
    Stored stored_value(py::handle node) {
        auto held = held_.find(node.ptr());
        if (held != held_.end()) return Stored{held->second.values, &own_columns()};
        auto leaf = leaf_values_.find(node.ptr());
        if (leaf != leaf_values_.end()) return Stored{leaf->second, nullptr};
        py::object value = workspace_.attr("_resolved")(node);
        if (exact(node, Classes::get().leaf)) {
            keep_.push_back(py::reinterpret_borrow<py::object>(node));
            leaf_values_.emplace(node.ptr(), value);
        }
        return Stored{value, nullptr};
    }

    py::list frames(const std::vector<Table>& tables) {
        py::list out;
        for (const Table& table : tables) out.append(frame(table));
        return out;
    }

    // After `factor` (not cross-sectional) is computed: the stored values of its cross-sectional
    // dependencies that no later computation reads are released from the workspace.
    void release_reads(py::handle factor) {
        if (!liveness_) return;
        for (py::handle node : distinct(factor.attr("dependencies"))) {
            auto reads = reads_.find(node.ptr());
            if (reads == reads_.end() || --reads->second > 0) continue;
            reads_.erase(reads);
            if (!held_.erase(node.ptr())) workspace_.attr("_release")(node);
        }
    }

    // One request of `key`; true when it computes (the first request of a reusable key).
    bool request(const TableKey& key) {
        if (!key.reusable) return true;
        return ++uses_[key.text] == 1;
    }

    // As exec_factor: the dependency pass, then the node's own table, whose computation reads
    // the stored values of the dependencies.
    void walk_factor(py::handle factor) {
        if (expression::part_of(factor) == Part::CrossSection) return walk_transect(factor);
        py::list dependencies = distinct(factor.attr("dependencies"));
        for (py::handle node : dependencies) {
            const Part part = expression::part_of(node);
            if (part == Part::Pinned) throw PinnedNode();
            if (part == Part::CrossSection) walk_transect(node);
        }
        // (Leaves are loaded once and kept: a workspace may serve several evaluations.)
        if (request(factor_key(factor)))
            for (py::handle node : dependencies)
                if (expression::part_of(node) == Part::CrossSection) {
                    keep_.push_back(py::reinterpret_borrow<py::object>(node));
                    ++reads_[node.ptr()];
                }
    }

    // As exec_transect: computed from its operands at its first request.
    void walk_transect(py::handle node) {
        if (!request(transect_key(node))) return;
        for (py::handle sub : expression::cross_section_operands(node)) walk_factor(sub);
    }

    static unsigned threads() { return kestrium::common::worker_count(); }

    // The instruments as the column labels of a table (what pandas makes of the list).
    py::handle ids_index() {
        if (!ids_index_) ids_index_ = LabelMemory::get().ids_index(ids_);
        return ids_index_;
    }

    bool ids_unique() {
        // Asked once per list of instruments: a list of texts keeps the answer with its index, the
        // kept index's copies share its cache.
        if (ids_unique_ < 0) {
            py::handle index = ids_index();
            std::optional<bool> kept = LabelMemory::get().kept_distinct(ids_);
            ids_unique_ = (kept ? *kept : py::bool_(index.attr("is_unique")).cast<bool>()) ? 1 : 0;
        }
        return ids_unique_ == 1;
    }

    // Whether every instrument is a str.
    bool ids_are_texts() {
        if (ids_texts_ < 0) ids_texts_ = LabelMemory::all_texts(ids_) ? 1 : 0;
        return ids_texts_ == 1;
    }

    // Whether the labels are a plain index held as texts or objects (where a str matches equal
    // strs only).
    static bool labels_of_texts(py::handle labels) {
        if (Py_TYPE(labels.ptr()) != (PyTypeObject*)KX_CACHED_ATTR("pandas", "Index").ptr()) return false;
        py::object dtype = labels.attr("dtype");
        if (py::isinstance(dtype, KX_CACHED_ATTR("pandas", "StringDtype"))) return true;
        return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    }

    // Each instrument's column in the session's own values, as a table of them reads it: its own
    // column, or the first of an instrument listed twice.
    const std::vector<index>& own_columns() {
        if (own_columns_.empty() && !ids_.empty()) {
            if (ids_unique()) {
                own_columns_.resize(ids_.size());
                for (size_t j = 0; j < own_columns_.size(); ++j) own_columns_[j] = (index)j;
            } else {
                own_columns_ = column_map(ids_index());
            }
        }
        return own_columns_;
    }

    // Each instrument's column among `columns` (the first of equal labels), -1 when it has none;
    // tables of one load share their columns, so each set is looked up once (and kept for the
    // calls that follow, LabelMemory).
    const std::vector<index>& column_map(py::handle columns) {
        auto known = column_maps_.find(columns.ptr());
        if (known != column_maps_.end()) return known->second;
        keep_.push_back(py::reinterpret_borrow<py::object>(columns));
        if (std::shared_ptr<const std::vector<index>> kept = LabelMemory::get().column_map(columns, ids_))
            return column_maps_.emplace(columns.ptr(), *kept).first->second;
        std::vector<index> map((size_t)ids_.size(), -1);
        // Texts among labels of texts are found by the strs themselves: the columns' labels are
        // made strs once (tolist), where is_unique and get_indexer on text indexes would make
        // new strs of every label of both sides at each call.
        const bool texts = ids_are_texts() && labels_of_texts(columns);
        if (ids_unique() && py::bool_(columns.attr("equals")(ids_index()))) {
            // The usual case: the table's columns are the instruments, in order.
            for (size_t j = 0; j < map.size(); ++j) map[j] = (index)j;
        } else if (!texts && py::bool_(columns.attr("is_unique"))) {
            auto found = kx::tables::level_codes(columns.attr("get_indexer")(ids_index()));
            std::copy(found.data(), found.data() + found.shape(0), map.begin());
        } else {
            py::dict first;
            py::list labels =
                texts ? py::list(columns.attr("tolist")()) : py::list(py::reinterpret_borrow<py::object>(columns));
            for (size_t k = 0; k < labels.size(); ++k) {
                py::int_ position(k);
                if (!PyDict_SetDefault(first.ptr(), PyList_GET_ITEM(labels.ptr(), k), position.ptr()))
                    throw py::error_already_set();
            }
            for (size_t j = 0; j < map.size(); ++j) {
                PyObject* hit = PyDict_GetItemWithError(first.ptr(), PyList_GET_ITEM(ids_.ptr(), j));
                if (!hit && PyErr_Occurred()) throw py::error_already_set();
                if (hit) map[j] = PyLong_AsSsize_t(hit);
            }
        }
        LabelMemory::get().keep_column_map(columns, ids_, map);
        return column_maps_.emplace(columns.ptr(), std::move(map)).first->second;
    }

    // Every instrument's trading-day positions, found at the first plan (or kept from an earlier
    // call over rows of the same table).
    const ke::DayWindow& day_window() {
        if (!positions_) {
            PositionsMemory::Found found = PositionsMemory::get().find(volume_, days_, (index)ids_.size(), 0);
            positions_ = std::move(found.positions);
            window_ = found.window;
        }
        return window_;
    }

    // Every instrument's trading days, from the volume table as get_mask_for reads it.
    void trading_days() {
        py::object volume = workspace_.attr("_trading_volume")();
        volume_ = volume.attr("to_numpy")(py::arg("dtype") = "float64");
        // A table of some days of a longer one is read in place, its columns apart.
        if (!columns_apart(volume_)) volume_ = fortran(volume_);
        days_.volume = static_cast<const double*>(volume_.data());
        days_.rows = ndays_;
        days_.column_step = column_stride(volume_, ndays_);
        days_.column = column_map(volume.attr("columns"));
    }

    // A built-in cross-sectional kernel run here on the operand tables, with the parameters its
    // node stores bound as the kernel's own signature binds them; nothing for anything else
    // (a user's kernel, parameters the binding does not take), which the node's execute runs.
    std::optional<Table> native_transect(py::handle factor, const std::vector<Table>& args) {
        const Classes& c = Classes::get();
        py::object kernel = transect_kernel(factor);
        if (kernel.is_none()) return std::nullopt;
        std::optional<kcs::Kernel> which = Registry::get().transect(kernel);
        if (!which) return std::nullopt;
        py::object extra, keywords;
        if (exact(factor, c.unary_transect)) {
            // kernel(table, *node._args, **node._kwargs)
            extra = factor.attr("_args");
            keywords = factor.attr("_kwargs");
        } else if (Registry::exact_type(kernel, c.partial)) {
            // partial(kernel, *args, **keywords)(*tables): fixed arguments before the tables are
            // not a form the constructors make
            if (py::len(kernel.attr("args")) != 0) return std::nullopt;
            extra = py::tuple();
            keywords = kernel.attr("keywords");
        } else {
            extra = py::tuple();
            keywords = py::dict();
        }
        if (!PyTuple_CheckExact(extra.ptr()) || !PyDict_CheckExact(keywords.ptr())) return std::nullopt;
        if ((*which == kcs::Kernel::Regression) != exact(factor, c.combined_transect)) return std::nullopt;
        if (*which != kcs::Kernel::Regression && args.size() != 1) return std::nullopt;
        std::optional<kcs::Bound> bound =
            kcs::bind(*which, py::reinterpret_borrow<py::tuple>(extra), py::reinterpret_borrow<py::dict>(keywords));
        if (!bound) return std::nullopt;
        // The session's own values are handed to the kernel as they are; frames made elsewhere
        // have their numbers read once.
        std::vector<py::object> tables;
        for (const Table& table : args) {
            if (table.own())
                tables.push_back(table.values);
            else if (kx::tables::is_dataframe(table.frame))
                tables.push_back(table.frame);
            else
                return std::nullopt;
        }
        const bool industry = bound->kernel == kcs::Kernel::IndustryNeutralize || bound->kernel == kcs::Kernel::Fillna;
        if (industry && args[0].own()) {
            tables[0] = frame(args[0]);  // the industry kernels read the instruments and the last day off the table
        } else if (bound->kernel != kcs::Kernel::Regression && !industry && !args[0].own()) {
            py::object numbers = kcs::numeric_values(tables[0]);
            if (!numbers.is_none())
                tables[0] = numbers;
            else if (bound->kernel == kcs::Kernel::Rank)
                return std::nullopt;
        }
        // The industry kernels match the client's answer to the instruments, the table's columns.
        const bool labels_at_hand = industry && args[0].own() && ids_are_texts() && ids_unique();
        py::array values = kcs::compute(*bound, tables, labels_at_hand ? &ids_ : nullptr);
        // The result has the first operand's labels.
        if (args[0].own()) return Table::of_values(std::move(values));
        return Table::of_frame(kx::frame_of(values, args[0].frame.attr("index"), args[0].frame.attr("columns")));
    }

    // The table masked with the universe (NaN outside it), as DataFrame.where does it.
    Table mask_with_universe(const Table& table, py::handle mask) {
        auto by_pandas = [&] { return Table::of_frame(frame(table).attr("where")(mask)); };
        py::array values;
        if (table.own()) {
            if (!same_universe_columns(mask)) return by_pandas();
            values = py::reinterpret_borrow<py::array>(table.values);
        } else {
            if (!kx::tables::is_dataframe(table.frame) ||
                !py::bool_(table.frame.attr("index").attr("equals")(index_)) ||
                !py::bool_(table.frame.attr("columns").attr("equals")(mask.attr("columns"))))
                return by_pandas();
            values = table.frame.attr("to_numpy")();
        }
        if (!values.dtype().is(py::dtype::of<double>())) return by_pandas();
        values = fortran(values);
        if (!universe_) aligned_universe(mask);
        const index n = (index)ids_.size();
        auto out = kx::tables::new_matrix(ndays_, n, kx::tables::NaN);
        double* o = out.mutable_data();
        const double* in = static_cast<const double*>(values.data());
        const std::uint8_t* inside = universe_->data();
        for (index k = 0; k < ndays_ * n; ++k)
            if (inside[k]) o[k] = in[k];
        if (table.own()) return Table::of_values(std::move(out));
        return Table::of_frame(kx::frame_of(out, index_, table.frame.attr("columns")));
    }

    // Whether the universe mask's columns are the instruments (asked once).
    bool same_universe_columns(py::handle mask) {
        if (universe_columns_ < 0)
            universe_columns_ = py::bool_(ids_index().attr("equals")(mask.attr("columns"))) ? 1 : 0;
        return universe_columns_ == 1;
    }

    // The universe mask over the workspace's days and the instruments' columns (false where the
    // mask has no row).
    void aligned_universe(py::handle mask) {
        const index n = (index)ids_.size();
        auto aligned = std::make_unique<std::vector<std::uint8_t>>((size_t)(ndays_ * n), 0);
        py::array_t<Py_ssize_t> rows = kx::tables::level_codes(index_.attr("get_indexer")(mask.attr("index")));
        py::array m =
            py::module_::import("numpy").attr("asfortranarray")(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
        const bool* mv = static_cast<const bool*>(m.data());
        const index mask_rows = (index)py::len(mask.attr("index"));
        for (index r = 0; r < mask_rows; ++r) {
            const Py_ssize_t row = rows.data()[r];
            if (row < 0) continue;
            for (index j = 0; j < n; ++j) (*aligned)[j * ndays_ + row] = mv[j * mask_rows + r];
        }
        universe_ = std::move(aligned);
    }

    // ---------------------------------------------------------------- structure

    // Whether every node and kernel of the expression is built in (a user's leaf, node class or
    // kernel sends the evaluation down the reference path).
    static bool native_tree(py::handle factor) {
        const Classes& c = Classes::get();
        const Registry& registry = Registry::get();
        return expression::walk(factor, [&](Part part, py::handle item) {
            bool known = true;
            if (part == Part::Call)
                known = registry.find(expression::call_function(item)) != nullptr;
            else if (part == Part::CrossSection)
                known = registry.known_transect(transect_kernel(item));
            else if (part == Part::Pinned || part == Part::Leaf)
                known = exact(item, part == Part::Pinned ? c.fixed : c.leaf);
            else if (part == Part::Constant)  // a pair that is no call, which the compiler declines
                known = !PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2;
            return known ? expression::Step::Into : expression::Step::Stop;
        });
    }

    // The key under which equal expressions meet; not reusable when it holds a pinned node or a
    // kernel with side effects.
    TableKey structural_key(py::handle expr) {
        const Part part = expression::part_of(expr);
        if (part == Part::Call) {
            std::string key = "K" + std::to_string((std::uintptr_t)expression::call_function(expr).ptr()) + "(";
            for (py::handle a : expression::call_operands(expr)) {
                TableKey k = structural_key(a);
                if (!k.reusable) return TableKey{};
                key += k.text + ",";
            }
            return reusable(key + ")");
        }
        if (part == Part::Leaf && exact(expr, Classes::get().leaf))
            return reusable("L" + py::str(expr.attr("name")).cast<std::string>());
        if (part == Part::CrossSection) return transect_key(expr);
        if (expression::is_node(part)) return TableKey{};
        return reusable("c" + std::string(Py_TYPE(expr.ptr())->tp_name) + ":" + py::repr(expr).cast<std::string>());
    }

    TableKey transect_key(py::handle node) {
        auto known = transect_keys_.find(node.ptr());
        if (known != transect_keys_.end()) return known->second;
        TableKey key;
        py::object kernel = transect_kernel(node);
        if (!kernel.is_none() && Registry::get().pure_transect(kernel)) {
            py::handle func = Registry::unwrap(kernel);
            std::string extra =
                func.is(kernel)
                    ? std::string()
                    : py::repr(py::make_tuple(kernel.attr("args"), kernel.attr("keywords"))).cast<std::string>();
            key = reusable("T" + std::to_string((std::uintptr_t)func.ptr()) + extra + "[" +
                           py::repr(py::getattr(node, "_args", py::none())).cast<std::string>() +
                           py::repr(py::getattr(node, "_kwargs", py::none())).cast<std::string>() + "](");
            for (py::handle sub : expression::cross_section_operands(node)) {
                TableKey k = expression::part_of(sub) == Part::CrossSection ? transect_key(sub) : factor_key(sub);
                if (!k.reusable) {
                    key = TableKey{};
                    break;
                }
                key.text += k.text + ",";
            }
            if (key.reusable) key.text += ")";
        }
        keep_.push_back(py::reinterpret_borrow<py::object>(node));
        transect_keys_[node.ptr()] = key;
        return key;
    }

    py::object workspace_;
    py::list ids_;
    py::object index_;
    index ndays_ = 0;
    py::array volume_;
    ke::TradingDays days_;
    std::shared_ptr<const ke::DayPositions> positions_;  // found by the first plan, kept for the others
    ke::DayWindow window_;
    py::object ids_index_;
    std::vector<index> own_columns_;
    int ids_unique_ = -1;  // whether no instrument is listed twice; -1 until asked
    int ids_texts_ = -1;   // whether every instrument is a str; -1 until asked
    std::unordered_map<PyObject*, std::vector<index>> column_maps_;
    TableValues table_values_;
    std::unique_ptr<std::vector<std::uint8_t>> universe_;
    int universe_columns_ = -1;  // whether the universe mask's columns are the instruments; -1 until asked
    std::unordered_map<std::string, Table> tables_;
    std::unordered_map<PyObject*, TableKey> transect_keys_;
    std::unordered_map<PyObject*, TableKey> factor_keys_;
    std::unordered_map<PyObject*, py::object> leaf_values_;  // the leaves read so far
    bool liveness_ = true;
    // Cross-sectional values stay in the session (held_) rather than going to the workspace as
    // frames, until the reference loop needs them there (an expression with pinned nodes, a node
    // the plans decline; no instruments, where the workspace reports the value unavailable).
    struct Held {
        py::object node;
        py::array values;
    };
    bool holding_ = true;
    std::unordered_map<PyObject*, Held> held_;
    std::unordered_map<std::string, int> uses_;  // requests to come, per key
    std::unordered_map<PyObject*, int> reads_;   // computations to come that read a node's stored value
    std::vector<py::object> keep_;
};

}  // namespace kx::native
