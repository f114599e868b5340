// The classes of kelvane.blackbox.bb, built in the order the module defines them:
// configuration base and the Python black box in 'config.cpp', the system black box
// in 'system.cpp', the satex black box in 'satex_blackbox.cpp'.
#pragma once

#include "kelvane/blackbox/common.hpp"

namespace kelvane::blackbox {

// Classes that later classes and methods refer to.
struct BlackBoxClasses {
    py::object redirection;   // BlackBoxRedirection
    py::object argument;      // BlackBoxArgument
    py::object blackbox;      // BlackBox
    py::object parsing;       // ParsingBlackBox
    py::object system;        // SystemBlackBox
};

// In 'config.cpp'.
py::object build_class_or_instance_method(py::module_ &m);
py::object build_blackbox(py::module_ &m, py::handle class_or_instance_method);
py::object build_python_blackbox(py::module_ &m, py::handle blackbox);
py::object build_parsing_blackbox(py::module_ &m, py::handle blackbox);

// In 'system.cpp'.
py::object build_system_blackbox(py::module_ &m, const BlackBoxClasses &classes, py::handle disable_constraints);

// In 'satex_blackbox.cpp'.
py::object build_satex_blackbox(py::module_ &m, const BlackBoxClasses &classes);

// Shared by the system and satex runs: the stream setting of one redirection value
// into `keywords` under `name`, opening (and recording in `files`) a file for a string.
void fill_redirection(const char *name, py::handle status, py::handle text, py::dict &keywords, py::list &files,
                      py::handle redirection);

// Closes every file of `files`, keeping the first error for the caller to raise.
void close_all(py::handle files);

}  // namespace kelvane::blackbox
