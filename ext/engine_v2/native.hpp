// The native evaluation path of execute_factor (not built yet: every evaluation takes the
// reference path).
#pragma once

#include "common/pyhelpers.hpp"

#include <memory>
#include <optional>

namespace native {
namespace py = pybind11;

class Session {
public:
    static std::unique_ptr<Session> open(py::handle, py::handle, py::handle) { return nullptr; }
    std::optional<py::object> evaluate(py::handle, py::handle) { return std::nullopt; }
    std::optional<py::object> transect(py::handle, py::list&) { return std::nullopt; }
};

}  // namespace native
