// A scenario directory is written whole or not at all: what a failed write made is removed,
// so that a retry starts clean and nothing half made reads as a scenario.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace kelvane::scenario {

namespace py = pybind11;

// A directory that does not exist yet, with the parents that it lacks, noted at construction.
class NewDirectory {
public:
    explicit NewDirectory(py::handle target);

    // Makes the missing parents (outermost first) and the directory itself, which must not
    // exist by then (FileExistsError).
    void create();

    // The directory, missing at construction, was made by this caller in another way (a
    // generate_abstract_scenario that returned).
    void made() { target_made_ = was_missing_; }

    // After a failed write: removes the directory with all it holds, once it was made here,
    // and then the parents that were missing, where they are empty. Quiet: the error of the
    // write is the one to report.
    void remove_quietly();

private:
    py::object target_;
    std::vector<py::object> missing_parents_;  // innermost last
    bool was_missing_ = false;
    bool target_made_ = false;
};

}  // namespace kelvane::scenario
