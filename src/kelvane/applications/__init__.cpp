// kelvane.applications: binds `linear` from its submodule lsu. Importing the submodule
// kelvane.applications.linear later rebinds the same attribute to that module.
#include "kelvane/core/importer.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_applications(py::module_ &m) { m.attr("linear") = core::import_from("kelvane.applications.lsu", "linear"); }

}  // namespace kelvane
