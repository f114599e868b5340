// kelvane.running.runner: an experiment over tasks, seeds and solvers (RunningScenario),
// its submission and log cleaning, and its command line. The job wrapper is in 'runner_job.cpp'.
#include "kelvane/running/runner.hpp"

#include "kelvane/abstractscenario/loading.hpp"
#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/blackbox/process.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::def_function;
using kelvane::core::raise;
using namespace kelvane::scenario;

namespace kelvane::runner {

std::string resolve_path(const std::string &path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
    // As bytes: the path need not be UTF-8.
    return module("os").attr("path").attr("realpath")(py::bytes(path)).cast<std::string>();
}

namespace {

py::object blackbox(const char *name) { return module("kelvane.blackbox").attr(name); }

py::object blackbox_or_none(const char *name) {
    return py::getattr(module("kelvane.blackbox"), name, py::none());
}

// Text of a str or path-like as the file system sees it.
std::string fs_text(py::handle value) {
    py::object text = module("os").attr("fspath")(value);
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "Expected a str path, got " + text_of(py::repr(text)));
    return core::fs_path_bytes(text);
}

py::str fs_str(const std::string &text) {
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

bool is_regular_file(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool path_exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void print_line(py::handle text) { module("builtins").attr("print")(text); }

py::object builtin_error(const char *name) { return module("builtins").attr(name); }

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
    std::set<std::string> seen;
    for (py::handle entry : entries) {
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
            Py_ssize_t ends = PyUnicode_Tailmatch(task.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (ends < 0) throw py::error_already_set();
            if (ends == 1) {
                matches.append(task);
                match_indices.append(i);
            }
        }
        // Formatted in Python: a name from the command line may hold bytes that are no UTF-8.
        if (matches.empty()) raise_user_error(PyExc_IndexError, py::str("Task {} not in set of tasks").format(name));
        if (py::len(matches) > 1)
            raise_user_error(PyExc_ValueError,
                             py::str("Ambiguous task {}.\nAmbiguous between: {!r}").format(name, matches));
        indices.append(match_indices[0]);
    }
    return indices;
}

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
    std::string resolved = text_of(path_of(submit_file).attr("resolve")());
    self.attr("submit_file") = py::str(resolved);
    if (!truth(module("os").attr("path").attr("isfile")(resolved)))
        raise(PyExc_ValueError, "Submitter file does not exist: " + resolved);
    if (!truth(module("kelvane.internalutils.utils").attr("is_exe")(resolved)))
        raise(PyExc_PermissionError, "Submitter must be executable (" + resolved + ")");
}

void init_slots(py::object self, py::object slots) {
    if (!PyLong_Check(slots.ptr())) raise(PyExc_TypeError, "slots must be an integer value");
    // Kept as a plain int: True is one slot, and the submit script must read "1", not "True".
    py::int_ count = py::reinterpret_steal<py::int_>(PyNumber_Index(slots.ptr()));
    if (!count) throw py::error_already_set();
    if (!(count > py::int_(0))) raise(PyExc_ValueError, "slots must be strictly larger than 0");
    self.attr("slots") = count;
}

void init_logs(py::object self, py::object logs) {
    self.attr("_logs_dir") = logs.is_none() ? py::object(py::none()) : py::object(py::str(path_of(logs).attr("resolve")()));
}

void init_working_dir(py::object self, py::object working_dir) {
    py::module_ os = module("os");
    py::object dir = working_dir.is_none() ? py::object(os.attr("getcwd")()) : working_dir;
    if (!truth(os.attr("path").attr("exists")(dir)))
        raise(PyExc_FileNotFoundError, "working_dir must be an existing directory");
    if (!truth(os.attr("path").attr("isdir")(dir))) raise(PyExc_NotADirectoryError, "working_dir must be a directory");
    self.attr("working_dir") = py::str(path_of(dir).attr("resolve")());
}

void init_unbuffer(py::object self, py::object unbuffer) {
    if (!unbuffer.is_none() && !PyBool_Check(unbuffer.ptr()))
        raise(PyExc_ValueError, "Expected unbuffer parameter to be of type bool");
    self.attr("unbuffer") = unbuffer;
    if (unbuffer.ptr() == Py_True) module("kelvane.internalutils.utils").attr("get_program")("unbuffer", true);
}

void init_timestamp(py::object self, py::object timestamp) {
    py::list allowed;
    allowed.append(true);
    allowed.append(false);
    allowed.append("kelvane");
    allowed.append("runsolver");
    if (!allowed.contains(timestamp))
        raise(PyExc_ValueError, "Expected timestamp parameter to be one of " + text_of(py::repr(allowed)));
    // 1 and 0 stand for True and False; stored as the bools, which the job and the parser expect.
    if (!PyUnicode_Check(timestamp.ptr())) timestamp = py::bool_(truth(timestamp));
    self.attr("timestamp") = timestamp;
    py::object enforcer = self.attr("constraints").attr("enforcer");
    bool is_runsolver = is_instance(enforcer, blackbox("RunSolver"));
    if (equal(timestamp, py::str("runsolver")) && !is_runsolver)
        raise(PyExc_ValueError, "Timestamp parameter is runsolver but runsolver is not enabled");
    if (timestamp.ptr() == Py_True) timestamp = py::str(is_runsolver ? "runsolver" : "kelvane");
    self.attr("timestamp") = timestamp;
    if (equal(timestamp, py::str("runsolver"))) enforcer.attr("timestamp") = true;
}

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

bool is_plain_function(py::handle value) { return is_instance(value, module("types").attr("FunctionType")); }

bool is_bb_cls(py::handle value) {
    return truth(module("kelvane.abstractscenario.abstractscenario").attr("AbstractScenario").attr("_is_bb_cls")(value));
}

void check_solver_value(py::handle value) {
    if (is_plain_function(value) || is_instance(value, blackbox("BlackBox")) || PyUnicode_Check(value.ptr())) return;
    if (is_bb_cls(value)) return;
    raise(PyExc_ValueError, SOLVER_VALUE_MESSAGE);
}

py::object bb_from_path(py::object path) {
    py::object system = blackbox("SystemBlackBox");
    py::list arguments;
    arguments.append(py::str(path_of(path).attr("resolve")()));
    arguments.append(system.attr("Instance"));
    arguments.append(system.attr("Seed"));
    return system(arguments);
}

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
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    for (char c : name)
        if (c == '/' || c == '\0' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' ||
            c == '\x1d' || c == '\x1e')
            return false;
    return true;
}

