// The command line of an experiment directory (CliEntrypoint: submit, clean, list, execute,
// execute-raw), the console command kelvane-run and the experiment's scenario entry point,
// which show a user's mistake as one line.
#include "kelvane/running/runner.hpp"

#include "kelvane/abstractscenario/loading.hpp"
#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/closed_output.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/held_stops.hpp"

#include <signal.h>

#include <memory>
#include <string>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::def_function;
using namespace kelvane::scenario;

namespace kelvane::runner {

namespace {

// --- the command line ------------------------------------------------------------------

py::object generic_list_cls(py::module_ &m, py::object item_type) {
    // Builds a new class on each call, with `item_type` captured by its constructor. The parser
    // calls the class with an option's raw text, so --seeds 1,2,3 with int gives an object whose
    // `arg` is [1, 2, 3]. Pieces are not trimmed here: for str, "a, b" gives "a" and " b". A piece
    // that `item_type` refuses, such as an empty one for int, lets its exception out of the
    // constructor.
    ClassBuilder cls(m, "GenericList");
    cls.nested_in("_generic_list_cls.<locals>");
    cls.def("__init__",
            [item_type](py::object self, py::object text) {
                py::list items;
                for (py::handle piece : py::list(text.attr("split")(","))) items.append(item_type(piece));
                self.attr("arg") = items;
            },
            py::arg("self"), py::arg("arg"));
    return cls.build();
}

// A working directory that was removed under the process: a mistake of the user's, told rather
// than what a relative path then fails with.
void check_working_directory() {
    // os.getcwd raises FileNotFoundError when the directory no longer exists. The exception is
    // marked and thrown on as it is, so its type stays the same and reporting_user_errors finds
    // the text to show. Any other failure passes unmarked and keeps its traceback.
    try {
        module("os").attr("getcwd")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        mark_user_error(e.value(), py::str("the current working directory is gone: change to an existing directory "
                                           "and run again"));
        throw;
    }
}

// `_parse_args` of the command line `cli`: a scenario path that names no directory (the only
// NotADirectoryError that parsing raises) is a mistake of the user's.
py::object parse_command_line(py::object cli) {
    try {
        return cli.attr("_parse_args")();
    } catch (py::error_already_set &e) {
        // When the working directory is gone, check_working_directory throws its own marked error
        // from inside this handler, and that error replaces the NotADirectoryError. Otherwise the
        // path itself is at fault and the original exception is marked.
        if (e.matches(PyExc_NotADirectoryError)) {
            check_working_directory();  // a relative path names nothing then
            mark_user_error(e.value(), py::str("{} is not a directory").format(e.value()));
        }
        throw;
    }
}

// The bare action functions, before they are wrapped as static methods. add_action fills the slots
// while the class is built. The subparser setters read them later, when a command line is parsed,
// and store the chosen one as the parser's `action` default.
struct Actions {
    py::object launch, clean, list_tasks, list_solvers, list_seeds, execute, execute_raw;
};

// An option that was not given stays None, which the scenario's _check_ methods read as the whole
// set. A given one is a GenericList, whose plain list is in `arg`.
py::object unwrap_list(py::object option) { return option.is_none() ? option : option.attr("arg"); }

// execute and execute-raw run only a job of the experiment, before anything is written: its
// solver, its task (by its stored path, as a submission hands it over, or by a path that
// resolves to it from where the command was given) and its seed.
void check_job(py::object scenario, py::object task, py::object seed, py::object solver) {
    // A scenario whose `solvers` is not a dict skips this first check. The KeyError is built with
    // the solver name as its argument and marked before it is raised, so the command line shows
    // the marked sentence instead of the bare key.
    py::object solvers = scenario.attr("solvers");
    if (PyDict_Check(solvers.ptr()) && !solvers.contains(solver)) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(solver);
        mark_user_error(error, py::str("the experiment has no solver {!r}").format(solver));
        core::raise_instance(error);
    }
    py::object tasks = scenario.attr("tasks");
    py::str given(task);
    // The stored tasks are resolved absolute paths, so a relative argument matches only after it
    // is resolved against the current directory: "ab.cnf" given in /d matches the task /d/ab.cnf.
    // Nothing may change directory before this point. A mere suffix, which _check_tasks accepts
    // for submit and clean, is not enough here.
    if (!tasks.contains(given) && !tasks.contains(fs_str(resolve_path(fs_text(given)))))
        raise_user_error(PyExc_IndexError, py::str("Task {} not in set of tasks").format(given));
    // _check_seeds refuses anything but a list, so the single seed is wrapped in one.
    py::list seeds;
    seeds.append(seed);
    scenario.attr("_check_seeds")(seeds);
}

// submit, clean and the list commands call this first. execute and execute-raw do not, because
// check_job still has to resolve a relative task path from where the command was given.
void change_to_working_dir(py::object scenario) {
    py::object working_dir = scenario.attr("working_dir");
    try {
        module("os").attr("chdir")(working_dir);
    } catch (py::error_already_set &e) {
        // Only an OSError carries the `strerror` that the message needs, and only that is the
        // user's mistake. Other exceptions go on unmarked.
        if (e.matches(PyExc_OSError))
            mark_user_error(e.value(), py::str("the experiment's working directory {} cannot be entered: {}")
                                           .format(working_dir, e.value().attr("strerror")));
        throw;
    }
}

// The name that one-line errors begin with: kelvane-run under the console command, else the
// script the command came in through (python_entrypoint.py).
std::string &program_name() {
    // A function-local static shared by the whole process. running_cli_entrypoint sets it before
    // anything can fail. It stays empty when the command comes in through a script, and
    // reporting_user_errors then takes the base name of sys.argv[0].
    static std::string name;
    return name;
}

// Runs `body`; a mistake of the user's (mark_user_error) is shown as the one line
// "PROGRAM: error: TEXT" on standard error and ends the command with exit status 1, and a
// closed output ends it quietly. Any other error passes on with its traceback: that is a fault
// of the library or of the user's code.
template <class Body>
void reporting_user_errors(Body &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        // The command ends here, by this error: from now on a Ctrl-C ends it quietly.
        if (!core::end_interrupts_quietly()) PyErr_Clear();
        // The reader of the output went away (`kelvane-run DIR list seeds | head -1`).
        if (e.matches(PyExc_BrokenPipeError)) core::end_on_closed_output();
        // Ctrl-C: a stop, not an error; the command ends as the signal ends a program.
        if (e.matches(PyExc_KeyboardInterrupt)) end_as_signalled(SIGINT);
        // The mark is an attribute that mark_user_error leaves on the exception. Without a text
        // there, the error is rethrown untouched, and this includes a SystemExit that an inner
        // call of this function has already raised.
        py::object text = py::getattr(e.value(), USER_ERROR_MARK, py::none());
        if (!PyUnicode_Check(text.ptr())) throw;
        py::module_ sys = module("sys");
        py::object program = py::str(program_name());
        py::object argv = py::getattr(sys, "argv", py::none());
        if (program_name().empty() && PyList_Check(argv.ptr()) && py::len(argv) > 0)
            program = module("os").attr("path").attr("basename")(py::str(argv[py::int_(0)]));
        if (!truth(program)) program = py::str("kelvane-run");
        // Line breaks become blanks so that the report stays on one line. The text for an
        // ambiguous task, for example, has a line break before its list of candidates.
        py::object line = py::str("{}: error: {}\n").format(program, text.attr("replace")("\n", " "));
        // Standard output comes first, so that what the command has printed so far is flushed
        // before the error line is written. Either stream can be None in a process without a
        // console and is then skipped.
        for (const char *stream : {"stdout", "stderr"}) {
            py::object target = sys.attr(stream);
            if (target.is_none()) continue;
            if (std::string(stream) == "stderr") target.attr("write")(line);
            target.attr("flush")();
        }
        // SystemExit is set as the current Python error and error_already_set picks it up, so the
        // interpreter unwinds normally and exits with status 1. Calling exit here would skip
        // Python's own cleanup.
        PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
        throw py::error_already_set();
    }
}

