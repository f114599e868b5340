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

// The environment variable through which a job hands its solver process the file that the
// process removes once it runs the solver (execute-raw): a file still there when the process
// has ended tells that the solver never started.
inline const char *const START_MARK_VARIABLE = "KELVANE_JOB_START_MARK";

// In the process of execute-raw: removes the job's start mark, if it names one, and takes the
// variable out of the environment, so that the solver's own children never see it.
void report_solver_started();

// Builds `_RunEntrypoint` in module `m`.
py::object build_run_entrypoint(py::module_ &m);

}  // namespace kelvane::runner