void init_names_solvers(py::object self, py::object solvers) {
    bool is_str = PyUnicode_Check(solvers.ptr());
    if (!solvers.is_none() && !is_str && !PyDict_Check(solvers.ptr()) && !PyList_Check(solvers.ptr()))
        raise(PyExc_ValueError, SOLVERS_TYPE_MESSAGE);
    py::object system = blackbox("SystemBlackBox");
    py::object python_bb = blackbox("PythonBlackBox");
    py::object result = py::dict();
    if (PyList_Check(solvers.ptr())) {
        py::dict named;
        for (py::handle value : py::list(solvers)) {
            check_solver_value(value);
            py::object name;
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
        if (given.empty()) raise(PyExc_ValueError, "Dictionary passed without solvers");
        py::list items = py::list(given.attr("items")());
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
            if (found.contains(name)) raise(PyExc_ValueError, "Repeated solver name: " + text_of(name));
            if (!truth(is_exe(path))) raise(PyExc_PermissionError, "All solvers must be executable");
            found[name] = bb_from_path(py::reinterpret_borrow<py::object>(path));
        }
        result = found;
    }
    self.attr("solvers") = result;
    for (py::handle key : py::list(result)) {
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

py::object check_solvers(py::object self, py::object requested) {
    py::dict solvers = self.attr("solvers");
    if (requested.is_none()) return py::list(solvers);
    for (py::handle name : py::list(requested))
        if (!solvers.contains(name))
            raise_user_error(PyExc_ValueError, py::str("Solver {} was not found in this scenario").format(name));
    return requested;
}

// --- log files, cleaning and submission ----------------------------------------------

// Path.resolve() of dir/name, resolving the directory once through the C library.
std::string resolved_file(const std::string &dir, const std::string &name) {
    std::string full = dir + "/" + name;
    struct stat info {};
    std::string parent = resolve_path(dir);
    std::string joined = parent + "/" + name;
    if (::lstat(joined.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return resolve_path(full);
    return joined;
}

py::tuple output_files(py::object self, py::object task_id, py::object seed, py::object solver) {
    py::object task = path_of(get_item(self.attr("tasks"), task_id));
    py::object short_name = task.attr("name")[py::slice(0, 30, 1)];
    py::str name = py::str("{}_{}_{}").format(short_name, seed, task_id);
    std::string logs = fs_text(py::str(self.attr("logs")));
    std::string solver_name = fs_text(py::str(solver));
    std::string file = fs_text(name);
    std::string out = resolved_file(logs + "/output/" + solver_name, file + ".o");
    std::string err = resolved_file(logs + "/error/" + solver_name, file + ".e");
    return py::make_tuple(path_of(fs_str(out)), path_of(fs_str(err)));
}

void remove_tree_if_present(py::object path) {
    py::module_ os = module("os");
    if (truth(os.attr("path").attr("islink")(path)))
        os.attr("unlink")(path);
    else if (truth(os.attr("path").attr("exists")(path)))
        module("shutil").attr("rmtree")(path);
}

void remove_if_empty(py::object path) {
    py::module_ os = module("os");
    if (truth(os.attr("path").attr("isdir")(path)) && !truth(os.attr("path").attr("islink")(path)) &&
        py::len(os.attr("listdir")(path)) == 0)
        os.attr("rmdir")(path);
}

void clean_output(py::object self, py::object tasks, py::object seeds, py::object solvers) {
    if (tasks.is_none() && seeds.is_none() && solvers.is_none()) {
        // Only the logs of this experiment's solvers go: a log directory given by the user
        // may hold anything else.
        py::object logs = path_of(self.attr("logs"));
        if (!truth(logs.attr("exists")())) {
            py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
                ENOENT, module("os").attr("strerror")(ENOENT), py::str(logs));
            mark_user_error(error, py::str("no logs to clean: {} does not exist").format(logs));
            core::raise_instance(error);
        }
        for (py::handle solver : py::list(self.attr("solvers")))
            for (const char *kind : {"output", "error"})
                remove_tree_if_present(logs.attr("__truediv__")(kind).attr("__truediv__")(solver));
        for (const char *kind : {"output", "error"}) remove_if_empty(logs.attr("__truediv__")(kind));
        remove_if_empty(logs);
        return;
    }
    py::object seed_list = self.attr("_check_seeds")(seeds);
    py::object task_ids = self.attr("_check_tasks")(tasks);
    py::object solver_list = self.attr("_check_solvers")(solvers);
    py::object unlink = module("os").attr("unlink");
    for (py::handle task : py::list(task_ids))
        for (py::handle seed : py::list(seed_list))
            for (py::handle solver : py::list(solver_list))
                for (py::handle file : py::tuple(self.attr("_output_files")(task, seed, solver))) {
                    try {
                        unlink(file);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_FileNotFoundError)) throw;
                    }
                }
}

py::list format_command_launch(py::object self, py::object task_id, py::object seed, py::object solver) {
    py::object task = path_of(get_item(self.attr("tasks"), task_id));
    py::object entrypoint = self.attr("_get_entrypoint_path")();
    py::list command;
    command.append(py::str(self.attr("submit_file")));
    command.append(py::str(entrypoint));
    command.append(solver);
    py::tuple logs = self.attr("_output_files")(task_id, seed, solver);
    command.append(py::str(self.attr("slots")));
    command.append(py::str(logs[0]));
    command.append(py::str(logs[1]));
    command.append(py::str(self.attr("scenario_dir")));
    command.append("execute");
    command.append(fs_str(resolve_path(fs_text(task))));
    command.append(py::str(seed));
    command.append(py::str(solver));
    return command;
}

std::string describe_status(int status) {
    if (status < 0) return "killed by signal " + std::to_string(-status);
    return "exit status " + std::to_string(status);
}

// An exclusive flock on a directory, held while one submission checks and claims its logs,
// so that two submissions of one experiment never both find a job's logs free. Where the
// file system refuses the lock, the exclusive creation of the logs still keeps jobs apart.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string &dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        for (;;) {
            int rc;
            {
                py::gil_scoped_release release;
                rc = ::flock(fd_, LOCK_EX);
            }
            if (rc == 0) return;
            if (errno != EINTR) break;
            if (PyErr_CheckSignals() != 0) {
                ::close(fd_);
                throw py::error_already_set();
            }
        }
        ::close(fd_);
        fd_ = -1;
    }
    ~DirectoryLock() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

