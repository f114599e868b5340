// kelvane.tuning.configurators.utils.zvt: ZVTParser, which reads the winning genome that
// the ZVT master prints.
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/tuning/configurators/common.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;

namespace kelvane {

namespace {

// Extracts a winning configuration from a log by looking for one marked line and decoding the JSON
// behind it. get_config reads the file and hands its text to _get_config, and get_configs wraps
// the outcome in a dict keyed by path. A missing file and a log without the marker both end as
// None, and the flag decides whether that raises. Calls between the methods go through self, so a
// subclass can replace a step.
const char *const WINNER_MARKER = "Last winner genome:";

py::object get_config_from(py::object, py::object contents) {
    py::str marker(WINNER_MARKER);
    // The first matching line decides, and the marker must stand at its very start. 'Last winner
    // genome: {"x": 5}' gives a dict with the number 5, as json.loads accepts the blank before the
    // brace.
    for (py::handle line : contents.attr("split")("\n")) {
        if (py::bool_(line.attr("startswith")(marker)))
            return py::module_::import("json").attr("loads")(line.attr("removeprefix")(marker));
    }
    return py::none();
}

py::object get_config(py::object self, bool raise_if_incomplete) {
    py::object path = py::module_::import("pathlib").attr("Path")(self.attr("input_file"));
    // This None survives when the path is no regular file, so that case shares the check below
    // with a log that has no winner.
    py::object config = py::none();
    if (py::bool_(path.attr("is_file")())) {
        py::object file = py::module_::import("builtins").attr("open")(path);
        py::object contents;
        // The close happens before parsing, so bad JSON cannot leave the file open. Its error is a
        // ValueError and comes through whatever the flag says.
        try {
            contents = file.attr("read")();
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        config = self.attr("_get_config")(contents);
    }
    // An empty dict is not None and passes this check as a valid result.
    if (config.is_none() && raise_if_incomplete)
        raise(PyExc_ValueError, "Expected to find config on " + py::str(path).cast<std::string>());
    return config;
}

py::object get_configs(py::object self, bool raise_if_incomplete) {
    py::object path = py::module_::import("pathlib").attr("Path")(self.attr("input_file"));
    // With the flag set, a missing winner raises inside this call, so the empty result below
    // arises from None only when the flag is off.
    py::object config = self.attr("get_config")(py::arg("raise_if_incomplete") = raise_if_incomplete);
    py::dict result;
    // The truth test also leaves out an empty configuration, so the result has either one entry or
    // none.
    if (!config.is_none() && py::bool_(config)) result[py::str(path)] = config;
    return result;
}

}  // namespace

void init_tuning_configurators_utils_zvt(py::module_ &m) {
    ClassBuilder cls(m, "ZVTParser");
    // Only the path is stored. The file is opened anew on each get_config call, so a parser can be
    // made before the log exists.
    cls.def("__init__", [](py::object self, py::object input_file) { self.attr("input_file") = input_file; },
            py::arg("self"), py::arg("input_file"));
    cls.def("get_config", &get_config, py::arg("self"), py::arg("raise_if_incomplete") = true);
    cls.def("get_configs", &get_configs, py::arg("self"), py::arg("raise_if_incomplete") = true);
    cls.def("save_configs", &configurators::save_parsed_configs, py::arg("self"), py::arg("output_path"),
            py::arg("scenario_path"), py::arg("name"));
    cls.def("_get_config", &get_config_from, py::arg("self"), py::arg("contents"));
    m.attr("ZVTParser") = cls.build();
    core::set_docs(m, {
        {"ZVTParser", "ZVTParser(input_file) reads the winning configuration from the log of a ZVT run."},
        {"ZVTParser.get_config",
         "The winning configuration, a dict, or None; with raise_if_incomplete a missing file or\n"
         "winner raises ValueError."},
        {"ZVTParser.get_configs", "{input_file: get_config()}, or {} when there is no winner."},
        {"ZVTParser.save_configs", "Writes the configurations found into the new directory output_path: NAME.json and the\n"
         "script NAME.sh, which reruns the configuration with NAME.sh INSTANCE SEED through the\n"
         "entry point of the scenario directory scenario_path (NAME-0, NAME-1, ... for several).\n"
         "Raises FileNotFoundError or ValueError for a scenario_path that is no scenario, and\n"
         "FileExistsError when output_path exists."},
    });
}

}  // namespace kelvane
