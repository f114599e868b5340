// kelvane.tuning.configurators.entrypoint: the command line of a configurator scenario's
// entry-point script ("json", "args"; "wrapper-args" comes from configurator_wrapper).
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/values.hpp"
#include "kelvane/tuning/configurators/common.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

namespace py = pybind11;
using kelvane::core::ClassBuilder;

namespace kelvane {

namespace {

using configurators::mod;
using configurators::RUN_MARK_VARIABLE;
using configurators::text;

// Exit status of an "args" run that failed after it started: the wrapper judges it as
// CRASHED. Status 1 stays reserved for failures before the run (ABORT).
const int RUN_FAILED_STATUS = 2;
const int BEFORE_RUN_STATUS = 1;

bool normal_solver_status(py::handle status) {
    long long value = 0;
    if (!core::small_int(status.ptr(), value)) return status.is_none();
    return value == 0 || value == 10 || value == 20 || value == 30;
}

[[noreturn]] void exit_run_failed() {
    mod("sys").attr("stdout").attr("flush")();
    mod("sys").attr("exit")(RUN_FAILED_STATUS);
    throw py::error_already_set();
}

py::object run_configured(py::object self, py::dict kwargs) {
    py::object configurator = self.attr("configurator");
    bool inner_run = text(self.attr("args").attr("command")) == "args";
    if (!inner_run) return configurator.attr("run_raw")(**kwargs);
    py::object bb = configurator.attr("_get_insance_bb")(configurator.attr("AS_RUNNABLE_ID"));
    py::object system = mod("kelvane.blackbox").attr("SystemBlackBox");
    if (PyObject_IsInstance(bb.ptr(), system.ptr()) == 1) {
        py::object process = mod("kelvane.blackbox").attr("BlackBoxRedirection").attr("Process");
        kwargs["stdout"] = process;
        kwargs["stderr"] = process;
        kwargs["constraints"] = system.attr("_DISABLE_CONSTRAINTS");
        py::object result = bb.attr("run")(**kwargs);
        // A crashed or killed solver must not count as a successful evaluation.
        if (!normal_solver_status(bb.attr("returncode"))) exit_run_failed();
        return result;
    }
    try {
        return configurator.attr("run_raw")(**kwargs);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_KeyboardInterrupt)) throw;
        if (error.matches(PyExc_SystemExit)) {
            // sys.exit() and sys.exit(0) end a run that went well; any other status is the
            // entry point's own failure, never the ABORT that status 1 would tell the wrapper.
            py::object code = error.value().attr("code");
            long long value = 0;
            if (code.is_none() || (core::small_int(code.ptr(), value) && value == 0)) throw;
            if (!PyLong_Check(code.ptr())) mod("builtins").attr("print")(code, py::arg("file") = mod("sys").attr("stderr"));
            exit_run_failed();
        }
        error.restore();
        PyErr_Print();
        exit_run_failed();
    }
}

