// The command line of `python -m kelvane.applications.linear FILE`: reads a WCNF file, solves it
// with LinearMaxSat on a Cadical solver and prints the best model. A file the loader refuses, and
// what the search refuses or cannot allocate, end the run with one "error:" line and status 1,
// as argparse reports its own errors; a reader that closes standard output ends it quietly.
// Signals are handled in 'outside_stop.cpp'.
#include "kelvane/applications/linear/linear.hpp"

#include "kelvane/core/importer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace py = pybind11;
using namespace kelvane::core;
using namespace pybind11::literals;

namespace kelvane::applications::linear {

namespace {

// The text of an error for one line on a terminal: control characters, and bytes of a path
// that is not UTF-8 (surrogates), escaped; cut to kReasonLimit characters.
constexpr Py_ssize_t kReasonLimit = 300;

py::str printable_reason(py::handle error) {
    py::str text = py::str(error);
    std::string out;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < length && i < kReasonLimit; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        char escaped[16];
        if (c >= 0xDC80 && c <= 0xDCFF) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c - 0xDC00));
        } else if (c == '\n' || c == '\r' || c == '\t') {
            escaped[0] = ' ';
            escaped[1] = 0;
        } else if (!Py_UNICODE_ISPRINTABLE(c)) {
            std::snprintf(escaped, sizeof escaped, c <= 0xFF ? "\\x%02x" : (c <= 0xFFFF ? "\\u%04x" : "\\U%08x"),
                          static_cast<unsigned>(c));
        } else {
            py::str one = steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
            out += one.cast<std::string>();
            continue;
        }
        out += escaped;
    }
    if (length > kReasonLimit) out += "...";
    return py::str(out);
}

// The one "error:" line of a refused file or search, and status 1, as argparse reports its own
// errors. A MemoryError that does not say what ran out (std::bad_alloc) is told as such.
[[noreturn]] void exit_with_error(py::handle parser, py::error_already_set &error) {
    py::str reason = printable_reason(error.value());
    if (error.matches(PyExc_MemoryError) && !reason.attr("startswith")("LinearMaxSat").cast<bool>())
        reason = concat({py::str(PyUnicode_GET_LENGTH(reason.ptr()) > 0 ? "out of memory: " : "out of memory"),
                         reason});
    parser.attr("exit")(1, concat({parser.attr("prog"), py::str(": error: "), reason, py::str("\n")}));
    // Reached only when an overriding parser.exit returned instead of raising SystemExit.
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// Inside the handler of a failed load: a file the loader refuses (a malformed one, ValueError),
// cannot read (OSError) or whose variables the solver cannot hold (MemoryError) ends the run
// with one line on standard error. Any other failure goes on.
[[noreturn]] void refuse_file(py::handle parser) {
    try {
        throw;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OSError) && !error.matches(PyExc_MemoryError))
            throw;
        exit_with_error(parser, error);
    }
}

// Inside the handler of a failed search: what the search refuses before its first solver call
// (TypeError, ValueError) and a failed allocation (MemoryError) end the run as a refused file
// does. A search that ran out of memory after its set-up first prints what a stopped search
// prints, "s UNKNOWN" and its best model, so that no model found is lost. Any other failure goes on.
[[noreturn]] void refuse_search(py::handle parser, py::handle msat) {
    try {
        throw;
    } catch (py::error_already_set &error) {
        bool memory = error.matches(PyExc_MemoryError);
        if (!memory && !error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        // The search sets best_model_ once its set-up is done.
        if (memory && msat && PyObject_HasAttrString(msat.ptr(), "best_model_")) {
            try {
                py::module_ builtins = py::module_::import("builtins");
                builtins.attr("print")("s UNKNOWN", "flush"_a = true);
                builtins.attr("print")(msat.attr("get_model")(), "flush"_a = true);
            } catch (py::error_already_set &again) {
                // Too little memory left even for the lines: the error line still ends the run.
                if (!again.matches(PyExc_MemoryError)) throw;
            }
        }
        exit_with_error(parser, error);
    }
}

// Whether the module is the program itself (python -m), rather than run through runpy by code
// that goes on after it: the outermost frame is then runpy's _run_module_as_main.
bool runs_as_program() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (frame == nullptr) return false;
    py::object outermost = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(frame));
    while (PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(outermost.ptr())))
        outermost = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
    auto *outer = reinterpret_cast<PyFrameObject *>(outermost.ptr());
    py::object code = steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(outer)));
    py::object globals = steal(PyFrame_GetGlobals(outer));
    PyObject *module_name = PyDict_GetItemString(globals.ptr(), "__name__");
    return module_name != nullptr && py::str(code.attr("co_name")).equal(py::str("_run_module_as_main")) &&
           py::reinterpret_borrow<py::object>(module_name).equal(py::str("runpy"));
}

