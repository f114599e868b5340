// kelvane.tuning.configurators.smac: SMACScenario, which writes instances.txt, params.pcs
// and scenario.txt for the SMAC 1.4 command line.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/tuning/configurators/common.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;

namespace kelvane {

namespace {

using configurators::compare;
using configurators::mod;
using configurators::text;
using configurators::write_text_file;

// Turns a tuning setup held on a Python object into the text files that SMAC 1.4 reads, and
// refuses settings that its readers would reject or silently change. The constructor lets the base
// class store the common settings, then collects the remaining keywords, together with limits
// taken from the constraints, in scenario_kwargs. The check function goes over parameters,
// conditions, instance names, the path and those options, and raises ValueError without writing a
// file. The three generate functions do no such checks themselves, so the check has to run before
// them with the same out_dir. They share no state except the attributes of self.
const char *const DOC =
    "Configurator scenario for SMAC, driven through its command line.\n\n"
    "SMAC3 version 2.0 has no command line any more: run the generated scenarios with SMAC version 1.4.\n\n"
    "entrypoint: what each evaluation runs, a function made configurable with ac, or a\n"
    "PythonBlackBox or SystemBlackBox class or object. constraints: the ExecutionConstraints of\n"
    "each evaluation, whose enforcer must be a RunSolver (ValueError otherwise). run_obj:\n"
    "\"quality\" or \"runtime\". global_cfg: further configurables tuned along. data_kwarg and\n"
    "seed_kwarg: the entrypoint's arguments that receive the instance and the seed (for a\n"
    "SystemBlackBox, None or \"instance\" and \"seed\"). input_data: the instances, a list or a\n"
    "glob pattern of files; give it together with data_kwarg, or neither. quality_regex: a\n"
    "regular expression whose first group reads the quality from the output. cost_for_crash:\n"
    "the cost reported for a failed evaluation.\n\n"
    "Further keyword arguments are SMAC scenario parameters, named as in SMAC's documentation of the scenario "
    "options (output_dir, runcount_limit, wallclock_limit, ...); they are written directly to the SMAC "
    "scenario file. generate_scenario(out_dir) then writes the scenario directory.";

// Characters that ConfigSpace's pcs reader keeps in a categorical option: it splits at
// commas and drops quotes without a word.
bool pcs_safe(const std::string &option) {
    // Blanks, quotes, commas, braces, '=' and '|' are absent here, since the params file uses them
    // as its own syntax around the options.
    static const std::string extra = "_-@.:;\\/?!$%&*+<>";
    if (option.empty()) return false;
    // The unsigned type matters: isalnum is undefined for negative char values. The test for c <
    // 128 comes first, so each byte of a non-ASCII UTF-8 character is refused whatever the locale
    // says.
    for (unsigned char c : option)
        if (!(c < 128 && std::isalnum(c)) && extra.find(static_cast<char>(c)) == std::string::npos) return false;
    return true;
}

// SMAC's reader rounds a real default to 10 decimals, as numpy's round does.
double smac_rounded(double value) {
    // For example 0.12345678901 scales to 1234567890.1, is rounded to 1234567890 and comes back as
    // 0.123456789, so the caller sees a changed default.
    double scaled = value * 1e10;
    // A huge value overflows to infinity when scaled. Returning that infinity makes it differ from
    // the finite input, so the caller refuses the default.
    if (!std::isfinite(scaled)) return scaled;
    return std::nearbyint(scaled) / 1e10;
}

// Python's repr gives the shortest digits that read back as the same double, so the error message
// shows a difference that a fixed number of decimals could hide.
std::string repr_double(double value) { return text(py::repr(py::float_(value))); }

// Why SMAC 1.4 would refuse a parameter line or read it back changed; empty when it reads
// the line as written.
std::string smac_leaf_fault(py::handle name, py::handle leaf) {
    // Faults leave here in two ways: an unreadable option raises at once with its own message,
    // while the other faults are returned as text for check_scenario_files to wrap with the
    // parameter's name.
    std::string type = text(leaf["type"]);
    if (type == "categorical" || type == "ordinal") {
        // Bool leaves skip this character test and join the other option types only for the
        // default check below.
        for (py::handle option : leaf["domain"])
            if (!pcs_safe(text(option)))
                raise(PyExc_ValueError, "SMAC cannot read the option " + text(py::repr(option)) + " of " +
                                            text(name) + ": use ASCII letters, digits and _-@.:;\\/?!$%&*+<> only");
    }
    if (type == "categorical" || type == "ordinal" || type == "bool") {
        std::vector<std::string> options = configurators::distinct_texts(leaf["domain"]);
        std::string default_text = text(leaf["default"]);
        // Options and default are compared as text, because text is what generate_params_file
        // writes for both.
        if (std::find(options.begin(), options.end(), default_text) == options.end())
            return "the default " + text(py::repr(leaf["default"])) + " is not among its options";
        return "";
    }
    // From here on only integer and real remain, and their domain is read as a pair of bounds.
    if (type != "integer" && type != "real") return "SMAC has no parameter type " + text(py::repr(leaf["type"]));
    bool whole = type == "integer";
    configurators::NumericLeaf bounds = configurators::numeric_leaf(leaf, whole);
    // The bounds are used only when no fault was reported, so this return has to stay ahead of the
    // comparisons.
    if (!bounds.fault.empty()) return bounds.fault;
    if (compare(bounds.lower, bounds.upper, Py_EQ))
        return "it has one value only, and SMAC needs a lower bound below the upper bound";
    if (whole) {
        // SMAC passes integers through floating point: past 2**53 they change.
        py::int_ limit(1LL << 53);
        // The magnitude is taken and compared as Python objects, so a bound too large for a C++
        // integer cannot overflow here. 2**53 itself still passes, and 2**53 + 1 is refused.
        for (py::handle bound : {bounds.lower, bounds.upper})
            if (compare(py::reinterpret_steal<py::object>(configurators::checked(PyNumber_Absolute(bound.ptr()))),
                        limit, Py_GT))
                return "the bound " + text(py::repr(bound)) + " is beyond 2**53, where SMAC's integers lose digits";
        return "";
    }
    double lower = 0.0, upper = 0.0, default_value = 0.0;
    configurators::as_double(bounds.lower, lower);
    configurators::as_double(bounds.upper, upper);
    configurators::as_double(bounds.default_value, default_value);
    // Two finite bounds can still fail: -1e308 and 1e308 lie 2e308 apart, which is beyond the
    // range of a double. An infinite or NaN bound is caught by the same test.
    if (!std::isfinite(upper - lower)) return "its bounds are so far apart that their difference overflows";
    double rounded = smac_rounded(default_value);
    // The comparison is exact on purpose: 0.1 survives the rounding unchanged, while 1e-11 becomes
    // 0.0 and is refused.
    if (rounded != default_value)
        return "SMAC rounds the default " + repr_double(default_value) + " to 10 decimals, which gives " +
               repr_double(rounded);
    return "";
}

// SMAC reads scenario.txt as "key = value" lines and drops comments and repeated blanks.
bool scenario_line_safe(const std::string &value) {
    // A '#' would start a comment, a second '=' would blur where the key ends, and a line break
    // would begin another entry.
    if (value.find_first_of("#=\n\r\t") != std::string::npos) return false;
    // Single blanks are allowed; two in a row are not, because the reader would shorten them and
    // so change the value.
    return value.find("  ") == std::string::npos;
}

// Stops at the first problem found. Each test mirrors something that the generate functions write,
// so a change to the written format needs a matching change here.
void check_scenario_files(py::object self, py::object out_dir) {
    for (auto item : py::dict(self.attr("generated_dict_params"))) {
        std::string fault = smac_leaf_fault(item.first, item.second);
        if (!fault.empty())
            raise(PyExc_ValueError, "SMAC cannot read the parameter " + text(item.first) + ": " + fault);
    }
    // ConfigSpace's reader splits a condition line at "&&" (a "|" is no option character), so
    // a parent value holding it names a value that does not exist.
    py::dict flat_names = self.attr("reverse_index_lookup");
    // A condition refers to its parameters by internal keys; flat_names turns them into the names
    // shown to the user. The pcs_safe test lets '&' through, so an option such as "a&&b" is only
    // refused when a condition uses it as the parent's value.
    for (py::handle condition : self.attr("_generate_constraints_to_config")()) {
        py::object value = condition.attr("value");
        if (text(value).find("&&") != std::string::npos)
            raise(PyExc_ValueError, "SMAC cannot read the parameter " + text(flat_names[condition.attr("param")]) +
                                        ": its option " + text(py::repr(value)) +
                                        " holds '&&', at which SMAC splits the condition of " +
                                        text(flat_names[condition.attr("child")]));
    }
    configurators::check_instance_names(self.attr("input_data"), "SMAC");
    py::object dir = mod("pathlib").attr("Path")(out_dir);
    // Testing this one path covers the other files too: they share the directory, and their fixed
    // names hold none of the forbidden characters.
    std::string path = text(dir / py::str("scenario.txt"));
    if (!scenario_line_safe(path))
        raise(PyExc_ValueError, "SMAC cannot read the scenario path " + text(py::repr(py::str(path))) +
                                    ": it may not hold '#', '=', a line break, a tab or two blanks in a row");
    // Keys and values are tested in the same text form that generate_scenario_file writes, so
    // numbers and other objects pass through the same conversion.
    for (auto item : py::dict(self.attr("scenario_kwargs")))
        if (!scenario_line_safe(text(item.first)) || !scenario_line_safe(text(item.second)))
            raise(PyExc_ValueError, "SMAC cannot read the scenario option " + text(item.first) + " = " +
                                        text(py::repr(item.second)) +
                                        ": it may not hold '#', '=', a line break, a tab or two blanks in a row");
}

void generate_inst_file(py::object self, py::object out_dir) {
    std::string content;
    // One instance per line, each closed by a newline; with no instances the file is empty. A line
    // break within a name would turn one instance into two.
    for (py::handle instance : self.attr("_get_instances")()) content += text(instance) + "\n";
    write_text_file(mod("pathlib").attr("Path")(out_dir) / py::str("instances.txt"), content);
}

void generate_params_file(py::object self, py::object out_dir) {
    py::dict params = self.attr("_generate_params_to_config")();
    // The call yields exactly two parts, of which only the second, a dict whose values are the
    // conditions, is used below.
    py::tuple tree = core::unpack_exactly(self.attr("_generate_constraints_tree")(), 2);
    std::string content;
    // Each parameter becomes one line: an integer x from 1 to 10 with default 5 gives "x integer
    // [1,10] [5]", and a categorical mode gives "mode categorical {'a','b'} ['a']".
    for (auto item : params) {
        py::object leaf = py::reinterpret_borrow<py::object>(item.second);
        std::string type = text(leaf["type"]);
        py::object domain = leaf["domain"];
        py::object default_value = leaf["default"];
        // Braces mark a set of options and square brackets a numeric range. The same flag decides
        // on quoting, so options and default are always quoted alike.
        bool braces = type == "categorical" || type == "ordinal" || type == "bool";
        std::string values, shown_default = text(default_value);
        if (braces) {
            // SMAC refuses an option that occurs twice: each is written once.
            for (const std::string &option : configurators::distinct_texts(domain))
                values += (values.empty() ? "'" : ",'") + option + "'";
            shown_default = "'" + shown_default + "'";
        } else {
            // Bounds and default go through the same number formatting, unquoted, in the order in
            // which the domain holds them.
            for (py::handle value : domain) values += (values.empty() ? "" : ",") + configurators::number_text(value);
            shown_default = configurators::number_text(default_value);
        }
        // The file has no separate word for bool, so such a parameter is written as a categorical
        // with its values as quoted options.
        std::string word = type == "bool" ? "categorical" : type;
        content += text(item.first) + " " + word + " " + (braces ? "{" : "[") + values + (braces ? "}" : "]") + " [" +
                   shown_default + "]\n";
    }
    // Conditions follow after all parameter lines, so both names are declared by then. A child y
    // active when mode is a gives "y | mode == 'a'".
    for (auto item : py::dict(tree[1])) {
        py::object condition = py::reinterpret_borrow<py::object>(item.second);
        content += text(condition.attr("child")) + " | " + text(condition.attr("param")) + " == '" +
                   text(condition.attr("value")) + "'\n";
    }
    write_text_file(mod("pathlib").attr("Path")(out_dir) / py::str("params.pcs"), content);
}

void generate_scenario_file(py::object self, py::object out_dir) {
    py::object dir = mod("pathlib").attr("Path")(out_dir);
    // Only the algo value is shell-quoted, as it is a command; the paths below are written bare,
    // which is why the check restricts their characters.
    py::object quote = mod("shlex").attr("quote");
    std::string content = "algo = " + text(quote(py::str(dir / py::str("wrapper.sh")))) + "\n";
    content += "paramfile = " + text(dir / py::str("params.pcs")) + "\n";
    content += "train_inst_fn = " + text(dir / py::str("instances.txt")) + "\n";
    // The options come out as the constructor left them in scenario_kwargs, including run_obj,
    // cost_for_crash and cutoff. memory_limit is there only when a memory limit is set.
    for (auto item : py::dict(self.attr("scenario_kwargs")))
        content += text(item.first) + " = " + text(item.second) + "\n";
    write_text_file(dir / py::str("scenario.txt"), content);
}

}  // namespace

void init_tuning_configurators_smac(py::module_ &m) {
    py::module_ abstract = mod("kelvane.tuning.configurators.abstract_configurator");
    py::object base = abstract.attr("AbstractConfigurator");
    ClassBuilder cls(m, "SMACScenario", py::make_tuple(base));
    cls.attr("__doc__", py::str(DOC));
    // One shared default, as a Python signature would show it; nothing here changes it.
    py::list no_configurables;
    py::float_ crash_cost(2147483647.0);
    // The parameter names, their order and their defaults appear here and again in the py::arg
    // list below; the two have to be changed together.
    const core::Params signature{"self", "entrypoint", "constraints", "run_obj",
                                 core::with_default("global_cfg", no_configurables),
                                 core::with_default("data_kwarg", py::none()),
                                 core::with_default("seed_kwarg", py::none()),
                                 core::with_default("input_data", py::none()),
                                 core::with_default("quality_regex", py::none()),
                                 core::with_default("cost_for_crash", crash_cost),
                                 core::var_kwargs("scenario_kwargs")};
    py::object init = cls.function(
        "__init__", &signature,
        [base](py::object self, py::object entrypoint, py::object constraints, py::object run_obj,
               py::object global_cfg, py::object data_kwarg, py::object seed_kwarg, py::object input_data,
               py::object quality_regex, py::object cost_for_crash, py::kwargs kwargs) {
            if (global_cfg.is_none()) global_cfg = py::list();
            // This must run first, since the code below reads self.constraints and self.run_obj.
            // The base's __init__ is called explicitly because self.__init__ would lead back here.
            base.attr("__init__")(self, "smac", entrypoint, global_cfg, constraints, run_obj, data_kwarg, seed_kwarg,
                                  quality_regex, py::arg("input_data") = input_data,
                                  py::arg("cost_max") = cost_for_crash);
            py::dict options;
            for (auto item : kwargs) options[item.first] = item.second;
            // The attribute refers to this same dict, so entries added or removed further down
            // also show in scenario_kwargs.
            self.attr("scenario_kwargs") = options;
            // The constraint decides on memory: its limit replaces a memory_limit given by the
            // caller, and without a limit the caller's entry is dropped.
            py::object memory = self.attr("constraints").attr("s_real_memory");
            // SMAC 1.4 refuses memory_limit = None: no limit, no line.
            if (memory.is_none()) {
                // The lookup comes first because deleting a missing key would leave a Python
                // KeyError set.
                if (options.contains("memory_limit")) PyDict_DelItemString(options.ptr(), "memory_limit");
            } else {
                options["memory_limit"] = memory;
            }
            options["run_obj"] = self.attr("run_obj");
            options["cost_for_crash"] = cost_for_crash;
            // Here the caller's value wins, unlike with memory: a given cutoff stays. Otherwise an
            // s_wall_time of 30 becomes cutoff = 30, and with neither the constructor raises.
            if (!options.contains("cutoff")) {
                py::object wall = constraints.attr("s_wall_time");
                if (wall.is_none())
                    raise(PyExc_ValueError, "Expected to find either constraints.s_wall_time or cutoff attribute set");
                options["cutoff"] = wall;
            }
        },
        py::arg("self"), py::arg("entrypoint"), py::arg("constraints"), py::arg("run_obj"),
        py::arg("global_cfg") = no_configurables, py::arg("data_kwarg") = py::none(), py::arg("seed_kwarg") = py::none(),
        py::arg("input_data") = py::none(), py::arg("quality_regex") = py::none(),
        py::arg("cost_for_crash") = crash_cost);
    cls.attr("__init__", init);
    cls.def("_check_scenario_files", &check_scenario_files, py::arg("self"), py::arg("out_dir"));
    cls.def("_generate_inst_file", &generate_inst_file, py::arg("self"), py::arg("out_dir"));
    cls.def("_generate_params_file", &generate_params_file, py::arg("self"), py::arg("out_dir"));
    cls.def("_generate_scenario_file", &generate_scenario_file, py::arg("self"), py::arg("out_dir"));
    m.attr("SMACScenario") = cls.build();
}

}  // namespace kelvane
