// What the native evaluation path knows by identity: the kernels it runs itself (element-wise,
// window and cross-sectional ones) and the node classes it reads.  Defined in native_registry.cpp.
#pragma once

#include "common/cross_section_kernels.hpp"
#include "common/pyhelpers.hpp"
#include "core/engine/plan.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kx::native {
namespace py = pybind11;
namespace ke = kestrium::engine;
namespace kcs = kx::cross_section;

// ------------------------------------------------------------------ kernels known by identity

struct KernelSpec {
    ke::Kind kind;
    ke::Op op;
    ke::ElementOut out = ke::ElementOut::Common;  // an element-wise row's rule for its types
};

// Kernels whose core bodies agree with the numpy functions the reference calls.  Where numpy's
// result depends on its loops (transcendental functions, the extremes of +0 and -0), the core
// version is checked against numpy once per process and the kernel left out if they differ.
// A check runs when an expression first uses its operation, not when the registry is made: each
// costs a few milliseconds of numpy calls, which an evaluation that never meets the operation
// should not pay.  Made once per process (its making imports modules: kx::MadeOnce) and used with
// the GIL held; a verdict is written with the GIL held too, and two threads that check one kernel
// at once (a check calls numpy, which lets other threads in) write the same verdict.
class Registry {
  public:
    static const Registry& get();

    // How to run an element-wise or window kernel; nothing for another function (or one whose
    // check against numpy failed).
    const KernelSpec* find(py::handle func) const;

    // Cross-sectional kernels by identity; CS_REGRESSION_RESIDUAL carries a partial application
    // of its kernel, recognised by the function it applies.
    // (The industry kernels ask the data client for industries: each call is a request, so
    // their results are never reused.)
    bool pure_transect(py::handle func) const { return pure_transect_.count(unwrap(func).ptr()) > 0; }
    bool known_transect(py::handle func) const { return transect(func).has_value(); }
    std::optional<kcs::Kernel> transect(py::handle func) const;
    static py::handle unwrap(py::handle func);
    static bool exact_type(py::handle obj, py::handle cls) { return (PyObject*)Py_TYPE(obj.ptr()) == cls.ptr(); }

  private:
    // Whether a kernel's operation has been checked against numpy, and how that went.
    enum class Verdict : std::uint8_t { Unchecked, Agrees, Differs };
    using Agrees = bool (*)(py::module_& np, const char* name);
    struct Entry {
        KernelSpec spec;
        Agrees agrees;     // its check against numpy
        const char* name;  // numpy's name of the operation, for its check
        Verdict verdict;
    };

    Registry();

    mutable std::unordered_map<PyObject*, Entry> kernels_;
    std::unordered_map<PyObject*, kcs::Kernel> transect_;
    std::unordered_set<PyObject*> pure_transect_;
};

// ------------------------------------------------------------------ node classes

// The node classes, looked up once per process (kx::MadeOnce) and never changed after.
struct Classes {
    py::handle leaf, unary_transect, combined_transect, fixed, np_bool, np_float64, np_int64, partial;
    static const Classes& get();
};

inline bool exact(py::handle obj, py::handle cls) { return (PyObject*)Py_TYPE(obj.ptr()) == cls.ptr(); }

// The kernel of a built-in cross-sectional node, or None for nodes of other classes.
inline py::object transect_kernel(py::handle node) {
    const Classes& c = Classes::get();
    if (exact(node, c.unary_transect) || exact(node, c.combined_transect)) return node.attr("_func");
    return py::none();
}

}  // namespace kx::native