py::object build_cli_entrypoint(py::module_ &m, py::object run_entrypoint) {
    ClassBuilder cls(m, "CliEntrypoint");
    cls.attr("__doc__", py::str("The command line of an experiment directory: calling it with the loaded experiment\n"
                                "parses the process's arguments and runs the chosen action (submit, clean,\n"
                                "list, execute or execute-raw)."));
    // Shared ownership, because the lambdas below are stored in the Python class and outlive this
    // function. A reference to a local would dangle by the time a command line is parsed.
    auto actions = std::make_shared<Actions>();
    auto holder = std::make_shared<py::object>();

    cls.def("__call__",
            [](py::object self, py::object scenario) {
                py::object args = parse_command_line(self);
                py::list drop;
                drop.append("action");
                drop.append("scenario_path");
                // The two dropped names are not parameters of an action. Whatever remains must
                // match the chosen action's parameter names exactly: "DIR submit --seeds 1,2"
                // leaves overwrite, tasks, seeds and solvers, which is the argument list of
                // launch. A new option therefore needs a parameter of the same name in its action.
                py::dict kwargs = self.attr("_cli_args_to_kwargs")(args, py::arg("drop") = drop);
                args.attr("action")(scenario, **kwargs);
            },
            py::arg("self"), py::arg("scenario"));
    cls.def_static("_cli_args_to_kwargs",
                   [](py::object args, py::object drop) {
                       py::dict kwargs;
                       // vars() returns the namespace's own dict, so its entries are copied into a
                       // new one. Deleting from the original would also remove `args.action`,
                       // which __call__ reads right after this. A name in `drop` that is not there
                       // raises KeyError.
                       kwargs.attr("update")(module("builtins").attr("vars")(args));
                       if (!drop.is_none())
                           for (py::handle name : py::list(drop))
                               if (PyDict_DelItem(kwargs.ptr(), name.ptr()) != 0) throw py::error_already_set();
                       return kwargs;
                   },
                   py::arg("args"), py::arg("drop") = py::none());

    // Defines an action twice over: the bare function goes into `slot` for the parsers, and a
    // staticmethod around it goes on the class, so that neither use passes a `self`. The names in
    // `extra` matter, since __call__ passes the parsed options by keyword.
    auto add_action = [&](const char *name, const char *doc, py::object &slot, auto &&body, auto... extra) {
        slot = cls.function(name, nullptr, body, extra...);
        slot.attr("__doc__") = py::str(doc);
        cls.attr(name, module("builtins").attr("staticmethod")(slot));
    };
    add_action("execute", "Runs one job of the experiment here, with its log lines, under its constraints.",
               actions->execute,
               [run_entrypoint](py::object scenario, py::object task, py::object seed, py::object solver) {
                   check_job(scenario, task, seed, solver);
                   run_entrypoint.attr("run")(scenario, task, seed, solver);
               },
               py::arg("scenario"), py::arg("task"), py::arg("seed"), py::arg("solver"));
    add_action("execute_raw", "Runs the solver alone on the task with the seed: no job log lines, no limits.",
               actions->execute_raw,
               [](py::object scenario, py::object task, py::object seed, py::object solver) {
                   check_job(scenario, task, seed, solver);
                   run_solver_of_job(scenario, solver, task, seed);
               },
               py::arg("scenario"), py::arg("task"), py::arg("seed"), py::arg("solver"));
    add_action("launch",
               "Hands each selected job to the submit script, in the working directory (\"submit\").\n\n"
               "Stopped by a signal, it tells on standard error how many jobs it gave back and how to\n"
               "submit them.",
               actions->launch,
               [](py::object scenario, py::object tasks, py::object seeds, py::object solvers, py::object overwrite) {
                   // The directory is changed before the selection is checked or a job is handed
                   // over, so relative paths used from here on refer to the experiment's working
                   // directory. An error while entering it leaves nothing submitted.
                   change_to_working_dir(scenario);
                   try {
                       scenario.attr("_launch_tasks")(overwrite, py::arg("tasks") = unwrap_list(tasks),
                                                      py::arg("seeds") = unwrap_list(seeds),
                                                      py::arg("solvers") = unwrap_list(solvers));
                   } catch (py::error_already_set &e) {
                       // Ctrl-C: the claims are given back already; end without a traceback.
                       if (!e.matches(PyExc_KeyboardInterrupt)) throw;
                       // Normally does not return. If the signal fails to end the process, the
                       // rethrow below still reports the interrupt, and the command does not look
                       // successful.
                       end_as_signalled(SIGINT);
                       throw;
                   }
               },
               py::arg("scenario"), py::arg("tasks"), py::arg("seeds"), py::arg("solvers"), py::arg("overwrite"));
    add_action("clean", "Removes the logs of the selected jobs (\"clean\").", actions->clean,
               [](py::object scenario, py::object tasks, py::object seeds, py::object solvers) {
                   change_to_working_dir(scenario);
                   scenario.attr("_clean_output")(py::arg("tasks") = unwrap_list(tasks),
                                                  py::arg("seeds") = unwrap_list(seeds),
                                                  py::arg("solvers") = unwrap_list(solvers));
               },
               py::arg("scenario"), py::arg("tasks"), py::arg("seeds"), py::arg("solvers"));
    add_action("list_tasks", "Prints the experiment's tasks (\"list tasks\").", actions->list_tasks,
               [](py::object scenario) {
                   change_to_working_dir(scenario);
                   scenario.attr("list_tasks")();
               },
               py::arg("scenario"));
    add_action("list_solvers", "Prints the experiment's solver names (\"list solvers\").", actions->list_solvers,
               [](py::object scenario) {
                   change_to_working_dir(scenario);
                   scenario.attr("list_solvers")();
               },
               py::arg("scenario"));
    add_action("list_seeds", "Prints the experiment's seeds (\"list seeds\").", actions->list_seeds,
               [](py::object scenario) {
                   change_to_working_dir(scenario);
                   scenario.attr("list_seeds")();
               },
               py::arg("scenario"));

    py::module_ self_module = m;
    // Looks `_generic_list_cls` up in the module when a parser is built, not when this class is.
    // The lookup thus happens after build_command_line has defined it, and each option gets a
    // class of its own.
    auto list_type = [self_module](const char *item) mutable {
        return self_module.attr("_generic_list_cls")(module("builtins").attr(item));
    };

    cls.def("_parse_args",
            [](py::object self) {
                py::module_ utils = module("kelvane.internalutils.utils");
                py::object parser = utils.attr("ErrorHandlerParser")(py::arg("description") = "Solver executer wrapper");
                parser.attr("add_argument")("scenario_path", py::arg("type") = utils.attr("path_or_err"),
                                            py::arg("help") = "Path to the scenario");
                py::object commands = parser.attr("add_subparsers")(py::arg("title") = "command",
                                                                    py::arg("help") = "Action to perform with the scenario");
                // With a command required, a line without one fails in the parser. Otherwise
                // parsing would succeed with no `action` in the result, and __call__ would fail on
                // the missing attribute.
                commands.attr("required") = true;
                // The setters are called through `self`, so a Python subclass can replace a single
                // subcommand. Each attaches its action with set_defaults, and that is how __call__
                // learns which subcommand was chosen.
                self.attr("_set_launch_subparser")(commands);
                self.attr("_set_clean_subparser")(commands);
                self.attr("_set_list_subparser")(commands);
                self.attr("_set_execute_subparser")(commands);
                self.attr("_set_execute_raw_subparser")(commands);
                return parser.attr("parse_args")();
            },
            py::arg("self"));

    // Shared by execute and execute-raw. The order of the three calls is the order on the command
    // line: "execute /d/ab.cnf 3 fast" gives the task /d/ab.cnf, seed 3 and solver "fast". The
    // task arrives as a Path, which check_job turns back into text before comparing.
    auto add_positionals = [](py::object parser) {
        parser.attr("add_argument")("task", py::arg("type") = module("pathlib").attr("Path"),
                                    py::arg("default") = py::none(), py::arg("help") = "Task to execute");
        parser.attr("add_argument")("seed", py::arg("type") = module("builtins").attr("int"),
                                    py::arg("default") = py::none(), py::arg("help") = "Seed to execute");
        parser.attr("add_argument")("solver", py::arg("type") = module("builtins").attr("str"),
                                    py::arg("default") = py::none(), py::arg("help") = "Solver to execute");
    };
    cls.def("_set_execute_subparser",
            [actions, add_positionals](py::object, py::object parent) {
                py::object parser = parent.attr("add_parser")("execute", py::arg("help") = "Executes the given instance locally");
                parser.attr("set_defaults")(py::arg("action") = actions->execute);
                add_positionals(parser);
            },
            py::arg("self"), py::arg("parent"));
    cls.def("_set_execute_raw_subparser",
            [actions, add_positionals](py::object, py::object parent) {
                py::object parser = parent.attr("add_parser")(
                    "execute-raw", py::arg("help") = "Executes the given instance locally directly, without spawning "
                                                     "unnecessary processes or enforcing constraints");
                parser.attr("set_defaults")(py::arg("action") = actions->execute_raw);
                add_positionals(parser);
            },
            py::arg("self"), py::arg("parent"));
    cls.def("_set_launch_subparser",
            [actions, list_type](py::object, py::object parent) mutable {
                // The subcommand is called "submit" while its action is `launch`. The options
                // omitted here arrive as None and, except for --overwrite, which is then False,
                // stand for the whole set.
                py::object parser = parent.attr("add_parser")("submit", py::arg("help") = "Submits the scenario for execution");
                parser.attr("set_defaults")(py::arg("action") = actions->launch);
                parser.attr("add_argument")("--overwrite", py::arg("action") = "store_true",
                                            py::arg("help") = "Overwrite output folder");
                parser.attr("add_argument")(
                    "--tasks", py::arg("type") = list_type("str"),
                    py::arg("help") = "Task(s) to execute (if none are specified it defaults to all tasks)");
                parser.attr("add_argument")(
                    "--seeds", py::arg("type") = list_type("int"),
                    py::arg("help") = "Seed(s) to execute (if none are specified it defaults to all seeds)");
                parser.attr("add_argument")(
                    "--solvers", py::arg("type") = list_type("str"),
                    py::arg("help") = "Solver(s) to execute (if none are specified it defaults to all solvers)");
            },
            py::arg("self"), py::arg("parent"));
    cls.def("_set_clean_subparser",
            [actions, list_type](py::object, py::object parent) mutable {
                py::object parser =
                    parent.attr("add_parser")("clean", py::arg("help") = "Removes the logs for an executed scenario");
                parser.attr("set_defaults")(py::arg("action") = actions->clean);
                parser.attr("add_argument")(
                    "--tasks", py::arg("type") = list_type("str"),
                    py::arg("help") = "Task(s) whose logs will be removed (if none are specified it defaults to all tasks)");
                parser.attr("add_argument")(
                    "--seeds", py::arg("type") = list_type("int"),
                    py::arg("help") = "Seed(s) whose logs will be removed (if none are specified it defaults to all seeds)");
                parser.attr("add_argument")("--solvers", py::arg("type") = list_type("str"),
                                            py::arg("help") = "Solver(s) whose logs will be removed (if none are "
                                                              "specified it defaults to all solvers)");
            },
            py::arg("self"), py::arg("parent"));
    cls.def("_set_list_subparser",
            [actions](py::object, py::object parent) {
                py::object parser = parent.attr("add_parser")(
                    "list", py::arg("help") = "List the components that compose the scenario (solvers, tasks or seeds)");
                py::object components = parser.attr("add_subparsers")(py::arg("title") = "component",
                                                                      py::arg("help") = "Component to list");
                // As with the outer commands, "list" alone must fail in the parser, because only
                // the three component parsers below set an `action`.
                components.attr("required") = true;
                components.attr("add_parser")("solvers", py::arg("help") = "List the solvers that compose the scenario")
                    .attr("set_defaults")(py::arg("action") = actions->list_solvers);
                components.attr("add_parser")("tasks", py::arg("help") = "List the tasks that compose the scenario")
                    .attr("set_defaults")(py::arg("action") = actions->list_tasks);
                components.attr("add_parser")("seeds", py::arg("help") = "List the seeds that compose the scenario")
                    .attr("set_defaults")(py::arg("action") = actions->list_seeds);
            },
            py::arg("self"), py::arg("parent"));
    py::object built = cls.build();
    built.attr("__call__").attr("__doc__") =
        py::str("Parses the process's command line and runs the chosen action on the experiment `scenario`.");
    *holder = built;
    return built;
}

}  // namespace

