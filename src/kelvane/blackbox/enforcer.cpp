// kelvane.blackbox.enforcer: the limits of a run (ExecutionConstraints) and the
// enforcers that impose them: RunSolver wraps the command in the runsolver program
// and reads its watcher report; DockerEnforcer only guards which limits a container
// run may take.
#include "kelvane/blackbox/enforcer.hpp"
#include "kelvane/blackbox/common.hpp"
#include "kelvane/core/classbuilder.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;

namespace kelvane::blackbox {

namespace {

const char *const EXECUTION_CONSTRAINTS_DOC =
    "Limits of one run: hard and soft wall-clock time, CPU time, virtual memory and\n"
    "real memory (resident set plus swap), and the enforcer that applies them.\n"
    "\n"
    "Times are seconds, given as an int or a unit string ('10 m', '2 h'); memory\n"
    "sizes are megabytes, given as an int or a unit string ('512 MB', '4 GB'). A limit\n"
    "of None is not set. The enforcer is asked at construction whether it can apply\n"
    "every limit that is set.\n"
    "\n"
    "Raises TypeError for a limit that the enforcer cannot apply, naming it (\"RunSolver\n"
    "does not support constraint h_wall_time\"): RunSolver applies only the soft limits\n"
    "(s_wall_time, s_cpu_time, s_virtual_memory, s_real_memory), DockerEnforcer only\n"
    "h_wall_time and h_real_memory. Raises TypeError as well for a limit that is neither\n"
    "None, an int nor a str, and ValueError for a unit string it cannot read or an\n"
    "enforcer None.";

const char *const ENFORCER_DOC =
    "Interface of the objects that apply ExecutionConstraints to a black box run:\n"
    "assert_support checks the limits, format wraps the command line, parse_exit\n"
    "reads the outcome, and get_watcher_file / delete_watcher_file manage the file in\n"
    "which the enforcer reports on a run.";

const char *const RUNSOLVER_DOC =
    "Enforces limits through the runsolver program.\n"
    "\n"
    "runsolver is a separate program, installed with this package (pip puts it beside\n"
    "the interpreter, in a venv's bin); it is looked for on the PATH, then beside the\n"
    "running interpreter, and another one may be given by path. It monitors the full\n"
    "tree of processes that the command spawns and kills the tree when a\n"
    "limit is broken. It wakes up at intervals to check the limits, which costs some\n"
    "cache misses and context switches; reserving an extra core for it reduces this.\n"
    "\n"
    "Only soft limits can be set: a hard limit would only be enforced once the check\n"
    "interval (delay) has passed.\n"
    "\n"
    "Raises ValueError when path is given and is not an executable file, or, without\n"
    "path, when no executable runsolver is found on the PATH nor beside the interpreter.\n"
    "assert_support (called by ExecutionConstraints) raises TypeError for a hard limit.";

const char *const RUNSOLVER_INIT_DOC =
    "path: the runsolver executable; None searches the PATH, then the directory of the\n"
    "running interpreter (sys.executable's).\n"
    "delay: seconds between two checks of the limits; None keeps runsolver's default.\n"
    "watcher_path: file that receives runsolver's report; it is emptied before each run\n"
    "and removed after it (the report's figures stay in the black box's\n"
    "completed_enforcer). None creates a temporary file for each run.\n"
    "timestamp: attach CPU and wall time to every output line and merge the standard\n"
    "error into the standard output.";

const char *const DOCKER_ENFORCER_DOC =
    "Limits applied by the container runtime of a satex black box: only the hard wall\n"
    "time and the hard real memory.";

// (public attribute, raw attribute, is a time)
struct LimitField {
    // The attribute that holds the parsed limit, or None when it is not set. assert_unsupported
    // and RunSolver's format read this one.
    const char *name;
    // The attribute that keeps the value exactly as the caller passed it, before any unit is
    // parsed.
    const char *raw;
    // Chooses the parser in ExecutionConstraints.__init__: true takes none_parse_time_units, false
    // takes none_parse_mem_units.
    bool time;
};

// The constructor pairs this table with its array of arguments by index, so both must keep the
// same order. Index 4, for example, is s_wall_time in both and goes through the time parser; a
// swap in one place alone would store a limit under the wrong name.
const std::array<LimitField, 8> LIMITS = {{
    {"h_wall_time", "_h_wall_time", true},
    {"h_cpu_time", "_h_cpu_time", true},
    {"h_virtual_memory", "_h_virtual_memory", false},
    {"h_real_memory", "_h_real_memory", false},
    {"s_wall_time", "_s_wall_time", true},
    {"s_cpu_time", "_s_cpu_time", true},
    {"s_virtual_memory", "_s_virtual_memory", false},
    {"s_real_memory", "_s_real_memory", false},
}};

// Removes a directory made for a watcher file, with whatever it holds, keeping the error being
// propagated.
void quietly_remove_directory(py::handle directory) {
    // It is called while another exception is in flight or during cleanup, so a Python error
    // raised here is dropped rather than replacing the first one. ignore_errors covers failures of
    // the removal itself; the catch covers the import and the call.
    try {
        py::module_::import("shutil").attr("rmtree")(directory, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &) {
    }
}

const char *const RUNSOLVER_MISSING_HINT =
    ": give the black box no constraints (constraints=None), and its program runs without limits\n"
    "and without an enforcer.";

// runsolver given by `path`, else on the PATH, else beside the running interpreter: a venv's bin,
// where pip installs it, is on no PATH until the venv is activated.
py::object find_runsolver(py::handle get_program, py::handle path_type, py::object path) {
    // Only a str or a Path counts as a path given by the caller. Any other value, None included,
    // starts the automatic search and is still handed on to get_program below.
    const bool given = PyUnicode_Check(path.ptr()) || is_instance(path, path_type);
    // The directory of the interpreter is tried only when the PATH has no runsolver, so a program
    // on the PATH wins over the one installed beside the interpreter.
    if (!given && py::module_::import("shutil").attr("which")("runsolver").is_none()) {
        // Python leaves sys.executable empty or None when it cannot tell its own path; the truth
        // test then skips this step, as there is no directory to look in.
        py::object executable = py::module_::import("sys").attr("executable");
        if (truth(executable)) {
            py::object os_path = py::module_::import("os").attr("path");
            // With sys.executable "/venv/bin/python" this gives "/venv/bin/runsolver". The link
            // behind the interpreter is not resolved, which matters in a venv, where python is
            // often a symlink to an interpreter in another directory.
            py::object beside = os_path.attr("join")(os_path.attr("dirname")(executable), "runsolver");
            if (truth(py::module_::import("kelvane.internalutils").attr("is_exe")(beside))) return beside;
        }
    }
    try {
        return get_program("runsolver", path);
    } catch (py::error_already_set &error) {
        // A path that the caller gave keeps get_program's own message, since the advice to drop
        // the constraints answers only a failed search. Errors other than ValueError pass through
        // unchanged in both cases.
        if (given || !error.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, text_of(error.value()) + RUNSOLVER_MISSING_HINT);
    }
}

// Tests for None and not for truth, so a limit of 0 counts as set and is refused too. The first
// name in the order of the array is the one reported: with both h_cpu_time and h_wall_time set,
// RunSolver's message names h_cpu_time.
template <std::size_t N>
void assert_unsupported(py::handle constraints, const std::array<const char *, N> &names, const char *prefix) {
    for (const char *name : names)
        if (!py::object(constraints.attr(name)).is_none()) raise(PyExc_TypeError, std::string(prefix) + name);
}

// The two parsers are read from the module here and captured by the constructor, so
// init_blackbox_enforcer has to set them on the module before this call.
py::object build_execution_constraints(py::module_ &m) {
    ClassBuilder cls(m, "ExecutionConstraints");
    cls.attr("__doc__", py::str(EXECUTION_CONSTRAINTS_DOC));
    py::object parse_time = m.attr("none_parse_time_units");
    py::object parse_memory = m.attr("none_parse_mem_units");
    py::object init = cls.function(
        "__init__", nullptr,
        [parse_time, parse_memory](py::object self, py::object enforcer, py::object h_wall_time,
                                   py::object h_cpu_time, py::object h_virtual_memory, py::object h_real_memory,
                                   py::object s_wall_time, py::object s_cpu_time, py::object s_virtual_memory,
                                   py::object s_real_memory) {
            // The same order as LIMITS, which the two loops below index in step with this array.
            const std::array<py::object, 8> values = {h_wall_time, h_cpu_time, h_virtual_memory, h_real_memory,
                                                      s_wall_time, s_cpu_time, s_virtual_memory, s_real_memory};
            // All raw values are stored before the first one is parsed. A call with h_wall_time='2
            // h' leaves '2 h' in _h_wall_time, and 7200 seconds in h_wall_time after the second
            // loop.
            for (std::size_t i = 0; i < LIMITS.size(); ++i) self.attr(LIMITS[i].raw) = values[i];
            for (std::size_t i = 0; i < LIMITS.size(); ++i)
                self.attr(LIMITS[i].name) = (LIMITS[i].time ? parse_time : parse_memory)(values[i]);
            // This test comes after the parsing, so when a unit string is unreadable and the
            // enforcer is None as well, the caller sees the error of the unit string.
            if (enforcer.is_none()) raise(PyExc_ValueError, "Enforcer is currently mandatory as part of ExecutionConstraints");
            self.attr("enforcer") = enforcer;
            // Must stay last: the enforcer reads the parsed attributes set above. An exception
            // from it leaves the constructor, so the caller gets no constraints object with a
            // limit that the enforcer refuses.
            enforcer.attr("assert_support")(self);
        },
        py::arg("self"), py::arg("enforcer"), py::arg("h_wall_time") = py::none(),
        py::arg("h_cpu_time") = py::none(), py::arg("h_virtual_memory") = py::none(),
        py::arg("h_real_memory") = py::none(), py::arg("s_wall_time") = py::none(),
        py::arg("s_cpu_time") = py::none(), py::arg("s_virtual_memory") = py::none(),
        py::arg("s_real_memory") = py::none());
    py::object int_type = builtin("int"), str_type = builtin("str");
    annotate(init, {{"enforcer", py::str("Enforcer")},
                    {"h_wall_time", int_type},
                    {"h_cpu_time", int_type},
                    {"h_virtual_memory", str_type},
                    {"h_real_memory", str_type},
                    {"s_wall_time", int_type},
                    {"s_cpu_time", int_type},
                    {"s_virtual_memory", str_type},
                    {"s_real_memory", str_type}});
    cls.attr("__init__", init);
    return cls.build();
}

// The five operations of an enforcer, with their annotations.
struct Operation {
    const char *name;
    // The names of the Python signature, self included. A size of 1 therefore means that there is
    // no argument to annotate.
    kelvane::core::Params params;
};

// Makes the abstract base class. Each operation has a body that does nothing and returns None, and
// is marked abstract, so a subclass can be instantiated only once it defines all of them. The
// constraints class is needed here for the annotations, which is why it is built first.
py::object build_enforcer(py::module_ &m, py::handle constraints_class) {
    py::object abc = py::module_::import("abc");
    ClassBuilder cls(m, "Enforcer", py::make_tuple(abc.attr("ABC")));
    cls.attr("__doc__", py::str(ENFORCER_DOC));
    py::object list_of_str = py::module_::import("typing").attr("List")[builtin("str")];
    const Operation operations[] = {
        {"assert_support", {"self", "constraints"}},
        {"format", {"self", "args", "constraints"}},
        {"parse_exit", {"self", "exit_code"}},
        {"get_watcher_file", {"self"}},
        {"delete_watcher_file", {"self"}},
    };
    for (const Operation &operation : operations) {
        py::object fn = cls.function(operation.name, &operation.params, [](py::args, py::kwargs) {});
        // Leaves out get_watcher_file and delete_watcher_file, which take nothing but self.
        if (operation.params.size() > 1) {
            std::string name = operation.name;
            // The last branch stands for parse_exit without testing its name, so a new operation
            // with arguments needs a branch of its own or it would be annotated with exit_code.
            if (name == "assert_support")
                annotate(fn, {{"constraints", py::reinterpret_borrow<py::object>(constraints_class)}});
            else if (name == "format")
                annotate(fn, {{"args", list_of_str}, {"constraints", py::reinterpret_borrow<py::object>(constraints_class)}});
            else
                annotate(fn, {{"exit_code", builtin("int")}});
        }
        // The mark has to be on the function before build(): ABCMeta gathers the abstract names
        // when the class is created and does not notice a mark set later.
        kelvane::core::mark_abstract(fn);
        cls.attr(operation.name, fn);
    }
    return cls.build();
}

// Lists what is refused, so the four s_ limits pass. A limit added to LIMITS must be added here
// and to DOCKER_UNSUPPORTED as well, unless the enforcer applies it; otherwise it would be
// accepted without a word.
const std::array<const char *, 4> RUNSOLVER_UNSUPPORTED = {"h_cpu_time", "h_real_memory", "h_virtual_memory",
                                                           "h_wall_time"};
// Six of the eight limits are refused, which leaves h_wall_time and h_real_memory.
const std::array<const char *, 6> DOCKER_UNSUPPORTED = {"h_cpu_time",       "s_cpu_time",       "s_real_memory",
                                                        "h_virtual_memory", "s_virtual_memory", "s_wall_time"};

// (filter name, pattern, cast): the lines of runsolver's watcher report that are read.
struct ReportLine {
    // The key under which the value appears in the parsed report; parse_exit looks up
    // "solver_status" by this name.
    const char *name;
    // Each pattern has one capturing group, which holds the value to be read.
    const char *pattern;
    const char *cast;  // builtin name or null
};

// A line "Child status: 10" gives solver_status 10, and "Real time (s): 1.53" gives wall_time
// 1.53; the time patterns also take a whole number such as "12". The patterns for exceeded CPU and
// wall time capture just one character after the colon and are not cast, so they mark that the
// line is there rather than give a figure.
const ReportLine REPORT_LINES[] = {
    {"solver_status", R"(Child status: (\d+))", "int"},
    {"max_cpu_time", R"(^Maximum CPU time exceeded:(.))", nullptr},
    {"max_wall_time", R"(^Maximum wall clock time exceeded:(.))", nullptr},
    {"max_mem", R"(^Maximum VSize exceeded: (\d+))", "int"},
    {"wall_time", R"(^Real time \(s\): (\d+\.?\d*))", "float"},
    {"cpu_time", R"(^CPU time \(s\): (\d+\.?\d*))", "float"},
    {"usr_time", R"(^CPU user time \(s\): (\d+\.?\d*))", "float"},
};

// One RunSolver serves one run at a time, because watcher_path and tmp_watcher hold the state of
// the current run. The order is get_watcher_file, then format, which puts the path on the command
// line, then the run, then parse_exit, which reads the file, and last delete_watcher_file, which
// releases it.
py::object build_runsolver(py::module_ &m, py::handle enforcer_class, py::handle constraints_class) {
    ClassBuilder cls(m, "RunSolver", py::make_tuple(enforcer_class));
    cls.attr("__doc__", py::str(RUNSOLVER_DOC));
    py::object get_program = m.attr("get_program");
    py::object path_type = m.attr("Path");
    py::object os = m.attr("os");
    py::object tempfile = m.attr("tempfile");
    py::object constraints_type = py::reinterpret_borrow<py::object>(constraints_class);

    py::object init = cls.function(
        "__init__", nullptr,
        [get_program, path_type, os](py::object self, py::object path, py::object delay, py::object watcher_path,
                                     py::object timestamp) {
            // Looked up before any attribute is set, so a missing program fails the construction
            // at once instead of the first run.
            py::object program = find_runsolver(get_program, path_type, path);
            // Stored absolute and with symlinks resolved, so a later change of the working
            // directory does not alter which program is started.
            self.attr("path") = py::str(os.attr("path").attr("realpath")(os.attr("path").attr("abspath")(py::str(program))));
            self.attr("delay") = delay;
            // None means that no --signal option is passed. A value set later must have a name
            // attribute, as the members of signal.Signals do, because format passes that name.
            self.attr("signal") = py::none();
            // The caller's choice, kept apart from watcher_path, which is the file of the current
            // run. Whether this one is None decides, in get_watcher_file and delete_watcher_file
            // alike, who owns the file.
            self.attr("user_watcher_path") = watcher_path.is_none() ? py::object(py::none()) : path_type(watcher_path);
            // The open file object behind a temporary watcher file; it is None between runs and
            // whenever the caller named the file.
            self.attr("tmp_watcher") = py::none();
            self.attr("watcher_path") = py::none();
            self.attr("timestamp") = timestamp;
        },
        py::arg("self"), py::arg("path") = py::none(), py::arg("delay") = py::none(),
        py::arg("watcher_path") = py::none(), py::arg("timestamp") = false);
    init.attr("__doc__") = py::str(RUNSOLVER_INIT_DOC);
    {
        py::object typing = py::module_::import("typing");
        annotate(init, {{"path", path_type},
                        {"delay", builtin("int")},
                        {"watcher_path", typing.attr("Union")[py::make_tuple(builtin("str"), path_type)]},
                        {"timestamp", builtin("bool")}});
    }
    cls.attr("__init__", init);

    py::object assert_support = cls.function(
        "assert_support", nullptr,
        [](py::object, py::object constraints) {
            assert_unsupported(constraints, RUNSOLVER_UNSUPPORTED, "RunSolver does not support constraint ");
        },
        py::arg("self"), py::arg("constraints"));
    annotate(assert_support, {{"constraints", constraints_type}});
    cls.attr("assert_support", assert_support);

    py::object format = cls.function(
        "format", nullptr,
        [](py::object self, py::object args, py::object constraints) {
            // Builds a new list and leaves args untouched. With s_cpu_time=60, s_real_memory=512
            // and nothing else set, the result is the program's path, "-C", "60",
            // "--rss-swap-limit", "512", "-w", the watcher path, and then the command.
            py::list command;
            command.append(self.attr("path"));
            auto option = [&](const char *flag, py::object value) {
                // Only None leaves the option out; a value of 0 is still passed on to runsolver.
                if (value.is_none()) return;
                command.append(py::str(flag));
                command.append(number_text(value));
            };
            option("-C", constraints.attr("s_cpu_time"));
            option("-W", constraints.attr("s_wall_time"));
            option("-M", constraints.attr("s_virtual_memory"));
            option("--rss-swap-limit", constraints.attr("s_real_memory"));
            option("-d", self.attr("delay"));
            py::object signal = self.attr("signal");
            if (!signal.is_none()) {
                command.append(py::str("--signal"));
                command.append(signal.attr("name"));
            }
            if (truth(self.attr("timestamp"))) command.append(py::str("--timestamp"));
            // Reads watcher_path, so get_watcher_file must have been called for this run; without
            // it the path would be the text "None".
            for (py::handle item : self.attr("_get_runsolver_file_args")()) command.append(item);
            // The command comes after every option, since runsolver takes what follows its own
            // options as the program to run. Items are added one by one, so args has to be a
            // sequence of words: a plain str would be split into characters.
            for (py::handle item : args) command.append(item);
            return command;
        },
        py::arg("self"), py::arg("args"), py::arg("constraints"));
    annotate(format, {{"args", py::module_::import("typing").attr("List")[builtin("str")]},
                      {"constraints", constraints_type}});
    cls.attr("format", format);

    py::object parse_exit = cls.function(
        "parse_exit", nullptr,
        [](py::object self, py::object exit_code) {
            py::object info = py::module_::import("kelvane.running").attr("ParsingInfo")();
            for (const ReportLine &line : REPORT_LINES) {
                py::object cast = line.cast ? builtin(line.cast) : py::object(py::none());
                info.attr("add_filter")(line.name, line.pattern, py::arg("cast_to") = cast);
            }
            py::object general_parser = py::module_::import("kelvane.internalutils").attr("general_parser");
            // Reads the report through watcher_path, so this has to happen before
            // delete_watcher_file, which closes or removes the file and clears the path.
            py::object report = general_parser(self.attr("watcher_path"), info, py::none(), py::none(), py::none());
            py::object status = report[py::str("solver_status")];
            // No child status: runsolver itself failed (a refused option, a crash), so its
            // own exit status is the run's status, never a silent success.
            if (status.is_none()) status = exit_code;
            // The test above is for None, so a child status of 0 is kept. A report with "Child
            // status: 10" gives 10 even if exit_code is 0, while a report without that line and an
            // exit_code of 1 gives 1.
            return py::make_tuple(status, report);
        },
        py::arg("self"), py::arg("exit_code"));
    annotate(parse_exit, {{"exit_code", builtin("int")}});
    cls.attr("parse_exit", parse_exit);

    cls.def("_get_runsolver_file_args",
            [](py::object self) {
                py::list items;
                items.append(py::str("-w"));
                items.append(py::str(self.attr("watcher_path")));
                return items;
            },
            py::arg("self"));
    cls.def("_get_tmp_watcher_path",
            [path_type](py::object self) {
                // The path names this process by number because another process opens it: in
                // runsolver, /proc/self would mean runsolver itself. With pid 4242 and descriptor
                // 7 the result is /proc/4242/fd/7, which is valid only while tmp_watcher stays
                // open.
                long pid = static_cast<long>(::getpid());
                py::object fd = self.attr("tmp_watcher").attr("fileno")();
                return path_type("/proc/" + std::to_string(pid) + "/fd/" + text_of(fd));
            },
            py::arg("self"));
    // Prepares the file for one run and returns its path, in one of three ways: the caller's file,
    // an unnamed temporary file reached through /proc, or a named file in a private directory.
    // delete_watcher_file tells the three apart by user_watcher_path and by the form of the path.
    cls.def("get_watcher_file",
            [tempfile, path_type](py::object self) {
                py::object user_path = self.attr("user_watcher_path");
                if (!user_path.is_none()) {
                    // Emptied before the run, so a report left by an earlier run is never
                    // read as this one's.
                    builtin("open")(user_path, "w").attr("close")();
                    self.attr("watcher_path") = user_path;
                } else if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1) {
                    // The file is stored first because _get_tmp_watcher_path takes the descriptor
                    // from tmp_watcher. Holding the object also keeps the file alive: it vanishes
                    // as soon as it is closed.
                    self.attr("tmp_watcher") = tempfile.attr("TemporaryFile")();
                    self.attr("watcher_path") = self.attr("_get_tmp_watcher_path")();
                } else {
                    // A process that is not dumpable (one that changed its user ids, say) keeps
                    // its /proc/PID/fd entries from its own children: the file gets a name in a
                    // directory that only this user can enter.
                    py::object directory = path_type(tempfile.attr("mkdtemp")(py::arg("prefix") = "kelvane-watcher-"));
                    py::object file = directory.attr("__truediv__")("watcher");
                    try {
                        // Opening with "w+b" creates the file before runsolver starts. The object
                        // kept here also tells delete_watcher_file that this enforcer made the
                        // file and its directory.
                        self.attr("tmp_watcher") = builtin("open")(file, "w+b");
                    } catch (...) {
                        // watcher_path does not point into the new directory yet, so
                        // delete_watcher_file could not find it; it has to be removed here, before
                        // the error goes on.
                        quietly_remove_directory(directory);
                        throw;
                    }
                    self.attr("watcher_path") = file;
                }
                return self.attr("watcher_path");
            },
            py::arg("self"));
    cls.def("delete_watcher_file",
            [os](py::object self) {
                // Nothing held (never prepared, or released already): nothing to release.
                if (py::object(self.attr("watcher_path")).is_none()) return;
                if (!py::object(self.attr("user_watcher_path")).is_none()) {
                    // The caller's file is removed as well; the next get_watcher_file creates it
                    // again by opening it for writing.
                    os.attr("unlink")(self.attr("watcher_path"));
                } else {
                    py::object tmp = self.attr("tmp_watcher");
                    // For the unnamed file this is the whole cleanup, as closing it frees its
                    // storage.
                    if (!tmp.is_none()) tmp.attr("close")();
                    self.attr("tmp_watcher") = py::none();
                    // A named file of its own directory (see get_watcher_file) goes with it.
                    py::object path = self.attr("watcher_path");
                    // For /proc/4242/fd/7 the parent is the descriptor directory of a process,
                    // which is not ours to remove. Only a path such as
                    // /tmp/kelvane-watcher-x/watcher goes on to have its parent deleted.
                    if (!tmp.is_none() && !truth(py::str(path).attr("startswith")("/proc/"))) {
                        self.attr("watcher_path") = py::none();
                        quietly_remove_directory(path.attr("parent"));
                    }
                }
                // Clearing the path makes a second call return at the first test.
                self.attr("watcher_path") = py::none();
            },
            py::arg("self"));
    return cls.build();
}

// Only assert_support does any work. The other four operations are defined so that the class is no
// longer abstract and can be instantiated, but calling one raises NotImplementedError.
py::object build_docker_enforcer(py::module_ &m, py::handle enforcer_class, py::handle constraints_class) {
    ClassBuilder cls(m, "DockerEnforcer", py::make_tuple(enforcer_class));
    cls.attr("__doc__", py::str(DOCKER_ENFORCER_DOC));
    py::object assert_support = cls.function(
        "assert_support", nullptr,
        [](py::object, py::object constraints) {
            assert_unsupported(constraints, DOCKER_UNSUPPORTED, "Satex does not support constraint ");
        },
        py::arg("self"), py::arg("constraints"));
    annotate(assert_support, {{"constraints", py::reinterpret_borrow<py::object>(constraints_class)}});
    cls.attr("assert_support", assert_support);
    auto not_implemented = [](py::args, py::kwargs) {
        // Sets the exception without a message; error_already_set then picks up the pending Python
        // error and carries it through the C++ frames to the caller.
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    };
    // The parameter lists repeat those of the Enforcer operations, so the signatures agree with
    // the base class although the shared body accepts any arguments.
    const kelvane::core::Params format_params{"self", "args", "constraints"};
    const kelvane::core::Params exit_params{"self", "exit_code"};
    const kelvane::core::Params self_only{"self"};
    py::object format = cls.function("format", &format_params, not_implemented);
    annotate(format, {{"args", py::module_::import("typing").attr("List")[builtin("str")]},
                      {"constraints", py::reinterpret_borrow<py::object>(constraints_class)}});
    cls.attr("format", format);
    py::object parse_exit = cls.function("parse_exit", &exit_params, not_implemented);
    annotate(parse_exit, {{"exit_code", builtin("int")}});
    cls.attr("parse_exit", parse_exit);
    cls.attr("get_watcher_file", cls.function("get_watcher_file", &self_only, not_implemented));
    cls.attr("delete_watcher_file", cls.function("delete_watcher_file", &self_only, not_implemented));
    return cls.build();
}

}  // namespace

// Gives a run its own RunSolver, so that runs sharing one constraints object do not overwrite each
// other's watcher state. None, and constraints with another kind of enforcer, come back as the
// same object, not a copy; the caller must not change the result on the assumption that it is
// private.
py::object private_constraints(py::object constraints) {
    if (constraints.is_none()) return constraints;
    py::object enforcer = constraints.attr("enforcer");
    if (!is_instance(enforcer, py::module_::import("kelvane.blackbox.enforcer").attr("RunSolver"))) return constraints;
    py::object copy = py::module_::import("copy").attr("copy");
    // Both objects are copied because the copy is shallow: copying the constraints alone would
    // leave the new object pointing at the shared enforcer. The limits themselves are shared, and
    // their attributes are not parsed again.
    py::object own_constraints = copy(constraints);
    py::object own_enforcer = copy(enforcer);
    // The copy drops the caller's watcher file and uses a temporary one for each run, since two
    // runs writing to the same path would mix their reports.
    own_enforcer.attr("user_watcher_path") = py::none();
    own_enforcer.attr("watcher_path") = py::none();
    // An open file of the original still belongs to the original. The copy only lets go of its
    // reference and does not close the file.
    own_enforcer.attr("tmp_watcher") = py::none();
    // Set on the copy, so the constraints passed in keep their enforcer. assert_support is not
    // called again, as neither the limits nor the kind of enforcer has changed.
    own_constraints.attr("enforcer") = own_enforcer;
    return own_constraints;
}

}  // namespace kelvane::blackbox

