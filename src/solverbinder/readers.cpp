#include "solverbinder/readers.hpp"

#include "kelvane/core/int_digits.hpp"
#include "kelvane/core/paths.hpp"
#include "kelvane/formulas/construction.hpp"
#include "solverbinder/convert.hpp"
#include "solverbinder/oracle.hpp"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace kelvane::solverbinder {

namespace {

// The file name as bytes: str (surrogate escapes included), bytes and path-like objects,
// so names that are not UTF-8 reach the reader unchanged; a NUL in the name is refused.
std::string path_bytes(py::handle path) { return core::fs_path_bytes(path); }

[[noreturn]] void raise_at_line(py::handle path, std::size_t line, py::handle problem) {
    py::str shown = py::module_::import("os").attr("fsdecode")(path);
    py::str message = py::str("{}, line {}: {}").format(shown, line, problem);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Runs `read`; its file and format errors become OSError (with the path as the caller gave it)
// and ValueError (naming the path as os.fsdecode shows it). An integer that int() would not
// convert is refused with int()'s message.
template <typename Read>
auto read_reporting(py::handle path, Read read) -> decltype(read(std::string(), dimacs::ReadOptions())) {
    std::string bytes = path_bytes(path);
    dimacs::ReadOptions options;
    options.max_int_digits = core::int_max_str_digits();
    try {
        return read(bytes, options);
    } catch (const dimacs::DigitLimitError &e) {
        raise_at_line(path, e.line, py::str(core::int_conversion_error(e.digits, e.problem)));
    } catch (const dimacs::ParseError &e) {
        raise_at_line(path, e.line, py::str(e.problem));
    } catch (const dimacs::FileError &e) {
        errno = e.error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
}

const KelvaneFormulaConstruction &construction() {
    py::object capsule = py::module_::import("kelvane.formulas.absformula").attr("_construction");
    void *table = PyCapsule_GetPointer(capsule.ptr(), KELVANE_FORMULA_CONSTRUCTION);
    if (table == nullptr) throw py::error_already_set();
    const auto &api = *static_cast<const KelvaneFormulaConstruction *>(table);
    if (api.version < 2) throw py::import_error("kelvane.formulas offers an older construction entry point");
    return api;
}

py::object steal_or_throw(PyObject *made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Comments are file bytes: invalid UTF-8 stays as surrogate escapes, so nothing is lost.
py::list comment_list(const std::vector<std::string> &comments) {
    py::list out(comments.size());
    for (std::size_t i = 0; i < comments.size(); ++i) {
        PyObject *text = PyUnicode_DecodeUTF8(comments[i].data(), static_cast<Py_ssize_t>(comments[i].size()),
                                              "surrogateescape");
        if (text == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), text);
    }
    return out;
}

py::object weight_object(const Weight &weight, const std::vector<std::string> &big_weights) {
    PyObject *obj = nullptr;
    switch (weight.kind) {
    case Weight::integer: obj = PyLong_FromLongLong(weight.integer_value); break;
    case Weight::real: obj = PyFloat_FromDouble(weight.real_value); break;
    case Weight::big: obj = PyLong_FromString(big_weights[weight.integer_value].c_str(), nullptr, 10); break;
    }
    return steal_or_throw(obj);
}

static_assert(dimacs::big_literal_mark == INT_MIN, "the construction entry point marks big literals with INT_MIN");

// The texts of big literals as a list of ints, or null when there are none.
py::object big_list(const std::vector<std::string> &texts) {
    if (texts.empty()) return py::object();
    py::list out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        steal_or_throw(PyLong_FromString(texts[i].c_str(), nullptr, 10)).release().ptr());
    return std::move(out);
}

// The largest absolute value of a list of ints.
py::object largest_magnitude(py::handle values) {
    py::object largest = py::int_(0);
    for (py::handle item : values) {
        py::object var = steal_or_throw(PyNumber_Absolute(item.ptr()));
        if (PyObject_RichCompareBool(var.ptr(), largest.ptr(), Py_GT) == 1) largest = var;
    }
    return largest;
}

// The variable count of the problem line (its digits when beyond a C int), at least `max_var`.
py::object num_vars_object(long long declared_vars, const std::string &declared_big, int max_var) {
    if (!declared_big.empty()) return steal_or_throw(PyLong_FromString(declared_big.c_str(), nullptr, 10));
    return steal_or_throw(PyLong_FromLongLong(std::max<long long>(declared_vars, max_var)));
}

// A CNF of the hard clauses alone: the clause lists for a solver that is not the binder's.
py::object hard_cnf(const WcnfFile &file) {
    py::object big = big_list(file.hard_big);
    py::int_ none(0);
    return steal_or_throw(construction().new_cnf_big(file.hard.data(), file.hard.size(), file.num_hard, big.ptr(),
                                                     none.ptr(), nullptr));
}

// ----- Reading while the lists are built -----

constexpr std::size_t piece_literals = 1 << 18;

// A short queue of pieces from the reading thread to the building one.
template <typename Piece>
class PieceQueue {
public:
    struct Cancelled {};
    enum Next { piece, last, waiting };

    // Reading thread: waits while the queue is full; throws Cancelled once the builder gave up.
    void push(Piece &&item) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return pieces_.size() < most || cancelled_; });
        if (cancelled_) throw Cancelled();
        pieces_.push_back(std::move(item));
        changed_.notify_all();
    }
    void close(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        error_ = error;
        changed_.notify_all();
    }

    // Building thread: the next piece, `last` after the last one (rethrowing the reader's error),
    // or `waiting` when none came within `patience`.
    Next pop(Piece &item, std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, patience, [&] { return !pieces_.empty() || done_; })) return waiting;
        if (!pieces_.empty()) {
            item = std::move(pieces_.front());
            pieces_.pop_front();
            changed_.notify_all();
            return piece;
        }
        if (error_) std::rethrow_exception(error_);
        return last;
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

