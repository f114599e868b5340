// The command line's handling of SIGINT and SIGTERM: OutsideStop answers a stop from outside the
// search, with the lines an interrupted search prints, also while native work (loading the
// formula, PBLib's encoding) holds the main thread; CommandLineStop sets the handlers for as
// long as the command line runs. The search reports its stages through outside::.
#include "kelvane/applications/linear/linear.hpp"

#include "kelvane/core/function.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace py = pybind11;
using namespace kelvane::core;
using namespace pybind11::literals;

namespace kelvane::applications::linear {

// What a command-line run stopped before its search prints: the comment line of its search's
// set-up (the command line decides every variable), the status of an interrupted first solver
// call and the empty best model.
const char *const kStoppedBeforeSearch = "c Not deciding over [] vars\ns UNKNOWN\n[]\n";

// A stop asked for from outside the search: the command line's SIGTERM and SIGINT. While the
// command line runs, its search registers its interrupt_solver here, so that a signal stops it
// as its time limit does. Signal handlers and the search run on the main thread, with the
// interpreter's lock held.
//
// Before the search, the run is in native calls (reading the formula, adding its clauses,
// PBLib's encoding) that can take minutes and during which no Python handler runs. So from the
// start of the load until the search begins, a watcher thread reads the signals from Python's
// wakeup descriptor and answers a stop itself: it writes kStoppedBeforeSearch straight to the
// descriptor of sys.stdout, which holds nothing unflushed then, and ends the process with
// status 0. The stage, under `mutex_`, decides who answers a stop, so that the lines are
// written once: the watcher while `watching`, the main thread before (a stop seen early) or
// when the load fails because of the stop, the search after.
//
// During the search the watcher stays: the search answers a stop within milliseconds when it is
// in a solver call, but not while native work between the calls (PBLib extending the bound,
// adding its clauses) holds it. So the main thread holds `mutex_` while it runs the search's
// own steps and prints, and lets go of it only around the rounds and the extensions of the
// bound, after publishing what a stop would print then ("s UNKNOWN" and the best model). A stop
// that the search has not answered within kAnswerGraceMs is answered by the watcher with those
// lines, under `mutex_`, so that they are written once and never between two lines of the
// search.
class OutsideStop {
public:
    OutsideStop() = default;
    OutsideStop(const OutsideStop &) = delete;
    OutsideStop &operator=(const OutsideStop &) = delete;
    ~OutsideStop() { end_watch(); }

    void request() {
        requested_ = true;
        if (interrupt_solver_) interrupt_solver_();
    }
    void attach(py::object interrupt_solver) {
        interrupt_solver_ = std::move(interrupt_solver);
        if (requested_) interrupt_solver_();
    }
    // The search has ended (or failed): from here on the main thread alone prints.
    void detach() {
        interrupt_solver_ = py::object();
        if (!search_watched_) return;
        // Held again, also when an exception left a round while the watcher could answer.
        hold();
        search_watched_ = false;
        stage_ = Stage::off;
        held_.unlock();
    }

