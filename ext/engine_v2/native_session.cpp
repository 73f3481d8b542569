// The native session's course through an evaluation (native.hpp): the plans of the nodes it
// evaluates, the cache of tables and the liveness of stored values, and the structural keys under
// which equal computations meet.
#include "engine_v2/native.hpp"

#include "common/expression_nodes.hpp"
#include "core/common/worker_count.hpp"
#include "engine_v2/native_registry.hpp"
#include "engine_v2/tables.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace kx::native {
namespace {

using expression::Part;

unsigned threads() { return kestrium::common::worker_count(); }

py::list distinct(py::handle nodes) {
    py::list out;
    py::set seen;
    for (py::handle node : nodes)
        if (!seen.contains(node)) {
            seen.add(node);
            out.append(node);
        }
    return out;
}

// Whether every node and kernel of the expression is built in (a user's leaf, node class or
// kernel sends the evaluation down the reference path).
bool native_tree(py::handle factor) {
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

}  // namespace

std::unique_ptr<Session> Session::open(py::handle factor, py::handle workspace, py::handle order_book_ids) {
    if (!PyList_Check(order_book_ids.ptr())) return nullptr;
    if (!native_tree(factor)) return nullptr;
    return std::unique_ptr<Session>(new Session(factor, workspace, order_book_ids));
}

bool Session::eligible(py::handle factor) { return native_tree(factor); }

std::optional<Table> Session::evaluate(py::handle factor, py::handle order_book_ids) {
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

std::optional<Table> Session::cached_transect(py::handle factor) { return cached(transect_key(factor)); }

Table Session::transect(py::handle factor, std::vector<Table>& args) {
    py::object mask = workspace_.attr("universe_mask");
    if (!mask.is_none())
        for (Table& arg : args) arg = mask_with_universe(arg, mask);
    std::optional<Table> computed = native_transect(factor, args);
    Table table = computed ? std::move(*computed) : Table::of_frame(factor.attr("execute")(*frames(args)));
    keep(transect_key(factor), table);
    return table;
}

void Session::store(py::handle node, Table table) {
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

py::object Session::frame(const Table& table) {
    if (table.frame) return table.frame;
    return kx::frame_of(table.values, index_, ids_index());
}

py::object Session::frame(const Table& table, index first, index last) {
    py::slice days(first, last, 1);
    return kx::frame_of(table.values[days], index_[days], ids_index());
}

Session::Session(py::handle factor, py::handle workspace, py::handle order_book_ids)
    : workspace_(py::reinterpret_borrow<py::object>(workspace)),
      ids_(py::reinterpret_borrow<py::list>(order_book_ids)) {
    index_ = workspace_.attr("index");
    ndays_ = (index)py::len(index_);
    trading_days();
    if (ids_.empty()) holding_ = false;
    count_uses(factor);
}

// ---------------------------------------------------------------- cache and liveness

// (Asked for each node at the walk and again at its computation: made once.)
Session::TableKey Session::factor_key(py::handle factor) {
    auto known = factor_keys_.find(factor.ptr());
    if (known != factor_keys_.end()) return known->second;
    TableKey key = structural_key(factor.attr("expr"));
    if (key.reusable) key.text += "@" + py::str(factor.attr("shift")).cast<std::string>();
    keep_.push_back(py::reinterpret_borrow<py::object>(factor));
    factor_keys_[factor.ptr()] = key;
    return key;
}

std::optional<Table> Session::cached(const TableKey& key) {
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

void Session::keep(const TableKey& key, const Table& table) {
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

void Session::count_uses(py::handle factor) {
    try {
        walk_factor(factor);
    } catch (const PinnedNode&) {
        liveness_ = false;
        holding_ = false;
        uses_.clear();
        reads_.clear();
    }
}

// The reference loop computes this one, and nothing keeps its table: the counts no longer
// hold, so nothing is released from here on.  The loop reads the cross-sectional values from
// the workspace: the ones held here go there, and so do those computed from here on.
std::nullopt_t Session::decline() {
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
Stored Session::stored_value(py::handle node) {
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

py::list Session::frames(const std::vector<Table>& tables) {
    py::list out;
    for (const Table& table : tables) out.append(frame(table));
    return out;
}

// After `factor` (not cross-sectional) is computed: the stored values of its cross-sectional
// dependencies that no later computation reads are released from the workspace.
void Session::release_reads(py::handle factor) {
    if (!liveness_) return;
    for (py::handle node : distinct(factor.attr("dependencies"))) {
        auto reads = reads_.find(node.ptr());
        if (reads == reads_.end() || --reads->second > 0) continue;
        reads_.erase(reads);
        if (!held_.erase(node.ptr())) workspace_.attr("_release")(node);
    }
}

// One request of `key`; true when it computes (the first request of a reusable key).
bool Session::request(const TableKey& key) {
    if (!key.reusable) return true;
    return ++uses_[key.text] == 1;
}

// As exec_factor: the dependency pass, then the node's own table, whose computation reads
// the stored values of the dependencies.
void Session::walk_factor(py::handle factor) {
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
void Session::walk_transect(py::handle node) {
    if (!request(transect_key(node))) return;
    for (py::handle sub : expression::cross_section_operands(node)) walk_factor(sub);
}

// ---------------------------------------------------------------- structure

// The key under which equal expressions meet; not reusable when it holds a pinned node or a
// kernel with side effects.
Session::TableKey Session::structural_key(py::handle expr) {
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

Session::TableKey Session::transect_key(py::handle node) {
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

}  // namespace kx::native
