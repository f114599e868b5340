// The experiment object of kelvane.running.runner (RunningScenario): its tasks and seeds, its
// settings, its solvers and their names, and the class itself. Its submission and log
// cleaning are in 'runner_submission.cpp'.
#include "kelvane/running/runner.hpp"

#include "kelvane/abstractscenario/loading.hpp"
#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/abstractscenario/writing.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"

#include <set>
#include <string>
#include <utility>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;
using namespace kelvane::scenario;

namespace kelvane::runner {

namespace {

// --- tasks and seeds ---------------------------------------------------------------

void init_tasks(py::object self, py::object tasks) {
    if (!PyList_Check(tasks.ptr())) {
        py::list matches = module("glob").attr("glob")(tasks, py::arg("recursive") = true);
        py::list files;
        for (py::handle match : matches)
            if (PyUnicode_Check(match.ptr()) ? is_regular_file(fs_text(match))
                                             : truth(module("os").attr("path").attr("isfile")(match)))
                files.append(match);
        if (files.empty()) raise(PyExc_ValueError, "Glob does not match any files, no tasks given to RunningScenario");
        tasks = files;
    }
    py::list entries = py::list(tasks);
    if (entries.empty()) raise(PyExc_ValueError, "No tasks given to RunningScenario");
    py::list stored;
    self.attr("tasks") = stored;
    // Repeats are found by resolved path, not by spelling: /d/a.cnf and /d/../d/a.cnf are one
    // task, and so are a link and its target. Two such entries would otherwise give two jobs on
    // the same file.
    std::set<std::string> seen;
    for (py::handle entry : entries) {
        // The resolved absolute path is what gets stored, so a task keeps its meaning after the
        // commands change directory. check_job and check_tasks compare against this form. Error
        // messages use `shown`, the path as the caller wrote it.
        std::string resolved = resolve_path(fs_text(entry));
        py::str shown(path_of(entry));
        if (seen.count(resolved)) core::raise_instance(builtin_error("ValueError")(py::str("Repeated task {}").format(shown)));
        if (!is_regular_file(resolved)) {
            const char *error = path_exists(resolved) ? "IsADirectoryError" : "FileNotFoundError";
            const char *what = path_exists(resolved) ? "task {} is a directory" : "task {} not found";
            core::raise_instance(builtin_error(error)(py::str(what).format(shown)));
        }
        seen.insert(resolved);
        stored.append(fs_str(resolved));
    }
}

void init_seeds(py::object self, py::object seeds) {
    bool is_list = PyList_Check(seeds.ptr());
    if (!is_list && !is_integral(seeds)) raise(PyExc_TypeError, "seeds must be either an integer or a list");
    py::list values;
    if (is_list) {
        values = py::reinterpret_steal<py::list>(PySequence_List(seeds.ptr()));  // a copy, never the caller's list
        if (!values) throw py::error_already_set();
        // The set compares by equality and runs before the type check below, so [1, True] is
        // reported as a repeated seed and not as a wrong type. An unhashable entry, such as a
        // nested list, already fails here with the TypeError of set().
        if (py::len(py::module_::import("builtins").attr("set")(values)) != py::len(values))
            raise(PyExc_ValueError, "Repeated seed found");
    } else {
        values.append(seeds);
    }
    // A bool or any other non-integer seed would fail every job on its command line.
    for (py::handle seed : values)
        if (!is_integral(seed) || PyBool_Check(seed.ptr())) raise(PyExc_TypeError, "seeds must be integers");
    self.attr("seeds") = values;
}

// Turns requested task names into indices into `self.tasks`, which is what the code for single
// jobs takes as `task_id`. None selects every task. The result follows the order of the request,
// and a name given twice gives its index twice.
py::list check_tasks(py::object self, py::object requested) {
    py::list tasks = self.attr("tasks");
    py::list indices;
    if (requested.is_none()) {
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(tasks)); ++i) indices.append(i);
        return indices;
    }
    py::dict position;
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(tasks)) - 1; i >= 0; --i) position[tasks[i]] = i;
    for (py::handle name : py::list(requested)) {
        // A full path wins over any suffix match. With the tasks /d/ab.cnf and /x/d/ab.cnf, the
        // request "/d/ab.cnf" ends both, yet it selects the first without being called ambiguous.
        if (position.contains(name)) {
            indices.append(position[name]);
            continue;
        }
        // A suffix by characters, as contains_common_postfix tests it: 'b.cnf' also names '/d/ab.cnf'.
        py::str suffix(name);
        py::list matches;
        py::list match_indices;
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(tasks)); ++i) {
            py::object task = tasks[i];
            // The last argument 1 asks for a match at the end of the string. The result is 1 or 0,
            // or -1 with a Python error set, which has to be thrown before the next Python call.
            Py_ssize_t ends = PyUnicode_Tailmatch(task.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (ends < 0) throw py::error_already_set();
            if (ends == 1) {
                matches.append(task);
                match_indices.append(i);
            }
        }
        // Formatted in Python: a name from the command line may hold bytes that are no UTF-8.
        if (matches.empty()) raise_user_error(PyExc_IndexError, py::str("Task {} not in set of tasks").format(name));
        // With the tasks /d/ab.cnf and /d/b.cnf, the request "b.cnf" ends both and is refused,
        // while "/b.cnf" ends only the second. The message lists the candidates so that the user
        // can lengthen the suffix.
        if (py::len(matches) > 1)
            raise_user_error(PyExc_ValueError,
                             py::str("Ambiguous task {}.\nAmbiguous between: {!r}").format(name, matches));
        indices.append(match_indices[0]);
    }
    return indices;
}