private:
    static constexpr std::size_t most = 4;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> pieces_;
    bool done_ = false, cancelled_ = false;
    std::exception_ptr error_;
};

// A regular file of at most this many bytes is read on the calling thread: it cannot hold the
// call back as a pipe can, and a thread of its own would cost more than the overlap gains.
constexpr long long read_here_bytes = 4 << 20;

bool small_regular(const struct stat &info) { return S_ISREG(info.st_mode) && info.st_size <= read_here_bytes; }

// A descriptor of `path`, open for reading, when the path names a small regular file, else -1.
// The decision is taken on the descriptor the read then uses; `swapped` is set when the path
// named a small regular file but the descriptor is of something else (then left open, blocking).
// The path is looked at first so that this never opens a FIFO that was one from the start.
int open_small(const std::string &path, int &swapped) {
    swapped = -1;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !small_regular(info)) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO put there meanwhile: no wait
    if (fd < 0) return -1;
    if (::fstat(fd, &info) == 0 && small_regular(info)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    swapped = fd;
    return -1;
}

// Opens `path` again as a blocking read does, then closes `held`: while `held` stays open, a
// writer that it let on finds a reader.
int reopen_after(const std::string &path, int held) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int error = errno;
    ::close(held);
    errno = error;
    return fd;
}

// Reads with `read` on this thread, the interpreter's lock released but while `take` builds.
template <typename File, typename Piece, typename Read, typename Take>
File read_then_building(Read read, Take take) {
    py::gil_scoped_release release;
    return read(dimacs::PieceSink<Piece>([&](Piece &&piece) {
        py::gil_scoped_acquire hold;
        take(piece);
    }));
}