py::object build_command_line(py::module_ &m, py::object run_entrypoint) {
    py::module_ self_module = m;
    def_function(m, "_generic_list_cls", [self_module](py::object cls) mutable { return generic_list_cls(self_module, cls); },
                 py::arg("cls"));
    py::object cli = build_cli_entrypoint(m, run_entrypoint);
    m.attr("CliEntrypoint") = cli;

    py::object scenario_entrypoint = def_function(
        m, "_scenario_entrypoint",
        [cli](py::object scenario, py::object context) {
            reporting_user_errors([&]() {
                // Relative arguments must be read from the directory where the user typed the
                // command, which the context keeps in `original_wd`. The command line is parsed
                // after this step, and check_job resolves a task path from the same place.
                module("os").attr("chdir")(context.attr("original_wd"));
                cli()(scenario);
                // A false return means that a Python error is set. Throwing it inside the body
                // lets reporting_user_errors handle it like any other, so that a Ctrl-C at the
                // very end still ends the command as a signal does.
                if (!core::end_interrupts_quietly()) throw py::error_already_set();
            });
        },
        py::arg("scenario"), py::arg("context"));
    py::object cli_entrypoint = def_function(m, "running_cli_entrypoint", [cli]() {
        // Comes before anything else, so that the later steps, parsing included, already run with
        // stops held. The program name follows before the first step that can report an error.
        hold_stops_of_a_job();
        program_name() = "kelvane-run";
        reporting_user_errors([&]() {
            // The parsed result is dropped on purpose: this pass shows a faulty command line
            // before abstract_scenario_cli does any work. The working directory is checked next,
            // because an absolute scenario path parses well even when the current directory is
            // gone.
            parse_command_line(cli());
            check_working_directory();
            module("kelvane.abstractscenario.abstractscenario").attr("abstract_scenario_cli")();
        });
    });
    cli_entrypoint.attr("__doc__") =
        py::str("The kelvane-run command: checks the command line, then runs the command on the experiment\n"
                "directory it names (kelvane-run DIR submit|clean|list|execute|execute-raw ...).");

    // The module body hands this function to build_running_scenario, whose constructor passes it
    // to the base class as `scenario_entrypoint`.
    return scenario_entrypoint;
}

}  // namespace kelvane::runner