// None returns the stored list itself, not a copy, so a caller must not change the result. A given
// list is checked against the experiment's seeds and returned as it came, in its own order.
py::object check_seeds(py::object self, py::object requested) {
    py::object seeds = self.attr("seeds");
    if (requested.is_none()) return seeds;
    if (!PyList_Check(requested.ptr())) raise(PyExc_ValueError, "seeds must be a list");
    for (py::handle seed : py::list(requested))
        if (!seeds.contains(seed))
            raise_user_error(PyExc_ValueError,
                             "Seed " + text_of(seed) + " not found in the list of seeds " + text_of(py::repr(seeds)));
    return requested;
}

// --- settings ----------------------------------------------------------------------

void init_submitter(py::object self, py::object submit_file) {
    // Resolved at construction, because submitting changes to the working directory first and a
    // relative script path would then name another file. Existence is tested before the executable
    // bit, so a missing file gives ValueError and not the PermissionError.
    py::str resolved(path_of(submit_file).attr("resolve")());
    self.attr("submit_file") = resolved;
    if (!truth(module("os").attr("path").attr("isfile")(resolved)))
        core::raise_instance(builtin_error("ValueError")(py::str("Submitter file does not exist: {}").format(resolved)));
    if (!truth(module("kelvane.internalutils.utils").attr("is_exe")(resolved)))
        core::raise_instance(
            builtin_error("PermissionError")(py::str("Submitter must be executable ({})").format(resolved)));
}

void init_slots(py::object self, py::object slots) {
    // A float is refused and not rounded, even 2.0. The comparison with zero below is made between
    // Python ints, so a huge value does not overflow a C integer.
    if (!PyLong_Check(slots.ptr())) raise(PyExc_TypeError, "slots must be an integer value");
    // Kept as a plain int: True is one slot, and the submit script must read "1", not "True".
    py::int_ count = py::reinterpret_steal<py::int_>(PyNumber_Index(slots.ptr()));
    if (!count) throw py::error_already_set();
    if (!(count > py::int_(0))) raise(PyExc_ValueError, "slots must be strictly larger than 0");
    self.attr("slots") = count;
}

void init_logs(py::object self, py::object logs) {
    // None is kept as it is, and the `logs` property derives the default from the scenario
    // directory when asked. A given directory is made absolute now, so a later change of directory
    // does not move the logs.
    self.attr("_logs_dir") = logs.is_none() ? py::object(py::none()) : py::object(py::str(path_of(logs).attr("resolve")()));
}

