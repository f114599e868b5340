// kelvane.tuning.configurators.zvt: ZVTScenario, which writes instances.txt, settings.txt
// and the parameter tree conf.xml for the ZVT configurator.
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/values.hpp"
#include "kelvane/tuning/configurators/common.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;

namespace kelvane {

namespace {

using configurators::mod;
using configurators::text;
using configurators::write_text_file;

const char *const DOC =
    "Handles the creation of all the needed files to use the ZVT AC tool over a configurable function.\n\n"
    "entrypoint, constraints, run_obj, global_cfg, data_kwarg, seed_kwarg, input_data and quality_regex are\n"
    "as for SMACScenario. seed: the seed written beside every instance in instances.txt and into\n"
    "settings.txt. cost_min, cost_max: ZVT's settings of those names; cost_max is also the cost\n"
    "of a failed evaluation. eval_time_limit: the time limit of one evaluation, by default the constraints'\n"
    "s_wall_time (ValueError when neither is set). default_as_elite: mark the default\n"
    "configuration as elite in conf.xml. Further keyword arguments go into settings.txt.";

// Writes one line per instance with the seed in front: seed 42 and instance /data/a.cnf give "42
// /data/a.cnf". With no instances the file is still written, empty.
void generate_inst_file(py::object self, py::object out_dir) {
    std::string seed = text(self.attr("seed")), content;
    for (py::handle instance : self.attr("_get_instances")()) content += seed + " " + text(instance) + "\n";
    write_text_file(mod("pathlib").attr("Path")(out_dir) / py::str("instances.txt"), content);
}

// Writes a number in plain decimal notation, never with an exponent: 50 decimals, then the
// trailing zeros cut off. 0.5 comes out as "0.5", and 1e-60, too small for 50 decimals, as "0.0".
std::string format_real(py::handle x) {
    std::string fixed = text(py::str("{:.50f}").attr("format")(x));
    // Infinity and NaN format without a dot and are refused here. The dot is also what stops the
    // zero stripping below from eating into the whole part, as in 100.
    if (fixed.find('.') == std::string::npos) raise(PyExc_ValueError, "Expected to find a dot in " + fixed);
    while (!fixed.empty() && fixed.back() == '0') fixed.pop_back();
    // A whole number has lost all its decimals by now: 3 has become "3." and is completed to
    // "3.0".
    if (fixed.back() == '.') fixed += "0";
    return fixed;
}

// Why ZVT cannot take a parameter as its leaf describes it; empty when it can.
std::string zvt_leaf_fault(py::handle name, py::handle leaf) {
    // Faults reach the caller in two ways: a bad option raises at once with its own message, while
    // an unknown type or a bad bound is returned as text, to which check_scenario_files adds the
    // parameter's name.
    std::string type = text(leaf["type"]);
    if (type == "categorical" || type == "bool") {
        // domain_from_info joins the options with commas inside braces, so an option holding one
        // of these characters could not be told apart from the list's own punctuation.
        for (py::handle option : leaf["domain"]) {
            std::string value = text(option);
            if (value.empty() || value.find_first_of(" \t\n\r\v\f,{}") != std::string::npos)
                raise(PyExc_ValueError, "ZVT cannot read the option " + text(py::repr(option)) + " of " + text(name) +
                                            ": it may not be empty nor hold white space, ',', '{' or '}'");
        }
        return "";
    }
    if (type != "integer" && type != "real") return "ZVT has no parameter type " + text(py::repr(leaf["type"]));
    configurators::NumericLeaf bounds = configurators::numeric_leaf(leaf, type == "integer");
    // Integers are done here, with the fault or the empty text that numeric_leaf gave, because
    // domain_from_info does not write their bounds with format_real.
    if (!bounds.fault.empty() || type == "integer") return bounds.fault;
    // Real bounds go with 50 decimals: a bound that they do not hold reads back changed.
    for (py::handle bound : {bounds.lower, bounds.upper}) {
        // The bound is written just as domain_from_info will write it, then read back as a Python
        // float. 0.5 survives this; 1e-60 is written as "0.0", reads back as 0 and is reported.
        std::string written = format_real(bound);
        if (!configurators::compare(mod("builtins").attr("float")(py::str(written)), bound, Py_EQ))
            return "the bound " + text(py::repr(bound)) + " is written with 50 decimals as " + written;
    }
    return "";
}

// Writes nothing and raises ValueError at the first parameter or setting that does not fit the
// files. The directory argument is unused, hence unnamed, but the Python method still takes it.
void check_scenario_files(py::object self, py::object) {
    for (auto item : py::dict(self.attr("generated_dict_params"))) {
        std::string fault = zvt_leaf_fault(item.first, item.second);
        if (!fault.empty()) raise(PyExc_ValueError, "ZVT cannot read the parameter " + text(item.first) + ": " + fault);
    }
    configurators::check_instance_names(self.attr("input_data"), "ZVT");
    // settings.txt holds one "name = value" per line, so a line break in either part would begin
    // another line. cost_min and cost_max are checked here too, since the constructor puts them
    // into scenario_kwargs.
    for (auto item : py::dict(self.attr("scenario_kwargs")))
        if (text(item.first).find_first_of("\n\r") != std::string::npos ||
            text(item.second).find_first_of("\n\r") != std::string::npos)
            raise(PyExc_ValueError, "ZVT cannot read the setting " + text(py::repr(item.first)) +
                                        ": it may not hold a line break");
}

// Gives the domain in the notation of conf.xml: options as "{a,b}", reals as "[0.0, 1.5]",
// integers as "[1, 10]".
std::string domain_from_info(py::handle info) {
    std::string type = text(info["type"]);
    py::list domain = py::list(info["domain"]);
    if (type == "categorical" || type == "bool") {
        // Distinct values in their first-occurrence order, so the file is the same on every run.
        std::string joined;
        // The comma is left out only while nothing has been joined yet. This relies on options not
        // being empty, which zvt_leaf_fault ensures: an empty first option would lose its comma.
        for (const std::string &value : configurators::distinct_texts(domain))
            joined += (joined.empty() ? "" : ",") + value;
        return "{" + joined + "}";
    }
    if (type == "real") {
        std::vector<std::string> bounds;
        for (py::handle value : domain) bounds.push_back(format_real(value));
        // at() throws when a real domain has fewer than two values; values after the second are
        // ignored.
        return "[" + bounds.at(0) + ", " + bounds.at(1) + "]";
    }
    // Every type not handled above ends up here and is written as an integer range.
    return "[" + configurators::number_text(domain[0], true) + ", " + configurators::number_text(domain[1], true) + "]";
}

// Builds the whole tree in memory: an artificial root node, the parameters nested below the
// parameter they depend on, then a seedgenome with the default values. Only the last step,
// _generate_conf_file, touches the disk.
void generate_params_file(py::object self, py::object out_dir) {
    py::object et = mod("xml.etree.ElementTree");
    py::dict parameters = self.attr("_generate_params_to_config")();
    py::object algconf = et.attr("Element")("algconf");
    py::dict root_attributes;
    root_attributes["type"] = "and";
    root_attributes["name"] = "root";
    // The root's domain holds the single value 0, the same value that the seedgenome gives it
    // further down.
    root_attributes["domain"] = "[0, 0]";
    root_attributes["ignore"] = "true";
    py::object root = et.attr("SubElement")(algconf, "node", root_attributes);
    // by_param is keyed by the parameters that others depend on; by_child maps a dependent
    // parameter to its condition, whose param and value name the parent and the parent's value
    // that activates it.
    py::tuple tree = core::unpack_exactly(self.attr("_generate_constraints_tree")(), 2);
    py::dict by_param = tree[0], by_child = tree[1];
    // Placed parameters are removed from this copy; the full dictionary is needed again for the
    // seedgenome.
    py::dict to_fill = parameters.attr("copy")();
    py::dict graph_to_xml;
    // Each pass places the parameters whose parent already has a node, so their order does not
    // matter. If c depends on b, b on a, and they come as c, b, a, the first pass places a, the
    // second b and the third c.
    while (py::len(to_fill) > 0) {
        py::list generated;
        for (auto item : to_fill) {
            std::string name = text(item.first);
            py::dict attributes;
            attributes["type"] = "and";
            attributes["name"] = name;
            // The trailing space belongs to the prefix: parameter alpha gets "-alpha ", which
            // keeps the name apart from a value put after it.
            attributes["prefix"] = "-" + name + " ";
            attributes["domain"] = domain_from_info(item.second);
            // A parameter with dependents becomes an "or" node; the others stay "and".
            if (by_param.contains(item.first)) attributes["type"] = "or";
            py::object parent = root;
            if (by_child.contains(item.first)) {
                py::object condition = by_child[item.first];
                attributes["or-domain"] = "{" + text(condition.attr("value")) + "}";
                py::object parent_name = condition.attr("param");
                // The parent has no node yet. The parameter is not added to generated, so it stays
                // in to_fill for the next pass.
                if (!graph_to_xml.contains(parent_name)) continue;
                parent = graph_to_xml[parent_name];
            }
            graph_to_xml[item.first] = et.attr("SubElement")(parent, "node", attributes);
            generated.append(item.first);
        }
        // A pass that places nothing would repeat forever. It happens when conditions form a
        // circle or name a parent that is not among the parameters.
        if (generated.empty()) raise(PyExc_ValueError, "Expected to generate parameter nodes. Are Choices recursive?");
        // Deleting waits until the pass is over, since a Python dict must not change size while it
        // is being iterated.
        for (py::handle name : generated) PyDict_DelItem(to_fill.ptr(), name.ptr());
    }
    py::dict genome_attributes;
    // The attribute is left out altogether when the default is not elite, rather than written as
    // "false".
    if (core::truth(self.attr("default_as_elite"))) genome_attributes["elite"] = "true";
    py::object genome = et.attr("SubElement")(algconf, "seedgenome", genome_attributes);
    py::dict root_param;
    root_param["name"] = "root";
    root_param["value"] = "0";
    et.attr("SubElement")(genome, "param", root_param);
    // Every parameter gets its default here, including those whose condition the parents' defaults
    // do not meet.
    for (auto item : parameters) {
        py::dict attributes;
        attributes["name"] = item.first;
        std::string type = text(item.second["type"]);
        py::object default_value = item.second["default"];
        attributes["value"] = type == "integer" || type == "real"
                                  ? py::str(configurators::number_text(default_value, type == "integer"))
                                  : py::str(default_value);
        et.attr("SubElement")(genome, "param", attributes);
    }
    self.attr("_generate_conf_file")(out_dir, algconf);
}

// Writes conf.xml twice: first the bare tree, which minidom then parses from that same file, and
// then the indented text over it.
void generate_conf_file(py::object, py::object out_dir, py::object algconf) {
    py::object path = mod("pathlib").attr("Path")(out_dir) / py::str("conf.xml");
    path.attr("write_bytes")(mod("xml.etree.ElementTree").attr("tostring")(algconf));
    py::object pretty = mod("xml.dom.minidom").attr("parse")(py::str(path)).attr("toprettyxml")(py::arg("indent") = "\t");
    py::list kept;
    // Lines of nothing but white space are dropped, among them the empty piece after the final
    // line break, so the file ends without one.
    for (py::handle line : pretty.attr("split")("\n"))
        if (core::truth(line.attr("strip")())) kept.append(line);
    // UTF-8 is what an XML reader assumes when the declaration names no encoding, as is the case
    // here.
    path.attr("write_bytes")(py::str("\n").attr("join")(kept).attr("encode")("utf-8"));
}

// Gives the way from the scenario directory to the instances directory. With "/" as the target, a
// scenario in /home/u/run gets "../../..".
std::string instances_dir(py::object self, py::object scenario_dir) {
    py::object os_path = mod("os").attr("path");
    py::object target = self.attr("get_instances_directory")(scenario_dir);
    return text(os_path.attr("relpath")(target, os_path.attr("abspath")(scenario_dir)));
}

// Settings are laid down in three layers, later ones winning: the defaults, the user's keyword
// arguments, and the wrapper entries.
void generate_scenario_file(py::object self, py::object out_dir) {
    py::dict extra = self.attr("scenario_kwargs").attr("copy")();
    py::dict settings;
    settings["population"] = 25;
    settings["generations"] = 30;
    settings["min_generations"] = 0;
    settings["max_age"] = 3;
    settings["eval_group_size"] = 8;
    settings["eval_time_limit"] = self.attr("eval_time_limit");
    settings["tuner_rt_limit"] = py::int_(9223372036LL);
    settings["tuner_evals_limit"] = py::int_(2147483648LL);
    settings["winners_percentage"] = 0.1;
    settings["mutation_probability"] = 0.1;
    settings["sigma_percentage"] = 1.0;
    settings["crossover_operator"] = "zvt";
    settings["crossover_probability"] = 0.1;
    settings["objective"] = "sum";
    settings["cost_tolerance"] = 0.05;
    settings["use_elite_group"] = true;
    settings["instances_selector"] = "ilinear";
    settings["instances_dir"] = instances_dir(self, out_dir);
    settings["instances_min"] = 1;
    settings["instances_max"] = 0;
    settings["instances_gen_max"] = -2;
    settings["seed"] = self.attr("seed");
    // A keyword argument replaces the default of the same name, so population=50 overrides 25, and
    // a name not listed above is added. cost_min and cost_max also arrive this way.
    for (auto item : extra) settings[item.first] = item.second;
    // Set after the user's settings, so that a keyword argument cannot replace the wrapper that
    // gets called.
    settings["wrapper_exe"] = "bash";
    settings["wrapper_name"] = "wrapper.sh";
    std::string content;
    for (auto item : settings) content += text(item.first) + " = " + text(item.second) + "\n";
    write_text_file(mod("pathlib").attr("Path")(out_dir) / py::str("settings.txt"), content);
}

}  // namespace

void init_tuning_configurators_zvt(py::module_ &m) {
    py::object base = mod("kelvane.tuning.configurators.abstract_configurator").attr("AbstractConfigurator");
    ClassBuilder cls(m, "ZVTScenario", py::make_tuple(base));
    cls.attr("__doc__", py::str(DOC));
    // One shared default, as a Python signature would show it; nothing here changes it.
    py::list no_configurables;
    // Names, order and defaults are spelled out both here and in the py::arg list after the
    // lambda; a change to one must be made in the other.
    const core::Params signature{"self", "entrypoint", "constraints", "run_obj", "seed", "cost_min", "cost_max",
                                 core::with_default("global_cfg", no_configurables),
                                 core::with_default("eval_time_limit", py::none()),
                                 core::with_default("data_kwarg", py::none()),
                                 core::with_default("seed_kwarg", py::none()),
                                 core::with_default("input_data", py::none()),
                                 core::with_default("quality_regex", py::none()),
                                 core::with_default("default_as_elite", py::bool_(false)),
                                 core::var_kwargs("scenario_kwargs")};
    py::object init = cls.function(
        "__init__", &signature,
        [base](py::object self, py::object entrypoint, py::object constraints, py::object run_obj, py::object seed,
               py::object cost_min, py::object cost_max, py::object global_cfg, py::object eval_time_limit,
               py::object data_kwarg, py::object seed_kwarg, py::object input_data, py::object quality_regex,
               py::object default_as_elite, py::kwargs kwargs) {
            // An explicit None gets a fresh list, so the base class is handed a list when the
            // caller has no global configuration.
            if (global_cfg.is_none()) global_cfg = py::list();
            // cost_max goes two ways: to the base class here, and through the options below into
            // settings.txt.
            base.attr("__init__")(self, "zvt", entrypoint, global_cfg, constraints, run_obj, data_kwarg, seed_kwarg,
                                  quality_regex, py::arg("input_data") = input_data, py::arg("cost_max") = cost_max);
            py::dict options;
            for (auto item : kwargs) options[item.first] = item.second;
            options["cost_min"] = cost_min;
            options["cost_max"] = cost_max;
            self.attr("scenario_kwargs") = options;
            self.attr("default_as_elite") = default_as_elite;
            // Only None triggers the fallback: with s_wall_time 60, a limit of 10 stays 10 and a
            // missing one becomes 60. Failing here means that generate_scenario_file does not meet
            // a missing limit.
            if (eval_time_limit.is_none()) {
                eval_time_limit = constraints.attr("s_wall_time");
                if (eval_time_limit.is_none())
                    raise(PyExc_ValueError, "Expected to find either constraints.s_wall_time or eval_time_limit set");
            }
            self.attr("eval_time_limit") = eval_time_limit;
            self.attr("seed") = seed;
        },
        py::arg("self"), py::arg("entrypoint"), py::arg("constraints"), py::arg("run_obj"), py::arg("seed"),
        py::arg("cost_min"), py::arg("cost_max"), py::arg("global_cfg") = no_configurables,
        py::arg("eval_time_limit") = py::none(), py::arg("data_kwarg") = py::none(),
        py::arg("seed_kwarg") = py::none(), py::arg("input_data") = py::none(), py::arg("quality_regex") = py::none(),
        py::arg("default_as_elite") = false);
    cls.attr("__init__", init);
    cls.def("_check_scenario_files", &check_scenario_files, py::arg("self"), py::arg("out_dir"));
    cls.def("_generate_inst_file", &generate_inst_file, py::arg("self"), py::arg("out_dir"));
    cls.def("_generate_params_file", &generate_params_file, py::arg("self"), py::arg("out_dir"));
    cls.def("_generate_conf_file", &generate_conf_file, py::arg("self"), py::arg("out_dir"), py::arg("algconf"));
    cls.def("_generate_scenario_file", &generate_scenario_file, py::arg("self"), py::arg("out_dir"));
    // The argument is ignored, as the answer is the same for every scenario. instances_dir calls
    // this through self and turns the result into a relative path.
    cls.def_static("get_instances_directory", [](py::object) { return py::str("/"); }, py::arg("scenario_dir"));
    m.attr("ZVTScenario") = cls.build();
    core::set_docs(m, {
        {"ZVTScenario.get_instances_directory",
         "The directory that instances_dir of settings.txt leads to from the scenario directory: /.\n"
         "instances.txt holds each instance as given: the absolute paths of the files that a glob\n"
         "pattern in input_data matches, the items of an input_data list unchanged. Give a list of\n"
         "files as absolute paths, since ZVT reads the instances under this directory."},
    });
}

}  // namespace kelvane
