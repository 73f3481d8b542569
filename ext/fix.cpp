// kestrium.fix: factors pinned to one instrument.
//
// A pinned node is leaf-like for the evaluation engine: its expr is the node itself, the engine
// computes the pinned factor once for `order_book_id` and serves those values to every
// instrument.  Nodes are dictionary keys by identity.
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"

namespace py = pybind11;

namespace {

const char* const FIXED_FACTOR_DOC =
    "固定股票的因子值类。\n"
    "\n"
    "在表达式中任何位置，该因子的取值都是 factor 在股票 order_book_id 上的取值，\n"
    "对参与计算的每一只股票都相同。\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : kestrium.interface.AbstractFactor\n"
    "    需要固定的因子\n"
    "order_book_id : str\n"
    "    股票代码\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from kestrium import Factor\n"
    ">>> from kestrium.fix import FixedFactor\n"
    ">>> from kestrium.engine_v2 import execute_factor\n"
    ">>> f = FixedFactor(Factor('close'), '000001.XSHE')\n"
    ">>> f\n"
    "FIX(Factor('close'), 000001.XSHE)\n"
    ">>> execute_factor(f, ['000001.XSHE', '000002.XSHE', '600000.XSHG'], '2019-01-02', '2019-01-04')\n"
    "            000001.XSHE  000002.XSHE  600000.XSHG\n"
    "2019-01-02      1010.28      1010.28      1010.28\n"
    "2019-01-03      1024.33      1024.33      1024.33\n"
    "2019-01-04      1067.88      1067.88      1067.88\n";

const char* const FIX_DOC =
    "创建固定某只股票的因子对象。\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : kestrium.interface.AbstractFactor\n"
    "    因子，不能是已经固定的因子，也不能包含已经固定的因子\n"
    "order_book_id : str\n"
    "    需要固定的股票代码\n"
    "\n"
    "Returns\n"
    "-------\n"
    "kestrium.fix.FixedFactor\n";

}  // namespace

PYBIND11_MODULE(fix, m) {
    KX_MODULE_OPTIONS;
    py::object abstract_factor = py::module_::import("kestrium.interface").attr("AbstractFactor");
    m.attr("AbstractFactor") = abstract_factor;
    m.attr("__all__") = py::list(py::make_tuple("FIX"));

    py::object fixed = kx::make_class(m, "FixedFactor", py::make_tuple(abstract_factor),
                                     kx::doc("FixedFactor(factor, order_book_id)", FIXED_FACTOR_DOC));

    kx::def_method(fixed, "__hash__", [](py::object self) { return kx::identity_hash(self); });

    kx::def_method(fixed, "__init__", [](py::object self, py::object factor, py::object order_book_id) {
        py::setattr(self, "factor", factor);
        py::setattr(self, "order_book_id", order_book_id);
    }, py::arg("factor"), py::arg("order_book_id"));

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
    m.def("FIX", [fixed_class](py::object factor, py::object order_book_id) -> py::object {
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
    }, py::arg("factor"), py::arg("order_book_id"), kx::doc("FIX(factor, order_book_id)", FIX_DOC));
}
