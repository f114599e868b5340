// kelvane.modelling.utils, for native callers.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::modelling {

// A tree of two-operand `cls` nodes over `operands`, built level by level (pairs of
// neighbours; an odd last element goes up unpaired; None marks a gap).
pybind11::object as_complete_tree(PyObject *operands, PyObject *cls);

}  // namespace kelvane::modelling