// The program has written everything: it ends here with status 0, without freeing the formula,
// the solver and the encoding, which takes seconds for a big formula (past the grace period
// that a batch system or runsolver gives after its SIGTERM). Only when sys.stdout is a real
// descriptor: a replacement may still hold what it was given.
void end_at_once() {
    py::module_ sys = py::module_::import("sys");
    try {
        sys.attr("stdout").attr("fileno")();
    } catch (py::error_already_set &) {
        return;
    }
    try {
        sys.attr("stderr").attr("flush")();
    } catch (py::error_already_set &) {
    }
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

// python -m kelvane.applications.linear FILE: solve a WCNF file on a Cadical solver.
void run_command_line(py::module_ &m) {
    py::module_ argparse = py::module_::import("argparse");
    m.attr("argparse") = argparse;
    m.attr("load_wcnf") = import_from("kelvane.formulas.loaders", "load_wcnf");

    py::module_ builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    py::object parser = argparse.attr("ArgumentParser")();
    m.attr("parser") = parser;
    parser.attr("add_argument")("formula", "type"_a = builtins.attr("str"), "help"_a = "WCNF formula");
    parser.attr("add_argument")("--timeout", "type"_a = int_type, "default"_a = py::none(),
                                "help"_a = "Overall timeout (default: unlimited), in seconds from the end of the set-up: "
                                          "loading the file and encoding the bound come before it");
    parser.attr("add_argument")("--intermediate_timeout", "type"_a = int_type, "default"_a = py::none(),
                                "help"_a = "Timeout between suboptimal solutions (default: unlimited)");
    parser.attr("add_argument")("--assumptions", "nargs"_a = "*", "type"_a = int_type, "default"_a = py::none(),
                                "help"_a = "List of assumptions");
    py::object args = parser.attr("parse_args")();
    m.attr("args") = args;
    for (const char *option : {"timeout", "intermediate_timeout"}) {
        py::object seconds = args.attr(option);
        if (!seconds.is_none() && compare(seconds, py::int_(0), Py_LT))
            parser.attr("error")(concat({py::str("argument --" + std::string(option) +
                                                 ": must be 0 or more seconds (0 for no limit), not "),
                                         seconds}));
    }
    // A literal is a non-zero int; the solver would refuse 0 only in its first call.
    py::object assumed = args.attr("assumptions");
    if (!assumed.is_none())
        for (py::handle literal : assumed)
            if (!truthy(literal))
                parser.attr("exit")(1, concat({parser.attr("prog"),
                                               py::str(": error: argument --assumptions: 0 is not a literal "
                                                       "(a literal is a non-zero variable number, negative for "
                                                       "its negation)\n")}));

    auto print_stopped = [&] { builtins.attr("print")(kStoppedBeforeSearch, "end"_a = "", "flush"_a = true); };
    if (!outside::watch()) return print_stopped();
    py::object solver = m.attr("Cadical")();
    m.attr("solver") = solver;
    py::object formula;
    try {
        formula = m.attr("load_wcnf")(args.attr("formula"), solver);
    } catch (py::error_already_set &) {
        // A stop also ends whatever writes a formula into a pipe: the load's failure is then its doing.
        if (!outside::stopped()) refuse_file(parser);
        return print_stopped();
    }
    m.attr("formula") = formula;
    py::object msat;
    try {
        msat = m.attr("LinearMaxSat")(formula, solver);
    } catch (py::error_already_set &) {
        refuse_search(parser, py::handle());
    }
    m.attr("msat") = msat;
    py::object assumptions = args.attr("assumptions");
    if (assumptions.is_none()) assumptions = py::list();
    try {
        m.attr("opt") = msat.attr("solve")("assumptions"_a = assumptions, "timeout"_a = args.attr("timeout"),
                                           "intermediate_timeout"_a = args.attr("intermediate_timeout"));
    } catch (py::error_already_set &) {
        refuse_search(parser, msat);
    }
    builtins.attr("print")(msat.attr("get_model")());
    // Here, so that a reader that went away is met by the handler below, not at exit.
    py::module_::import("sys").attr("stdout").attr("flush")();
    if (runs_as_program()) end_at_once();
}

}  // namespace kelvane::applications::linear
