// What other modules use of kelvane.blackbox.enforcer from C++.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::blackbox {

// Constraints for one of several runs that may overlap: a RunSolver enforcer is replaced by a
// private copy that opens a temporary watcher of its own, so that no two runs share a watcher
// file (the first to end would delete it under the others). Other constraints, None included,
// come back as they are; the given object is not changed.
pybind11::object private_constraints(pybind11::object constraints);

}  // namespace kelvane::blackbox
