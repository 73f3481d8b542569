// A small C++ notation for expressions of the factor language, written as the formulas read.
//
// Writing a formula does nothing: each one is a plain C++ description (a `Formula`) without side effects, so
// the unspecified evaluation order of C++ operands cannot matter.  `Builder` then builds the description
// through the Python number protocol, innermost first and operands left to right, looking every name up in a
// module namespace (then among the builtins) when the build reaches it.  That keeps the interpreter's own
// operator dispatch (a number on the left reaches the node's reflected operation, 0 < X is answered by X's
// greater-than) and builds a sub-expression written twice as two trees.  A value already built (a parameter,
// or a local that `Builder::let` built) is one node, shared wherever the formula uses it.
#pragma once

#include "common/pyhelpers.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace kx::formula {

enum class BinaryOp { Add, Subtract, Multiply, Divide, Power, And, Or, Compare };

struct Formula {
    enum class Kind { Integer, Decimal, Value, Global, Attribute, Call, Binary };

    Kind kind;
    long long integer = 0;
    double decimal = 0.0;
    py::object value;            // Value: the object itself
    const char* name = nullptr;  // Global: the name; Attribute: the attribute; Call: the callee
    BinaryOp op = BinaryOp::Add;
    int comparison = Py_EQ;         // Binary with BinaryOp::Compare: Py_LT, Py_LE, ...
    std::vector<Formula> operands;  // Attribute: {object}; Call: the arguments; Binary: {left, right}

    // Plain numbers: an int stays an interpreter int, a double an interpreter float.
    Formula(int number) : kind(Kind::Integer), integer(number) {}
    Formula(double number) : kind(Kind::Decimal), decimal(number) {}
    Formula(py::object object) : kind(Kind::Value), value(std::move(object)) {}

    Formula(Kind k, const char* n, std::vector<Formula> ops = {}) : kind(k), name(n), operands(std::move(ops)) {}
    Formula(BinaryOp o, Formula left, Formula right, int comparison_op = Py_EQ)
        : kind(Kind::Binary), op(o), comparison(comparison_op) {
        operands.reserve(2);
        operands.push_back(std::move(left));
        operands.push_back(std::move(right));
    }
};

inline Formula global(const char* name) { return Formula(Formula::Kind::Global, name); }
inline Formula attribute(Formula object, const char* name) {
    return Formula(Formula::Kind::Attribute, name, {std::move(object)});
}
// callee(arguments...), all by position; the callee is a name looked up when the call is built.
inline Formula call(const char* callee, std::vector<Formula> arguments) {
    return Formula(Formula::Kind::Call, callee, std::move(arguments));
}

inline Formula operator+(Formula a, Formula b) { return {BinaryOp::Add, std::move(a), std::move(b)}; }
inline Formula operator-(Formula a, Formula b) { return {BinaryOp::Subtract, std::move(a), std::move(b)}; }
inline Formula operator*(Formula a, Formula b) { return {BinaryOp::Multiply, std::move(a), std::move(b)}; }
inline Formula operator/(Formula a, Formula b) { return {BinaryOp::Divide, std::move(a), std::move(b)}; }
inline Formula operator<(Formula a, Formula b) { return {BinaryOp::Compare, std::move(a), std::move(b), Py_LT}; }
inline Formula operator<=(Formula a, Formula b) { return {BinaryOp::Compare, std::move(a), std::move(b), Py_LE}; }
inline Formula operator>(Formula a, Formula b) { return {BinaryOp::Compare, std::move(a), std::move(b), Py_GT}; }
inline Formula operator>=(Formula a, Formula b) { return {BinaryOp::Compare, std::move(a), std::move(b), Py_GE}; }
inline Formula operator==(Formula a, Formula b) { return {BinaryOp::Compare, std::move(a), std::move(b), Py_EQ}; }
inline Formula operator&(Formula a, Formula b) { return {BinaryOp::And, std::move(a), std::move(b)}; }
inline Formula operator|(Formula a, Formula b) { return {BinaryOp::Or, std::move(a), std::move(b)}; }
// The language's a ** b.
inline Formula power(Formula a, Formula b) { return {BinaryOp::Power, std::move(a), std::move(b)}; }

