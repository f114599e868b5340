// The table of the library's modules, all served from this one extension.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

namespace kelvane {

struct ModuleEntry {
    const char *name;  // dotted name
    bool is_package;
    void (*body)(pybind11::module_ &);
    const char *description;  // the module's __doc__; nullptr where the body sets its own
};

// The row of `name`, or nullptr when the extension does not serve it.
const ModuleEntry *find_module(std::string_view name);

// The rows of the modules directly inside the package `package`, in table order.
std::vector<const ModuleEntry *> submodules_of(std::string_view package);

}  // namespace kelvane