void init_working_dir(py::object self, py::object working_dir) {
    py::module_ os = module("os");
    // The default is the directory at construction time, stored as an absolute path. Commands run
    // later from elsewhere still return to it.
    py::object dir = working_dir.is_none() ? py::object(os.attr("getcwd")()) : working_dir;
    // Two tests, so that a path that does not exist and a path that names a file give different
    // errors. `exists` has to come first, since `isdir` is false in both cases.
    if (!truth(os.attr("path").attr("exists")(dir)))
        raise(PyExc_FileNotFoundError, "working_dir must be an existing directory");
    if (!truth(os.attr("path").attr("isdir")(dir))) raise(PyExc_NotADirectoryError, "working_dir must be a directory");
    self.attr("working_dir") = py::str(path_of(dir).attr("resolve")());
}

void init_unbuffer(py::object self, py::object unbuffer) {
    if (!unbuffer.is_none() && !PyBool_Check(unbuffer.ptr()))
        raise(PyExc_ValueError, "Expected unbuffer parameter to be of type bool");
    self.attr("unbuffer") = unbuffer;
    // Only True itself asks for the program, while the experiment is being built, so an error from
    // get_program comes up here and not in the submitted jobs. None and False pass without a
    // lookup.
    if (unbuffer.ptr() == Py_True) module("kelvane.internalutils.utils").attr("get_program")("unbuffer", true);
}

// Must run after the base constructor, because it reads `self.constraints`, which the earlier
// steps of this class do not set. It leaves False, "kelvane" or "runsolver" in `timestamp`, and
// time_types relies on just these three.
void init_timestamp(py::object self, py::object timestamp) {
    py::list allowed;
    allowed.append(true);
    allowed.append(false);
    allowed.append("kelvane");
    allowed.append("runsolver");
    // Membership is tested by equality, so 1 and 0 get through as True and False and are turned
    // into real bools below. The identity tests against Py_True here and Py_False in time_types
    // depend on that conversion.
    if (!allowed.contains(timestamp))
        raise(PyExc_ValueError, "Expected timestamp parameter to be one of " + text_of(py::repr(allowed)));
    // 1 and 0 stand for True and False; stored as the bools, which the job and the parser expect.
    if (!PyUnicode_Check(timestamp.ptr())) timestamp = py::bool_(truth(timestamp));
    self.attr("timestamp") = timestamp;
    py::object enforcer = self.attr("constraints").attr("enforcer");
    bool is_runsolver = is_instance(enforcer, blackbox("RunSolver"));
    // Asking for "runsolver" by name without a RunSolver enforcer is an error. True adapts
    // instead: it becomes "runsolver" with that enforcer and "kelvane" with any other.
    if (equal(timestamp, py::str("runsolver")) && !is_runsolver)
        raise(PyExc_ValueError, "Timestamp parameter is runsolver but runsolver is not enabled");
    if (timestamp.ptr() == Py_True) timestamp = py::str(is_runsolver ? "runsolver" : "kelvane");
    self.attr("timestamp") = timestamp;
    // The runsolver format is written by the enforcer, so the choice has to be passed on to that
    // object as well. Storing it on the scenario alone would not switch it on.
    if (equal(timestamp, py::str("runsolver"))) enforcer.attr("timestamp") = true;
}

// Names the times that come with the chosen stamp: ["cpu", "wall"] for "runsolver", ["wall"] for
// "kelvane" and an empty list for False. True is not expected, since init_timestamp has replaced
// it by then, and it raises ValueError like any other value.
py::list time_types(py::object self) {
    py::object timestamp = self.attr("timestamp");
    py::list types;
    if (equal(timestamp, py::str("runsolver"))) {
        types.append("cpu");
        types.append("wall");
    } else if (equal(timestamp, py::str("kelvane"))) {
        types.append("wall");
    } else if (timestamp.ptr() != Py_False) {
        raise(PyExc_ValueError, "Unexpected timestamp value");
    }
    return types;
}

// --- solvers -----------------------------------------------------------------------

const char *const SOLVERS_TYPE_MESSAGE = "Solvers parameter should be either a glob string or a list or a dictionary";
const char *const SOLVER_VALUE_MESSAGE = "Solvers should be strings or blackbox object/class or a function";

// FunctionType covers functions written with def or lambda. Built-in functions such as len and
// other callable objects are not instances of it, and check_solver_value refuses them unless they
// pass one of its other tests.
bool is_plain_function(py::handle value) { return is_instance(value, module("types").attr("FunctionType")); }