// Reads with `read` on a thread of its own and hands each piece to `take` on this one, which
// holds the interpreter's lock (released while it waits for a piece), so that the lists of the
// clauses read so far are built while the rest is read. Signals stay with this thread, which
// runs their handlers while it waits, too: Ctrl-C ends the call even while a pipe holds back
// the text. The reader then goes on alone until it next hands over a piece (or the pipe ends),
// and gives up; `read` must therefore own what it uses. Where no thread can be started, reads on
// this one. The reader's exceptions come out as it threw them.
template <typename File, typename Piece, typename Read, typename Take>
File read_while_building(Read read, Take take) {
    using Queue = PieceQueue<Piece>;
    using Sink = dimacs::PieceSink<Piece>;
    struct Shared {
        Queue queue;
        File file;
    };
    auto shared = std::make_shared<Shared>();
    std::thread reader;
    try {
        reader = std::thread([shared, read] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            try {
                shared->file = read(Sink([&](Piece &&piece) { shared->queue.push(std::move(piece)); }));
                shared->queue.close(nullptr);
            } catch (const typename Queue::Cancelled &) {
                shared->queue.close(nullptr);
            } catch (...) {
                shared->queue.close(std::current_exception());
            }
        });
    } catch (const std::system_error &) {
        return read_then_building<File, Piece>(read, take);
    }
    struct Finish {
        Queue &queue;
        std::thread &thread;
        bool complete = false;
        ~Finish() {
            if (complete) {
                thread.join();
            } else {
                queue.cancel();
                thread.detach();
            }
        }
    } finish{shared->queue, reader};
    for (;;) {
        Piece piece;
        typename Queue::Next next;
        {
            py::gil_scoped_release release;
            next = shared->queue.pop(piece, std::chrono::milliseconds(50));
        }
        if (next == Queue::last) break;
        if (next == Queue::piece) take(piece);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    finish.complete = true;
    return std::move(shared->file);
}

// The clause lists of one kind, built piece by piece through the construction entry point.
class ClauseLists {
public:
    explicit ClauseLists(const KelvaneFormulaConstruction &api) : api_(api) {}
    ~ClauseLists() { api_.free_builder(builder_); }
    ClauseLists(const ClauseLists &) = delete;
    ClauseLists &operator=(const ClauseLists &) = delete;

    void add(const dimacs::ClausePiece &piece, long long declared_vars, std::size_t literal_bound) {
        if (builder_ == nullptr) start(declared_vars, literal_bound);
        if (piece.count == 0) return;
        py::object big = big_list(piece.big);
        if (api_.add_to_builder(builder_, piece.literals.data(), piece.literals.size(), piece.count, big.ptr()) < 0)
            throw py::error_already_set();
    }
    // The builder, for a formula function, which frees it.
    void *release() {
        if (builder_ == nullptr) start(0, 0);
        void *builder = builder_;
        builder_ = nullptr;
        return builder;
    }

private:
    void start(long long declared_vars, std::size_t literal_bound) {
        builder_ = api_.new_builder(0, declared_vars, literal_bound);
        if (builder_ == nullptr) throw py::error_already_set();
    }

    const KelvaneFormulaConstruction &api_;
    void *builder_ = nullptr;
};

// The read of `path` in pieces, each handed to `take` while the interpreter's lock is held.
template <typename File, typename Piece, typename ReadFile, typename Take>
File read_in_pieces(py::handle path, ReadFile read_file, Take take) {
    return read_reporting(path, [&](const std::string &bytes, const dimacs::ReadOptions &options) {
        int swapped = -1;
        int here = open_small(bytes, swapped);
        auto read_opened = [bytes, read_file](dimacs::ReadOptions with, int fd, const dimacs::PieceSink<Piece> &sink) {
            with.opened = fd;
            return read_file(bytes, with, sink, piece_literals);
        };
        if (here >= 0) {
            return read_then_building<File, Piece>(
                [&](const dimacs::PieceSink<Piece> &sink) { return read_opened(options, here, sink); }, take);
        }
        auto read = [options, read_opened, bytes, swapped](const dimacs::PieceSink<Piece> &sink) {
            if (swapped < 0) return read_opened(options, -1, sink);
            int fd = reopen_after(bytes, swapped);
            if (fd < 0) throw dimacs::FileError(errno, bytes);
            return read_opened(options, fd, sink);
        };
        return read_while_building<File, Piece>(read, take);
    });
}

py::object load_cnf_building(py::handle path) {
    const KelvaneFormulaConstruction &api = construction();
    ClauseLists clauses(api);
    CnfFile file = read_in_pieces<CnfFile, dimacs::CnfPiece>(
        path, [](auto &&...args) { return dimacs::read_cnf_file(args...); },
        [&](dimacs::CnfPiece &piece) { clauses.add(piece.clauses, piece.declared_vars, piece.literal_bound); });
    py::object vars = num_vars_object(file.declared_vars, file.declared_vars_big, file.max_var);
    py::list comments = comment_list(file.comments);
    return steal_or_throw(api.cnf_from_builder(clauses.release(), vars.ptr(), comments.ptr()));
}

