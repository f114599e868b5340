// Guard for recursive walks over user-built structures: a too deep structure raises
// RecursionError instead of overflowing the C++ stack.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::core {

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw pybind11::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace kelvane::core
