// The parts an expression is made of, told apart in one place for every walker of expressions.
//
// A node's `expr` says what it computes: a call `(function, operands)`, meaning
// `function(*operands)`; a leaf-like node, whose values the execution context holds; or a
// constant (a number, or any other object handed to a kernel as it is).  Nodes come in four
// kinds: leaves (RuvaFactor: the data fields and the user-defined leaves), cross-sectional nodes
// (computed over all instruments from their `sub_factors`), pinned nodes (their `factor`
// computed for their `order_book_id`) and composite nodes, whose `expr` combines their operands.
// Leaves, cross-sectional and pinned nodes are their own `expr`, so they are recognised by class
// before a node is taken for a composite one.
//
// `walk` visits an expression depth first, operands left to right (the order in which an
// evaluation meets them), entering each node object once and each call and constant every time
// it is met.  Walkers that follow the evaluation's own order instead (the compiler, which meets
// a shared node at every occurrence) tell the parts apart with `part_of`.
#pragma once

#include "common/pyhelpers.hpp"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kx::expression {
namespace py = pybind11;

enum class Part : std::uint8_t { Call, Leaf, CrossSection, Pinned, Composite, Constant };

// The nodes whose values the execution context holds: each is its own expr.
inline bool leaf_like(Part part) { return part == Part::Leaf || part == Part::CrossSection || part == Part::Pinned; }
inline bool is_node(Part part) { return part != Part::Call && part != Part::Constant; }

// The node classes, looked up once per process (their modules may be imported then).
struct NodeClasses {
    py::handle node, leaf, cross_section, pinned;
    static const NodeClasses& get() {
        static kx::MadeOnce<NodeClasses*> made;
        return *made.get([] {
            auto attr = [](const char* module, const char* name) {
                return py::object(py::module_::import(module).attr(name)).release();
            };
            return new NodeClasses{
                attr("kestrium.interface", "AbstractFactor"), attr("kestrium.interface", "RuvaFactor"),
                attr("kestrium.transect", "CrossSectionalFactor"), attr("kestrium.fix", "FixedFactor")};
        });
    }
};

// A call is a pair whose first item can be called (a pair of anything else is a constant).
// Plain numbers, the usual constants, are told without looking at the node classes.
inline Part part_of(py::handle item) {
    PyObject* o = item.ptr();
    if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2 && PyCallable_Check(PyTuple_GET_ITEM(o, 0))) return Part::Call;
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyTuple_CheckExact(o)) return Part::Constant;
    const NodeClasses& c = NodeClasses::get();
    if (!py::isinstance(item, c.node)) return Part::Constant;
    if (py::isinstance(item, c.cross_section)) return Part::CrossSection;
    if (py::isinstance(item, c.pinned)) return Part::Pinned;
    if (py::isinstance(item, c.leaf)) return Part::Leaf;
    return Part::Composite;
}

// The parts of each part (a call's are its items, as they stand).
inline py::handle call_function(py::handle call) { return PyTuple_GET_ITEM(call.ptr(), 0); }
inline py::handle call_operands(py::handle call) { return PyTuple_GET_ITEM(call.ptr(), 1); }
inline py::object cross_section_operands(py::handle node) { return node.attr("sub_factors"); }
inline py::object pinned_operand(py::handle node) { return node.attr("factor"); }
inline py::object composite_expr(py::handle node) { return node.attr("expr"); }

// What a visitor of `walk` asks next: the item's operands walked, passed over, or the walk ended.
enum class Step : std::uint8_t { Into, Over, Stop };

namespace detail {

// The items of an iterable, pushed last first so that the first is walked first.
inline void push_reversed(py::handle items, std::vector<py::object>& stack) {
    py::tuple all = py::reinterpret_steal<py::tuple>(PySequence_Tuple(items.ptr()));
    if (!all) throw py::error_already_set();
    for (Py_ssize_t i = PyTuple_GET_SIZE(all.ptr()); i-- > 0;)
        stack.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(all.ptr(), i)));
}

inline void push_operands(Part part, py::handle item, std::vector<py::object>& stack) {
    switch (part) {
        case Part::Call:
            return push_reversed(call_operands(item), stack);
        case Part::CrossSection:
            return push_reversed(cross_section_operands(item), stack);
        case Part::Pinned:
            return stack.push_back(pinned_operand(item));
        case Part::Composite:
            return stack.push_back(composite_expr(item));
        case Part::Leaf:
        case Part::Constant:
            return;
    }
}

}  // namespace detail

// Walks the expression of `root` (a node or an expr), calling `visit(part, item)` on each part;
// false when a visitor stopped it.  The nodes entered stay referenced until the walk ends, so an
// address seen is never that of another node made meanwhile (an operand property may make its
// nodes at each read).  Iterative: deep expressions do not exhaust the stack.
template <class Visit>
bool walk(py::handle root, Visit&& visit) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(root)};
    std::vector<py::object> entered;
    std::unordered_set<PyObject*> seen;
    while (!stack.empty()) {
        py::object item = std::move(stack.back());
        stack.pop_back();
        const Part part = part_of(item);
        if (is_node(part)) {
            if (!seen.insert(item.ptr()).second) continue;
            entered.push_back(item);
        }
        const Step step = visit(part, py::handle(item));
        if (step == Step::Stop) return false;
        if (step == Step::Into) detail::push_operands(part, item, stack);
    }
    return true;
}

}  // namespace kx::expression