py::dict parse_args(py::object self) {
    py::object args = self.attr("args");
    py::dict lookup = self.attr("configurator").attr("reverse_index_lookup");
    py::dict result;
    if (text(args.attr("command")) == "json") {
        py::object config = py::dict();
        py::object path = args.attr("cfg_json");
        if (core::truth(path)) {
            py::object file = mod("builtins").attr("open")(path);
            try {
                config = mod("json").attr("load")(file);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        }
        for (py::handle item : config.attr("items")()) {
            py::tuple pair = core::unpack_exactly(item, 2);
            result[lookup[pair[0]]] = pair[1];
        }
        return result;
    }
    py::list params = self.attr("params");
    for (std::size_t i = 0; i + 1 < params.size(); i += 2) {
        py::object name = params[i].attr("__getitem__")(py::slice(1, PY_SSIZE_T_MAX, 1));
        result[lookup[name]] = params[i + 1];
    }
    return result;
}

py::object get_instance(py::object self) {
    py::object builtins = mod("builtins");
    py::dict table;
    table["int"] = builtins.attr("int");
    table["str"] = py::cpp_function([](py::object x) { return x; });
    table["float"] = builtins.attr("float");
    return table[self.attr("input_type")](self.attr("args").attr("instance"));
}

py::dict prepare_kwargs(py::object self) {
    py::object configurator = self.attr("configurator");
    py::object data_kwarg = configurator.attr("data_kwarg");
    py::object seed_kwarg = configurator.attr("seed_kwarg");
    py::object instance = self.attr("get_instance")();
    py::dict kwargs;
    if (!data_kwarg.is_none()) kwargs[data_kwarg] = instance;
    if (!seed_kwarg.is_none()) kwargs[seed_kwarg] = self.attr("args").attr("seed");
    return kwargs;
}

// Tells the wrapper that the entry point starts now: what fails from here on is the run's
// failure, whatever the exit status.
void mark_run_started(py::object mark) {
    if (!mark.is_none()) configurators::write_text_file(mark, "started");
}

void entrypoint_main(py::object self) {
    // The entry point and its children never see the wrapper's mark.
    py::object mark = py::none();
    if (text(self.attr("args").attr("command")) == "args")
        mark = mod("os").attr("environ").attr("pop")(RUN_MARK_VARIABLE, py::none());
    py::object config = self.attr("parse_args")();
    self.attr("configurator").attr("configure")(config);
    py::dict kwargs = self.attr("prepare_kwargs")();
    mod("os").attr("chdir")(self.attr("cwd"));
    mark_run_started(mark);
    py::object result = run_configured(self, kwargs);
    if (text(self.attr("args").attr("command")) == "json")
        mod("builtins").attr("print")(py::str("c Return value:"), result, py::arg("flush") = true);
}

// What follows a subcommand's positional arguments are parameter pairs, handed on as they
// are: the parser would read a value such as "-h", "-high" or "--he" as its help option and
// drop a "--". `head` keeps the subcommand and its positional arguments, `pairs` the rest. A
// complete call gets "--" before its positional arguments, so that a seed or an instance that
// looks like an option ("-h", "-5") is read as a value. An instance "--" is read as a value
// too, being the first: the parser drops a "--" only once per positional argument.
void split_parameter_pairs(py::handle subparsers, const py::list &given, py::list &head, py::list &pairs) {
    if (given.empty() || !PyUnicode_Check(given[0].ptr())) return;
    py::dict choices = subparsers.attr("choices");
    if (!choices.contains(given[0])) return;
    std::size_t positionals = 0;
    for (py::handle action : choices[given[0]].attr("_actions"))
        if (py::len(action.attr("option_strings")) == 0) ++positionals;
    std::size_t end = std::min(given.size(), positionals + 1);
    py::list values = given.attr("__getitem__")(py::slice(1, static_cast<py::ssize_t>(end), 1));
    head = py::list();
    head.append(given[0]);
    if (end == positionals + 1) head.append(py::str("--"));
    for (py::handle value : values) head.append(value);
    pairs = given.attr("__getitem__")(py::slice(static_cast<py::ssize_t>(end), PY_SSIZE_T_MAX, 1));
}

}  // namespace

