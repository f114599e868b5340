// The submission of an experiment (_launch_tasks) and its log files: the two logs of each job,
// claimed under a lock before any submit script runs and given back when the submission
// stops, the notice of a stopped submission, and the cleaning of logs (_clean_output).
#include "kelvane/running/runner.hpp"

#include "kelvane/abstractscenario/loading.hpp"
#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/blackbox/process.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace kelvane::scenario;

namespace kelvane::runner {

namespace {

// --- log files, cleaning and submission ----------------------------------------------

// The record, in the scenario directory, of the jobs that stopped submissions gave back.
constexpr const char *UNSUBMITTED_NAME = "unsubmitted_jobs.json";

// Path.resolve() of dir/name, resolving the directory once through the C library.
std::string resolved_file(const std::string &dir, const std::string &name) {
    std::string full = dir + "/" + name;
    struct stat info {};
    std::string parent = resolve_path(dir);
    std::string joined = parent + "/" + name;
    if (::lstat(joined.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return resolve_path(full);
    return joined;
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

py::str output_exists_message(py::handle log) {
    return py::str("Output already exists. Specify overwrite option or remove {}").format(log);
}

[[noreturn]] void raise_output_exists(py::handle log) {
    raise_user_error(PyExc_ValueError, output_exists_message(log));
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

// A submission stopped by SIGTERM, SIGHUP or SIGQUIT (`timeout`, a closed terminal, Ctrl-\,
// `kill`) gives back the claims of the jobs it never handed over, as one stopped by Ctrl-C
// does, and then ends as the signal would have ended it. Only signals that would end the
// process at once are taken over: one ignored (nohup) or handled by the caller stays so.
class SubmissionSignals {
public:
    SubmissionSignals() {
        py::object threading = module("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        main_thread_ = true;
        py::object signal = module("signal");
        std::vector<int> taken;
        for (int number : {SIGTERM, SIGHUP, SIGQUIT})
            if (py::object(signal.attr("getsignal")(number)).equal(signal.attr("SIG_DFL"))) taken.push_back(number);
        if (taken.empty()) return;
        handlers_ = std::make_unique<blackbox::SignalHandlers>(signal, taken);
        std::shared_ptr<int> received = received_;
        py::cpp_function impl(
            [received, starting = starting_](py::object signum, py::object) {
                // Only the first one unwinds the submission: a later one must not cut its clean-up short.
                if (*received != 0) return;
                *received = signum.cast<int>();
                if (*starting) return;  // raised once the script's start has returned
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

    // Whether a stop signal (or a Ctrl-C while a script started) came.
    bool stopped() const { return *received_ != 0 || *interrupted_; }

    // Starts a submit script with `start`, holding the stops (and Ctrl-C) until it returns, so
    // that a stop while the script starts never loses the script: the job is then judged by its
    // script's outcome, as one stopped a moment later is, however the two processes are
    // scheduled. The stop is raised once the script's process is in hand: `process` holds it
    // before anything else can raise.
    template <class Start>
    void start_script(py::object &process, Start &&start) {
        py::object signal = module("signal");
        py::object interrupt_handler = signal.attr("getsignal")(SIGINT);
        bool hold_interrupt = main_thread_ && interrupt_handler.is(signal.attr("default_int_handler"));
        if (hold_interrupt) {
            std::shared_ptr<bool> interrupted = interrupted_;
            signal.attr("signal")(SIGINT, py::cpp_function([interrupted](py::object, py::object) { *interrupted = true; },
                                                           py::arg("signum"), py::arg("frame")));
        }
        *starting_ = true;
        auto release = [&]() {
            // signal.signal runs the handlers of signals that came meanwhile: still held then.
            if (hold_interrupt) signal.attr("signal")(SIGINT, interrupt_handler);
            *starting_ = false;
        };
        try {
            process = start();
        } catch (py::error_already_set &) {
            *starting_ = false;
            if (hold_interrupt) signal.attr("signal")(SIGINT, interrupt_handler);
            throw;
        }
        release();
    }

    // Raises the stop, when one came: the handler's own exception is lost where it ran inside
    // a destructor (a Popen.__del__), which Python reports and ignores.
    void raise_if_stopped() const {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // a stop not yet handled
        if (*interrupted_ && *received_ == 0) {
            *interrupted_ = false;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        if (*received_ == 0) return;
        PyErr_SetObject(PyExc_SystemExit, py::int_(128 + *received_).ptr());
        throw py::error_already_set();
    }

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
    bool main_thread_ = false;  // signal handlers can be set
    std::shared_ptr<bool> starting_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> interrupted_ = std::make_shared<bool>(false);  // Ctrl-C while a script started
    py::object running_ = py::none();
};

// The start mark that a submission hands to one job through the environment of its submit
// script (START_MARK_VARIABLE): the job takes it and holds a lock on it while it runs, its
// solver's process removes it once the solver runs, and a job stopped before that gives back its
// logs (the output log last) before it removes the mark.
class HandedMark {
public:
    HandedMark() {
        try {
            py::tuple made = module("tempfile").attr("mkstemp")(py::arg("prefix") = START_MARK_PREFIX,
                                                                py::arg("suffix") = START_MARK_SUFFIX);
            module("os").attr("close")(made[0]);
            path_ = fs_text(made[1]);
            name_ = made[1];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    HandedMark(const HandedMark &) = delete;
    HandedMark &operator=(const HandedMark &) = delete;
    ~HandedMark() { remove_if_untaken(); }

    // The environment of the submit script: this one's with the mark named.
    py::object environment() const {
        py::object environ = module("os").attr("environ").attr("copy")();
        if (!path_.empty()) environ[START_MARK_VARIABLE] = name_;
        return environ;
    }

    enum class State { gone, held, free };

    // Gone (the solver runs, or the job has settled), held by a job that runs, or free.
    State state() const {
        if (path_.empty()) return State::free;
        int fd = open_mark();
        if (fd < 0) return State::gone;
        State state = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? State::free : State::held;
        ::close(fd);
        return state;
    }

    // Once the submit script has returned: a mark that no job took (a job queued elsewhere, a
    // script that runs none) goes, under its lock, so that a job taking it late sees it gone.
    void remove_if_untaken() {
        if (path_.empty()) return;
        int fd = open_mark();
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
        if (fd >= 0) ::close(fd);
        path_.clear();
    }

private:
    int open_mark() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

    std::string path_;
    py::object name_ = py::none();
};

// Waits for a submit script and returns its status. A stop raises while it still runs, never
// once it is reaped: a status lost between the two (Popen.wait cut short by the handler's
// exception) would read as 0 afterwards.
int wait_script(py::object process) {
    pid_t pid = process.attr("pid").cast<pid_t>();
    for (;;) {
        int status = 0;
        pid_t got;
        {
            py::gil_scoped_release release;
            got = ::waitpid(pid, &status, 0);
        }
        if (got == pid) {
            int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            process.attr("returncode") = code;
            return code;
        }
        if (got < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        return process.attr("wait")().cast<int>();
    }
}

// After a stop, for the job whose submit script ran then: whether that job never began its
// solver and its logs go back (it gave them back itself, or it never took its mark and its
// script ended by the stop). A job still running, or whose script returned normally (a job
// queued elsewhere), stays handed over. Waits a bounded time for the job to settle.
bool job_given_back(HandedMark &mark, py::object process, const std::string &output_log) {
    auto ended = [&]() -> py::object {
        if (process.is_none()) return py::int_(-SIGTERM);
        try {
            return process.attr("poll")();
        } catch (py::error_already_set &) {
            return py::none();
        }
    };
    for (int step = 0; step < 1000; ++step) {
        switch (mark.state()) {
        case HandedMark::State::gone:
            return !path_exists(output_log);
        case HandedMark::State::free: {
            py::object status = ended();
            if (!status.is_none()) return status.cast<int>() != 0;
            break;
        }
        case HandedMark::State::held:
            break;
        }
        py::gil_scoped_release release;
        ::usleep(10000);
    }
    return false;
}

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

// A job by its place in the experiment: its task index and the positions of its seed and its
// solver in the experiment's lists.
struct JobKey {
    std::size_t task, seed, solver;
    bool operator<(const JobKey &other) const {
        return std::tie(task, seed, solver) < std::tie(other.task, other.seed, other.solver);
    }
};

// The experiment's jobs: their logs, their keys and the record of the jobs that stopped
// submissions left unsubmitted (UNSUBMITTED_NAME in the scenario directory), which makes the
// command printed after a stop cover every job left, also of the earlier parts of a chain.
std::string record_path(py::handle self) { return fs_text(py::str(self.attr("scenario_dir"))) + "/" + UNSUBMITTED_NAME; }

class ExperimentJobs {
public:
    explicit ExperimentJobs(py::object self) : self_(self) {
        seeds_ = py::list(self.attr("_check_seeds")(py::none()));
        for (py::handle solver : py::list(self.attr("_check_solvers")(py::none()))) solvers_.push_back(text_of(solver));
        for (py::handle task : py::list(self.attr("tasks"))) tasks_.push_back(fs_text(task));
        dir_ = fs_text(py::str(self.attr("scenario_dir")));
        record_ = record_path(self);
    }

    std::size_t num_tasks() const { return tasks_.size(); }
    std::size_t num_seeds() const { return py::len(seeds_); }
    std::size_t num_solvers() const { return solvers_.size(); }
    const std::vector<std::string> &tasks() const { return tasks_; }
    py::handle seed(std::size_t position) const { return seeds_[position]; }
    const std::string &solver(std::size_t position) const { return solvers_[position]; }

    // The key of a job given by its task index, seed and solver name, if the experiment has it.
    bool key_of(py::handle task, py::handle seed, py::handle solver, JobKey &key) const {
        if (!PyLong_Check(task.ptr()) || !PyLong_Check(seed.ptr()) || !PyUnicode_Check(solver.ptr())) return false;
        Py_ssize_t index = PyLong_AsSsize_t(task.ptr());
        if (index == -1 && PyErr_Occurred()) PyErr_Clear();
        if (index < 0 || static_cast<std::size_t>(index) >= tasks_.size()) return false;
        key.task = static_cast<std::size_t>(index);
        key.seed = num_seeds();
        for (std::size_t i = 0; i < num_seeds(); ++i)
            if (py::object(seeds_[i]).equal(seed)) key.seed = i;
        auto found = std::find(solvers_.begin(), solvers_.end(), text_of(solver));
        key.solver = static_cast<std::size_t>(found - solvers_.begin());
        return key.seed < num_seeds() && key.solver < solvers_.size();
    }

    // Neither of the job's logs exists: nothing ran it, nothing holds it.
    bool unclaimed(const JobKey &key) const {
        py::tuple logs = self_.attr("_output_files")(py::int_(key.task), seeds_[key.seed], py::str(solvers_[key.solver]));
        return !path_exists(fs_text(logs[0])) && !path_exists(fs_text(logs[1]));
    }

    // `first` followed by the recorded jobs that are still unclaimed, which are recorded in
    // their place. Called with nothing after a submission, it drops what has been submitted.
    std::vector<JobKey> left_with(const std::vector<JobKey> &first) {
        if (first.empty() && !path_exists(record_)) return {};
        DirectoryLock lock(dir_);
        std::vector<JobKey> left = first;
        std::set<JobKey> seen(first.begin(), first.end());
        for (const JobKey &key : recorded())
            if (seen.insert(key).second && unclaimed(key)) left.push_back(key);
        try {
            record(left);
        } catch (py::error_already_set &e) {
            // A scenario directory that cannot be written: the notice still tells this stop's jobs.
            if (!e.matches(PyExc_OSError)) throw;
        }
        return left;
    }

private:
    std::vector<JobKey> recorded() const {
        std::vector<JobKey> keys;
        py::object entries;
        try {
            py::object file = module("builtins").attr("open")(fs_str(record_), "rb");
            try {
                entries = module("json").attr("load")(file);
            } catch (py::error_already_set &) {
                file.attr("close")();
                return keys;  // damaged: nothing recorded
            }
            file.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return keys;
        }
        if (!PyList_Check(entries.ptr())) return keys;
        for (py::handle entry : entries) {
            JobKey key{};
            if (PyList_Check(entry.ptr()) && py::len(entry) == 3 &&
                key_of(entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)], key))
                keys.push_back(key);
        }
        return keys;
    }

    // Replaces the record by `keys` in one step (a rename), or removes it when none is left.
    void record(const std::vector<JobKey> &keys) const {
        py::module_ os = module("os");
        if (keys.empty()) {
            unlink_quietly(fs_str(record_));
            return;
        }
        py::list entries;
        for (const JobKey &key : keys)
            entries.append(py::make_tuple(py::int_(key.task), seeds_[key.seed], py::str(solvers_[key.solver])));
        std::string temporary = record_ + ".new";
        py::object file = module("builtins").attr("open")(fs_str(temporary), "w");
        try {
            module("json").attr("dump")(entries, file);
            file.attr("close")();
        } catch (py::error_already_set &) {
            file.attr("close")();
            unlink_quietly(fs_str(temporary));
            throw;
        }
        os.attr("replace")(fs_str(temporary), fs_str(record_));
    }

    py::object self_;
    py::list seeds_;
    std::vector<std::string> solvers_;
    std::vector<std::string> tasks_;
    std::string dir_, record_;
};

struct Selection {
    std::vector<std::size_t> tasks;  // task indices
    std::vector<std::size_t> seeds;  // positions in the experiment's seed list
    std::vector<std::size_t> solvers;
};

// `keys` as selections of the form tasks x seeds x solvers that cover exactly them, in the order
// in which each task, seed and solver first comes: the tasks with the same jobs go together, and
// within them the seeds with the same solvers. A suffix of one submission takes at most three.
std::vector<Selection> selections_of(const std::vector<JobKey> &keys) {
    using Pair = std::pair<std::size_t, std::size_t>;
    std::vector<std::size_t> task_order;
    std::map<std::size_t, std::vector<Pair>> pairs_of;
    for (const JobKey &key : keys) {
        auto &pairs = pairs_of[key.task];
        if (pairs.empty()) task_order.push_back(key.task);
        pairs.emplace_back(key.seed, key.solver);
    }
    std::vector<std::pair<std::set<Pair>, std::vector<std::size_t>>> task_groups;
    for (std::size_t task : task_order) {
        std::set<Pair> jobs(pairs_of[task].begin(), pairs_of[task].end());
        auto group = std::find_if(task_groups.begin(), task_groups.end(), [&](const auto &g) { return g.first == jobs; });
        if (group == task_groups.end())
            task_groups.push_back({jobs, {task}});
        else
            group->second.push_back(task);
    }
    std::vector<Selection> parts;
    for (const auto &group : task_groups) {
        std::vector<std::size_t> seed_order;
        std::map<std::size_t, std::vector<std::size_t>> solvers_of;
        for (const Pair &pair : pairs_of[group.second.front()]) {
            auto &solvers = solvers_of[pair.first];
            if (solvers.empty()) seed_order.push_back(pair.first);
            solvers.push_back(pair.second);
        }
        std::vector<std::pair<std::set<std::size_t>, Selection>> seed_groups;
        for (std::size_t seed : seed_order) {
            std::set<std::size_t> solvers(solvers_of[seed].begin(), solvers_of[seed].end());
            auto same = std::find_if(seed_groups.begin(), seed_groups.end(), [&](const auto &g) { return g.first == solvers; });
            if (same == seed_groups.end())
                seed_groups.push_back({solvers, Selection{group.second, {seed}, solvers_of[seed]}});
            else
                same->second.seeds.push_back(seed);
        }
        for (auto &seed_group : seed_groups) parts.push_back(std::move(seed_group.second));
    }
    return parts;
}

bool all_in_order(const std::vector<std::size_t> &positions, std::size_t count) {
    if (positions.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (positions[i] != i) return false;
    return true;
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

// The command that submits the jobs `left`: one `kelvane-run DIR submit` per selection, joined by
// &&. `unnamed` gets a task that no --tasks selection can name, if there is one.
std::string command_for(py::object self, const ExperimentJobs &experiment, const std::vector<JobKey> &left,
                        std::string &unnamed) {
    const std::vector<std::string> &tasks = experiment.tasks();
    std::string program = "kelvane-run " + shell_word(fs_text(py::str(self.attr("scenario_dir")))) + " submit";
    std::string command;
    for (const Selection &part : selections_of(left)) {
        std::string line = program;
        if (!all_in_order(part.tasks, experiment.num_tasks())) {
            std::string names;
            for (std::size_t index : part.tasks) {
                std::string name = task_selector(tasks, index);
                if (name.empty() && unnamed.empty()) unnamed = tasks[index];
                names += (names.empty() ? "" : ",") + name;
            }
            line += " " + shell_word("--tasks=" + names);
        }
        if (!all_in_order(part.seeds, experiment.num_seeds())) {
            std::string seeds;
            for (std::size_t position : part.seeds) seeds += (seeds.empty() ? "" : ",") + text_of(experiment.seed(position));
            line += " " + shell_word("--seeds=" + seeds);
        }
        if (!all_in_order(part.solvers, experiment.num_solvers())) {
            std::string solvers;
            for (std::size_t position : part.solvers) solvers += (solvers.empty() ? "" : ",") + experiment.solver(position);
            line += " " + shell_word("--solvers=" + solvers);
        }
        command += (command.empty() ? "" : " && ") + line;
    }
    return command;
}

// A submission stopped by a signal tells how many of its jobs were given back, and the command
// that submits every job left: those and the ones earlier stops left unsubmitted.
void print_given_back(py::object self, const std::vector<JobKey> &given_back, std::size_t total) {
    ExperimentJobs experiment(self);
    std::vector<JobKey> left = experiment.left_with(given_back);
    std::size_t earlier = left.size() - given_back.size();
    std::string head = "Submission stopped: ";
    if (given_back.empty())
        head += "all " + std::to_string(total) + " jobs were handed to the submit script, none was given back";
    else
        head += std::to_string(given_back.size()) + " of " + std::to_string(total) +
                " jobs were never handed to the submit script and gave back their logs";
    if (earlier > 0)
        head += (given_back.empty() ? "; " : ", and ") + std::to_string(earlier) +
                " jobs that an earlier stopped submission gave back are still to be submitted";
    if (left.empty()) {
        write_to_stderr(head + ".\n");
        return;
    }
    std::string unnamed;
    std::string command = command_for(self, experiment, left, unnamed);
    if (unnamed.empty())
        head += ". To submit them:\n  " + command + "\n";
    else
        head += ". No --tasks selection names them: the task " + unnamed + " holds a comma.\n";
    write_to_stderr(head);
}

// The notice never replaces the error that stopped the submission.
void notify_given_back(py::object self, const std::vector<JobKey> &given_back, std::size_t total) {
    try {
        print_given_back(self, given_back, total);
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable("the notice of a stopped submission");
    }
}

// Stops a submission at a log that exists. When stopped submissions left jobs (a stop while a
// command still loaded prints nothing), the command line also tells the command that submits them.
[[noreturn]] void refuse_existing_log(py::object self, py::handle log, DirectoryLock &lock) {
    lock.release();  // the record is read under it
    py::str message = output_exists_message(log);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    mark_user_error(error);
    try {
        ExperimentJobs experiment(self);
        std::vector<JobKey> left = experiment.left_with({});
        std::string unnamed;
        std::string command = left.empty() ? std::string() : command_for(self, experiment, left, unnamed);
        if (!command.empty() && unnamed.empty())
            mark_user_error(error, py::str("{}; {} jobs that a stopped submission gave back are still to be "
                                           "submitted: {}").format(message, left.size(), fs_str(command)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    core::raise_instance(error);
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
        JobKey key;
    };
    // The positions of the selected seeds and solvers in the experiment's lists.
    py::list all_seeds = py::list(self.attr("_check_seeds")(py::none()));
    py::list all_solvers = py::list(self.attr("_check_solvers")(py::none()));
    auto position_in = [](const py::list &all, py::handle item) {
        std::size_t i = 0;
        while (i < py::len(all) && !py::object(all[i]).equal(item)) ++i;
        return i;
    };
    std::vector<Job> jobs;
    jobs.reserve(py::len(task_ids) * py::len(seed_list) * py::len(solver_list));
    for (py::handle task : task_ids)
        for (py::handle seed : seed_list) {
            std::size_t seed_position = position_in(all_seeds, seed);
            for (py::handle solver : solver_list) {
                Job job{py::reinterpret_borrow<py::object>(task), py::reinterpret_borrow<py::object>(seed),
                        py::reinterpret_borrow<py::object>(solver), py::tuple(),
                        JobKey{task.cast<std::size_t>(), seed_position, position_in(all_solvers, solver)}};
                job.logs = output_files_of(task, seed, solver);
                jobs.push_back(std::move(job));
            }
        }
    auto keys_from = [&jobs](std::size_t first) {
        std::vector<JobKey> keys;
        for (std::size_t i = first; i < jobs.size(); ++i) keys.push_back(jobs[i].key);
        return keys;
    };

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
                if (path_exists(fs_text(log))) refuse_existing_log(self, log, lock);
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
        lock.release();  // the notice takes it again for the record
        if (signals.stopped() || e.matches(PyExc_KeyboardInterrupt))
            notify_given_back(self, keys_from(0), jobs.size());
        throw;
    }
    lock.release();

    py::object popen = module("subprocess").attr("Popen");
    py::object stderr_stream = module("sys").attr("stderr");
    std::size_t failed = 0;
    std::size_t unstarted = 0;  // the first job whose submit script has not been started
    bool starting = false;      // Popen runs: its script may have started
    std::unique_ptr<HandedMark> mark;  // of the job last handed to its script (`marked`)
    py::object process = py::none();
    std::size_t marked = jobs.size();
    py::list started;
    try {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Job &job = jobs[i];
            unstarted = i;
            signals.raise_if_stopped();
            py::list command = self.attr("_format_command_launch")(job.task, job.seed, job.solver);
            py::object environment;
            {
                auto next = std::make_unique<HandedMark>();
                environment = next->environment();
                mark = std::move(next);
                process = py::none();
                marked = i;
            }
            starting = true;
            try {
                signals.start_script(process, [&]() { return popen(command, py::arg("env") = environment); });
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_OSError))
                    mark_user_error(e.value(), py::str("the submit script {} cannot be started: {}")
                                                   .format(command[0], e.value().attr("strerror")));
                throw;
            }
            starting = false;
            unstarted = i + 1;
            started.append(process);  // its __del__ (Python code, where a stop could land) runs at the end
            signals.running(process);
            signals.raise_if_stopped();  // one that came while the script started
            int status = wait_script(process);
            signals.running(py::none());
            // The mark and the process stay until the next job's replace them: a stop noticed
            // meanwhile still finds this job's state, also when its script ended before the job
            // (a shell that the stop ended at once, its job still on its way out).
            signals.raise_if_stopped();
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
        bool stopped = signals.stopped() || e.matches(PyExc_KeyboardInterrupt);
        // Stopped while a script ran: its job too, when it never began its solver. So is the job
        // of a script that has returned, when that job gave back its logs.
        if (stopped && unstarted > 0 && unstarted - 1 == marked &&
            (mark ? job_given_back(*mark, process, fs_text(jobs[marked].logs[0]))
                  : !path_exists(fs_text(jobs[marked].logs[0]))))
            --unstarted;
        mark.reset();
        std::vector<py::object> logs;
        for (std::size_t i = unstarted; i < jobs.size(); ++i)
            for (py::handle log : jobs[i].logs) logs.push_back(py::reinterpret_borrow<py::object>(log));
        give_back(logs);
        if (stopped) notify_given_back(self, keys_from(unstarted), jobs.size());
        throw;
    }
    // What this submission handed over is no longer left.
    if (path_exists(record_path(self))) ExperimentJobs(self).left_with({});
    if (failed > 0)
        raise_user_error(PyExc_RuntimeError, std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                                                 " job submissions failed");
}

}  // namespace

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
        // No job is left of an earlier submission once every log is gone.
        unlink_quietly(fs_str(record_path(self)));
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

void end_as_signalled(int number) {
    for (const char *stream : {"stdout", "stderr"}) {
        try {
            module("sys").attr(stream).attr("flush")();
        } catch (py::error_already_set &) {
        }
    }
    blackbox::die_of_signal(number);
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

}  // namespace kelvane::runner


