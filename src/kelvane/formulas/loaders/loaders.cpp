// kelvane.formulas.loaders.loaders: load_qcnf, the QDIMACS reader. The file is scanned by
// the DIMACS library with the interpreter's lock released; the QCNF is then built in one
// pass, its levels through append_quant_set and its matrix from the flat clauses. The text
// reads as a text file opened with errors="surrogateescape": bytes that are not UTF-8 stay
// in comments as surrogate escapes, as the CNF and WCNF readers keep them.
#define KELVANE_FORMULAS_INTERNAL
#include "dimacs/qdimacs.hpp"
#include "dimacs/scanner.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/int_digits.hpp"
#include "kelvane/core/paths.hpp"
#include "kelvane/formulas/construction.hpp"
#include "kelvane/formulas/native.hpp"

#include <climits>

namespace py = pybind11;

namespace kelvane {

namespace {

using formulas::h;
using formulas::Slots;

// Looked up on the package at each call, so the class found there at that moment is the one used.
py::object formulas_name(const char *name) { return py::module_::import("kelvane.formulas").attr(name); }

// `exception` raised with a note naming the file and the line, so that the message itself
// stays the formula model's (or int()'s) own text.
[[noreturn]] void raise_at_line(py::object exception, py::handle path, std::size_t line) {
    // fsdecode accepts str, bytes and path objects alike, so the note reads the same whichever
    // form the caller passed.
    py::str where = py::str("{}, line {}").format(py::module_::import("os").attr("fsdecode")(path), line);
    exception.attr("add_note")(where);
    core::raise_instance(exception);
}

[[noreturn]] void raise_qdimacs(const dimacs::QdimacsError &error, py::handle path) {
    py::object type;
    py::object message;
    // Errors in the shape of the file become QCNFException and those inside a clause CNFException,
    // while both number errors share ValueError. Of these, the integer kind alone builds its
    // message from the offending token; the others carry their text in error.problem.
    switch (error.kind) {
    case dimacs::QdimacsError::formula: type = formulas_name("QCNFException"); break;
    case dimacs::QdimacsError::clause: type = formulas_name("CNFException"); break;
    case dimacs::QdimacsError::integer:
    case dimacs::QdimacsError::range: type = py::reinterpret_borrow<py::object>(PyExc_ValueError); break;
    }
    if (error.kind == dimacs::QdimacsError::integer) {
        // int()'s own message: the token's repr, cut at 200 characters.
        py::object token = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            error.token.data(), static_cast<Py_ssize_t>(error.token.size()), "surrogateescape"));
        if (!token) throw py::error_already_set();
        py::str shown = py::repr(token);
        // The cut applies to the repr, opening quote included, so a long token is shown without
        // its closing quote.
        if (py::len(shown) > 200) shown = shown[py::slice(0, 200, 1)];
        message = py::str("invalid literal for int() with base 10: ") + shown;
    } else {
        message = py::str(error.problem);
    }
    raise_at_line(type(message), path, error.line);
}

// A compressed file fails as the text it is not; a note says what it is.
void note_compression(const std::string &bytes) {
    // Expects a Python exception to be pending, and leaves it as it is when no compression format
    // is recognised.
    const char *format = dimacs::file_compression(bytes);
    if (format == nullptr) return;
    PyObject *type, *value, *traceback;
    // Fetching clears the pending error so that Python code can run, and normalizing ensures that
    // value is an exception instance on which add_note can be called. PyErr_Restore then takes
    // back the three references, which is why exception borrows value instead of owning it.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py::object exception = py::reinterpret_borrow<py::object>(value);
    exception.attr("add_note")(std::string("the file is ") + format + "-compressed: decompress it first");
    PyErr_Restore(type, value, traceback);
}

