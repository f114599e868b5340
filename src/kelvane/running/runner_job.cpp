// The job wrapper of kelvane.running.runner (_RunEntrypoint): writes the job log header,
// runs the solver through the scenario's own entry point under the experiment's
// constraints, relays its output (time-stamped in the "kelvane" mode) and the end marker.
#include "kelvane/running/runner.hpp"

#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/blackbox/enforcer.hpp"
#include "kelvane/blackbox/process.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/held_stops.hpp"

#include "runsolver/signal_route.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using namespace kelvane::scenario;

namespace kelvane::runner {

namespace {

// The stops of a job: SIGTERM, SIGHUP, SIGQUIT and SIGINT, sent to the job alone or to its
// group (a closed terminal, Ctrl-\\, Ctrl-C, `timeout`, a batch system), from the start of its
// run to its end marker. Each is noted, never raised: the run asks at its steps. While the child
// runs, all but SIGINT are passed on to it as SIGTERM, on which its runsolver ends the whole
// solver tree, and the job waits it out; an interrupt stays the job's own, and is waited out.
// What the caller ignores (nohup) stays ignored. The handlers are given back at the end.
class JobStops {
public:
    JobStops() {
        if (!blackbox::can_install_handlers()) return;
        // From the handlers that noted the stops while the experiment loaded to these, without
        // a gap: a stop that comes meanwhile waits for them.
        sigset_t stops, previous;
        sigemptyset(&stops);
        for (int number : core::stop_signals()) sigaddset(&stops, number);
        ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
        struct Unblock {
            sigset_t *previous;
            ~Unblock() { ::pthread_sigmask(SIG_SETMASK, previous, nullptr); }
        } unblock{&previous};
        state_->received = core::release_held_stops();
        handlers_ = std::make_unique<blackbox::SignalHandlers>(module("signal"), core::stop_signals());
        std::shared_ptr<State> state = state_;
        py::cpp_function impl(
            [state](py::object signum, py::object frame) {
                int number = signum.cast<int>();
                if (state->received == 0) state->received = number;
                if (number != SIGINT && state->forward) state->forward(signum, frame);
            },
            py::name("handler"), py::arg("signum"), py::arg("frame"));
        const core::Params params{"signum", "frame"};
        try {
            handlers_->install(core::make_function(std::move(impl), "_RunEntrypoint.run.<locals>.handler",
                                                   "kelvane.running.runner", &params));
        } catch (...) {
            release_quietly();
            throw;
        }
    }
    JobStops(const JobStops &) = delete;
    JobStops &operator=(const JobStops &) = delete;
    ~JobStops() { release_quietly(); }

    // The child is started: a stop that came meanwhile reaches it now.
    void watch(py::object process) {
        if (!handlers_) return;
        state_->forward = blackbox::forwarding_handler(process, "_RunEntrypoint.run.<locals>.handler",
                                                       "kelvane.running.runner", nullptr, SIGTERM);
        int number = state_->received;
        if (number != 0 && number != SIGINT) state_->forward(py::int_(number), py::none());
    }

    // The first stop that came, or 0.
    int received() const { return state_->received; }

    void release() {
        if (handlers_) handlers_->restore();
    }

private:
    struct State {
        int received = 0;
        py::object forward;
    };
    void release_quietly() {
        try {
            release();
        } catch (py::error_already_set &) {
        }
    }
    std::unique_ptr<blackbox::SignalHandlers> handlers_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

const char *const CONSTRAINT_FIELDS[] = {"h_wall_time", "h_cpu_time", "h_virtual_memory", "h_real_memory",
                                         "s_wall_time", "s_cpu_time", "s_virtual_memory", "s_real_memory"};

// The clock of time.time(), in whole milliseconds.
long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void write_message(py::handle message) {
    // Paths (the task, the working directory) as the file system has them: they need not be UTF-8.
    py::object data = message.attr("encode")("utf-8", "surrogateescape");
    py::object buffer = module("sys").attr("stdout").attr("buffer");
    buffer.attr("write")(data);
    buffer.attr("flush")();
}

// Where relayed lines go: straight to the descriptor under sys.stdout.buffer when it has
// one (after flushing what the buffer holds), else through the buffer's own write and flush.
class Sink {
public:
    Sink() {
        buffer_ = module("sys").attr("stdout").attr("buffer");
        buffer_.attr("flush")();
        try {
            fd_ = buffer_.attr("fileno")().cast<int>();
        } catch (py::error_already_set &) {
            fd_ = -1;
        }
    }