void init_tuning_configurators_entrypoint(py::module_ &m) {
    ClassBuilder cls(m, "TuningEntrypoint");
    cls.def("__init__",
            [](py::object self, py::object configurator, py::object args, py::object params) {
                self.attr("configurator") = configurator;
                self.attr("args") = args;
                self.attr("params") = params;
                self.attr("input_type") = configurator.attr("input_type_name");
                self.attr("cwd") = configurator.attr("at_creation_cwd");
            },
            py::arg("self"), py::arg("configurator"), py::arg("args"), py::arg("params"));
    cls.def("parse_args", &parse_args, py::arg("self"));
    cls.def("get_instance", &get_instance, py::arg("self"));
    cls.def("prepare_kwargs", &prepare_kwargs, py::arg("self"));
    cls.def("main", &entrypoint_main, py::arg("self"));
    py::object entrypoint_class = cls.build();
    m.attr("TuningEntrypoint") = entrypoint_class;

    py::object main = core::def_function(
        m, "main",
        [entrypoint_class](py::object configurator, py::object args, py::object params) {
            return entrypoint_class(configurator, args, params).attr("main")();
        },
        py::arg("configurator"), py::arg("args"), py::arg("params"));

    py::object set_execution = core::def_function(
        m, "set_execution_subparser",
        [main](py::object parent) {
            py::object json = parent.attr("add_parser")("json", py::arg("help") = "Execute a given configuration");
            json.attr("set_defaults")(py::arg("action") = main);
            json.attr("add_argument")("instance", py::arg("type") = mod("builtins").attr("str"));
            json.attr("add_argument")("seed", py::arg("type") = mod("builtins").attr("int"));
            json.attr("add_argument")("cfg_json", py::arg("type") = mod("builtins").attr("str"));
            py::object args = parent.attr("add_parser")(
                "args", py::arg("help") = "Execute a configuration workload with the given parameters");
            args.attr("set_defaults")(py::arg("action") = main);
            args.attr("add_argument")("instance", py::arg("type") = mod("builtins").attr("str"));
            args.attr("add_argument")("seed", py::arg("type") = mod("builtins").attr("int"));
        },
        py::arg("parent"));

    core::def_function(
        m, "tuning_execution",
        [set_execution](py::object configurator, py::object) {
            py::object parser = mod("argparse").attr("ArgumentParser")();
            py::object subparsers = parser.attr("add_subparsers")(
                py::arg("title") = "command", py::arg("help") = "Action to perform with the scenario",
                py::arg("dest") = "command");
            subparsers.attr("required") = true;
            set_execution(subparsers);
            mod("kelvane.tuning.configurators.configurator_wrapper").attr("set_wrapper_subparser")(configurator,
                                                                                                 subparsers);
            py::list argv = mod("sys").attr("argv");
            py::list given = argv.attr("__getitem__")(py::slice(1, PY_SSIZE_T_MAX, 1));
            py::list head = given, pairs;
            split_parameter_pairs(subparsers, given, head, pairs);
            py::tuple parsed;
            try {
                parsed = core::unpack_exactly(parser.attr("parse_known_args")(head), 2);
            } catch (py::error_already_set &error) {
                // The inner run under the wrapper: a command line it cannot read (a seed that
                // is no integer) fails before the run, with the status that tells so.
                if (error.matches(PyExc_SystemExit) && !head.empty() && text(head[0]) == "args" &&
                    py::object(error.value().attr("code")).equal(py::int_(2)))
                    mod("sys").attr("exit")(BEFORE_RUN_STATUS);
                throw;
            }
            py::list params = parsed[1];
            for (py::handle item : pairs) params.append(item);
            parsed[0].attr("action")(configurator, parsed[0], params);
        },
        py::arg("configurator"), py::arg("context"));
    core::set_docs(m, {
        {"TuningEntrypoint",
         "The inner run of one evaluation: configures the scenario's configurables from the\n"
         "parameters and calls its entry point on the instance and the seed."},
        {"TuningEntrypoint.parse_args", "The configuration given: from the JSON argument, or from the parameter pairs."},
        {"TuningEntrypoint.get_instance", "The instance to pass: the argument, read as the scenario's input type."},
        {"TuningEntrypoint.prepare_kwargs", "The keyword arguments of the entry point: the instance and the seed under their names."},
        {"TuningEntrypoint.main", "Configures the scenario and runs its entry point once."},
        {"main", "Runs TuningEntrypoint(configurator, args, params).main()."},
        {"set_execution_subparser",
         "Adds the subcommands json (instance, seed and a configuration in JSON) and args (instance,\n"
         "seed, then parameter pairs) to the subparsers parent."},
        {"tuning_execution",
         "The command line of a configurator scenario's entry point: json, args or wrapper-args,\n"
         "read from sys.argv; parameter values that look like options reach the run unchanged."},
    });
}

}  // namespace kelvane