dimacs::QdimacsFile read_file(py::handle path) {
    std::string bytes = core::fs_path_bytes(path);
    dimacs::ReadOptions options;
    // The digit limit is obtained while the interpreter's lock is still held, before the scan runs
    // without it.
    options.max_int_digits = core::int_max_str_digits();
    // Two try blocks are needed because a handler does not catch what a sibling handler throws.
    // The inner one turns scanner errors into Python exceptions, and the outer one catches those
    // to add the compression note.
    try {
        try {
            // Its scope is the inner try block, so the lock is taken again before any handler runs
            // and the handlers may create Python objects.
            py::gil_scoped_release release;
            return dimacs::read_qdimacs_file(bytes, options);
        } catch (const dimacs::QdimacsError &e) {
            raise_qdimacs(e, path);
        } catch (const dimacs::DigitLimitError &e) {
            raise_at_line(core::int_conversion_error(e.digits, e.problem), path, e.line);
        }
    } catch (py::error_already_set &e) {
        // Puts the exception back as the interpreter's pending error, where note_compression looks
        // for it; the throw that follows picks it up again with the note attached.
        e.restore();
        note_compression(bytes);
        throw py::error_already_set();
    } catch (const dimacs::FileError &e) {
        // The Python call below reads errno to choose the OSError subclass, so ENOENT becomes
        // FileNotFoundError. The caller's own path object is kept as the filename.
        errno = e.error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
}

// Each INT_MIN of `values` takes the next text of `big`.
py::object int_list(const std::vector<int> &values, const std::vector<std::string> &big) {
    // INT_MIN marks a number held as text in big, and the texts are used up in order. Values {3,
    // INT_MIN, 5} with big {"4294967296"} give [3, 4294967296, 5].
    py::list list(values.size());
    std::size_t next_big = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *item = values[i] == INT_MIN ? nullptr : formulas::shared_literal(values[i]);
        if (item != nullptr) {
            // shared_literal lends its object, while the list slot below takes ownership of a
            // reference, so one has to be added. The ints created in the other branch already come
            // with their own.
            Py_INCREF(item);
        } else if ((item = values[i] == INT_MIN ? PyLong_FromString(big.at(next_big++).c_str(), nullptr, 10)
                                                : PyLong_FromLong(values[i])) == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return std::move(list);
}

py::object load_qcnf(py::handle path) {
    // The whole file is scanned before the QCNF is created, so a malformed file raises without
    // building a formula.
    dimacs::QdimacsFile file = read_file(path);
    const formulas::Names &n = formulas::names();
    py::object qcnf = formulas_name("QCNF")();
    py::object add_comment = qcnf.attr("add_comment");
    for (const std::string &comment : file.comments) {
        PyObject *text =
            PyUnicode_DecodeUTF8(comment.data(), static_cast<Py_ssize_t>(comment.size()), "surrogateescape");
        if (text == nullptr) throw py::error_already_set();
        add_comment(py::reinterpret_steal<py::object>(text));
    }
    py::object append_quant_set = qcnf.attr("append_quant_set");
    for (const dimacs::QuantifierLevel &level : file.levels)
        append_quant_set(py::str(std::string(1, level.quantifier)), int_list(level.variables, level.big));
    // Without clauses, both the matrix and the variable count stay as the calls above left them.
    if (file.num_clauses > 0) {
        py::object big;
        // A vector of nothing but INT_MIN makes int_list convert each text in turn. When all
        // literals fit, big stays a null object and its null pointer is handed on.
        if (!file.big_literals.empty()) big = int_list(std::vector<int>(file.big_literals.size(), INT_MIN), file.big_literals);
        py::list clauses =
            formulas::clause_lists(file.literals.data(), file.literals.size(), file.num_clauses, big.ptr());
        // The finished list is stored in the matrix directly, not clause by clause, so the
        // variable count has to be raised separately below.
        formulas::set_field(formulas::field(qcnf, n.matrix), n.clauses, clauses);
        // As add_clause does: the count covers the clauses, newly covered variables are free.
        py::object largest = formulas::largest_variable_object(file.literals.data(), file.literals.size(), big.ptr());
        py::object most = formulas::int_object(file.max_var);
        // The larger of the two is used. They are compared as Python ints because the largest
        // literal may be one that does not fit in a C int.
        if (PyObject_RichCompareBool(largest.ptr(), most.ptr(), Py_GT) == 1) most = largest;
        qcnf.attr(n.set_minimum_vars)(most);
    }
    return qcnf;
}

void clean_zero(py::handle values, py::handle lnum) {
    py::object qcnf_exception = formulas_name("QCNFException");
    Py_ssize_t size = PyObject_Length(values.ptr());
    if (size < 0) throw py::error_already_set();
    std::string line = py::str(lnum);
    // A list of one is refused whatever it holds, since [0] has no literal and [5] has no
    // terminator; an empty list fails here too, before its last item is read.
    if (size <= 1) core::raise(qcnf_exception, "Empty clause or missing 0 at the end at line " + line);
    py::object last = values.attr("__getitem__")(-1);
    int zero = PyObject_RichCompareBool(last.ptr(), formulas::int_object(0).ptr(), Py_EQ);
    if (zero < 0) throw py::error_already_set();
    if (!zero) core::raise(qcnf_exception, "Expected 0 at the end of line " + line);
    // The caller's list is changed in place, and only once both checks have passed: [1, -2, 0]
    // becomes [1, -2], while a refused list keeps its contents.
    values.attr("pop")();
}

}  // namespace

void init_formulas_loaders_loaders(py::module_ &m) {
    using formulas::annotate;
    using formulas::fast_function;
    // Path and Union are module attributes as if imported there, and they also serve to build the
    // annotations below.
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::object union_type = py::module_::import("typing").attr("Union");
    m.attr("Union") = union_type;
    py::module_ formulas_package = py::module_::import("kelvane.formulas");
    m.attr("QCNF") = formulas_package.attr("QCNF");
    m.attr("QCNFException") = formulas_package.attr("QCNFException");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    const char *module = "kelvane.formulas.loaders.loaders";

    py::object load = fast_function(
        "load_qcnf", module, {"file_path"}, [](Slots a) { return load_qcnf(h(a[0])); },
        "Loads a QCNF formula from a file in QDIMACS format.\n\n"
        ":param file_path: The path of a QCNF formula in QDIMACS format.\n"
        ":return: A QCNF holding the comments, quantifier levels and clauses of the file.\n"
        ":raises QCNFException: For lines out of order or out of shape (a clause before the header, two "
        "headers, a quantifier line after the clauses, a line without its final 0, ...) and for levels "
        "that append_quant_set refuses.\n"
        ":raises CNFException: For a 0 inside a clause.\n"
        ":raises ValueError: For a token that is no integer, or one of more digits than int() converts "
        "(sys.get_int_max_str_digits()). Bytes that are not UTF-8 are read as surrogate escapes, as "
        "open(..., errors='surrogateescape') reads them: a comment keeps them.\n"
        ":raises OSError: When the file cannot be read (FileNotFoundError, IsADirectoryError, "
        "PermissionError).\n"
        ":raises TypeError: For a file_path that is no str, bytes or os.PathLike.");
    // Subscripting with a tuple is what Union[str, Path] does in Python, so the signature shows
    // that type.
    annotate(load, {{"file_path", union_type[py::make_tuple(str_type, m.attr("Path"))]}, {"return", m.attr("QCNF")}});
    m.attr("load_qcnf") = load;

    py::object clean = fast_function(
        "_clean_zero", module, {"values", "lnum"},
        [](Slots a) {
            clean_zero(h(a[0]), h(a[1]));
            return py::object(py::none());
        },
        "Checks that the integers of a line end with 0 after at least one other number and removes that 0.");
    annotate(clean, {{"values", py::module_::import("typing").attr("List")[int_type]}, {"lnum", int_type}});
    m.attr("_clean_zero") = clean;
}

}  // namespace kelvane
