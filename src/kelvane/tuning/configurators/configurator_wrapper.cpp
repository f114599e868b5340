// kelvane.tuning.configurators.configurator_wrapper: the "wrapper-args" subcommand. It
// reruns the entry point with "args" under runsolver and prints the configurator's line.
#include "kelvane/blackbox/enforcer.hpp"
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/values.hpp"
#include "kelvane/tuning/configurators/common.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using kelvane::core::ClassBuilder;

namespace kelvane {

namespace {

using configurators::mod;
using configurators::RUN_MARK_VARIABLE;
using configurators::text;

// Flushing with each line keeps nothing back in Python's buffer, so a reader on the other end of a
// pipe gets the line at once.
void say(py::handle line) { mod("builtins").attr("print")(line, py::arg("flush") = true); }

// Goes through the lines and overwrites the result on each match, so the last one wins: with "cost
// (\d+)" the lines "cost 9" and "cost 7" give the text "7". Python's match() ties the pattern to
// the start of a line, so a value further in needs a pattern that covers what precedes it. The
// pattern must have a group 1, otherwise the first match raises.
py::object matching_output(py::object content, py::object reg) {
    py::object pattern = mod("re").attr("compile")(reg);
    py::object found = py::none();
    for (py::handle line : content.attr("splitlines")()) {
        py::object match = pattern.attr("match")(line);
        if (!match.is_none()) found = match.attr("group")(1);
    }
    return found;
}

// In Python a bool is an int too; excluding it keeps False from passing for exit status 0.
bool equals_int(py::handle value, long long expected) {
    long long v = 0;
    return core::small_int(value.ptr(), v) && !PyBool_Check(value.ptr()) && v == expected;
}

// A quality that is not a finite number (text, nan, inf) is no quality at all: a
// configurator cannot rank it.
bool is_number_text(py::handle quality) {
    try {
        // Text such as "n/a" raises ValueError here, while "nan" and "1e400" (which becomes inf)
        // convert and are turned down by isfinite below.
        py::object value = mod("builtins").attr("float")(quality);
        return core::truth(mod("math").attr("isfinite")(value));
    } catch (py::error_already_set &error) {
        // Only ValueError means "not a number"; anything else is passed on to the caller.
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// An absent report and an absent key both come back as None, so the caller needs a single test for
// "not known".
py::object report_key(py::handle report, const char *key) {
    if (report.is_none()) return py::none();
    return report.attr("get")(key);
}

// Picks the first status that applies, in the order ABORT, MEMOUT, TIMEOUT, then SUCCESS or
// CRASHED, and afterwards formats it for the configurator's template. The order matters: a run
// over its memory limit is a MEMOUT even if it also ran out of time or printed a quality.
void report_result(py::object self, py::object bb) {
    py::object configurator = self.attr("configurator");
    py::object args = self.attr("args");
    py::object report = bb.attr("completed_enforcer");
    py::object status_code = report_key(report, "solver_status");
    py::object max_mem = report_key(report, "max_mem");
    bool limit_hit = !report_key(report, "max_cpu_time").is_none() || !report_key(report, "max_wall_time").is_none();
    std::string run_obj = text(configurator.attr("run_obj"));
    std::string template_name = text(configurator.attr("template_name"));
    py::object cost_max = configurator.attr("cost_max");
    std::string status;
    py::object quality;
    // A failure before the run started (loading, names, values, the seed, the instance) is an
    // ABORT, whatever its status; once the run has started, any ending that is no success is a
    // crash of the run.
    long long code = 0;
    // All conditions must hold: no start mark, no limit reported and a nonzero integer status. If
    // the inner run rejects its seed and exits with 1, that is an ABORT; exit status 2 after the
    // mark was written goes on to the branches below.
    bool failed_before_run = !core::truth(self.attr("run_started")) && max_mem.is_none() && !limit_hit &&
                             core::small_int(status_code.ptr(), code) && !PyBool_Check(status_code.ptr()) && code != 0;
    if (failed_before_run) {
        status = "ABORT";
        quality = py::int_(0);
        self.attr("report_error")(bb);
    } else {
        quality = report_key(report, "usr_time");
        if (run_obj == "quality") {
            // The user time set above is replaced even when nothing matches, so a missing quality
            // stays None and is not mistaken for a time.
            quality = matching_output(bb.attr("stdout"), configurator.attr("quality_regex"));
            if (!quality.is_none() && !is_number_text(quality)) quality = py::none();
        }
        if (!max_mem.is_none()) {
            // With the objective "quality", a run stopped by a time limit is a TIMEOUT only if it
            // left no usable quality; one that printed a value before the limit falls through to
            // SUCCESS.
            status = "MEMOUT";
        } else if (limit_hit && (run_obj == "runtime" || quality.is_none())) {
            status = "TIMEOUT";
            // Replaces the measured user time: a run stopped at 59.8 seconds with a cost_max of
            // 1000 is reported as 1000, so that it ranks behind runs that finished.
            if (template_name == "smac") quality = cost_max;
        } else if (run_obj == "runtime" && equals_int(status_code, 0) && quality.is_none()) {
            // Exit status 0 without a user time leaves nothing to rank by, hence a crash rather
            // than a success.
            status = "CRASHED";
            say(py::str("PROCESS TERMINATED CORRECTLY BUT QUALITY IS NONE"));
            self.attr("report_error")(bb);
        } else if (run_obj == "runtime" && equals_int(status_code, 0)) {
            status = "SUCCESS";
        } else if (run_obj == "quality" && !quality.is_none()) {
            status = "SUCCESS";
        } else {
            status = "CRASHED";
            self.attr("report_error")(bb);
        }
    }
    if (template_name == "smac") {
        // SMAC 1.4 turns a None field into a crash of its own: a crash costs cost_max, a
        // missing time is no time.
        if (status == "CRASHED" || quality.is_none()) quality = cost_max;
        py::object cpu_time = report_key(report, "cpu_time");
        if (cpu_time.is_none()) cpu_time = py::float_(0.0);
        // The fields go by position: status, CPU time, run length, quality, seed, instance
        // specifics. A successful run may give "SUCCESS, 1.5, 0, 1.4, 42, 0", where 1.5 is the CPU
        // time and 1.4 the user time taken as quality.
        say(py::str("Result of this algorithm run: " + status + ", " + text(cpu_time) + ", " + text(args.attr("runlen")) +
                    ", " + text(quality) + ", " + text(args.attr("seed")) + ", " +
                    text(args.attr("instance_specifics"))));
    } else if (template_name == "zvt") {
        // ABORT carries no number, SUCCESS the quality, as in "ZVT SUCCESS 12.5"; TIMEOUT, MEMOUT
        // and CRASHED all carry cost_max.
        if (status == "ABORT")
            say(py::str("ZVT " + status));
        else if (status == "SUCCESS")
            say(py::str("ZVT " + status + " " + text(quality)));
        else
            say(py::str("ZVT " + status + " " + text(cost_max)));
    }
}

void report_error(py::object, py::object bb) {
    say(py::str("----- STDOUT -----"));
    say(bb.attr("stdout"));
    say(py::str("----- STDERR -----"));
    say(bb.attr("stderr"));
}

// Builds the command line that the entry point's "args" subcommand reads. The two placeholders
// must come directly after "args", since that parser takes the instance and seed by position and
// treats the rest as name and value pairs.
py::object get_blackbox(py::object self) {
    py::object configurator = self.attr("configurator");
    py::object system = mod("kelvane.blackbox").attr("SystemBlackBox");
    py::list arguments;
    arguments.append(mod("sys").attr("executable"));
    arguments.append(configurator.attr("_get_entrypoint_path")());
    arguments.append(py::str("args"));
    arguments.append(system.attr("Instance"));
    arguments.append(system.attr("Seed"));
    for (py::handle item : self.attr("params")) arguments.append(item);
    return system(arguments, py::arg("constraints") = configurator.attr("constraints"));
}

// Does not return normally: it ends in sys.exit, which raises SystemExit. The methods are called
// through self, so an override in a Python subclass takes effect.
void wrapper_main(py::object self) {
    py::object args = self.attr("args");
    say(py::str("INSTANCE: " + text(args.attr("instance")) + ", SEED: " + text(args.attr("seed"))));
    py::dict fields = mod("builtins").attr("vars")(args);
    std::string shown;
    for (auto item : fields) {
        // The action is the function that the subparser stored as a default, not an argument from
        // the command line.
        if (text(item.first) == "action") continue;
        shown += (shown.empty() ? "" : ", ") + text(item.first) + "=" + text(py::repr(item.second));
    }
    say(py::str("PARAMETERS: " + shown));
    py::object bb = self.attr("get_blackbox")();
    py::object configurator = self.attr("configurator");
    // Configurators run evaluations side by side: each gets its own watcher file.
    py::object constraints = blackbox::private_constraints(configurator.attr("constraints"));
    // The inner run writes into this file just before it starts the entry point, so that its
    // exit status tells a failure before the run (ABORT) from one during it. The file has
    // no name and goes with this process.
    py::object mark = mod("tempfile").attr("TemporaryFile")();
    py::object environ = mod("os").attr("environ");
    // Setting os.environ also changes the environment that child processes inherit. The path leads
    // through this process's open descriptor, so the file must stay open here until the inner run
    // has ended.
    environ[py::str(RUN_MARK_VARIABLE)] = py::str("/proc/" + text(mod("os").attr("getpid")()) + "/fd/" +
                                                  text(mark.attr("fileno")()));
    try {
        bb.attr("run")(args.attr("instance"), args.attr("seed"), py::arg("constraints") = constraints);
    } catch (...) {
        // The variable is removed on both ways out, before the file is closed: afterwards the path
        // would name a closed descriptor, or another file that got the same number.
        environ.attr("pop")(RUN_MARK_VARIABLE, py::none());
        mark.attr("close")();
        throw;
    }
    environ.attr("pop")(RUN_MARK_VARIABLE, py::none());
    mark.attr("seek")(0);
    // An empty file reads as empty bytes, which count as false; the inner run's "started" counts
    // as true. This must be set before report_result, which uses it to tell ABORT from CRASHED.
    self.attr("run_started") = py::bool_(core::truth(mark.attr("read")()));
    mark.attr("close")();
    self.attr("report_result")(bb);
    py::object code = bb.attr("returncode");
    // Passes the inner run's exit status on, with 0 standing in when there is none.
    mod("sys").attr("exit")(code.is_none() ? py::int_(0) : code);
}

}  // namespace

void init_tuning_configurators_configurator_wrapper(py::module_ &m) {
    ClassBuilder cls(m, "ConfiguratorWrapper");
    cls.def("__init__",
            [](py::object self, py::object configurator, py::object args, py::object params) {
                self.attr("configurator") = configurator;
                self.attr("args") = args;
                self.attr("params") = params;
                // Gives report_result a value to read even when it is called without main.
                self.attr("run_started") = py::bool_(false);
            },
            py::arg("self"), py::arg("configurator"), py::arg("args"), py::arg("params"));
    cls.def("get_blackbox", &get_blackbox, py::arg("self"));
    cls.def("main", &wrapper_main, py::arg("self"));
    cls.def("report_result", &report_result, py::arg("self"), py::arg("bb"));
    cls.def("report_error", &report_error, py::arg("self"), py::arg("bb"));
    py::object wrapper_class = cls.build();
    m.attr("ConfiguratorWrapper") = wrapper_class;

    py::object wrapper_main_fn = core::def_function(
        m, "configurator_wrapper_main",
        [wrapper_class](py::object configurator, py::object args, py::object params) {
            wrapper_class(configurator, args, params).attr("main")();
        },
        py::arg("configurator"), py::arg("args"), py::arg("params"));
    core::def_function(
        m, "set_wrapper_subparser",
        [wrapper_main_fn](py::object configurator, py::object parent) {
            py::object sub = parent.attr("add_parser")(
                "wrapper-args", py::arg("help") = "Execute a configuration workload with the given parameters by "
                                                  "creating a subprocess and enforcing the constraints");
            // The command line's dispatcher calls this default as action(configurator, args,
            // params), so the function has to keep that parameter order.
            sub.attr("set_defaults")(py::arg("action") = wrapper_main_fn);
            // The number of positionals added here also decides where the parameter pairs begin,
            // because split_parameter_pairs counts them. For zvt there are three, so "wrapper-args
            // inst 60 7 -p 1" leaves "-p 1" as a pair. Without a type, the values, the seed
            // included, stay text.
            std::string name = text(configurator.attr("template_name"));
            if (name == "smac")
                for (const char *arg : {"instance", "instance_specifics", "cutoff", "runlen", "seed"})
                    sub.attr("add_argument")(arg);
            else if (name == "zvt")
                for (const char *arg : {"instance", "cutoff", "seed"}) sub.attr("add_argument")(arg);
        },
        py::arg("configurator"), py::arg("parent"));
    m.attr("matching_output") = core::def_function(m, "matching_output", &matching_output, py::arg("content"),
                                                   py::arg("reg"));
    core::set_docs(m, {
        {"ConfiguratorWrapper",
         "One evaluation of a configurator scenario, as wrapper.sh runs it: the inner run under the\n"
         "scenario's constraints, then the configurator's result line."},
        {"ConfiguratorWrapper.get_blackbox",
         "The SystemBlackBox of the inner run: this interpreter on the scenario's entry point with\n"
         "the instance, the seed and the parameters, under the scenario's constraints."},
        {"ConfiguratorWrapper.main",
         "Runs the evaluation and prints its result line (and, after a failure, the run's output)."},
        {"ConfiguratorWrapper.report_result",
         "Prints the configurator's result line for the finished run bb: its status, run time and\n"
         "quality."},
        {"ConfiguratorWrapper.report_error", "Prints the standard output and error of the run bb."},
        {"configurator_wrapper_main", "Runs ConfiguratorWrapper(configurator, args, params).main()."},
        {"set_wrapper_subparser",
         "Adds the subcommand wrapper-args, with the configurator's own positional arguments, to the\n"
         "subparsers parent."},
        {"matching_output",
         "The first group of the last line of content that the regular expression reg matches at\n"
         "its start, or None."},
    });
}

}  // namespace kelvane