bool is_bb_cls(py::handle value) {
    return truth(module("kelvane.abstractscenario.abstractscenario").attr("AbstractScenario").attr("_is_bb_cls")(value));
}

// A first, coarse filter that accepts any BlackBox object. init_names_solvers narrows it
// afterwards to the two kinds that can be run here.
void check_solver_value(py::handle value) {
    if (is_plain_function(value) || is_instance(value, blackbox("BlackBox")) || PyUnicode_Check(value.ptr())) return;
    if (is_bb_cls(value)) return;
    raise(PyExc_ValueError, SOLVER_VALUE_MESSAGE);
}

// Builds the command as a list: the program's absolute path, then the task, then the seed, the
// last two as the placeholders of SystemBlackBox. "solve.sh" in /w becomes [/w/solve.sh, Instance,
// Seed], so a program given by path has to take its arguments in this order.
py::object bb_from_path(py::object path) {
    py::object system = blackbox("SystemBlackBox");
    py::list arguments;
    arguments.append(py::str(path_of(path).attr("resolve")()));
    arguments.append(system.attr("Instance"));
    arguments.append(system.attr("Seed"));
    return system(arguments);
}

// Reduces a file name to ASCII letters and digits. "my-solver_v1.2.sh" has the stem
// "my-solver_v1.2" and becomes "mysolverv12". Files that differ only in other characters get the
// same name, as "a-b" and "a_b" both give "ab", and the caller refuses the second. A stem without
// a letter or digit gives an empty name, which is_safe_solver_name rejects.
std::string glob_solver_name(py::handle path) {
    std::string stem = text_of(path_of(path).attr("stem"));
    std::string kept;
    for (char c : stem)
        if (c != ',' && c != '.') kept += c;
    py::str stripped = py::str(kept).attr("strip")();
    std::string name;
    for (char c : text_of(stripped))
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
    return name;
}

// Names become log directories, submit-script arguments and a header line of every job log:
// refuse those that would leave the log tree, read as an option or end a line (the ASCII line
// ends of str.splitlines) or a path (NUL). Tabs and other white space stay allowed.
bool is_safe_solver_name(const std::string &name) {
    // The leading dash is refused because a program reading the name as an argument would take it
    // for an option. "." and ".." would name an existing directory when used as a path component,
    // and an empty name would drop the component altogether.
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    for (char c : name)
        if (c == '/' || c == '\0' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' ||
            c == '\x1d' || c == '\x1e')
            return false;
    return true;
}

