// kelvane.applications.lsu: the placeholder function `linear`.
#include "kelvane/core/classbuilder.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_applications_lsu(py::module_ &m) {
    core::def_function(m, "linear", []() {});
}

}  // namespace kelvane
