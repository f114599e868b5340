// kelvane.tuning.configurators.utils.smac: SMACParser, which reads the incumbent of every
// SMAC worker log below an output directory.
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

using configurators::text;

// Finds the final configuration in SMAC logs by searching their text for fixed markers.
// get_configs walks the directory tree, reads every regular file as text and passes on those that
// hold the cost marker. _get_config then locates the incumbent line and reads one of two layouts,
// a dict literal over several lines or "name, Value: value" lines. The result maps file paths to
// dicts whose names and values are both text.
const char *const INCUMBENT_MARKER = "Final Incumbent: Configuration";
// This marker tells logs from other files: a file without it is skipped silently, even with
// raise_if_incomplete.
const char *const COST_MARKER = "Estimated cost of incumbent";
// ConfigSpace 0.5 and later print a configuration as a dict literal over several lines.
const char *const DICT_FORM_OPENING = "Configuration(values={";

// 'fast' gives fast: one pair of matching quotes goes, as the dict form quotes texts.
std::string strip_quotes(const std::string &value) {
    // The length test keeps a lone quote character as it is, since it would otherwise count as
    // both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The dict form: "'name': value," lines up to the closing "})".
py::dict read_dict_form(py::list lines, py::ssize_t start) {
    py::dict config;
    for (py::ssize_t i = start; i < static_cast<py::ssize_t>(lines.size()); ++i) {
        std::string line = text(lines[i].attr("strip")());
        // A line starting with "}" ends the literal; an empty line or the end of the log ends it
        // too.
        if (line.empty() || line.rfind("}", 0) == 0) break;
        if (line.back() == ',') line.pop_back();
        // The split is at the first ": ", so a value may hold that text again. "'mode': 'fast',"
        // gives mode and fast, and "'x': 5," gives the text 5, not a number.
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos) raise(PyExc_ValueError, "Unexpected incumbent line: " + line);
        std::string name = strip_quotes(line.substr(0, colon));
        std::string value = line.substr(colon + 2);
        std::size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        config[py::str(name)] = py::str(strip_quotes(value));
    }
    return config;
}

py::object get_config(py::object, py::object contents) {
    py::list lines = contents.attr("split")("\n");
    py::ssize_t count = static_cast<py::ssize_t>(lines.size());
    py::ssize_t marker = -1;
    // The search stops at the first line with the marker; later ones are ignored.
    for (py::ssize_t i = 0; i < count; ++i) {
        if (text(lines[i]).find(INCUMBENT_MARKER) != std::string::npos) {
            marker = i;
            break;
        }
    }
    // None means that no incumbent was found, whereas an empty dict means an incumbent without
    // parameters. get_configs treats the two differently.
    if (marker < 0) return py::none();
    std::string marker_line = text(lines[marker].attr("strip")());
    // The opening must end the line for the entries to follow below it. An empty configuration
    // closes on the same line and is handled by the next test.
    if (ends_with(marker_line, DICT_FORM_OPENING)) return read_dict_form(lines, marker + 1);
    if (ends_with(marker_line, std::string(DICT_FORM_OPENING) + "})")) return py::dict();

    py::dict config;
    // In the older layout "x, Value: 5" gives x mapped to the text 5. The first blank line ends
    // the list, and a line that does not split into exactly two parts is an error.
    for (py::ssize_t i = marker + 1; i < count; ++i) {
        py::object line = lines[i].attr("strip")();
        if (py::len(line) == 0) break;
        py::tuple pair = core::unpack_exactly(line.attr("split")(", Value: "), 2);
        config[pair[0]] = pair[1];
    }
    return config;
}

py::object read_text(py::handle path) {
    py::object file = py::module_::import("builtins").attr("open")(path);
    py::object contents;
    // Closing in both branches keeps file handles from piling up while get_configs goes through
    // many files.
    try {
        contents = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return contents;
}

py::object get_configs(py::object self, bool raise_if_incomplete) {
    py::object path = py::module_::import("pathlib").attr("Path")(self.attr("input_path"));
    py::dict result;
    // A path to a file stands for its directory, so the logs beside it and below it are read as
    // well.
    if (py::bool_(path.attr("is_file")()))
        path = path.attr("parent");
    else if (!py::bool_(path.attr("is_dir")()))
        raise(PyExc_ValueError, "Expected input path to be a directory");
    // The walk covers all levels and also yields directories, which the next line passes over.
    for (py::handle entry : path.attr("rglob")("*")) {
        if (!py::bool_(entry.attr("is_file")())) continue;
        py::object contents = read_text(entry);
        if (text(contents).find(COST_MARKER) == std::string::npos) continue;
        py::object config = self.attr("_get_config")(contents);
        // The log has a cost but no incumbent: this stops the whole call or leaves out just this
        // file, depending on the flag.
        if (config.is_none()) {
            if (raise_if_incomplete) raise(PyExc_ValueError, "Expected to find config on " + text(path));
            continue;
        }
        // Empty configurations are left out without an error, even with raise_if_incomplete.
        if (py::len(config) > 0) result[py::str(entry)] = config;
    }
    return result;
}

}  // namespace

void init_tuning_configurators_utils_smac(py::module_ &m) {
    ClassBuilder cls(m, "SMACParser");
    cls.def("__init__", [](py::object self, py::object input_path) { self.attr("input_path") = input_path; },
            py::arg("self"), py::arg("input_path"));
    cls.def("get_configs", &get_configs, py::arg("self"), py::arg("raise_if_incomplete") = true);
    // ZVTParser binds the same shared function, so a change to its arguments affects both parsers.
    cls.def("save_configs", &configurators::save_parsed_configs, py::arg("self"), py::arg("output_path"),
            py::arg("scenario_path"), py::arg("name"));
    cls.def("_get_config", &get_config, py::arg("self"), py::arg("contents"));
    m.attr("SMACParser") = cls.build();
    core::set_docs(m, {
        {"SMACParser",
         "SMACParser(input_path) reads the incumbent, the best configuration found, from every SMAC\n"
         "1.4 log below the output directory input_path (or the directory of the file input_path)."},
        {"SMACParser.get_configs",
         "A dict from each log file's path to its incumbent, a dict of parameter names as SMAC\n"
         "writes them to values. Raises ValueError when input_path is no directory, or, with\n"
         "raise_if_incomplete, for a log that ended without an incumbent."},
        {"SMACParser.save_configs", "Writes the configurations found into the new directory output_path: NAME.json and the\n"
         "script NAME.sh, which reruns the configuration with NAME.sh INSTANCE SEED through the\n"
         "entry point of the scenario directory scenario_path (NAME-0, NAME-1, ... for several).\n"
         "Raises FileNotFoundError or ValueError for a scenario_path that is no scenario, and\n"
         "FileExistsError when output_path exists."},
    });
}

}  // namespace kelvane
