// What the native evaluation path keeps between calls, process-wide: column labels and column
// lookups, and trading-day positions.  Defined in native_memory.cpp.
#pragma once

#include "common/kept_entries.hpp"
#include "common/pyhelpers.hpp"
#include "core/engine/plan.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace kx::native {
namespace py = pybind11;
namespace ke = kestrium::engine;
using ke::index;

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
    static LabelMemory& get();

    // pd.Index(ids), made once for equal lists.
    py::object ids_index(const py::list& ids);

    // Whether no id of a list of texts is listed twice, when an equal list is kept (worked out
    // once per kept list); nothing otherwise.
    std::optional<bool> kept_distinct(const py::list& ids);

    static bool all_texts(const py::list& ids);

    // The column of each of `ids` among `columns` found before, or nothing (a map that stays
    // valid whatever other threads keep or drop meanwhile).
    std::shared_ptr<const std::vector<ke::index>> column_map(py::handle columns, const py::list& ids);

    void keep_column_map(py::handle columns, const py::list& ids, std::vector<ke::index> map);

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
    static PositionsMemory& get();

    // The trading days of `view` (days: its rows, columns and column map) for `instruments`
    // instruments; `positions` keeps the table's positions alive for the window.  Found with the
    // GIL released when they are not kept.
    struct Found {
        std::shared_ptr<const ke::DayPositions> positions;
        ke::DayWindow window;
    };
    Found find(const py::array& view, const ke::TradingDays& days, index instruments, int threads);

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

    static bool alive(const Kept& k) { return PyWeakref_GetObject(k.table.ptr()) != Py_None; }
    std::shared_ptr<const ke::DayPositions> kept(const py::array& table, const ke::TradingDays& days,
                                                 index instruments);
    void keep(const py::array& table, const ke::TradingDays& days, std::shared_ptr<const ke::DayPositions> positions);

    kx::KeptEntries<Kept> kept_{kKept};
};

}  // namespace kx::native
