// Pieces of kelvane.running.runner shared between its files: the module body and small
// helpers in 'runner.cpp', the experiment object in 'runner_construction.cpp', its submission
// and log files in 'runner_submission.cpp', its command line in 'runner_command_line.cpp' and
// the job wrapper in 'runner_job.cpp'.
#pragma once

#include "kelvane/core/annotations.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kelvane::runner {

namespace py = pybind11;

using kelvane::core::annotate;

// Small helpers, in 'runner.cpp'.
// os.path.realpath of `path` (a str), taking the C library's answer when every component
// exists and Python's otherwise, so the result is the same as Path.resolve() gives.
std::string resolve_path(const std::string &path);
py::object blackbox(const char *name);
py::object blackbox_or_none(const char *name);
// Text of a str or path-like as the file system sees it, and back.
std::string fs_text(py::handle value);
py::str fs_str(const std::string &text);
bool is_regular_file(const std::string &path);
bool path_exists(const std::string &path);
// One line through the built-in print; a path that the stream cannot encode goes out as its bytes.
void print_line(py::handle text);
py::object builtin_error(const char *name);

// The experiment class and RunningSolverType, in 'runner_construction.cpp'.
py::object build_running_solver_type(py::module_ &m);
py::object build_running_scenario(py::module_ &m, py::object solver_type, py::object scenario_entrypoint);

// The log files of a job, log cleaning and submission, in 'runner_submission.cpp'.
py::tuple output_files(py::object self, py::object task_id, py::object seed, py::object solver);
void clean_output(py::object self, py::object tasks, py::object seeds, py::object solvers);
py::list format_command_launch(py::object self, py::object task_id, py::object seed, py::object solver);
void launch_tasks(py::object self, py::object overwrite, py::object tasks, py::object seeds, py::object solvers);
// Ends the process as signal `number` does by default, after flushing the standard streams:
// a shell then sees the status it expects (130 after an interrupt) and stops a script that ran
// the command. Returns only if the signal did not end the process.
void end_as_signalled(int number);

// The command line, in 'runner_command_line.cpp': defines `_generic_list_cls`, `CliEntrypoint`,
// `_scenario_entrypoint` and `running_cli_entrypoint` in `m`; returns `_scenario_entrypoint`.
py::object build_command_line(py::module_ &m, py::object run_entrypoint);

// The job wrapper, in 'runner_job.cpp'.
// The environment variable through which a job hands its solver process the file that the
// process removes once it runs the solver (execute-raw): a file still there when the process
// has ended tells that the solver never started. A submission hands each job one in it too (the
// job holds a lock on it while it runs), and a mark's file name has this prefix and suffix.
inline const char *const START_MARK_VARIABLE = "KELVANE_JOB_START_MARK";
inline const char *const START_MARK_PREFIX = "kelvane-job-";
inline const char *const START_MARK_SUFFIX = ".start";

// In the process of execute-raw: runs `solver` of `scenario` on `task` with `seed` through its
// run_raw, and removes the job's start mark (taken out of the environment, so that the
// solver's own children never see it) once the solver runs: a program once it has been
// executed. A program that cannot be executed raises its OSError, marked as the user's mistake.
void run_solver_of_job(py::object scenario, py::object solver, py::object task, py::object seed);

// Builds `_RunEntrypoint` in module `m`.
py::object build_run_entrypoint(py::module_ &m);

}  // namespace kelvane::runner