private:
    int fd_ = -1;
};

[[noreturn]] void raise_output_exists(py::handle log) {
    raise_user_error(PyExc_ValueError, py::str("Output already exists. Specify overwrite option or remove {}").format(log));
}

void unlink_quietly(py::handle path) {
    try {
        module("os").attr("unlink")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Gives back every claim of `logs`, also when an interrupt comes meanwhile: that one is raised
// once all are done.
template <typename Logs>
void give_back(const Logs &logs) {
    py::object pending;
    for (const auto &log : logs) {
        try {
            unlink_quietly(log);
        } catch (py::error_already_set &e) {
            if (!pending) pending = e.value();
        }
    }
    if (pending) core::raise_instance(pending);
}

// Ends the process as signal `number` does by default, after flushing the standard streams:
// a shell then sees the status it expects (130 after an interrupt) and stops a script that ran
// the command. Returns only if the signal did not end the process.
void end_as_signalled(int number) {
    for (const char *stream : {"stdout", "stderr"}) {
        try {
            module("sys").attr(stream).attr("flush")();
        } catch (py::error_already_set &) {
        }
    }
    blackbox::die_of_signal(number);
}

// A submission stopped by SIGTERM, SIGHUP or SIGQUIT (`timeout`, a closed terminal, Ctrl-\,
// `kill`) gives back the claims of the jobs it never handed over, as one stopped by Ctrl-C
// does, and then ends as the signal would have ended it. Only signals that would end the
// process at once are taken over: one ignored (nohup) or handled by the caller stays so.
class SubmissionSignals {
public:
    SubmissionSignals() {
        py::object threading = module("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::object signal = module("signal");
        std::vector<int> taken;
        for (int number : {SIGTERM, SIGHUP, SIGQUIT})
            if (py::object(signal.attr("getsignal")(number)).equal(signal.attr("SIG_DFL"))) taken.push_back(number);
        if (taken.empty()) return;
        handlers_ = std::make_unique<blackbox::SignalHandlers>(signal, taken);
        std::shared_ptr<int> received = received_;
        py::cpp_function impl(
            [received](py::object signum, py::object) {
                // Only the first one unwinds the submission: a later one must not cut its clean-up short.
                if (*received != 0) return;
                *received = signum.cast<int>();
                PyErr_SetObject(PyExc_SystemExit, py::int_(128 + *received).ptr());
                throw py::error_already_set();
            },
            py::name("handler"), py::arg("signum"), py::arg("frame"));
        const core::Params params{"signum", "frame"};
        handlers_->install(core::make_function(std::move(impl), "RunningScenario._launch_tasks.<locals>.handler",
                                               "kelvane.running.runner", &params));
    }
    SubmissionSignals(const SubmissionSignals &) = delete;
    SubmissionSignals &operator=(const SubmissionSignals &) = delete;
    ~SubmissionSignals() {
        try {
            restore();
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("restoring the signal handlers of a submission");
        }
    }

    // The submit script that runs now, or None.
    void running(py::object process) { running_ = std::move(process); }

    // Whether a stop signal came.
    bool stopped() const { return *received_ != 0; }

    // After the claims are given back: when a stop signal came, waits a moment for the submit
    // script (which got the signal too when it came to the whole group), then ends the process.
    void end_if_signalled() {
        int number = *received_;
        if (number == 0) return;
        restore();
        if (!running_.is_none()) {
            try {
                running_.attr("wait")(py::arg("timeout") = 0.25);
            } catch (py::error_already_set &) {
            }
        }
        end_as_signalled(number);
    }

private:
    void restore() {
        if (handlers_) handlers_->restore();
    }

    std::unique_ptr<blackbox::SignalHandlers> handlers_;
    std::shared_ptr<int> received_ = std::make_shared<int>(0);
    py::object running_ = py::none();
};

// --- the notice of a stopped submission ----------------------------------------------

// `word` as /bin/sh reads it back, whatever its bytes: bare when it is plain, else in single
// quotes with each ' written as '\''.
std::string shell_word(const std::string &word) {
    bool plain = !word.empty();
    for (char c : word) {
        bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(ascii_alnum || (c != '\0' && std::strchr("@%+=:,./_-", c) != nullptr))) plain = false;
    }
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// How `--tasks` names task `index` alone: its file name when no other task ends with it (a
// selection matches ends of paths), else its whole path. A comma cannot be named, since the
// option splits at commas: then the part after the last one, if that is unambiguous; an empty
// string when nothing names the task.
std::string task_selector(const std::vector<std::string> &tasks, std::size_t index) {
    const std::string &path = tasks[index];
    auto names_it_alone = [&](const std::string &end) {
        if (end.empty()) return false;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (i != index && ends_with(tasks[i], end)) return false;
        return true;
    };
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(',') == std::string::npos && names_it_alone(name)) return name;
    if (path.find(',') == std::string::npos) return path;
    std::string after_comma = path.substr(path.rfind(',') + 1);
    return names_it_alone(after_comma) ? after_comma : std::string();
}

struct Selection {
    std::vector<std::size_t> tasks;  // positions in the submission's task list
    std::vector<std::size_t> seeds;  // positions in its seed list
    std::vector<std::size_t> solvers;
};

std::vector<std::size_t> positions(std::size_t from, std::size_t to) {
    std::vector<std::size_t> result;
    for (std::size_t i = from; i < to; ++i) result.push_back(i);
    return result;
}

// The jobs from position `first` on, of the submission tasks x seeds x solvers (solvers varying
// fastest), as at most three selections of the same form.
std::vector<Selection> jobs_from(std::size_t first, std::size_t num_tasks, std::size_t num_seeds,
                                 std::size_t num_solvers) {
    std::vector<Selection> parts;
    std::size_t task = first / (num_seeds * num_solvers);
    std::size_t seed = first / num_solvers % num_seeds;
    std::size_t solver = first % num_solvers;
    if (task >= num_tasks) return parts;
    if (solver > 0) {
        parts.push_back({{task}, {seed}, positions(solver, num_solvers)});
        if (++seed == num_seeds) {
            seed = 0;
            ++task;
        }
    }
    if (seed > 0 && task < num_tasks) {
        parts.push_back({{task}, positions(seed, num_seeds), positions(0, num_solvers)});
        ++task;
    }
    if (task < num_tasks)
        parts.push_back({positions(task, num_tasks), positions(0, num_seeds), positions(0, num_solvers)});
    return parts;
}

// Writes `text` (file-system bytes) to standard error as it is.
void write_to_stderr(const std::string &text) {
    py::object stream = module("sys").attr("stderr");
    if (stream.is_none()) return;
    py::bytes data(text);
    py::object buffer = py::getattr(stream, "buffer", py::none());
    if (!buffer.is_none()) {
        stream.attr("flush")();
        buffer.attr("write")(data);
        buffer.attr("flush")();
    } else {
        stream.attr("write")(module("os").attr("fsdecode")(data));
        stream.attr("flush")();
    }
}

// A submission stopped by a signal tells how many of its jobs were given back, and the command
// that submits exactly those.
void print_given_back(py::object self, const py::list &task_ids, const py::list &seed_list,
                      const py::list &solver_list, std::size_t first_given_back) {
    std::size_t num_tasks = py::len(task_ids), num_seeds = py::len(seed_list), num_solvers = py::len(solver_list);
    std::size_t total = num_tasks * num_seeds * num_solvers;
    std::size_t given_back = total - std::min(first_given_back, total);
    if (given_back == 0) {
        write_to_stderr("Submission stopped: all " + std::to_string(total) +
                        " jobs were handed to the submit script, none was given back.\n");
        return;
    }
    std::vector<std::string> tasks;
    for (py::handle task : py::list(self.attr("tasks"))) tasks.push_back(fs_text(task));
    bool all_tasks = task_ids.equal(self.attr("_check_tasks")(py::none()));
    bool all_seeds = seed_list.equal(py::list(self.attr("_check_seeds")(py::none())));
    bool all_solvers = solver_list.equal(py::list(self.attr("_check_solvers")(py::none())));
    std::string program = "kelvane-run " + shell_word(fs_text(py::str(self.attr("scenario_dir")))) + " submit";

    std::string command, unnamed;
    for (const Selection &part : jobs_from(first_given_back, num_tasks, num_seeds, num_solvers)) {
        std::string line = program;
        if (!(all_tasks && part.tasks.size() == num_tasks)) {
            std::string names;
            for (std::size_t position : part.tasks) {
                std::size_t index = task_ids[position].cast<std::size_t>();
                std::string name = task_selector(tasks, index);
                if (name.empty() && unnamed.empty()) unnamed = tasks[index];
                names += (names.empty() ? "" : ",") + name;
            }
            line += " " + shell_word("--tasks=" + names);
        }
        if (!(all_seeds && part.seeds.size() == num_seeds)) {
            std::string seeds;
            for (std::size_t position : part.seeds) seeds += (seeds.empty() ? "" : ",") + text_of(seed_list[position]);
            line += " " + shell_word("--seeds=" + seeds);
        }
        if (!(all_solvers && part.solvers.size() == num_solvers)) {
            std::string solvers;
            for (std::size_t position : part.solvers)
                solvers += (solvers.empty() ? "" : ",") + text_of(solver_list[position]);
            line += " " + shell_word("--solvers=" + solvers);
        }
        command += (command.empty() ? "" : " && ") + line;
    }
    std::string notice = "Submission stopped: " + std::to_string(given_back) + " of " + std::to_string(total) +
                         " jobs were never handed to the submit script and gave back their logs.";
    if (unnamed.empty())
        notice += " To submit them:\n  " + command + "\n";
    else
        notice += " No --tasks selection names them: the task " + unnamed + " holds a comma.\n";
    write_to_stderr(notice);
}

// The notice never replaces the error that stopped the submission.
void notify_given_back(py::object self, const py::list &task_ids, const py::list &seed_list,
                       const py::list &solver_list, std::size_t first_given_back) {
    try {
        print_given_back(self, task_ids, seed_list, solver_list, first_given_back);
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable("the notice of a stopped submission");
    }
}

void submit_jobs(py::object self, py::object overwrite, py::object tasks, py::object seeds, py::object solvers,
                 SubmissionSignals &signals) {
    refuse_while_loading("a submission was started");
    py::list seed_list = py::list(self.attr("_check_seeds")(seeds));
    py::list task_ids = py::list(self.attr("_check_tasks")(tasks));
    py::list solver_list = py::list(self.attr("_check_solvers")(solvers));
    bool replace = truth(overwrite);
    py::object output_files_of = self.attr("_output_files");

    struct Job {
        py::object task, seed, solver;
        py::tuple logs;
    };
    std::vector<Job> jobs;
    jobs.reserve(py::len(task_ids) * py::len(seed_list) * py::len(solver_list));
    for (py::handle task : task_ids)
        for (py::handle seed : seed_list)
            for (py::handle solver : solver_list) {
                Job job{py::reinterpret_borrow<py::object>(task), py::reinterpret_borrow<py::object>(seed),
                        py::reinterpret_borrow<py::object>(solver), py::tuple()};
                job.logs = output_files_of(task, seed, solver);
                jobs.push_back(std::move(job));
            }

    py::module_ os = module("os");
    py::object unlink = os.attr("unlink");
    py::object makedirs = os.attr("makedirs");
    py::object open_file = os.attr("open");
    py::object close_file = os.attr("close");
    py::int_ claim_flags(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    py::int_ claim_mode(0666);

    // Check and claim every log in one step under the lock: each log is created empty and
    // exclusively, so a concurrent submission finds it and stops before running anything.
    DirectoryLock lock(fs_text(py::str(self.attr("scenario_dir"))));
    if (!replace)
        for (const Job &job : jobs)
            for (py::handle log : job.logs)
                if (path_exists(fs_text(log))) raise_output_exists(log);
    std::vector<py::object> claimed;
    std::set<std::string> made_dirs;
    try {
        for (const Job &job : jobs) {
            if (replace)
                for (py::handle log : job.logs) {
                    try {
                        unlink(log);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_FileNotFoundError)) throw;
                    }
                }
            for (py::handle log : job.logs) {
                py::object parent = log.attr("parent");
                if (made_dirs.insert(fs_text(parent)).second) makedirs(parent, py::arg("exist_ok") = true);
            }
            for (py::handle log : job.logs) {
                try {
                    close_file(open_file(log, claim_flags, claim_mode));
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_FileExistsError)) raise_output_exists(log);
                    throw;
                }
                claimed.push_back(py::reinterpret_borrow<py::object>(log));
            }
        }
    } catch (py::error_already_set &e) {
        // A log directory that cannot be written (its permissions, a full disk).
        if (e.matches(PyExc_OSError) && !py::hasattr(e.value(), USER_ERROR_MARK))
            mark_user_error(e.value(), py::str("the logs cannot be written: {}").format(e.value()));
        give_back(claimed);
        if (signals.stopped() || e.matches(PyExc_KeyboardInterrupt))
            notify_given_back(self, task_ids, seed_list, solver_list, 0);
        throw;
    }
    lock.release();

    py::object popen = module("subprocess").attr("Popen");
    py::object stderr_stream = module("sys").attr("stderr");
    std::size_t failed = 0;
    std::size_t unstarted = 0;  // the first job whose submit script has not been started
    bool starting = false;      // Popen runs: its script may have started
    try {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Job &job = jobs[i];
            unstarted = i;
            py::list command = self.attr("_format_command_launch")(job.task, job.seed, job.solver);
            starting = true;
            py::object process;
            try {
                process = popen(command);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_OSError))
                    mark_user_error(e.value(), py::str("the submit script {} cannot be started: {}")
                                                   .format(command[0], e.value().attr("strerror")));
                throw;
            }
            starting = false;
            unstarted = i + 1;
            signals.running(process);
            int status = process.attr("wait")().cast<int>();
            signals.running(py::none());
            if (status != 0) {
                ++failed;
                stderr_stream.attr("write")(py::str("Submit script failed ({}) for task {}, seed {}, solver {}\n")
                                                .format(describe_status(status), command[8], job.seed, job.solver));
                stderr_stream.attr("flush")();
            }
        }
    } catch (py::error_already_set &e) {
        // The jobs that were never handed to the submit script give their claims back. A
        // script that failed to start reports an OSError; after a signal in Popen it may run.
        if (starting && !e.matches(PyExc_OSError)) ++unstarted;
        std::vector<py::object> logs;
        for (std::size_t i = unstarted; i < jobs.size(); ++i)
            for (py::handle log : jobs[i].logs) logs.push_back(py::reinterpret_borrow<py::object>(log));
        give_back(logs);
        if (signals.stopped() || e.matches(PyExc_KeyboardInterrupt))
            notify_given_back(self, task_ids, seed_list, solver_list, unstarted);
        throw;
    }
    if (failed > 0)
        raise_user_error(PyExc_RuntimeError, std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                                                 " job submissions failed");
}

