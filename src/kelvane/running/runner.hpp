// Pieces of kelvane.running.runner shared between its two files: the job wrapper lives in
// 'runner_job.cpp', the experiment class and its command line in 'runner.cpp'.
#pragma once

#include "kelvane/core/annotations.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kelvane::runner {

namespace py = pybind11;

// os.path.realpath of `path` (a str), taking the C library's answer when every component
// exists and Python's otherwise, so the result is the same as Path.resolve() gives.
std::string resolve_path(const std::string &path);

using kelvane::core::annotate;

// Builds `_RunEntrypoint` in module `m`.
py::object build_run_entrypoint(py::module_ &m);

}  // namespace kelvane::runner