namespace kelvane {

using namespace kelvane::blackbox;

// Fills the module in the order in which the builders depend on it. They read the parsers,
// get_program, Path, os and tempfile as attributes of the module, so those are set before the
// first class is built.
void init_blackbox_enforcer(py::module_ &m) {
    py::module_ abc = py::module_::import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Union") = typing.attr("Union");
    py::module_ utils = py::module_::import("kelvane.internalutils");
    for (const char *name : {"none_parse_time_units", "none_parse_mem_units", "get_program"})
        m.attr(name) = utils.attr(name);
    m.attr("Signals") = py::module_::import("signal").attr("Signals");
    m.attr("tempfile") = py::module_::import("tempfile");

    // The constraints class comes first because the enforcers use it in their annotations;
    // Enforcer comes next because the remaining classes derive from it. The constructor needs no
    // enforcer class, as it only calls assert_support on the object it is given.
    py::object constraints = build_execution_constraints(m);
    m.attr("ExecutionConstraints") = constraints;
    py::object enforcer = build_enforcer(m, constraints);
    m.attr("Enforcer") = enforcer;
    m.attr("RunSolver") = build_runsolver(m, enforcer, constraints);
    m.attr("DockerEnforcer") = build_docker_enforcer(m, enforcer, constraints);
    // Adds no operation of its own, so the five inherited ones stay abstract and an attempt to
    // instantiate it raises TypeError.
    ClassBuilder ulimit(m, "ULimit", py::make_tuple(enforcer));
    ulimit.attr("__doc__", py::str("An Enforcer that implements none of the operations: abstract, not usable."));
    m.attr("ULimit") = ulimit.build();
}

}  // namespace kelvane