// Brings the accepted forms down to one dict from name to blackbox. A list is first given names
// and then goes through the dict branch, while a glob string has a branch of its own. The names
// are checked at the end, whichever way they came.
void init_names_solvers(py::object self, py::object solvers) {
    bool is_str = PyUnicode_Check(solvers.ptr());
    if (!solvers.is_none() && !is_str && !PyDict_Check(solvers.ptr()) && !PyList_Check(solvers.ptr()))
        raise(PyExc_ValueError, SOLVERS_TYPE_MESSAGE);
    py::object system = blackbox("SystemBlackBox");
    py::object python_bb = blackbox("PythonBlackBox");
    // None leaves this dict empty, and so does a glob without matches. Neither is refused here:
    // the constructor raises "No solvers detected" once the base class has its runnables.
    py::object result = py::dict();
    if (PyList_Check(solvers.ptr())) {
        py::dict named;
        for (py::handle value : py::list(solvers)) {
            check_solver_value(value);
            py::object name;
            // A path is named by its stem and a class or function by its own name, but a blackbox
            // object by the name of its class. Two SystemBlackBox objects in one list therefore
            // collide as a repeated name, and a dict has to be used to tell them apart.
            if (PyUnicode_Check(value.ptr()))
                name = path_of(value).attr("stem");
            else if (is_bb_cls(value) || is_plain_function(value))
                name = value.attr("__name__");
            else
                name = py::type::handle_of(value).attr("__name__");
            if (named.contains(name)) raise(PyExc_ValueError, "Repeated solver name: " + text_of(name));
            named[name] = value;
        }
        solvers = named;
    }
    if (PyDict_Check(solvers.ptr())) {
        py::dict given = py::reinterpret_borrow<py::dict>(solvers);
        // An empty list arrives here as well, since it was turned into an empty dict above, and
        // fails with the same message.
        if (given.empty()) raise(PyExc_ValueError, "Dictionary passed without solvers");
        py::list items = py::list(given.attr("items")());
        // Every pair is checked before the first one is converted, so a bad key or value is
        // reported before any blackbox is built.
        for (py::handle item : items) {
            if (!PyUnicode_Check(py::tuple(py::reinterpret_borrow<py::object>(item))[0].ptr()))
                raise(PyExc_ValueError, "Solvers keys should be strings");
            check_solver_value(py::tuple(py::reinterpret_borrow<py::object>(item))[1]);
        }
        py::dict converted;
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object value = pair[1];
            if (PyUnicode_Check(value.ptr()))
                converted[pair[0]] = bb_from_path(value);
            else if (is_plain_function(value))
                converted[pair[0]] = python_bb(value);
            else if (is_instance(value, system) || is_instance(value, python_bb) || is_bb_cls(value))
                converted[pair[0]] = value;
            else
                raise(PyExc_ValueError,
                      "Blackboxes passed to running need to inherit either from SystemBlackBox or PythonBlackBox");
        }
        result = converted;
    } else if (is_str) {
        py::dict found;
        py::object is_exe = module("kelvane.internalutils.utils").attr("is_exe");
        for (py::handle path : py::list(module("glob").attr("glob")(solvers, py::arg("recursive") = true))) {
            py::str name(glob_solver_name(path));
            // Different files can reduce to one name, for instance a/run.sh and b/run.sh, which
            // both give "run". Without this test the later one would silently take the place of
            // the first.
            if (found.contains(name)) raise(PyExc_ValueError, "Repeated solver name: " + text_of(name));
            if (!truth(is_exe(path))) raise(PyExc_PermissionError, "All solvers must be executable");
            found[name] = bb_from_path(py::reinterpret_borrow<py::object>(path));
        }
        result = found;
    }
    self.attr("solvers") = result;
    for (py::handle key : py::list(result)) {
        // The ASCII test comes first, so that in the checks below one byte is one character. The
        // encoding error is kept as the cause of the ValueError, and it tells which character was
        // at fault.
        try {
            key.attr("encode")("ascii");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            raise_from(PyExc_ValueError, "Solver names must be ascii", e.value());
        }
        std::string name = text_of(key);
        if (name.find(',') != std::string::npos) raise(PyExc_ValueError, "Solver names cannot have commas");
        if (name.find(' ') != std::string::npos) raise(PyExc_ValueError, "Solver names cannot have spaces");
        if (!is_safe_solver_name(name)) raise(PyExc_ValueError, "Invalid solver name: " + text_of(py::repr(key)));
    }
}

// Returns solver names, not blackboxes. None gives a new list of the names in the order of the
// dict, and a request comes back unchanged once every name in it is known.
py::object check_solvers(py::object self, py::object requested) {
    py::dict solvers = self.attr("solvers");
    if (requested.is_none()) return py::list(solvers);
    for (py::handle name : py::list(requested))
        if (!solvers.contains(name))
            raise_user_error(PyExc_ValueError, py::str("Solver {} was not found in this scenario").format(name));
    return requested;
}

}  // namespace

// --- the class -----------------------------------------------------------------------

const char *const RUNNING_SOLVER_TYPE_DOC =
    "**NOTE: This is not a class, it is a Type Alias**\n\n"
    "A solver of a RunningScenario is one of:\n"
    "    - a string representing the path of a solver program\n"
    "    - a Python function\n"
    "    - a PythonBlackBox (object or class)\n"
    "    - a SystemBlackBox (object or class)\n";

const char *const SCENARIO_DOC =
    "An experiment: every task runs with every seed on every solver, each run one job.\n\n"
    "generate_scenario writes the experiment into a directory. Its command line\n"
    "(kelvane-run DIR submit|clean|list|execute|execute-raw) hands each job to the submit\n"
    "script, removes or lists the jobs' logs and runs one job; parse_scenario reads the logs.";