py::object load_wcnf_building(py::handle path) {
    const KelvaneFormulaConstruction &api = construction();
    ClauseLists hard(api), soft(api);
    py::list weights;  // numbers only, and never shown to Python: no collection need walk it
    PyObject_GC_UnTrack(weights.ptr());
    WcnfFile file = read_in_pieces<WcnfFile, dimacs::WcnfPiece>(
        path, [](auto &&...args) { return dimacs::read_wcnf_file(args...); },
        [&](dimacs::WcnfPiece &piece) {
            hard.add(piece.hard, piece.declared_vars, piece.literal_bound);
            soft.add(piece.soft, piece.declared_vars, piece.literal_bound);
            for (const Weight &weight : piece.soft_weights)
                if (PyList_Append(weights.ptr(), weight_object(weight, piece.big_weights).ptr()) < 0)
                    throw py::error_already_set();
        });
    py::object vars = num_vars_object(file.declared_vars, file.declared_vars_big, file.max_var);
    py::list comments = comment_list(file.comments);
    void *hard_builder = hard.release();
    void *soft_builder = soft.release();
    return steal_or_throw(api.wcnf_from_builders(hard_builder, soft_builder, weights.ptr(), vars.ptr(), comments.ptr()));
}

bool is_binder_solver(py::handle solver);

// Hard clauses into `solver`: natively for the binder's own classes, through its
// add_clauses method for any other object.
void add_hard(py::handle solver, py::handle path, const WcnfFile &file);

}  // namespace

CnfFile read_cnf(py::handle path) {
    return read_reporting(path, [](const std::string &bytes, const dimacs::ReadOptions &options) {
        py::gil_scoped_release release;
        return dimacs::read_cnf_file(bytes, options);
    });
}

WcnfFile read_wcnf(py::handle path) {
    return read_reporting(path, [](const std::string &bytes, const dimacs::ReadOptions &options) {
        py::gil_scoped_release release;
        return dimacs::read_wcnf_file(bytes, options);
    });
}

py::object cnf_object(const CnfFile &file) {
    py::object vars = num_vars_object(file.declared_vars, file.declared_vars_big, file.max_var);
    py::object big = big_list(file.big_literals);
    py::list comments = comment_list(file.comments);
    return steal_or_throw(construction().new_cnf_big(file.literals.data(), file.literals.size(), file.num_clauses,
                                                     big.ptr(), vars.ptr(), comments.ptr()));
}

py::object wcnf_object(const WcnfFile &file, bool with_hard) {
    py::list weights(file.soft_weights.size());
    for (std::size_t i = 0; i < file.soft_weights.size(); ++i)
        PyList_SET_ITEM(weights.ptr(), static_cast<Py_ssize_t>(i),
                        weight_object(file.soft_weights[i], file.big_weights).release().ptr());
    py::object vars = num_vars_object(file.declared_vars, file.declared_vars_big, file.max_var);
    if (!with_hard && !file.hard_big.empty()) {
        // The count covers the hard clauses either way.
        py::object largest = largest_magnitude(big_list(file.hard_big));
        int above = PyObject_RichCompareBool(largest.ptr(), vars.ptr(), Py_GT);
        if (above < 0) throw py::error_already_set();
        if (above) vars = largest;
    }
    py::object hard_big = big_list(file.hard_big), soft_big = big_list(file.soft_big);
    py::list comments = comment_list(file.comments);
    const int *hard = with_hard ? file.hard.data() : nullptr;
    static const int no_literals[1] = {0};
    if (with_hard && hard == nullptr) hard = no_literals;  // an empty vector may give no pointer
    return steal_or_throw(construction().new_wcnf_big(hard, with_hard ? file.hard.size() : 0, file.num_hard,
                                                      with_hard ? hard_big.ptr() : nullptr, file.soft.data(),
                                                      file.soft.size(), soft_big.ptr(), weights.ptr(), vars.ptr(),
                                                      comments.ptr()));
}

