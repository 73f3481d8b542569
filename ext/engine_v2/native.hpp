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
//
// The session is defined in native_session.cpp (its course through an evaluation: plans, cache and
// liveness, the structure of expressions) and native_session_tables.cpp (the tables it reads and
// makes: labels, column maps, trading days, universe masking, the cross-sectional kernels).
#pragma once

#include "common/pyhelpers.hpp"
#include "core/engine/plan.hpp"
#include "engine_v2/native_compile.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::native {
namespace py = pybind11;
namespace ke = kestrium::engine;
using ke::index;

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
    static std::unique_ptr<Session> open(py::handle factor, py::handle workspace, py::handle order_book_ids);

    // Whether every node and kernel of the expression is built in.
    static bool eligible(py::handle factor);

    // The table of a node that is not cross-sectional, or nothing to let the reference loop run.
    std::optional<Table> evaluate(py::handle factor, py::handle order_book_ids);

    // A cross-sectional table computed before for an equal node (pure kernels only).
    std::optional<Table> cached_transect(py::handle factor);

    // Masks the operand tables with the universe and runs the node's kernel.
    Table transect(py::handle factor, std::vector<Table>& args);

    // A cross-sectional node's table, stored for the computations that read it: the session's own
    // values stay here; a frame goes to the workspace, where the reference loop reads it too.
    void store(py::handle node, Table table);

    // The table as a frame: the session's own values under the workspace's days and the
    // instruments.
    py::object frame(const Table& table);

    // The session's own values of the days [first, last) as a table (the frame of all days,
    // sliced by positions).
    py::object frame(const Table& table, index first, index last);

  private:
    Session(py::handle factor, py::handle workspace, py::handle order_book_ids);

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
    struct PinnedNode {};  // met by the walk: the counts cannot follow the evaluation

    TableKey factor_key(py::handle factor);
    std::optional<Table> cached(const TableKey& key);
    void keep(const TableKey& key, const Table& table);
    void count_uses(py::handle factor);
    std::nullopt_t decline();
    Stored stored_value(py::handle node);
    py::list frames(const std::vector<Table>& tables);
    void release_reads(py::handle factor);
    bool request(const TableKey& key);
    void walk_factor(py::handle factor);
    void walk_transect(py::handle node);
    TableKey structural_key(py::handle expr);
    TableKey transect_key(py::handle node);

    // ---------------------------------------------------------------- tables and labels

    py::handle ids_index();
    bool ids_unique();
    bool ids_are_texts();
    const std::vector<index>& own_columns();
    const std::vector<index>& column_map(py::handle columns);
    const ke::DayWindow& day_window();
    void trading_days();
    std::optional<Table> native_transect(py::handle factor, const std::vector<Table>& args);
    Table mask_with_universe(const Table& table, py::handle mask);
    bool same_universe_columns(py::handle mask);
    void aligned_universe(py::handle mask);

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
