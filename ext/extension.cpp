// kestrium.extension: the one import users need to write their own operators and leaves.  It binds
// the home modules' very objects (no copies or wrappers), so class tests on the home classes accept
// users' subclasses.
#include "common/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(extension, m) {
    KX_MODULE_OPTIONS;
    m.doc() = "编写自定义因子所需的类与函数：滚动窗口因子、横截面因子、自定义叶子因子、组合因子与 rolling_window。";

    struct Import {
        const char* module;
        const char* name;
    };
    const Import imports[] = {
        {"kestrium.rolling", "RollingWindowFactor"},
        {"kestrium.rolling", "CombinedRollingWindowFactor"},
        {"kestrium.transect", "UnaryCrossSectionalFactor"},
        {"kestrium.transect", "CombinedCrossSectionalFactor"},
        {"kestrium.interface", "UserDefinedRuvaFactor"},
        {"kestrium.interface", "CombinedFactor"},
        {"kestrium.utils", "rolling_window"},
    };
    py::list public_names;
    for (const Import& item : imports) {
        py::module_ home = py::module_::import(item.module);
        // A missing name fails the import, as `from module import name` would.
        PyObject* value = PyObject_GetAttrString(home.ptr(), item.name);
        if (!value) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError,
                            kx::format("cannot import name {!r} from {!r}", item.name, item.module).c_str());
            throw py::error_already_set();
        }
        m.attr(item.name) = py::reinterpret_steal<py::object>(value);
        public_names.append(item.name);
    }
    m.attr("__all__") = public_names;
}