void refuse_big_literals(py::handle path, std::size_t line, const std::vector<std::string> &big, const Oracle &oracle) {
    if (big.empty()) return;
    py::str shown = py::module_::import("os").attr("fsdecode")(path);
    py::str message = py::str("{}, line {}: literal {} is outside the range of {} (|literal| <= {})")
                          .format(shown, line, py::str(big.front()), py::str(oracle.name()), oracle.max_literal());
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

void refuse_big_literals(py::handle path, const WcnfFile &file, const Oracle &oracle) {
    if (file.soft_big_line != 0 && (file.hard_big_line == 0 || file.soft_big_line < file.hard_big_line))
        refuse_big_literals(path, file.soft_big_line, file.soft_big, oracle);
    refuse_big_literals(path, file.hard_big_line, file.hard_big, oracle);
    refuse_big_literals(path, file.soft_big_line, file.soft_big, oracle);
}

void bind_readers(py::module_ &m) {
    m.def(
        "load_cnf",
        [](py::object file_path, py::object solver) -> py::object {
            if (solver.is_none()) return load_cnf_building(file_path);
            CnfFile file = read_cnf(file_path);
            if (!is_binder_solver(solver)) {
                py::object cnf = cnf_object(file);
                solver.attr("add_clauses")(cnf.attr("clauses"));
                return cnf;
            }
            Oracle &oracle = solver.cast<Oracle &>();
            refuse_big_literals(file_path, file.big_literal_line, file.big_literals, oracle);
            {
                Exclusive hold(oracle);
                py::gil_scoped_release release;
                oracle.add_clauses(file.literals);
            }
            return cnf_object(file);
        },
        py::arg("file_path"), py::arg("solver") = py::none(),
        "Reads a DIMACS CNF file into a new CNF. With a solver, also adds the clauses to it.\n\n"
        "Without a solver, a regular file of at most 4 MiB is read on the calling thread. A bigger one, or a pipe, "
        "is read by a second thread while the calling one builds the lists of the clauses read so far; signal "
        "handlers run meanwhile, so Ctrl-C ends the call even while a pipe holds the text back. With a solver, the "
        "whole file is read before the first clause reaches the solver.\n\n"
        "Literals and the variable count are read as ints of any size that int() converts (at most "
        "sys.get_int_max_str_digits() digits); a solver refuses a literal beyond its range. A malformed or "
        "compressed file, or a number past that limit, raises ValueError \"<path>, line <n>: <problem>\"; a "
        "file that cannot be read OSError.");
    m.def(
        "load_wcnf",
        [](py::object file_path, py::object solver, bool return_complete) -> py::object {
            if (solver.is_none()) return load_wcnf_building(file_path);
            WcnfFile file = read_wcnf(file_path);
            add_hard(solver, file_path, file);
            return wcnf_object(file, return_complete);
        },
        py::arg("file_path"), py::arg("solver") = py::none(), py::arg("return_complete") = false,
        "Reads a DIMACS WCNF file (classic or simplified form) into a new WCNF. With a solver, adds the hard "
        "clauses to the solver instead, and returns them too only when return_complete is true.\n\n"
        "Without a solver, the file is read as load_cnf reads it: a small regular file on the calling thread, any "
        "other on a second thread while the lists are built.\n\n"
        "Each weight is a decimal number, read as the exact int (of any size that int() converts) or float it "
        "is written as; in the classic form a clause whose weight is at least the top weight is hard. A "
        "malformed file, or a literal or soft weight past sys.get_int_max_str_digits() digits, raises "
        "ValueError \"<path>, line <n>: <problem>\"; a file that cannot be read OSError.");
}

namespace {

bool is_binder_solver(py::handle solver) {
    // Exact binder classes only: a Python subclass may override add_clauses.
    py::handle type = py::type::handle_of(solver);
    py::module_ binder = py::module_::import("kelvane.solvers.sat.solverbinder");
    return type.is(binder.attr("Cadical")) || type.is(binder.attr("Glucose41"));
}

void add_hard(py::handle solver, py::handle path, const WcnfFile &file) {
    if (is_binder_solver(solver)) {
        Oracle &oracle = solver.cast<Oracle &>();
        refuse_big_literals(path, file, oracle);
        Exclusive hold(oracle);
        py::gil_scoped_release release;
        oracle.add_clauses(file.hard);
        return;
    }
    solver.attr("add_clauses")(hard_cnf(file).attr("clauses"));
}

}  // namespace

}  // namespace kelvane::solverbinder