const char *const CONSTRUCTOR_DOC =
    "An experiment: every task runs with every seed on every solver.\n\n"
    ":param tasks: a glob pattern (\"**\" recursive) or a list of instance files\n"
    ":param submit_file: the executable script that receives each job\n"
    ":param constraints: the ExecutionConstraints every job runs under\n"
    ":param solvers: a glob of solver programs, a list of solvers, or a dict from solver name to solver "
    "(see RunningSolverType)\n"
    ":param logs: directory of the job logs (None: logs/ in the scenario directory)\n"
    ":param slots: number of slots the submit script reserves per job (a positive int)\n"
    ":param seeds: one int or a list of ints\n"
    ":param working_dir: directory in which the commands run (None: the current one)\n"
    ":param timestamp: False for no time stamp, True for automatic, \"kelvane\" for kelvane's own format, "
    "\"runsolver\" for runsolver's format\n"
    ":param unbuffer: True runs each job's solver process through the unbuffer program, so that its lines "
    "come as they are written\n"
    ":raises ValueError, TypeError, FileNotFoundError: for an argument that cannot be used";

const char *const LIST_TASKS_DOC = "Prints each task as \"Task INDEX: PATH\", one per line.";
const char *const LIST_SEEDS_DOC = "Prints each seed as \"Seed: SEED\", one per line.";
const char *const LIST_SOLVERS_DOC = "Prints each solver name as \"Solver: NAME\", one per line.";
const char *const LOGS_DOC = "Directory of the job logs: the one given, else logs/ in the scenario directory.";

const char *const GENERATE_DOC =
    "Generates all the files required for the scenario\n\n"
    ":param scenario_dir: Path where the execution scenario will be saved\n"
    ":param log: If True, will print a log to the console";

py::object build_running_solver_type(py::module_ &m) {
    py::module_ typing = module("typing");
    py::object black_box = blackbox("BlackBox");
    ClassBuilder cls(m, "RunningSolverType");
    cls.attr("__doc__", py::str(RUNNING_SOLVER_TYPE_DOC));
    // The alias is made of typing objects and serves as documentation and annotation. The check of
    // real values is done by check_solver_value, so a change here does not alter what the
    // constructor accepts.
    cls.attr("TYPES", typing.attr("Union")[py::make_tuple(module("builtins").attr("str"), black_box,
                                                           typing.attr("Callable"), typing.attr("Type")[black_box])]);
    return cls.build();
}

