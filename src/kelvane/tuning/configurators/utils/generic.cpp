// kelvane.tuning.configurators.utils.generic: writes found configurations as a JSON file
// plus a bash script that runs the scenario's entry point on that file.
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using kelvane::core::raise;

namespace kelvane {

namespace {

// Saves each configuration as a JSON file and pairs it with an executable bash script that replays
// it. The scenario directory and the output path are checked first, and the output directory is
// created only after that, so a refused call leaves nothing behind. Then, for each configuration,
// the JSON file is written before the script that names it. The script holds resolved paths quoted
// for the shell, and leaves two positions open for arguments given when it is run.
py::object quoted(py::handle text) { return py::module_::import("shlex").attr("quote")(py::str(text)); }

// The script quotes every path it holds with shlex, since bash would expand `$` and
// backquotes inside double quotes; it runs the interpreter that saved it.
void write_script(py::handle path, py::handle entrypoint, py::handle json_path) {
    py::object builtins = py::module_::import("builtins");
    py::object executable = py::module_::import("sys").attr("executable");
    // "$1" and "$2" stay in double quotes so that bash fills them in when the script runs, while
    // the quoted paths are fixed now. The line reads: interpreter, entry point, json, two
    // arguments, JSON path.
    std::string command = py::str(quoted(executable)).cast<std::string>() + " " +
                          py::str(quoted(entrypoint)).cast<std::string>() + " json \"$1\" \"$2\" " +
                          py::str(quoted(json_path)).cast<std::string>();
    py::object file = builtins.attr("open")(path, "w+");
    // The file is closed on both ways out, and the Python error then travels on to the caller.
    try {
        file.attr("write")("#!/bin/bash\n" + command + "\n");
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

void write_json(py::handle path, py::handle config) {
    py::object file = py::module_::import("builtins").attr("open")(path, "w+");
    try {
        py::module_::import("json").attr("dump")(config, file, py::arg("indent") = 4);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

void save_configs_generic(py::object configs, py::object output_path, py::object scenario_path, py::object name) {
    py::object path_type = py::module_::import("pathlib").attr("Path");
    py::object out = path_type(output_path);
    py::object scenario = path_type(scenario_path);
    if (!py::bool_(scenario.attr("is_dir")())) raise(PyExc_FileNotFoundError, "Scenario path does not exist");
    // Resolving gives an absolute path, so the saved script does not depend on the directory it is
    // started from.
    py::object entrypoint = py::str((scenario / py::str("python_entrypoint.py")).attr("resolve")());
    py::object is_exe = py::module_::import("kelvane.internalutils.utils").attr("is_exe");
    if (!py::bool_(is_exe(entrypoint)))
        raise(PyExc_ValueError, "Scenario path is not a valid configuration scenario");
    // exists() follows links and is false for a dangling one, so the second test is needed to
    // catch that case.
    if (py::bool_(out.attr("exists")()) || py::bool_(out.attr("is_symlink")()))
        raise(PyExc_FileExistsError, "Output directory already exists");
    // Parent directories are not created; a missing parent raises. If a later write fails, the new
    // directory stays, and repeating the call with the same path is refused.
    out.attr("mkdir")();

    py::object os = py::module_::import("os");
    py::ssize_t count = py::len(configs);
    py::ssize_t position = 0;
    // Only the values are used, in the order of the dict; its keys do not reach the file names.
    for (py::handle config : py::iter(configs.attr("values")())) {
        std::string base = py::str(name).cast<std::string>();
        // With the name best, a single configuration gives best.json, while two give best-0.json
        // and best-1.json.
        if (count != 1) base += "-" + std::to_string(position);
        py::object json_path = out / py::str(base + ".json");
        py::object script_path = out / py::str(base + ".sh");
        write_json(json_path, config);
        write_script(script_path, entrypoint, py::str(json_path.attr("resolve")()));
        // Owner execute only: the script is the user's, not everybody's.
        py::int_ mode = os.attr("stat")(script_path).attr("st_mode");
        // The new bit is added to the existing mode, so 0644 becomes 0744 and the other
        // permissions stay.
        os.attr("chmod")(script_path, mode | py::int_(0100));
        ++position;
    }
}

}  // namespace

void init_tuning_configurators_utils_generic(py::module_ &m) {
    core::def_function(m, "save_configs_generic", &save_configs_generic, py::arg("configs"), py::arg("output_path"),
                       py::arg("scenario_path"), py::arg("name"));
    core::set_docs(m, {
        {"save_configs_generic",
         "Writes each configuration of the dict configs into the new directory output_path as\n"
         "NAME.json and NAME.sh (NAME-0, NAME-1, ... for several), the script rerunning it with\n"
         "NAME.sh INSTANCE SEED through the entry point of the scenario directory scenario_path.\n"
         "Raises FileNotFoundError or ValueError for a scenario_path that is no scenario, and\n"
         "FileExistsError when output_path exists."},
    });
}

}  // namespace kelvane