void launch_tasks(py::object self, py::object overwrite, py::object tasks, py::object seeds, py::object solvers) {
    SubmissionSignals signals;
    try {
        submit_jobs(self, overwrite, tasks, seeds, solvers, signals);
    } catch (py::error_already_set &) {
        signals.end_if_signalled();
        throw;
    }
}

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
    cls.attr("TYPES", typing.attr("Union")[py::make_tuple(module("builtins").attr("str"), black_box,
                                                           typing.attr("Callable"), typing.attr("Type")[black_box])]);
    return cls.build();
}

py::object build_running_scenario(py::module_ &m, py::object solver_type, py::object scenario_entrypoint) {
    py::object base = module("kelvane.abstractscenario.abstractscenario").attr("AbstractScenario");
    ClassBuilder cls(m, "RunningScenario", py::make_tuple(base));
    cls.attr("__doc__", py::str(SCENARIO_DOC));
    cls.attr("SETTINGS_FILENAME", py::str("running_settings.json"));

    py::object init = cls.function(
        "__init__", nullptr,
        [base, scenario_entrypoint](py::object self, py::object tasks, py::object submit_file, py::object constraints,
                                    py::object solvers, py::object logs, py::object slots, py::object seeds,
                                    py::object working_dir, py::object timestamp, py::object unbuffer) {
            // Before any argument is looked at: while a load imports the script, its relative
            // paths name files of the scenario directory.
            refuse_while_loading("a RunningScenario was built");
            for (const char *field : {"solvers", "tasks", "seeds", "submit_file", "slots", "_logs_dir", "working_dir",
                                      "timestamp", "unbuffer"})
                self.attr(field) = py::none();
            self.attr("_init_tasks")(tasks);
            self.attr("_init_seeds")(seeds);
            self.attr("_init_submitter")(submit_file);
            self.attr("_init_slots")(slots);
            self.attr("_init_logs")(logs);
            self.attr("_init_working_dir")(working_dir);
            self.attr("_init_unbuffer")(unbuffer);
            self.attr("_init_names_solvers")(solvers);
            base.attr("__init__")(self, py::arg("runnables") = self.attr("solvers"),
                                  py::arg("constraints") = constraints,
                                  py::arg("scenario_entrypoint") = scenario_entrypoint);
            self.attr("_init_timestamp")(timestamp);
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
                for (std::size_t i = 0; i < py::len(tasks); ++i)
                    print_line(py::str("Task " + std::to_string(i) + ": " + text_of(tasks[i])));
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
            self.attr("generate_abstract_scenario")(scenario_dir);
            py::object destination = self.attr("scenario_dir").attr("__truediv__")("readme.md");
            module("shutil").attr("copyfile")(self.attr("_get_readme_path")(), destination);
            if (truth(log))
                print_line(py::str("[INFO] Successfully created scenario on " + text_of(self.attr("scenario_dir")) +
                                   " with " + std::to_string(py::len(self.attr("solvers"))) + " solvers " +
                                   std::to_string(py::len(self.attr("seeds"))) + " seeds and " +
                                   std::to_string(py::len(self.attr("tasks"))) + " tasks"));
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
    cls.def("_get_readme_path",
            [m](py::object) { return path_of(m.attr("__file__")).attr("resolve")().attr("parent").attr("__truediv__")("readme.md"); },
            py::arg("self"));
    cls.def("_clean_output", &clean_output, py::arg("self"), py::arg("tasks") = py::none(),
            py::arg("seeds") = py::none(), py::arg("solvers") = py::none());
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
    for (auto [name, doc] : {std::pair{"list_tasks", LIST_TASKS_DOC}, std::pair{"list_seeds", LIST_SEEDS_DOC},
                             std::pair{"list_solvers", LIST_SOLVERS_DOC}})
        built.attr(name).attr("__doc__") = py::str(doc);
    built.attr("__dict__")["logs"].attr("__doc__") = py::str(LOGS_DOC);
    return built;
}

// --- the command line ------------------------------------------------------------------

py::object generic_list_cls(py::module_ &m, py::object item_type) {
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

struct Actions {
    py::object launch, clean, list_tasks, list_solvers, list_seeds, execute, execute_raw;
};

py::object unwrap_list(py::object option) { return option.is_none() ? option : option.attr("arg"); }

void change_to_working_dir(py::object scenario) {
    py::object working_dir = scenario.attr("working_dir");
    try {
        module("os").attr("chdir")(working_dir);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError))
            mark_user_error(e.value(), py::str("the experiment's working directory {} cannot be entered: {}")
                                           .format(working_dir, e.value().attr("strerror")));
        throw;
    }
}

// The name that one-line errors begin with: kelvane-run under the console command, else the
// script the command came in through (python_entrypoint.py).
std::string &program_name() {
    static std::string name;
    return name;
}

// Runs `body`; a mistake of the user's (mark_user_error) is shown as the one line
// "PROGRAM: error: TEXT" on standard error and ends the command with exit status 1. Any other
// error passes on with its traceback: that is a fault of the library or of the user's code.
template <class Body>
void reporting_user_errors(Body &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        py::object text = py::getattr(e.value(), USER_ERROR_MARK, py::none());
        if (!PyUnicode_Check(text.ptr())) throw;
        py::module_ sys = module("sys");
        py::object program = py::str(program_name());
        py::object argv = py::getattr(sys, "argv", py::none());
        if (program_name().empty() && PyList_Check(argv.ptr()) && py::len(argv) > 0)
            program = module("os").attr("path").attr("basename")(py::str(argv[py::int_(0)]));
        if (!truth(program)) program = py::str("kelvane-run");
        py::object line = py::str("{}: error: {}\n").format(program, text.attr("replace")("\n", " "));
        for (const char *stream : {"stdout", "stderr"}) {
            py::object target = sys.attr(stream);
            if (target.is_none()) continue;
            if (std::string(stream) == "stderr") target.attr("write")(line);
            target.attr("flush")();
        }
        PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
        throw py::error_already_set();
    }
}

