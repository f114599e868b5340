// SystemBlackBox: an outside program run as a child process. The command line is
// built from the stored arguments (placeholders replaced, unbuffer in front, the
// configured parameters behind, the enforcer's prefix first); the run forwards six
// signals to the child while it waits and keeps the outcome.
#include "kelvane/blackbox/bb/bb.hpp"
#include "kelvane/blackbox/direct_start.hpp"
#include "kelvane/blackbox/process.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/function.hpp"
#include "kelvane/core/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;

namespace kelvane::blackbox {

namespace {

const char *const SYSTEM_DOC = "Blackbox that runs an external subprocess (usually a binary).";

const char *const SYSTEM_INIT_DOC =
    "arguments: the arguments of the command; the first names the program. Placeholders\n"
    "such as SystemBlackBox.Instance and SystemBlackBox.Seed are replaced during the\n"
    "execution.\n"
    "unbuffer: path of the unbuffer program; when it is a boolean, True searches the\n"
    "PATH for unbuffer and False runs without it.\n"
    "constraints: the default ExecutionConstraints of every run (or None).\n"
    "parsing_info: optional ParsingInfo that parses the output.";

const char *const RUN_DOC =
    "Executes the blackbox and stores its standard output.\n"
    "\n"
    "instance: the instance to execute.\n"
    "seed: the seed of the execution.\n"
    "constraints: If it is None, the default constraints of the constructor will be used.\n"
    "Otherwise, these new constraints will be used.\n"
    "stdout: where to redirect the standard output. If it is a string, the output will be\n"
    "redirected to the specified path.\n"
    "stderr: where to redirect the error output. If it is a string, the output will be\n"
    "redirected to the specified path.\n"
    "text: Whether the output is text based or binary\n"
    "\n"
    "By default the standard output is captured, with the error output joined to it.\n"
    "Returns None: the outcome is read afterwards through returncode (with constraints,\n"
    "the status that the enforcer reports), stdout and stderr (None for a stream that was\n"
    "not captured), completed (the subprocess.CompletedProcess) and, after a run with\n"
    "constraints, completed_enforcer (the enforcer's report); the values that the\n"
    "parsing_info names are read as attributes of the box.\n"
    "\n"
    "Raises TypeError for an instance None or constraints that are no ExecutionConstraints,\n"
    "PermissionError when the program (the first argument) is not an executable file and\n"
    "not found on the PATH, NotImplementedError for constraints whose enforcer cannot run\n"
    "a program (DockerEnforcer), and ValueError when called from another thread than the\n"
    "main thread. A run that raises leaves the outcome of the previous run in place.";

const char *const FORMAT_CONFIG_DOC =
    "Formats the configurable parameters of the blackbox and joins them to args.\n"
    "By default every parameter is formatted as --param-name=value; subclasses override\n"
    "this method for programs that expect their parameters in another form.";

const char *const CONSTRAINTS_TYPE_MESSAGE =
    "Expected constraints to be an instance of ExecutionConstraints (or None), but found ";

const char *const NOT_EXECUTABLE_MESSAGE =
    "First parameter of blackbox argument should be an executable.\n"
    "If it is an executable make sure the path/name is correct and you have executable permissions\n"
    "Found the error while trying to execute: ";


py::object concat(py::handle a, py::handle b) {
    PyObject *joined = PyNumber_Add(a.ptr(), b.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object format_value(py::handle value) {
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// Runs `cleanup` while an error is being propagated, without letting a failure of the
// cleanup replace that error.
template <typename F>
void quietly(F &&cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set &) {
    } catch (...) {
    }
}

// The unbuffer program runs its command on a terminal of its own, in a session of its own: a
// terminal's Ctrl-C and a signal to the caller's group reach unbuffer, not the program, and
// unbuffer (expect) dies of them, hanging up the program's terminal, so that what the program
// prints afterwards is lost. And expect reports a program ended by a signal as exit status 0. So
// the unbuffer program starts with the forwarded signals ignored (expect gives its program the
// default actions), whoever passes a signal on sends it to the group on unbuffer's terminal
// (runsolver for its tree, or the run's handlers: send_to_inner_terminal in passing_on.cpp), and
// the command runs below a shell that reports a program ended by signal N as 128 + N, as
// runsolver and shells do.
const char *const UNBUFFER_IGNORING = "trap '' ABRT FPE ILL INT SEGV TERM; exec \"$@\"";
// Under runsolver, which ends its tree with one SIGTERM in place of a Ctrl-\ or a hang-up, unbuffer
// ignores those two as well: dying of them, it would hang up the program's terminal on top.
const char *const UNBUFFER_IGNORING_ENDINGS = "trap '' ABRT FPE ILL INT SEGV TERM QUIT HUP; exec \"$@\"";
// Its first word is kelvane-supervisor's path ("-" for none): once a signal has reached the
// shell, the shell becomes kelvane-supervisor's linger mode as the command ends, which keeps
// unbuffer's terminal up while the rest of the command's tree answers the same signal (a solver
// behind a wrapper script), where the shell's own end would hang the terminal up on them.
#define KELVANE_REPORTING_END \
    "s=$?; [ -n \"$g\" ] && [ -x \"$l\" ] && exec \"$l\" linger \"$s\"; exit $s"
const std::string REPORTING = std::string(REPORTING_SHELL_TRAPS) + "l=$1; shift; \"$@\"; " KELVANE_REPORTING_END;
// The same, with each word given in octal escapes, turned back into the word first (the x keeps
// a last line break from the command substitution).
const std::string REBUILDING_AND_REPORTING =
    std::string(REPORTING_SHELL_TRAPS) +
    "l=$1; shift; n=$#; for w in \"$@\"; do r=$(printf \"${w}x\"); set -- \"$@\" \"${r%x}\"; done; shift \"$n\"; "
    "\"$@\"; " KELVANE_REPORTING_END;
#undef KELVANE_REPORTING_END

// expect, which runs the unbuffer program, decodes its arguments in the locale's encoding and
// executes its own UTF-8 form of them, so a byte outside ASCII reaches exec changed: under
// LC_ALL=C every such path is "no such file". Such a command reaches expect in ASCII only,
// each word in octal escapes, rebuilt by the reporting shell. A command with anything but str
// and path words is left as it is, for _verify_args.
py::object unbuffered_command(py::object unbuffer, py::object command, bool under_runsolver) {
    if (py::len(unbuffer) == 0) return concat(unbuffer, command);
    py::object path_type = py::module_::import("pathlib").attr("Path");
    std::vector<std::string> words;
    bool ascii = true;
    for (py::handle item : py::list(command)) {
        if (!PyUnicode_Check(item.ptr()) && !is_instance(item, path_type)) return concat(unbuffer, command);
        std::string word;
        try {
            word = core::fs_path_bytes(item);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return concat(unbuffer, command);  // a NUL byte: refused when the program starts
        }
        for (unsigned char c : word) ascii = ascii && c < 0x80;
        words.push_back(std::move(word));
    }
    py::list started;
    for (const char *item : {"/bin/sh", "-c", under_runsolver ? UNBUFFER_IGNORING_ENDINGS : UNBUFFER_IGNORING, "sh"})
        started.append(item);
    for (py::handle item : unbuffer) started.append(item);
    for (const char *item : {"/bin/sh", "-c", (ascii ? REPORTING : REBUILDING_AND_REPORTING).c_str(), "sh"})
        started.append(item);
    // Not escaped, so in ASCII only.
    const std::string &linger = supervisor_path();
    bool linger_ascii = !linger.empty();
    for (unsigned char c : linger) linger_ascii = linger_ascii && c < 0x80;
    started.append(py::str(linger_ascii ? linger : std::string("-")));
    if (ascii) {
        for (py::handle item : py::list(command)) started.append(item);
        return std::move(started);
    }
    for (const std::string &word : words) {
        std::string escaped;
        for (std::size_t i = 0; i < word.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(word[i]);
            // Escaped: what printf reads in its format, and a leading - (an option).
            if (c >= 0x20 && c < 0x7f && c != '\\' && c != '%' && !(i == 0 && c == '-')) {
                escaped += static_cast<char>(c);
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", c);
                escaped += escape;
            }
        }
        started.append(py::str(escaped));
    }
    return std::move(started);
}

}  // namespace

void fill_redirection(const char *name, py::handle status, py::handle text, py::dict &keywords, py::list &files,
                      py::handle redirection) {
    auto equals = [&](const char *member) {
        int result = PyObject_RichCompareBool(status.ptr(), py::object(redirection.attr(member)).ptr(), Py_EQ);
        if (result < 0) throw py::error_already_set();
        return result == 1;
    };
    py::module_ subprocess = py::module_::import("subprocess");
    if (PyUnicode_Check(status.ptr())) {
        py::object file = builtin("open")(status, truth(text) ? "w" : "wb");
        keywords[name] = file;
        files.append(file);
    } else if (equals("Default")) {
        keywords[name] = subprocess.attr("PIPE");
    } else if (equals("Null")) {
        keywords[name] = subprocess.attr("DEVNULL");
    } else if (equals("Process")) {
    } else if (equals("Stdout")) {
        keywords[name] = subprocess.attr("STDOUT");
    }
}

namespace {

// Kills the tree of a started child that is not reaped yet (a reaped child's pid may be
// another process's by now).
void kill_child_tree(py::handle process) {
    py::object pid = py::getattr(process, "pid", py::none());
    if (pid.is_none() || !py::getattr(process, "returncode", py::int_(0)).is_none()) return;
    kill_process_tree(pid.cast<pid_t>());
}

// Whether a start with these Popen keywords can go through kelvane-supervisor: the preexec
// function is the command line's own, and nothing else asks Popen for what the supervisor would
// change (the executable, descriptors to pass, the user, a session).
bool spawned_by_supervisor(const py::dict &keywords, py::handle setlimits) {
    if (!keywords.contains("preexec_fn") || !py::object(keywords["preexec_fn"]).is(setlimits)) return false;
    static const char *const plain[] = {"stdin",  "stdout", "stderr", "universal_newlines", "text", "errors",
                                        "encoding", "bufsize", "cwd", "env", "preexec_fn"};
    for (auto item : keywords) {
        std::string key = py::str(item.first);
        if (std::find_if(std::begin(plain), std::end(plain), [&](const char *name) { return key == name; }) ==
            std::end(plain))
            return false;
    }
    return true;
}

struct Report {
    int failure = 0;            // errno of an exec that failed
    bool too_long = false;      // the supervisor's own exec found no room for its arguments
};

bool is_argument_list_too_long(py::error_already_set &error) {
    if (!error.matches(PyExc_OSError)) return false;
    py::object number = py::getattr(error.value(), "errno", py::none());
    return !number.is_none() && number.cast<int>() == E2BIG;
}

// Starts `command` through kelvane-supervisor with Popen's `process.__init__`; the Popen object
// then holds `command` as its args. Waits until the program runs or has failed to. A supervisor
// that runs the program below itself waits for the start's word (ChildStart::supervised_by).
Report start_supervised(py::object process, py::object command, py::dict keywords, const SupervisorStart &supervisor,
                        ChildStart &start, const std::function<void()> &take_down) {
    // Above 2, where Popen's redirections of the child's standard streams cannot land on it.
    int report[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    report[0] = above_standard_descriptors(report[0]);
    report[1] = above_standard_descriptors(report[1]);
    if (report[0] < 0 || report[1] < 0) {
        const int saved_errno = errno;
        for (int fd : report)
            if (fd >= 0) ::close(fd);
        errno = saved_errno;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    py::list launch;
    // Named by its path in the package, whatever road exec takes to it.
    launch.append(py::str(supervisor_path()));
    launch.append(py::str(start.mode() == StartMode::supervised ? "supervise" : "exec"));
    launch.append(py::str(std::to_string(report[1])));
    launch.append(py::str(start.program_mask()));
    launch.append(py::str(start.program_ignored()));
    launch.append(py::str("--"));
    for (py::handle item : py::list(command)) launch.append(item);
    // A copy: the caller's keywords stay as they are for a plain start.
    py::dict given = keywords.attr("copy")();
    given.attr("pop")("preexec_fn");
    py::tuple kept = supervisor.descriptor >= 0 ? py::tuple(py::make_tuple(report[1], supervisor.descriptor))
                                                : py::tuple(py::make_tuple(report[1]));
    given["pass_fds"] = kept;
    given["executable"] = py::str(supervisor.path);
    try {
        process.attr("__init__")(launch, **given);
    } catch (py::error_already_set &error) {
        ::close(report[0]);
        ::close(report[1]);
        // Nothing runs then: Popen has reaped the child whose exec failed.
        if (is_argument_list_too_long(error)) return Report{0, true};
        take_down();
        throw;
    } catch (...) {
        ::close(report[0]);
        ::close(report[1]);
        take_down();
        throw;
    }
    ::close(report[1]);
    process.attr("args") = command;
    std::string data;
    bool runs_below = false;
    Report result;
    {
        py::gil_scoped_release unlocked;
        char buffer[256];
        // Up to the end of the stream (exec mode, or a failure), or "R": the program runs below.
        while (!runs_below) {
            ssize_t got = ::read(report[0], buffer, sizeof buffer);
            if (got > 0) {
                data.append(buffer, static_cast<std::size_t>(got));
                runs_below = data.size() >= 3 && data.compare(data.size() - 3, 3, "R0\n") == 0 &&
                             (data.size() == 3 || data[data.size() - 4] == '\n');
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        bool saw_caller = false;
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t end = data.find('\n', at);
            if (end == std::string::npos) end = data.size();
            const std::string line = data.substr(at, end - at);
            at = end + 1;
            if (line.size() < 2) continue;
            const int value = std::atoi(line.c_str() + 1);
            if (line[0] == 'E')
                result.failure = value;
            else if (line[0] == 'S')
                start.hold_also(value);
            else if (line[0] == 'C')
                saw_caller = true;
        }
        // In exec mode the supervisor reported what a caller with one thread, which keeps them
        // pending, held once the supervisor existed (see ChildStart::program_runs).
        start.program_runs(saw_caller && start.mode() == StartMode::held);
    }
    if (runs_below)
        start.supervised_by(process.attr("pid").cast<pid_t>(), report[0]);
    else
        ::close(report[0]);
    return result;
}

}  // namespace

void close_all(py::handle files) {
    py::object first_error;
    for (py::handle file : py::list(py::reinterpret_borrow<py::object>(files))) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &error) {
            if (!first_error) first_error = error.value();
        }
    }
    if (first_error) kelvane::core::raise_instance(first_error);
}

py::object build_system_blackbox(py::module_ &m, const BlackBoxClasses &classes, py::handle disable_constraints) {
    // Now, while the caller can still reach the package: it may drop its privileges later.
    open_supervisor();
    prepare_direct_start();
    auto self_class = std::make_shared<py::object>();
    py::module_ module = m;
    py::object redirection = classes.redirection;
    py::object argument = classes.argument;
    py::object constraints_type = m.attr("ExecutionConstraints");
    py::object path_type = m.attr("Path");
    py::module_ typing = py::module_::import("typing");
    py::object str_type = builtin("str"), int_type = builtin("int"), bool_type = builtin("bool");
    py::object property = builtin("property");

    ClassBuilder cls(m, "SystemBlackBox", py::make_tuple(classes.parsing));
    cls.attr("__doc__", py::str(SYSTEM_DOC));
    py::list subs_args;
    for (const char *name : {"Instance", "Seed", "WallTime", "CPUTime", "Memory"}) {
        py::object value = argument.attr(name).attr("value");
        cls.attr(name, value);
    }
    for (const char *name : {"Instance", "Seed", "WallTime", "CPUTime", "Memory"})
        subs_args.append(argument.attr(name).attr("value"));
    cls.attr("SUBS_ARGS", subs_args);
    py::object disable = py::reinterpret_borrow<py::object>(disable_constraints)();
    cls.attr("_DISABLE_CONSTRAINTS", disable);

    auto check_constraints = [constraints_type](py::handle constraints) {
        if (!constraints.is_none() && !is_instance(constraints, constraints_type))
            raise(PyExc_TypeError, CONSTRAINTS_TYPE_MESSAGE + type_text(constraints));
    };

    py::object init = cls.function(
        "__init__", nullptr,
        [self_class, check_constraints](py::object self, py::object arguments, py::object unbuffer,
                                        py::object constraints, py::object parsing_info) {
            check_constraints(constraints);
            self.attr("arguments") = arguments.attr("copy")();
            self.attr("_unbuffer") = unbuffer;
            self.attr("constraints") = constraints;
            self.attr("completed") = py::none();
            self.attr("completed_enforcer") = py::none();
            self.attr("parsing_info") = parsing_info;
            kelvane::core::super_of(*self_class, self).attr("__init__")();
        },
        py::arg("self"), py::arg("arguments"), py::arg("unbuffer") = false, py::arg("constraints") = py::none(),
        py::arg("parsing_info") = py::none());
    init.attr("__doc__") = py::str(SYSTEM_INIT_DOC);
    annotate(init, {{"arguments", typing.attr("List")[typing.attr("Union")[py::make_tuple(str_type, argument)]]},
                    {"unbuffer", typing.attr("Union")[py::make_tuple(str_type, bool_type)]},
                    {"constraints", typing.attr("Optional")[constraints_type]},
                    {"parsing_info", typing.attr("Optional")[py::str("ParsingInfo")]}});
    cls.attr("__init__", init);

    cls.attr("unbuffer",
             property(cls.function("unbuffer", nullptr, [](py::object self) { return self.attr("_unbuffer"); },
                                   py::arg("self")),
                      cls.function("unbuffer", nullptr,
                                   [](py::object self, py::object value) {
                                       if (!PyUnicode_Check(value.ptr()) && !PyBool_Check(value.ptr()))
                                           raise(PyExc_ValueError, "Unbuffer value should be a path string or bool");
                                       self.attr("_unbuffer") = value;
                                   },
                                   py::arg("self"), py::arg("value"))));

    cls.def("get_parsing_info", [](py::object self) { return self.attr("parsing_info"); }, py::arg("self"));
    cls.def("_check_completed",
            [](py::object self) {
                if (py::object(self.attr("completed")).is_none())
                    raise(PyExc_ValueError, "Run Blackbox before checking for output");
            },
            py::arg("self"));
    struct Result {
        const char *name;
        const char *doc;
        py::object annotation;
    };
    for (const Result &result : {Result{"returncode", "Return code of the execution", int_type},
                                 Result{"stdout", "Stdout output of the execution.", str_type},
                                 Result{"stderr", "Stderr output of the execution.", str_type}}) {
        std::string field = result.name;
        py::object getter = cls.function(result.name, nullptr,
                                         [field](py::object self) -> py::object {
                                             self.attr("_check_completed")();
                                             return self.attr("completed").attr(field.c_str());
                                         },
                                         py::arg("self"));
        getter.attr("__doc__") = py::str(std::string(result.doc) + "\nAccessible after the execution has finished.");
        annotate(getter, {}, result.annotation);
        cls.attr(result.name, property(getter));
    }

    cls.def("_get_watcher_data_path", [](py::object) { return py::str("/dev/null"); }, py::arg("self"));
    cls.def("_build_args",
            [module](py::object, py::object unbuffer) {
                py::list items;
                if (truth(unbuffer)) items.append(module.attr("get_program")("unbuffer", unbuffer));
                return items;
            },
            py::arg("self"), py::arg("unbuffer"));
    cls.def("_raise_failed_to_subs",
            [](py::object, py::object name) { raise(PyExc_ValueError, "Failed to substitute " + text_of(name)); },
            py::arg("self"), py::arg("name"));

    py::object substitute = cls.function(
        "_substitute_args", nullptr,
        [path_type](py::object self, py::object instance, py::object seed, py::object constraints) {
            py::list result;
            py::object subs = self.attr("SUBS_ARGS");
            py::object instance_mark = self.attr("Instance"), seed_mark = self.attr("Seed"),
                       wall_mark = self.attr("WallTime"), cpu_mark = self.attr("CPUTime"),
                       memory_mark = self.attr("Memory");
            auto limit = [&](const char *soft, const char *hard, const char *name) -> py::object {
                py::object s = constraints.is_none() ? py::object(py::none()) : constraints.attr(soft);
                py::object h = constraints.is_none() ? py::object(py::none()) : constraints.attr(hard);
                if (s.is_none() && h.is_none()) self.attr("_raise_failed_to_subs")(name);
                return number_text(s.is_none() ? h : s);
            };
            for (py::handle element : py::list(self.attr("arguments"))) {
                py::object text = is_instance(element, path_type) ? py::object(py::str(element))
                                                                  : py::reinterpret_borrow<py::object>(element);
                for (py::handle mark : py::list(subs)) {
                    if (!contains(text, mark)) continue;
                    py::object value = py::none();
                    if (mark.is(instance_mark))
                        value = instance;
                    else if (mark.is(seed_mark))
                        value = seed.is_none() ? py::object(py::str("1")) : py::object(py::str(seed));
                    else if (mark.is(wall_mark))
                        value = limit("s_wall_time", "h_wall_time", "wall_time");
                    else if (mark.is(cpu_mark))
                        value = limit("s_cpu_time", "h_cpu_time", "cpu_time");
                    else if (mark.is(memory_mark))
                        value = limit("s_real_memory", "h_real_memory", "memory");
                    text = text.attr("replace")(mark, value);
                }
                result.append(text);
            }
            return result;
        },
        py::arg("self"), py::arg("instance"), py::arg("seed"), py::arg("constraints"));
    annotate(substitute, {{"instance", str_type}, {"seed", int_type}, {"constraints", constraints_type}});
    cls.attr("_substitute_args", substitute);

    py::object format_config = cls.function(
        "format_config", nullptr,
        [](py::object self, py::object args) {
            py::list items;
            for (py::handle item : py::list(self.attr("configured").attr("items")())) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                items.append(concat(concat(concat(py::str("--"), format_value(pair[0])), py::str("=")),
                                    format_value(pair[1])));
            }
            return concat(args, items);
        },
        py::arg("self"), py::arg("args"));
    format_config.attr("__doc__") = py::str(FORMAT_CONFIG_DOC);
    annotate(format_config, {{"args", typing.attr("List")[str_type]}});
    cls.attr("format_config", format_config);

    // Core files off in the child (see prepare_child), when Popen is given it; _spawn_subprocess
    // recognises it and has kelvane-supervisor do that work instead. Plain C, as it runs between
    // fork and exec.
    py::object setlimits = cls.function("_build_communication.<locals>.setlimits", nullptr, []() { prepare_child(); });
    cls.def("_build_communication",
            [redirection, setlimits](py::object, py::object stdout, py::object stderr, py::object text) {
                py::dict keywords;
                py::list files;
                fill_redirection("stdout", stdout, text, keywords, files, redirection);
                fill_redirection("stderr", stderr, text, keywords, files, redirection);
                keywords["universal_newlines"] = text;
                // Output that is not valid in the text encoding must not end the run.
                if (truth(text)) keywords["errors"] = py::str("replace");
                keywords["preexec_fn"] = setlimits;
                return py::make_tuple(keywords, files);
            },
            py::arg("self"), py::arg("stdout"), py::arg("stderr"), py::arg("text"));

    cls.def("_verify_args",
            [](py::object, py::object args) {
                if (!PyList_Check(args.ptr()) && !PyTuple_Check(args.ptr()))
                    raise(PyExc_ValueError, "Expected args to be a list or a tuple but got <" + type_text(args) + ">");
                py::object path_type = py::module_::import("pathlib").attr("Path");
                for (py::handle element : py::list(args)) {
                    if (PyUnicode_Check(element.ptr()) || is_instance(element, path_type)) continue;
                    raise(PyExc_ValueError, "Got argument of type " + type_text(element) +
                                                " which not a string or a Path object as argument to BlackBox.\n"
                                                "The error value is " +
                                                text_of(element) + ". Current list of values: " + text_of(args));
                }
            },
            py::arg("self"), py::arg("args"));

    py::object spawn = cls.function(
        "_spawn_subprocess", nullptr,
        [module, check_constraints, setlimits](py::object self, py::object instance, py::object constraints,
                                               py::object seed, py::object stdout, py::object stderr, py::object text) {
            // What a run asks of its start; other callers start the program plainly.
            StartRequest *request = StartRequest::take();
            StartMode mode = request != nullptr ? request->mode() : StartMode::plain;
            if (instance.is_none()) raise(PyExc_TypeError, "None is not a valid value for instance");
            check_constraints(constraints);
            py::object arguments = self.attr("arguments");
            py::object first = arguments[py::int_(0)];
            bool executable = truth(module.attr("is_exe")(first));
            if (!executable && truth(module.attr("exists")(first))) {
                arguments[py::int_(0)] = module.attr("shutil").attr("which")(first);
                first = arguments[py::int_(0)];
                executable = truth(module.attr("is_exe")(first));
            }
            if (!executable) raise(PyExc_PermissionError, NOT_EXECUTABLE_MESSAGE + text_of(first));
            py::object enforcer = py::none();
            if (!constraints.is_none()) {
                enforcer = constraints.attr("enforcer");
                enforcer.attr("get_watcher_file")();
            }
            py::object files = py::list();
            try {
                py::object substituted = self.attr("_substitute_args")(py::str(instance), seed, constraints);
                py::object unbuffer = self.attr("_build_args")(self.attr("unbuffer"));
                const bool under_runsolver =
                    !enforcer.is_none() && is_instance(enforcer, py::module_::import("kelvane.blackbox").attr("RunSolver"));
                py::object base = unbuffered_command(unbuffer, self.attr("format_config")(substituted), under_runsolver);
                py::object command = constraints.is_none() ? base : enforcer.attr("format")(base, constraints);
                self.attr("_verify_args")(command);
                py::tuple communication = py::reinterpret_borrow<py::tuple>(
                    kelvane::core::unpack_exactly(self.attr("_build_communication")(stdout, stderr, text), 2));
                py::dict keywords = communication[0];
                files = communication[1];
                // With the command line's own preexec function, Popen spawns without running
                // Python in a copy of the caller (vfork and exec), and the child's set-up is done
                // in C instead: by the child itself (direct_start.hpp) where the caller has one
                // thread or no run waits, else by kelvane-supervisor.
                SupervisorStart supervisor;
                bool directly = false;
                if (spawned_by_supervisor(keywords, setlimits)) {
                    directly = mode != StartMode::supervised && can_start_directly(keywords);
                    if (!directly) supervisor = supervisor_start();
                }
                const bool through_supervisor = !supervisor.path.empty();
                if (!through_supervisor && !directly) mode = StartMode::plain;
                // In two steps, so that a child already started when Popen fails (an interrupt
                // while it waits for the exec) is still known, and taken down with its tree.
                py::object popen = module.attr("subprocess").attr("Popen");
                py::object process = popen.attr("__new__")(popen);
                auto take_down = [&] {
                    quietly([&] {
                        if (!py::getattr(process, "pid", py::none()).is_none() &&
                            py::getattr(process, "returncode", py::int_(0)).is_none()) {
                            quietly([&] { kill_child_tree(process); });
                            quietly([&] { process.attr("kill")(); });
                            quietly([&] { process.attr("wait")(); });
                        }
                    });
                };
                auto start = std::make_unique<ChildStart>(mode);
                bool plainly = !through_supervisor && !directly;
                if (directly) {
                    try {
                        start_directly(process, command, keywords, *start);
                    } catch (...) {
                        take_down();
                        throw;
                    }
                } else if (through_supervisor) {
                    Report report = start_supervised(process, command, keywords, supervisor, *start, take_down);
                    if (report.too_long) {
                        // A command line that leaves no room for the supervisor's own arguments
                        // starts as Popen starts it, which then also reports its own failure.
                        start->release();
                        start = std::make_unique<ChildStart>(StartMode::plain);
                        process = popen.attr("__new__")(popen);
                        plainly = true;
                    } else if (report.failure != 0) {
                        // As Popen reports a program it could not execute.
                        quietly([&] { process.attr("wait")(); });
                        for (const char *name : {"stdin", "stdout", "stderr"})
                            quietly([&] {
                                py::object stream = py::getattr(process, name, py::none());
                                if (!stream.is_none()) stream.attr("close")();
                            });
                        start->release();
                        py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
                        kelvane::core::raise_instance(
                            os_error(report.failure, py::str(std::strerror(report.failure)), command[py::int_(0)]));
                    }
                }
                if (plainly) {
                    try {
                        process.attr("__init__")(command, **keywords);
                    } catch (...) {
                        take_down();
                        throw;
                    }
                }
                // A signal held while the child started goes to the run's handlers once they are
                // in place; without a run, to the handler in place now, which may raise: the
                // child is known by then.
                if (request != nullptr) {
                    request->keep(std::move(start));
                } else {
                    start->release();
                    if (PyErr_CheckSignals() != 0) {
                        py::error_already_set error;
                        take_down();
                        throw error;
                    }
                }
                return py::make_tuple(process, files);
            } catch (...) {
                // Nothing was started: give back the redirection files and the watcher.
                quietly([&] { close_all(files); });
                if (!enforcer.is_none()) quietly([&] { enforcer.attr("delete_watcher_file")(); });
                throw;
            }
        },
        py::arg("self"), py::arg("instance"), py::arg("constraints") = py::none(), py::arg("seed") = py::none(),
        py::arg("stdout") = redirection.attr("Default"), py::arg("stderr") = redirection.attr("Stdout"),
        py::arg("text") = true);
    annotate(spawn, {{"constraints", typing.attr("Optional")[constraints_type]}});
    cls.attr("_spawn_subprocess", spawn);

    py::object run_params = cls.function(
        "_run_params", nullptr,
        [module](py::object self, py::object instance, py::object constraints, py::object seed, py::object stdout,
                 py::object stderr, py::object text) {
            refuse_outside_main_thread();
            auto tree = std::make_shared<ProgramTree>();
            py::tuple started;
            // Holds, from the start to the handlers' installation, the signals that come meanwhile;
            // going, it gives them to the handlers that were in place.
            StartRequest request(tree->adopting() ? StartMode::held : StartMode::supervised);
            try {
                started = py::reinterpret_borrow<py::tuple>(kelvane::core::unpack_exactly(
                    self.attr("_spawn_subprocess")(instance, constraints, py::arg("seed") = seed,
                                                   py::arg("stdout") = stdout, py::arg("stderr") = stderr,
                                                   py::arg("text") = text),
                    2));
            } catch (...) {
                // A child that an override of _spawn_subprocess started and lost goes too.
                quietly([&] { tree->kill_all(); });
                quietly([&] { tree->finish(); });
                throw;
            }
            py::object process = started[0];
            py::object files = started[1];
            py::object output, errors;
            py::object enforcer = py::none();
            auto release = [&] {
                quietly([&] { close_all(files); });
                if (!enforcer.is_none()) quietly([&] { enforcer.attr("delete_watcher_file")(); });
            };
            std::unique_ptr<SignalHandlers> handlers;
            // Whatever fails from here on (an interrupt before the handlers are in place included)
            // takes the child down with everything it started.
            try {
                if (!constraints.is_none()) enforcer = constraints.attr("enforcer");
                tree->started(process);
                handlers = std::make_unique<SignalHandlers>(
                    module.attr("signal"), forwarded_signals());
                handlers->install(forwarding_handler(process, "SystemBlackBox._run_params.<locals>.handler",
                                                     "kelvane.blackbox.bb", tree),
                                  process.attr("pid").cast<pid_t>(), true, true,
                                  constraints.is_none() && truth(self.attr("unbuffer")));
                // What came while the program started is passed on now, as during the wait.
                request.hand_over();
                // Returns once the program has ended and its output streams are closed: after a
                // signal, the tree's leftovers that hold them open are ended as the program ends.
                py::tuple streams = py::reinterpret_borrow<py::tuple>(process.attr("communicate")());
                output = streams[0];
                errors = streams[1];
            } catch (...) {
                quietly([&] { tree->kill_all(); });
                quietly([&] { process.attr("kill")(); });
                quietly([&] { process.attr("wait")(); });
                if (handlers) quietly([&] { handlers->restore(); });
                quietly([&] { tree->finish(); });
                // The pipes communicate() did not get to read and close.
                for (const char *name : {"stdin", "stdout", "stderr"})
                    quietly([&] {
                        py::object stream = py::getattr(process, name, py::none());
                        if (!stream.is_none()) stream.attr("close")();
                    });
                release();
                throw;
            }
            py::object status;
            py::object report;
            try {
                handlers->restore();
                tree->finish();
                status = process.attr("poll")();
                if (!constraints.is_none()) {
                    if (enforcer.is_none()) raise(PyExc_AssertionError, "Expected to always find enforcer");
                    py::tuple outcome =
                        py::reinterpret_borrow<py::tuple>(kelvane::core::unpack_exactly(enforcer.attr("parse_exit")(status), 2));
                    status = outcome[0];
                    report = outcome[1];
                }
            } catch (...) {
                quietly([&] { tree->finish(); });
                release();
                throw;
            }
            if (report) self.attr("completed_enforcer") = report;
            self.attr("completed") =
                module.attr("subprocess").attr("CompletedProcess")(process.attr("args"), status, output, errors);
            close_all(files);
            if (!constraints.is_none()) enforcer.attr("delete_watcher_file")();
        },
        py::arg("self"), py::arg("instance"), py::arg("constraints"), py::arg("seed") = py::none(),
        py::arg("stdout") = redirection.attr("Default"), py::arg("stderr") = redirection.attr("Stdout"),
        py::arg("text") = true);
    annotate(run_params, {{"constraints", constraints_type}, {"seed", int_type}});
    cls.attr("_run_params", run_params);

    py::object run = cls.function(
        "run", nullptr,
        [self_class, disable](py::object self, py::object instance, py::object seed, py::object constraints,
                              py::object stdout, py::object stderr, py::object text) {
            // Before anything changes: the parsed values of the last run stay.
            refuse_outside_main_thread();
            // Before any other work, whatever the caller's other threads do: a signal that comes
            // from here on is held for the program (see _run_params).
            RunHold hold;
            kelvane::core::super_of(*self_class, self).attr("run")();
            if (constraints.is(disable))
                constraints = py::none();
            else if (constraints.is_none())
                constraints = self.attr("constraints");
            self.attr("_run_params")(py::arg("constraints") = constraints, py::arg("instance") = instance,
                                     py::arg("seed") = seed, py::arg("stdout") = stdout, py::arg("stderr") = stderr,
                                     py::arg("text") = text);
        },
        py::arg("self"), py::arg("instance"), py::arg("seed") = py::none(), py::arg("constraints") = py::none(),
        py::arg("stdout") = redirection.attr("Default"), py::arg("stderr") = redirection.attr("Stdout"),
        py::arg("text") = true);
    run.attr("__doc__") = py::str(RUN_DOC);
    py::object stream_type = typing.attr("Union")[py::make_tuple(str_type, redirection)];
    annotate(run, {{"instance", str_type},
                   {"seed", int_type},
                   {"constraints", constraints_type},
                   {"stdout", stream_type},
                   {"stderr", stream_type},
                   {"text", bool_type}});
    cls.attr("run", run);

    py::object built = cls.build();
    *self_class = built;
    return built;
}

}  // namespace kelvane::blackbox