// callee(args...) with the arguments moved in, not copied (a copy of a formula copies its whole tree).
template <class... Args>
Formula call_with(const char* callee, Args&&... args) {
    std::vector<Formula> operands;
    operands.reserve(sizeof...(args));
    (operands.emplace_back(std::forward<Args>(args)), ...);
    return Formula(Formula::Kind::Call, callee, std::move(operands));
}

// NAME(args...): a call of the operator constructor bound to NAME when the formula is built.
#define KX_FORMULA_CALL(NAME)                                                \
    template <class... Args>                                                 \
    ::kx::formula::Formula NAME(Args&&... args) {                            \
        return ::kx::formula::call_with(#NAME, std::forward<Args>(args)...); \
    }

// A global of `globals`, else a built-in: the lookup a module-level name gets.  Raises the interpreter's
// NameError for a name found in neither.
inline py::object lookup_global(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (!value && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) value = PyDict_GetItemWithError(builtins, name);
    }
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) {
        py::object message = py::str("name '{}' is not defined").attr("format")(py::handle(name));
        py::dict kwargs;
        kwargs["name"] = py::handle(name);
        py::object error = py::reinterpret_borrow<py::object>(PyExc_NameError)(message, **kwargs);
        PyErr_SetObject(PyExc_NameError, error.ptr());
    }
    throw py::error_already_set();
}

// Builds formulas against one module namespace.
class Builder {
  public:
    explicit Builder(py::dict globals) : globals_(std::move(globals)) {}

    // target = formula, in the namespace
    void assign(const char* target, const Formula& formula) {
        py::object value = build(formula);
        if (PyDict_SetItemString(globals_.ptr(), target, value.ptr()) < 0) throw py::error_already_set();
    }

    // A local: the formula built now, one node wherever it is used afterwards.
    Formula let(const Formula& formula) { return Formula(build(formula)); }

    py::object name(const char* id) { return lookup_global(globals_.ptr(), py::str(id).ptr()); }

    py::object build(const Formula& f) {
        switch (f.kind) {
            case Formula::Kind::Integer:
                return steal_or_throw(PyLong_FromLongLong(f.integer));
            case Formula::Kind::Decimal:
                return steal_or_throw(PyFloat_FromDouble(f.decimal));
            case Formula::Kind::Value:
                return f.value;
            case Formula::Kind::Global:
                return name(f.name);
            case Formula::Kind::Attribute:
                return build(f.operands[0]).attr(f.name);
            case Formula::Kind::Call: {
                // The callee is looked up before the arguments are built.
                py::object callee = name(f.name);
                py::tuple arguments(f.operands.size());
                for (size_t i = 0; i < f.operands.size(); ++i) arguments[i] = build(f.operands[i]);
                return steal_or_throw(PyObject_Call(callee.ptr(), arguments.ptr(), nullptr));
            }
            case Formula::Kind::Binary: {
                py::object left = build(f.operands[0]);
                py::object right = build(f.operands[1]);
                switch (f.op) {
                    case BinaryOp::Add:
                        return left + right;
                    case BinaryOp::Subtract:
                        return left - right;
                    case BinaryOp::Multiply:
                        return left * right;
                    case BinaryOp::Divide:
                        return left / right;
                    case BinaryOp::Power:
                        return steal_or_throw(PyNumber_Power(left.ptr(), right.ptr(), Py_None));
                    case BinaryOp::Compare:
                        return steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), f.comparison));
                    case BinaryOp::And:
                        return left & right;
                    case BinaryOp::Or:
                        return left | right;
                }
            }
        }
        throw std::logic_error("unknown formula kind");
    }

  private:
    py::dict globals_;
};

}  // namespace kx::formula
