// A scenario directory is written whole or not at all: what a failed write made is removed,
// so that a retry starts clean and nothing half made reads as a scenario.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kelvane::scenario {

namespace py = pybind11;

// A directory that does not exist yet, with the parents that it lacks, noted at construction.
class NewDirectory {
public:
    explicit NewDirectory(py::handle target);

    // Makes the missing parents (outermost first) and the directory itself, which must not
    // exist by then (FileExistsError). Each one made is noted at once, so that a failure or an
    // interrupt at any step leaves nothing that remove_quietly does not know of.
    void create();

    // The directory, missing at construction, was made by this caller in another way (a
    // generate_abstract_scenario that returned).
    void made();

    // After a failed write: removes the directory with all it holds, once it was made here,
    // and then the parents made here, where they are empty. Native calls only, so that a
    // pending interrupt cannot cut it short. Quiet: the error of the write is the one to report.
    void remove_quietly();

private:
    py::object target_;
    std::string target_bytes_;
    std::vector<std::string> missing_parents_;  // file-system bytes, innermost last
    std::vector<std::string> made_parents_;     // those made here, innermost last
    bool was_missing_ = false;
    bool target_made_ = false;
};

}  // namespace kelvane::scenario
