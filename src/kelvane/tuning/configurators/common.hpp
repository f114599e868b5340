// Small helpers shared by the configurator modules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::configurators {

namespace py = pybind11;

inline py::module_ mod(const char *name) { return py::module_::import(name); }
inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// Names the file into which an "args" run under the wrapper writes once its entry point starts.
inline const char *const RUN_MARK_VARIABLE = "KELVANE_WRAPPER_RUN_MARK";

// Writes `content` into the text file `path`, created anew, closed also on error.
inline void write_text_file(py::handle path, const std::string &content) {
    py::object file = mod("builtins").attr("open")(path, "w");
    try {
        file.attr("write")(content);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// A parser's save_configs: its configurations through save_configs_generic.
inline void save_parsed_configs(py::object self, py::object output_path, py::object scenario_path, py::object name) {
    py::object configs = self.attr("get_configs")();
    mod("kelvane.tuning.configurators.utils.generic")
        .attr("save_configs_generic")(configs, output_path, scenario_path, name);
}

}  // namespace kelvane::configurators
