// kestrium.fix: factors pinned to one instrument.
//
// A pinned node is leaf-like for the evaluation engine: its expr is the node itself, the engine
// computes the pinned factor once for `order_book_id` and serves those values to every
// instrument.  Nodes are dictionary keys by identity.
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"
#include "fix_docs.hpp"

namespace py = pybind11;

namespace {

using namespace fix_docs;

}  // namespace

PYBIND11_MODULE(fix, m) {
    KX_MODULE_OPTIONS;
    py::object abstract_factor = py::module_::import("kestrium.interface").attr("AbstractFactor");
    m.attr("AbstractFactor") = abstract_factor;
    m.attr("__all__") = py::list(py::make_tuple("FIX"));

    py::object fixed = kx::make_class(m, "FixedFactor", py::make_tuple(abstract_factor),
                                      kx::doc("FixedFactor(factor, order_book_id)", FIXED_FACTOR_DOC));

    kx::def_method(fixed, "__hash__", [](py::object self) { return kx::identity_hash(self); });

    kx::def_method(
        fixed, "__init__",
        [](py::object self, py::object factor, py::object order_book_id) {
            py::setattr(self, "factor", factor);
            py::setattr(self, "order_book_id", order_book_id);
        },
        py::arg("factor"), py::arg("order_book_id"));

    kx::def_method(fixed, "__repr__", [](py::object self) {
        return kx::format("FIX({!r}, {})", self.attr("factor"), self.attr("order_book_id"));
    });

    kx::def_property(fixed, "shift", [](py::object self) -> py::object { return self.attr("factor").attr("shift"); });
    kx::def_property(fixed, "expr", [](py::object self) { return self; });
    kx::def_property(fixed, "dependencies", [](py::object self) {
        py::list deps;
        deps.append(self);
        return deps;
    });

    py::handle fixed_class = fixed;  // lives as long as the module
    m.def(
        "FIX",
        [fixed_class](py::object factor, py::object order_book_id) -> py::object {
            // Pinning twice has no meaning: the inner pin would be evaluated for one instrument
            // and then pinned again to another.
            if (py::isinstance(factor, fixed_class))
                kx::raise_value_error(kx::format("FIX: factor {} is already fixed", factor));
            py::object dependencies = factor.attr("dependencies");
            for (py::handle dependency : dependencies) {
                if (py::isinstance(dependency, fixed_class))
                    kx::raise_value_error(kx::format("FIX: factor {} is already fixed", factor));
            }
            return fixed_class(factor, order_book_id);
        },
        py::arg("factor"), py::arg("order_book_id"), kx::doc("FIX(factor, order_book_id)", FIX_DOC));
}
