// The finder and loader that serve the library's submodules from the extension.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::core {

// Directory of the installed package data (the root's __path__).
const std::string &package_data_dir();

// `from <module> import <name>`: the attribute, else an already imported submodule of that
// name, else the ImportError CPython raises for the same statement.
pybind11::object import_from(const char *module, const char *name);

// Puts the importer first on sys.meta_path and sets the root's __path__.
void install_importer(pybind11::module_ &root);

}  // namespace kelvane::core