    // Starts the watcher over the signals whose handler is request(). Until watch(), a stop it
    // reads is only noted.
    void start_watcher(const std::vector<int> &stop_signals) {
        if (stop_signals.empty() || ::pipe2(wakeup_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        if (::pipe2(quit_, O_CLOEXEC) != 0) {
            close_pair(wakeup_);
            return;
        }
        stop_signals_ = stop_signals;
        py::module_ signal = py::module_::import("signal");
        try {
            previous_wakeup_ = signal.attr("set_wakeup_fd")(wakeup_[1], "warn_on_full_buffer"_a = false);
        } catch (py::error_already_set &) {
            close_pair(wakeup_);
            close_pair(quit_);
            throw;
        }
        // The watcher takes no asynchronous signal, so none cuts its poll short or lands on it.
        sigset_t all, before;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        try {
            watcher_ = std::thread([this] { watch_signals(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            end_watch();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // From here on the watcher answers a stop. False when one came already: the caller then
    // prints the stopped output itself.
    bool watch() {
        py::module_ sys = py::module_::import("sys");
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        int out = -1;
        try {
            out = py::object(sys.attr("stdout").attr("fileno")()).cast<int>();
        } catch (py::error_already_set &) {
            // Not a descriptor (a replaced sys.stdout): the search answers every stop.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen_ || requested_) {
            stage_ = Stage::off;
            return false;
        }
        if (watcher_.joinable() && out >= 0) {
            out_fd_ = out;
            stage_ = Stage::watching;
        }
        return true;
    }

    // After a failure before the search: whether a stop came, in which case the caller prints
    // the stopped output. Pending Python handlers run first.
    bool stopped() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seen_ && !requested_) return false;
        stage_ = Stage::off;
        return true;
    }

    // The search is set up: it answers stops from now on, at its first solver call, with the
    // watcher behind it. `encoder` is kept, so that a run that ends at once does not spend its
    // last moments freeing PBLib's encoding.
    void search_begins(py::object encoder) {
        kept_ = std::move(encoder);
        hold_unguarded();
        if (stage_ != Stage::watching) {
            held_.unlock();
            end_watch();
            return;
        }
        stage_ = Stage::searching;
        search_watched_ = true;
    }

    // Lets the watcher answer a stop (with "s UNKNOWN" and `best_model`) until hold().
    void let_answer(py::handle best_model) {
        if (!search_watched_ || !held_.owns_lock()) return;
        if (!published_model_.is(best_model)) {
            answer_ = "s UNKNOWN\n" + model_text(best_model) + "\n";
            published_model_ = py::reinterpret_borrow<py::object>(best_model);
        }
        held_.unlock();
    }

    // Back to the search's own steps. Never returns when the watcher has answered meanwhile.
    void hold() {
        if (search_watched_ && !held_.owns_lock()) hold_unguarded();
    }

    // Ends the watcher and gives the wakeup descriptor back. Safe to call again.
    void end_watch() {
        search_watched_ = false;
        if (held_.owns_lock()) held_.unlock();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stage_ = Stage::off;
        }
        if (previous_wakeup_) {
            py::object previous = std::move(previous_wakeup_);
            previous_wakeup_ = py::object();
            try {
                py::module_::import("signal").attr("set_wakeup_fd")(previous);
            } catch (py::error_already_set &error) {
                error.discard_as_unraisable("restoring the signal wakeup descriptor of the command line");
            }
        }
        if (watcher_.joinable()) {
            char quit = 0;
            while (::write(quit_[1], &quit, 1) < 0 && errno == EINTR) {
            }
            watcher_.join();
        }
        close_pair(wakeup_);
        close_pair(quit_);
    }

private:
    // before: a stop is only noted; watching: the watcher answers at once; searching: the
    // watcher answers what the search has not; off: the watcher answers nothing.
    enum class Stage { before, watching, searching, off };

    // How long the watcher leaves a stop to the search.
    static constexpr int kAnswerGraceMs = 250;

    void hold_unguarded() {
        py::gil_scoped_release release;
        held_.lock();
    }

    // str(model) for a list of ints, without the interpreter's help once it is built.
    static std::string model_text(py::handle model) {
        if (!PyList_CheckExact(model.ptr())) return py::str(model).cast<std::string>();
        Py_ssize_t size = PyList_GET_SIZE(model.ptr());
        std::string text = "[";
        text.reserve(static_cast<std::size_t>(size) * 8 + 2);
        char digits[24];
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = PyList_GET_ITEM(model.ptr(), i);
            int overflow = 0;
            long long literal = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
            if (!PyLong_CheckExact(item) || overflow != 0) return py::str(model).cast<std::string>();
            if (i > 0) text += ", ";
            int length = std::snprintf(digits, sizeof digits, "%lld", literal);
            text.append(digits, static_cast<std::size_t>(length));
        }
        text += "]";
        return text;
    }

    static void close_pair(int (&fds)[2]) {
        for (int &fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    void watch_signals() {
        pollfd fds[2] = {{wakeup_[0], POLLIN, 0}, {quit_[0], POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            unsigned char numbers[64];
            ssize_t got = ::read(wakeup_[0], numbers, sizeof numbers);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return;
            for (ssize_t i = 0; i < got; ++i)
                if (std::find(stop_signals_.begin(), stop_signals_.end(), numbers[i]) != stop_signals_.end())
                    answer_stop();
        }
    }

    // On the watcher thread, without the interpreter's lock.
    void answer_stop() {
        if (stage_.load() != Stage::searching) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stage_ == Stage::before) seen_ = true;
            if (stage_ == Stage::watching) write_and_end(kStoppedBeforeSearch, std::strlen(kStoppedBeforeSearch));
            if (stage_ != Stage::searching) return;
        }
        // The search answers on its own unless native work holds it; the run's end quits the wait.
        pollfd quit{quit_[0], POLLIN, 0};
        if (::poll(&quit, 1, kAnswerGraceMs) != 0) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stage_ == Stage::searching) write_and_end(answer_.data(), answer_.size());
    }

    // With `mutex_` held, which stays held: nothing else writes before the process ends.
    [[noreturn]] void write_and_end(const char *text, std::size_t left) {
        while (left > 0) {
            ssize_t written = ::write(out_fd_, text, left);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) {  // a descriptor left non-blocking
                pollfd out{out_fd_, POLLOUT, 0};
                ::poll(&out, 1, -1);
                continue;
            }
            if (written <= 0) ::_exit(errno == EPIPE ? kClosedOutputStatus : 1);
            text += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }

    bool requested_ = false;
    py::object interrupt_solver_;

    std::mutex mutex_;
    std::atomic<Stage> stage_{Stage::before};  // changed under mutex_
    std::string answer_;                       // under mutex_
    // The main thread's hold of mutex_ while the watcher is behind the search.
    std::unique_lock<std::mutex> held_{mutex_, std::defer_lock};
    bool search_watched_ = false;
    py::object published_model_;
    py::object kept_;
    bool seen_ = false;            // a stop read before watch(), under mutex_
    int out_fd_ = -1;
    std::vector<int> stop_signals_;
    std::thread watcher_;
    int wakeup_[2] = {-1, -1};
    int quit_[2] = {-1, -1};
    py::object previous_wakeup_;
};

namespace {

// Set while the command line runs.
OutsideStop *outside_stop = nullptr;

}  // namespace

namespace outside {

void search_begins(py::object encoder) {
    if (outside_stop != nullptr) outside_stop->search_begins(std::move(encoder));
}
void attach(py::object interrupt_solver) {
    if (outside_stop != nullptr) outside_stop->attach(std::move(interrupt_solver));
}
void detach() {
    if (outside_stop != nullptr) outside_stop->detach();
}
void let_answer(py::handle best_model) {
    if (outside_stop != nullptr) outside_stop->let_answer(best_model);
}
void hold() {
    if (outside_stop != nullptr) outside_stop->hold();
}
bool watch() { return outside_stop == nullptr || outside_stop->watch(); }
bool stopped() { return outside_stop != nullptr && outside_stop->stopped(); }

}  // namespace outside

// While the command line runs, SIGINT and SIGTERM stop its search as --timeout does, so that
// the status line and the best model are still printed; a signal that comes before the search
// ends the run at once with the same lines (see OutsideStop). A signal that the process started
// with ignored stays ignored. The handlers restart interrupted system calls, so that a signal
// does not fail a read of the formula from a pipe.
CommandLineStop::CommandLineStop(const std::string &module_name)
    : signal_(py::module_::import("signal")), stop_(std::make_shared<OutsideStop>()) {
    // Only the main thread may set handlers: elsewhere (runpy in a thread) signals act as usual.
    py::module_ threading = py::module_::import("threading");
    if (!py::object(threading.attr("current_thread")()).is(threading.attr("main_thread")())) return;
    std::shared_ptr<OutsideStop> stop = stop_;
    py::cpp_function impl([stop](py::object, py::object) { stop->request(); }, py::name("stop_search"),
                          py::arg("signum"), py::arg("frame"));
    const Params params{"signum", "frame"};
    py::object handler = make_function(std::move(impl), "stop_search", module_name, &params);
    std::vector<int> caught;
    for (int number : {SIGINT, SIGTERM}) {
        py::object signum = signal_.attr("Signals")(number);
        py::object previous = signal_.attr("getsignal")(signum);
        // None: a handler set outside Python, which is not ours to replace.
        if (previous.is_none() || previous.equal(signal_.attr("SIG_IGN"))) continue;
        saved_.emplace_back(signum, previous);
        signal_.attr("signal")(signum, handler);
        signal_.attr("siginterrupt")(signum, false);
        caught.push_back(number);
    }
    outside_stop = stop_.get();
    stop_->start_watcher(caught);
}

CommandLineStop::~CommandLineStop() {
    outside_stop = nullptr;
    stop_->end_watch();
    for (auto &[signum, previous] : saved_) {
        try {
            signal_.attr("signal")(signum, previous);
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("restoring a signal handler of the command line");
        }
    }
}

}  // namespace kelvane::applications::linear