    // False once a write has failed; the failure is kept for the caller to raise.
    bool write(const std::string &data) {
        if (fd_ < 0) {
            try {
                buffer_.attr("write")(py::bytes(data));
                buffer_.attr("flush")();
                return true;
            } catch (py::error_already_set &e) {
                error_ = e.value();
                return false;
            }
        }
        const char *p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            ssize_t written;
            {
                py::gil_scoped_release release;
                written = ::write(fd_, p, left);
            }
            if (written < 0) {
                if (errno == EINTR) {
                    if (PyErr_CheckSignals() != 0) PyErr_Clear();  // interrupts are waited out
                    continue;
                }
                int code = errno;
                error_ = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, std::strerror(code));
                return false;
            }
            p += written;
            left -= static_cast<std::size_t>(written);
        }
        return true;
    }

    py::object error() const { return error_; }

private:
    py::object buffer_;
    int fd_ = -1;
    py::object error_;
};

// Reads `fd` to its end, or -1 on a hard read error. Interrupts are discarded. A signal that
// lands while the GIL is held, between two reads, interrupts no read: the wait for data is cut
// into short polls, so that its Python handler runs within one of them in any case.
ssize_t read_some(int fd, char *data, std::size_t size) {
    for (;;) {
        if (PyErr_CheckSignals() != 0) PyErr_Clear();
        pollfd readable{fd, POLLIN, 0};
        int ready;
        {
            py::gil_scoped_release release;
            ready = ::poll(&readable, 1, 100);
        }
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        ssize_t got;
        {
            py::gil_scoped_release release;
            got = ::read(fd, data, size);
        }
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

// Relays the child's output line by line, each line prefixed by "OUT/<elapsed ms> ".
// The lines completed by one read share that read's time stamp and go out in one write.
// After a failed write the pipe is drained, so the child never blocks on it.
py::object relay_stamped(int fd, long long start) {
    Sink sink;
    std::vector<char> chunk(1 << 16);
    std::string pending;  // a line not yet ended
    std::string out;
    bool writing = true;
    for (;;) {
        ssize_t got = read_some(fd, chunk.data(), chunk.size());
        if (got <= 0) break;
        if (!writing) continue;
        std::string stamp = "OUT/" + std::to_string(now_ms() - start) + " ";
        out.clear();
        const char *p = chunk.data();
        const char *end = p + got;
        while (p < end) {
            const char *newline = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (newline == nullptr) {
                pending.append(p, end);
                break;
            }
            out += stamp;
            out += pending;
            out.append(p, newline + 1);
            pending.clear();
            p = newline + 1;
        }
        if (!out.empty() && !sink.write(out)) writing = false;
    }
    if (writing && !pending.empty()) {
        out = "OUT/" + std::to_string(now_ms() - start) + " " + pending;
        sink.write(out);
    }
    return sink.error();
}


// The job's start mark named in this process's environment, taken out of it so that the
// solver's own children never see it; None when it names none.
py::object take_start_mark() {
    py::module_ os = module("os");
    py::object path = os.attr("environ").attr("pop")(START_MARK_VARIABLE, py::none());
    if (!PyUnicode_Check(path.ptr())) return py::none();
    // Only a start mark of a job, whatever else the variable may name.
    std::string name = text_of(os.attr("path").attr("basename")(path));
    std::string prefix = START_MARK_PREFIX, suffix = START_MARK_SUFFIX;
    if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return py::none();
    return path;
}

// Runs `start` with `name` set to `value` in the environment, as it was before afterwards.
template <class Start>
py::object with_environment(const char *name, py::object value, Start &&start) {
    py::object environ = module("os").attr("environ");
    py::object previous = environ.attr("get")(name);
    environ[name] = value;
    auto restore = [&]() {
        if (previous.is_none())
            environ.attr("pop")(name, py::none());
        else
            environ[name] = previous;
    };
    py::object started;
    try {
        started = start();
    } catch (py::error_already_set &) {
        restore();
        throw;
    }
    restore();
    return started;
}

// The start mark of one job: an empty file, named in the environment of the child while it is
// started, which the child removes once the solver runs. A submission hands one to each job in
// the same variable: the job takes it and holds a lock on it as long as it runs, so that a
// stopped submission tells a job that never began from one that runs. Else the job makes one
// of its own; none when no temporary file can be made, and the job then cannot tell.
class StartMark {
public:
    StartMark() {
        if (take_handed(take_start_mark())) return;
        try {
            py::tuple made = module("tempfile").attr("mkstemp")(py::arg("prefix") = START_MARK_PREFIX,
                                                                py::arg("suffix") = START_MARK_SUFFIX);
            module("os").attr("close")(made[0]);
            path_ = made[1];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    StartMark(const StartMark &) = delete;
    StartMark &operator=(const StartMark &) = delete;
    ~StartMark() {
        try {
            remove();
        } catch (py::error_already_set &) {
        }
        if (lock_ >= 0) ::close(lock_);
    }

    // Runs `start` with the mark named in the environment, as it was before afterwards.
    template <class Start>
    py::object naming_it(Start &&start) {
        if (path_.is_none()) return start();
        return with_environment(START_MARK_VARIABLE, path_, start);
    }

    // After the child has ended: whether it never removed the mark.
    bool left() const { return !path_.is_none() && truth(module("os").attr("path").attr("lexists")(path_)); }

    void remove() {
        if (path_.is_none()) return;
        py::object path = path_;
        path_ = py::none();
        try {
            module("os").attr("unlink")(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }

private:
    // The mark of a submission when it is still there and no other job holds it.
    bool take_handed(py::object path) {
        if (path.is_none()) return false;
        std::string name = fs_text(path);
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        // A submission holds the lock only for a moment, to look.
        int locked = -1;
        for (int attempt = 0; attempt < 100 && locked != 0; ++attempt) {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
            if (locked != 0 && errno != EWOULDBLOCK && errno != EINTR) break;
            if (locked != 0) ::usleep(1000);
        }
        struct stat held {}, named {};
        // Locked, then still the one named: a submission removes a mark only while it holds it.
        if (locked != 0 || ::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            ::close(fd);
            return false;
        }
        lock_ = fd;
        path_ = path;
        return true;
    }

    py::object path_ = py::none();
    int lock_ = -1;
};

std::string ended_as(py::handle process) {
    int status = process.attr("returncode").cast<int>();
    if (status < 0) return "was killed by signal " + std::to_string(-status);
    return "ended with exit status " + std::to_string(status);
}

// Waits for the child; an interrupt while waiting does not end the job.
void wait_for(py::object process) {
    for (;;) {
        try {
            process.attr("wait")();
            return;
        } catch (py::error_already_set &) {
        }
    }
}

}  // namespace

namespace {

// Sets `name` of `target`'s own __dict__ for as long as it lives, so that attribute lookups
// find it before the class's; false where the object takes no such attribute.
class Shadow {
public:
    Shadow(py::handle target, const char *name, py::object value)
        : target_(py::reinterpret_borrow<py::object>(target)), name_(name) {
        if (PyObject_SetAttrString(target_.ptr(), name, value.ptr()) == 0) {
            set_ = true;
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
        }
    }
    Shadow(const Shadow &) = delete;
    Shadow &operator=(const Shadow &) = delete;
    ~Shadow() {
        if (set_ && PyObject_DelAttrString(target_.ptr(), name_) != 0) PyErr_Clear();
    }
    bool set() const { return set_; }

private:
    py::object target_;
    const char *name_;
    bool set_ = false;
};

}  // namespace

void run_solver_of_job(py::object scenario, py::object solver, py::object task, py::object seed) {
    // Meant for the job's runsolver, which takes it out: the solver's own never sees it.
    module("os").attr("environ").attr("pop")(runsolver::kCommandPassesSignalsVariable, py::none());
    // The solver runs once its program has been executed (a SystemBlackBox: once its
    // _spawn_subprocess has returned) or once its run is called (any other black box).
    auto started = std::make_shared<bool>(false);
    auto mark = std::make_shared<py::object>(take_start_mark());
    auto report_started = [started, mark]() {
        *started = true;
        if (mark->is_none()) return;
        py::object path = *mark;
        *mark = py::none();
        try {
            module("os").attr("unlink")(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    };
    py::object system = module("kelvane.blackbox").attr("SystemBlackBox");
    py::object instance_of = scenario.attr("_get_insance_bb");
    std::vector<std::unique_ptr<Shadow>> spawns;
    py::cpp_function watched_instance(
        [instance_of, system, report_started, &spawns](py::object runnable_id) {
            py::object bb = instance_of(runnable_id);
            if (!is_instance(bb, system)) {
                report_started();
                return bb;
            }
            py::object spawn = bb.attr("_spawn_subprocess");
            py::cpp_function reporting_spawn([spawn, report_started](py::args args, py::kwargs kwargs) {
                py::object spawned = spawn(*args, **kwargs);
                report_started();
                return spawned;
            });
            spawns.push_back(std::make_unique<Shadow>(bb, "_spawn_subprocess", reporting_spawn));
            if (!spawns.back()->set()) report_started();
            return bb;
        },
        py::arg("runnable_id"));
    {
        // This run is the process of ours nearest the solver: the job's runsolver passes it the
        // signals alone, and it passes them to the solver's whole tree.
        blackbox::WholeTreeSignals whole_tree;
        Shadow watching(scenario, "_get_insance_bb", watched_instance);
        if (!watching.set()) report_started();
        try {
            scenario.attr("run_raw")(solver, task, seed);
        } catch (py::error_already_set &e) {
            // A program that cannot be executed (missing, not executable, a #! line that names
            // no interpreter) is the user's to mend; the job then tells that it never started.
            if (!*started && e.matches(PyExc_OSError) && !py::hasattr(e.value(), USER_ERROR_MARK))
                mark_user_error(e.value(), py::str("the solver {} cannot be started: {}").format(solver, e.value()));
            spawns.clear();
            throw;
        }
        spawns.clear();
    }
    // A black box whose run started its program some other way.
    report_started();
}

namespace {

// Whether `fd` is the file at `path`.
bool is_file_at(int fd, const std::string &path) {
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_ino == named.st_ino &&
           open_file.st_dev == named.st_dev;
}

// A job stopped before its solver ran gives back its logs when its standard output is its own
// output log, as a submission claimed it, so that the command of the stopped submission submits
// it again; the one line on standard error says why in any case.
[[noreturn]] void stopped_before_the_solver(py::object runner, py::object task_path, py::object seed,
                                            py::object solver, int number, StartMark &mark) {
    bool given_back = false;
    std::string task = resolve_path(fs_text(py::str(task_path)));
    py::list tasks(runner.attr("tasks"));
    for (std::size_t index = 0; index < tasks.size() && !given_back; ++index) {
        if (resolve_path(fs_text(py::str(tasks[index]))) != task) continue;
        py::tuple logs = runner.attr("_output_files")(index, seed, solver);
        std::string output = fs_text(py::str(logs[0])), error = fs_text(py::str(logs[1]));
        if (!is_file_at(STDOUT_FILENO, output)) continue;
        // The output log last: a submission reads a job whose output log is gone as given back.
        ::unlink(error.c_str());
        ::unlink(output.c_str());
        given_back = true;
    }
    mark.remove();
    std::string name = text_of(module("signal").attr("Signals")(number).attr("name"));
    raise_user_error(PyExc_RuntimeError, "the solver " + text_of(solver) + " of this job never started: the job was "
                                             "stopped by " + name + " before it ran the solver" +
                                             (given_back ? ", and gave back its logs" : ""));
}

}  // namespace

py::object build_run_entrypoint(py::module_ &m) {
    ClassBuilder cls(m, "_RunEntrypoint");
    py::object builtins = module("builtins");
    py::object int_type = builtins.attr("int"), str_type = builtins.attr("str");
    py::object staticmethod = builtins.attr("staticmethod"), classmethod = builtins.attr("classmethod");

    py::object print = cls.function("_print", nullptr, [](py::object message) { write_message(message); },
                                    py::arg("message"));
    annotate(print, {{"message", str_type}});
    cls.attr("_print", staticmethod(print));

    py::object print_header = cls.function(
        "_print_header",
        nullptr,
        [](py::object cls, py::object task_path, py::object name, py::object constraints, py::object slots,
           py::object seed) {
            py::list parts;
            parts.append(py::str("c ____KELVANE_TASK____: {}\n").format(task_path));
            parts.append(py::str("c ____KELVANE_SOLVER____: {}\n").format(name));
            parts.append(py::str("c ____KELVANE_SLOTS____: {}\n").format(slots));
            parts.append(py::str("c ____KELVANE_SEED____: {}\n").format(seed));
            parts.append(py::str("c ____KELVANE_CWD____: {}\n").format(module("os").attr("getcwd")()));
            if (!constraints.is_none())
                for (const char *field : CONSTRAINT_FIELDS)
                    parts.append(py::str("c ____KELVANE_CONSTRAINT_{}____: {}\n").format(field, constraints.attr(field)));
            cls.attr("_print")(py::str("").attr("join")(parts));
        },
        py::arg("cls"), py::arg("task_path"), py::arg("name"), py::arg("constraints"), py::arg("slots"),
        py::arg("seed"));
    annotate(print_header, {{"name", str_type}, {"slots", int_type}, {"seed", int_type}});
    cls.attr("_print_header", classmethod(print_header));

    py::object run = cls.function(
        "run",
        nullptr,
        [](py::object cls, py::object runner, py::object task_path, py::object seed, py::object solver) {
            JobStops stops;
            StartMark start_mark;
            py::object timestamp = runner.attr("timestamp");
            py::object entry;
            try {
                entry = get_item(runner.attr("solvers"), solver);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_KeyError))
                    mark_user_error(e.value(), py::str("the experiment has no solver {!r}").format(solver));
                throw;
            }
            py::object unbuffer = runner.attr("unbuffer");
            py::object constraints = runner.attr("constraints");
            cls.attr("_print_header")(task_path, solver, constraints, runner.attr("slots"), seed);
            long long start = now_ms();
            cls.attr("_print")(py::str("c STARTING TIME {} \n").format(start));

            py::module_ bb_module = module("kelvane.blackbox");
            py::object system = bb_module.attr("SystemBlackBox");
            py::object redirection = bb_module.attr("BlackBoxRedirection");
            py::list arguments;
            arguments.append(runner.attr("_get_entrypoint_path")());
            arguments.append(runner.attr("scenario_dir"));
            arguments.append("execute-raw");
            arguments.append(system.attr("Instance"));
            arguments.append(system.attr("Seed"));
            arguments.append(solver);
            py::object job = system(arguments);
            job.attr("unbuffer") = py::bool_(unbuffer.ptr() == Py_True);

            bool stamped = equal(timestamp, py::str("kelvane"));
            // Jobs side by side never share a watcher file.
            py::object private_constraints = blackbox::private_constraints(constraints);
            py::object instance = py::str(path_of(task_path).attr("resolve")());
            if (stops.received() != 0) stopped_before_the_solver(runner, task_path, seed, solver, stops.received(), start_mark);
            // The solver's run passes signals on to the solver itself: the job's runsolver passes
            // them to that run alone.
            py::tuple spawned = with_environment(runsolver::kCommandPassesSignalsVariable, py::str("1"), [&]() {
                return start_mark.naming_it([&]() {
                    return job.attr("_spawn_subprocess")(
                        instance, private_constraints, seed,
                        stamped ? redirection.attr("Default") : redirection.attr("Process"), redirection.attr("Process"),
                        false);
                });
            });
            py::object process = spawned[0];
            stops.watch(process);

            auto release_watcher = [&]() {
                if (!private_constraints.is_none()) private_constraints.attr("enforcer").attr("delete_watcher_file")();
            };
            // A write that fails while the child runs: drain its output, wait for it, then raise.
            auto fail_after_child = [&](py::object error) {
                if (stamped) relay_stamped(process.attr("stdout").attr("fileno")().cast<int>(), start);
                wait_for(process);
                release_watcher();
                core::raise_instance(error);
            };

            try {
                cls.attr("_print")(py::str("c KELVANE SOLVER OBJ {} \n").format(entry));
            } catch (py::error_already_set &e) {
                fail_after_child(e.value());
            }
            if (stamped) {
                py::object pipe = process.attr("stdout");
                py::object error = relay_stamped(pipe.attr("fileno")().cast<int>(), start);
                if (error) {
                    wait_for(process);
                    pipe.attr("close")();
                    release_watcher();
                    core::raise_instance(error);
                }
                pipe.attr("close")();
            }
            wait_for(process);
            if (start_mark.left()) {
                if (stops.received() != 0) {
                    release_watcher();
                    stopped_before_the_solver(runner, task_path, seed, solver, stops.received(), start_mark);
                }
                // No end marker: the log must not read as a finished run.
                start_mark.remove();
                release_watcher();
                raise_user_error(PyExc_RuntimeError,
                                 "the solver " + text_of(solver) + " of this job never started: its process " +
                                     ended_as(process) + " before it ran the solver (see the job's logs)");
            }
            start_mark.remove();
            cls.attr("_print")(py::str("\nc KELVANE END \n"));
            release_watcher();
            stops.release();
        },
        py::arg("cls"), py::arg("runner"), py::arg("task_path"), py::arg("seed"), py::arg("solver"));
    annotate(run, {{"seed", int_type}, {"solver", str_type}});
    cls.attr("run", classmethod(run));
    return cls.build();
}

}  // namespace kelvane::runner

