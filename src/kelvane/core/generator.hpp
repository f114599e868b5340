// Generators made from C++: a real generator object (types.GeneratorType), for functions
// that a generator function would be in Python.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::core {

namespace py = pybind11;

// A generator over the items of the iterable that `produce()` returns. `produce` is called
// at the first next(), as the body of a generator function starts there, so its work and
// its errors come while the generator is consumed.
py::object deferred_generator(py::object produce);

}  // namespace kelvane::core
