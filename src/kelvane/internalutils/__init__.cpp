// kelvane.internalutils: re-exports the shared helpers and the log reader.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

// Imports two submodules by their full names and binds chosen attributes of theirs on m, so both
// places share the same objects.
void init_internalutils(py::module_ &m) {
    py::module_ utils = py::module_::import("kelvane.internalutils.utils");
    // A name missing from utils throws here; rebinding one there later leaves m with the earlier
    // object.
    for (const char *name : {"none_parse_mem_units", "is_exe", "exists", "get_program", "ErrorHandlerParser",
                             "path_or_err", "parse_bool", "none_parse_time_units"})
        m.attr(name) = utils.attr(name);
    py::module_ parsing = py::module_::import("kelvane.internalutils.parsing");
    for (const char *name : {"GeneralParser", "general_parser", "TimeConverter"}) m.attr(name) = parsing.attr(name);
}

}  // namespace kelvane