py::object build_cli_entrypoint(py::module_ &m, py::object run_entrypoint) {
    ClassBuilder cls(m, "CliEntrypoint");
    cls.attr("__doc__", py::str("The command line of an experiment directory: calling it with the loaded experiment\n"
                                "parses the process's arguments and runs the chosen action (submit, clean,\n"
                                "list, execute or execute-raw)."));
    auto actions = std::make_shared<Actions>();
    auto holder = std::make_shared<py::object>();

    cls.def("__call__",
            [](py::object self, py::object scenario) {
                py::object args = self.attr("_parse_args")();
                py::list drop;
                drop.append("action");
                drop.append("scenario_path");
                py::dict kwargs = self.attr("_cli_args_to_kwargs")(args, py::arg("drop") = drop);
                args.attr("action")(scenario, **kwargs);
            },
            py::arg("self"), py::arg("scenario"));
    cls.def_static("_cli_args_to_kwargs",
                   [](py::object args, py::object drop) {
                       py::dict kwargs;
                       kwargs.attr("update")(module("builtins").attr("vars")(args));
                       if (!drop.is_none())
                           for (py::handle name : py::list(drop))
                               if (PyDict_DelItem(kwargs.ptr(), name.ptr()) != 0) throw py::error_already_set();
                       return kwargs;
                   },
                   py::arg("args"), py::arg("drop") = py::none());

    auto add_action = [&](const char *name, const char *doc, py::object &slot, auto &&body, auto... extra) {
        slot = cls.function(name, nullptr, body, extra...);
        slot.attr("__doc__") = py::str(doc);
        cls.attr(name, module("builtins").attr("staticmethod")(slot));
    };
    add_action("execute", "Runs one job of the experiment here, with its log lines, under its constraints.",
               actions->execute,
               [run_entrypoint](py::object scenario, py::object task, py::object seed, py::object solver) {
                   run_entrypoint.attr("run")(scenario, task, seed, solver);
               },
               py::arg("scenario"), py::arg("task"), py::arg("seed"), py::arg("solver"));
    add_action("execute_raw", "Runs the solver alone on the task with the seed: no job log lines, no limits.",
               actions->execute_raw,
               [](py::object scenario, py::object task, py::object seed, py::object solver) {
                   py::object runnables = scenario.attr("runnables");
                   if (PyDict_Check(runnables.ptr()) && !runnables.contains(solver)) {
                       py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(solver);
                       mark_user_error(error, py::str("the experiment has no solver {!r}").format(solver));
                       core::raise_instance(error);
                   }
                   report_solver_started();
                   scenario.attr("run_raw")(solver, task, seed);
               },
               py::arg("scenario"), py::arg("task"), py::arg("seed"), py::arg("solver"));
    add_action("launch",
               "Hands each selected job to the submit script, in the working directory (\"submit\").\n\n"
               "Stopped by a signal, it tells on standard error how many jobs it gave back and how to\n"
               "submit them.",
               actions->launch,
               [](py::object scenario, py::object tasks, py::object seeds, py::object solvers, py::object overwrite) {
                   change_to_working_dir(scenario);
                   try {
                       scenario.attr("_launch_tasks")(overwrite, py::arg("tasks") = unwrap_list(tasks),
                                                      py::arg("seeds") = unwrap_list(seeds),
                                                      py::arg("solvers") = unwrap_list(solvers));
                   } catch (py::error_already_set &e) {
                       // Ctrl-C: the claims are given back already; end without a traceback.
                       if (!e.matches(PyExc_KeyboardInterrupt)) throw;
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
                commands.attr("required") = true;
                self.attr("_set_launch_subparser")(commands);
                self.attr("_set_clean_subparser")(commands);
                self.attr("_set_list_subparser")(commands);
                self.attr("_set_execute_subparser")(commands);
                self.attr("_set_execute_raw_subparser")(commands);
                return parser.attr("parse_args")();
            },
            py::arg("self"));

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

}  // namespace kelvane::runner

namespace kelvane {

using namespace kelvane::runner;

void init_running_runner(py::module_ &m) {
    // `python -m kelvane.running.runner`: hand over to the module itself, never a second
    // copy of its classes under __main__ (its pickles would name the wrong module).
    if (text_of(m.attr("__name__")) == "__main__") {
        py::module_::import("kelvane.running.runner").attr("running_cli_entrypoint")();
        return;
    }
    m.attr("ExecutionConstraints") = module("kelvane.blackbox").attr("ExecutionConstraints");
    m.attr("AbstractScenario") = module("kelvane.abstractscenario.abstractscenario").attr("AbstractScenario");

    def_function(m, "contains_common_postfix",
                 [](py::str test, py::str target) {
                     py::object reverse = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, py::int_(-1).ptr()));
                     py::list pair;
                     pair.append(test[reverse]);
                     pair.append(target[reverse]);
                     py::object common = module("os").attr("path").attr("commonprefix")(pair);
                     return equal(common[reverse], target);
                 },
                 py::arg("test"), py::arg("target"))
        .attr("__doc__") = py::str("True when the string target ends the string test, character by character\n"
                                   "('b.cnf' ends '/d/ab.cnf'; the empty string ends every string).");

    py::object run_entrypoint = build_run_entrypoint(m);
    m.attr("_RunEntrypoint") = run_entrypoint;

    py::module_ self_module = m;
    def_function(m, "_generic_list_cls", [self_module](py::object cls) mutable { return generic_list_cls(self_module, cls); },
                 py::arg("cls"));
    py::object cli = build_cli_entrypoint(m, run_entrypoint);
    m.attr("CliEntrypoint") = cli;

    py::object scenario_entrypoint = def_function(
        m, "_scenario_entrypoint",
        [cli](py::object scenario, py::object context) {
            module("os").attr("chdir")(context.attr("original_wd"));
            reporting_user_errors([&]() { cli()(scenario); });
        },
        py::arg("scenario"), py::arg("context"));
    py::object cli_entrypoint = def_function(m, "running_cli_entrypoint", [cli]() {
        program_name() = "kelvane-run";
        reporting_user_errors([&]() {
            try {
                cli().attr("_parse_args")();
            } catch (py::error_already_set &e) {
                // Only the scenario path's conversion raises it.
                if (e.matches(PyExc_NotADirectoryError))
                    mark_user_error(e.value(), py::str("{} is not a directory").format(e.value()));
                throw;
            }
            module("kelvane.abstractscenario.abstractscenario").attr("abstract_scenario_cli")();
        });
    });
    cli_entrypoint.attr("__doc__") =
        py::str("The kelvane-run command: checks the command line, then runs the command on the experiment\n"
                "directory it names (kelvane-run DIR submit|clean|list|execute|execute-raw ...).");

    py::object solver_type = build_running_solver_type(m);
    m.attr("RunningSolverType") = solver_type;
    m.attr("RunningScenario") = build_running_scenario(m, solver_type, scenario_entrypoint);
}

}  // namespace kelvane