py::object build_running_scenario(py::module_ &m, py::object solver_type, py::object scenario_entrypoint) {
    py::object base = module("kelvane.abstractscenario.abstractscenario").attr("AbstractScenario");
    ClassBuilder cls(m, "RunningScenario", py::make_tuple(base));
    cls.attr("__doc__", py::str(SCENARIO_DOC));
    cls.attr("SETTINGS_FILENAME", py::str("running_settings.json"));

    // Made with cls.function and attached further down, so that the docstring and the annotations
    // can be set on the function object first.
    py::object init = cls.function(
        "__init__", nullptr,
        [base, scenario_entrypoint](py::object self, py::object tasks, py::object submit_file, py::object constraints,
                                    py::object solvers, py::object logs, py::object slots, py::object seeds,
                                    py::object working_dir, py::object timestamp, py::object unbuffer) {
            // Before any argument is looked at: while a load imports the script, its relative
            // paths name files of the scenario directory.
            refuse_while_loading("a RunningScenario was built");
            // The attributes exist from the start, so a step or an override that reads one before
            // its turn finds None instead of raising AttributeError.
            for (const char *field : {"solvers", "tasks", "seeds", "submit_file", "slots", "_logs_dir", "working_dir",
                                      "timestamp", "unbuffer"})
                self.attr(field) = py::none();
            // The steps are called through `self`, so a subclass can override one of them. Each
            // raises on a bad argument, and the object under construction is then abandoned.
            self.attr("_init_tasks")(tasks);
            self.attr("_init_seeds")(seeds);
            self.attr("_init_submitter")(submit_file);
            self.attr("_init_slots")(slots);
            self.attr("_init_logs")(logs);
            self.attr("_init_working_dir")(working_dir);
            self.attr("_init_unbuffer")(unbuffer);
            // Has to come before the base constructor, which receives the finished `solvers` dict
            // as its runnables.
            self.attr("_init_names_solvers")(solvers);
            base.attr("__init__")(self, py::arg("runnables") = self.attr("solvers"),
                                  py::arg("constraints") = constraints,
                                  py::arg("scenario_entrypoint") = scenario_entrypoint);
            self.attr("_init_timestamp")(timestamp);
            // Catches a glob that matched nothing and solvers=None, both of which have come
            // through as an empty dict.
            if (py::len(self.attr("runnables")) == 0) raise(PyExc_ValueError, "No solvers detected in RunningScenario");
            // Every job needs a watcher file, which a docker enforcer does not have.
            py::object docker = blackbox_or_none("DockerEnforcer");
            if (!docker.is_none() && is_instance(self.attr("constraints").attr("enforcer"), docker))
                raise(PyExc_ValueError, "RunningScenario cannot run its jobs under a DockerEnforcer");
        },
        py::arg("self"), py::arg("tasks"), py::arg("submit_file"), py::arg("constraints"), py::arg("solvers"),
        py::arg("logs") = py::none(), py::arg("slots") = 1, py::arg("seeds") = 1, py::arg("working_dir") = py::none(),
        py::arg("timestamp") = true, py::arg("unbuffer") = true);
    init.attr("__doc__") = py::str(CONSTRUCTOR_DOC);
    {
        py::module_ typing = module("typing");
        py::object str_type = module("builtins").attr("str");
        py::dict annotations;
        annotations["solvers"] = typing.attr("Union")[py::make_tuple(
            str_type, typing.attr("Dict")[py::make_tuple(str_type, solver_type)], typing.attr("List")[solver_type])];
        init.attr("__annotations__") = annotations;
    }
    cls.attr("__init__", init);

    cls.def("_init_tasks", &init_tasks, py::arg("self"), py::arg("tasks"));
    cls.def("_init_seeds", &init_seeds, py::arg("self"), py::arg("seeds"));
    cls.def("_check_tasks", &check_tasks, py::arg("self"), py::arg("tasks") = py::none());
    cls.def("_check_seeds", &check_seeds, py::arg("self"), py::arg("seeds") = py::none());
    cls.def("list_tasks",
            [](py::object self) {
                py::list tasks = self.attr("tasks");
                // The number printed is the position in `self.tasks`, the same index that
                // _check_tasks returns: the first line reads "Task 0: /d/ab.cnf". print_line is
                // used because a path may hold bytes that the output's encoding cannot show.
                for (std::size_t i = 0; i < py::len(tasks); ++i)
                    print_line(py::str("Task {}: {}").format(i, tasks[i]));
            },
            py::arg("self"));
    cls.def("list_seeds",
            [](py::object self) {
                for (py::handle seed : py::list(self.attr("seeds"))) print_line(py::str("Seed: " + text_of(seed)));
            },
            py::arg("self"));

    cls.def("_init_submitter", &init_submitter, py::arg("self"), py::arg("submit_file"));
    cls.def("_init_slots", &init_slots, py::arg("self"), py::arg("slots"));
    cls.def("_init_logs", &init_logs, py::arg("self"), py::arg("logs"));
    cls.def("_init_working_dir", &init_working_dir, py::arg("self"), py::arg("working_dir"));
    cls.def("_init_unbuffer", &init_unbuffer, py::arg("self"), py::arg("unbuffer"));
    cls.def("_init_timestamp", &init_timestamp, py::arg("self"), py::arg("timestamp"));
    // Worked out on each access, so the default follows `scenario_dir`. A given directory comes
    // back as the str stored by _init_logs, but the default comes back as a path object, and
    // callers have to cope with both.
    cls.def_property("logs", [](py::object self) -> py::object {
        py::object dir = self.attr("_logs_dir");
        if (dir.is_none()) return self.attr("scenario_dir").attr("__truediv__")("logs");
        return dir;
    });
    cls.def("_get_time_types", &time_types, py::arg("self"));

    cls.def("_init_names_solvers", &init_names_solvers, py::arg("self"), py::arg("solvers"));
    cls.def("_bb_from_path", [](py::object, py::object path) { return bb_from_path(path); }, py::arg("self"),
            py::arg("path"));
    cls.def("_check_solvers", &check_solvers, py::arg("self"), py::arg("solvers") = py::none());
    cls.def("list_solvers",
            [](py::object self) {
                for (py::handle name : py::list(self.attr("solvers"))) print_line(py::str("Solver: " + text_of(name)));
            },
            py::arg("self"));

    py::object generate = cls.function(
        "generate_scenario", nullptr,
        [](py::object self, py::object scenario_dir, py::object log) {
            // An existing target keeps its own error, which explains the same mistake.
            if (!truth(module("os").attr("path").attr("lexists")(path_of(scenario_dir))))
                refuse_while_loading("generate_scenario was called");
            // Whole or not at all: the directory goes again when its readme cannot be written.
            // An interrupt up to the call's return leaves nothing either.
            NewDirectory directory(path_of(scenario_dir));
            try {
                self.attr("generate_abstract_scenario")(scenario_dir);
                // Told to the guard only after the directory has been generated. The steps from
                // here to the end of the block, the log line included, can still fail and have the
                // directory removed again.
                directory.made();
                py::object destination = self.attr("scenario_dir").attr("__truediv__")("readme.md");
                module("shutil").attr("copyfile")(self.attr("_get_readme_path")(), destination);
                if (truth(log))
                    print_line(py::str("[INFO] Successfully created scenario on {} with {} solvers {} seeds and {} tasks")
                                   .format(self.attr("scenario_dir"), py::len(self.attr("solvers")),
                                           py::len(self.attr("seeds")), py::len(self.attr("tasks"))));
            } catch (py::error_already_set &) {
                // Cleans up before the error goes on, and the caller still receives the original
                // exception. Without it, a failed copy of the readme would leave a half-made
                // scenario in the way of the next attempt.
                directory.remove_quietly();
                throw;
            }
        },
        py::arg("self"), py::arg("scenario_dir"), py::arg("log") = true);
    generate.attr("__doc__") = py::str(GENERATE_DOC);
    {
        py::dict annotations;
        annotations["scenario_dir"] = module("builtins").attr("str");
        annotations["log"] = module("builtins").attr("bool");
        generate.attr("__annotations__") = annotations;
    }
    cls.attr("generate_scenario", generate);
    // The readme is looked for beside the module's own file, with links resolved, and not in the
    // current directory. generate_scenario calls this through `self`, so a subclass can supply
    // another one.
    cls.def("_get_readme_path",
            [m](py::object) { return path_of(m.attr("__file__")).attr("resolve")().attr("parent").attr("__truediv__")("readme.md"); },
            py::arg("self"));
    cls.def("_clean_output", &clean_output, py::arg("self"), py::arg("tasks") = py::none(),
            py::arg("seeds") = py::none(), py::arg("solvers") = py::none());
    // The selections default to None, which stands for the whole experiment, and `overwrite`
    // defaults to false. The same selection defaults hold for _clean_output, where a call without
    // arguments covers the logs of all jobs.
    cls.def("_launch_tasks", &launch_tasks, py::arg("self"), py::arg("overwrite") = false,
            py::arg("tasks") = py::none(), py::arg("seeds") = py::none(), py::arg("solvers") = py::none());
    cls.def("_format_command_launch", &format_command_launch, py::arg("self"), py::arg("task_id"), py::arg("seed"),
            py::arg("solver"));
    {
        py::object fn = cls.function("_output_files", nullptr, &output_files, py::arg("self"), py::arg("task_id"),
                                     py::arg("seed"), py::arg("solver"));
        py::object builtins = module("builtins");
        py::object int_type = builtins.attr("int");
        annotate(fn, {{"task_id", int_type}, {"seed", int_type}, {"solver", builtins.attr("str")}});
        cls.attr("_output_files", fn);
    }
    py::object built = cls.build();
    // The docstrings are set on the finished class, because these methods were added with cls.def,
    // which was given no text for them.
    for (auto [name, doc] : {std::pair{"list_tasks", LIST_TASKS_DOC}, std::pair{"list_seeds", LIST_SEEDS_DOC},
                             std::pair{"list_solvers", LIST_SOLVERS_DOC}})
        built.attr(name).attr("__doc__") = py::str(doc);
    // Reached through the class's __dict__, which hands over the stored property object itself, so
    // that the text lands on the property and not on a value it computes.
    built.attr("__dict__")["logs"].attr("__doc__") = py::str(LOGS_DOC);
    return built;
}

}  // namespace kelvane::runner
