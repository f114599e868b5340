// kelvane.formulas.loaders.wrapper: load_cnf and load_wcnf hand the file to the solver
// binder's native readers, imported at every call, so that importing the loaders never
// needs the binder.
#include "kelvane/formulas/fastcall.hpp"

namespace py = pybind11;
using kelvane::core::var_args;
using kelvane::core::var_kwargs;

namespace kelvane {

namespace {

constexpr const char *binder_module = "kelvane.solvers.sat.solverbinder";

// `from kelvane.solvers.sat.solverbinder import <name>`, with the ImportError that
// statement raises when the module lacks the name.
py::object binder_function(const char *name) {
    // The import runs on every call, but after the first success Python finds the module in
    // sys.modules, so the cost is a lookup. If the import itself fails, its own exception passes
    // through unchanged.
    py::module_ binder = py::module_::import(binder_module);
    // The raw C call leaves a missing attribute as a pending Python error that can be tested here.
    // Only AttributeError is turned into ImportError; any other error raised by the lookup goes to
    // the caller as it is.
    PyObject *function = PyObject_GetAttrString(binder.ptr(), name);
    if (function == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The pending AttributeError must be cleared before the message is formatted, because
        // Python calls must not start with an error set.
        PyErr_Clear();
        py::str message = py::str("cannot import name '{}' from '{}'").format(name, binder_module);
        // The instance is built by hand because ImportError takes its `name` attribute only as a
        // keyword. That attribute holds the module's name, while the missing function's name
        // appears only in the message.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            message, py::arg("name") = binder_module);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(function);
}

// The slots follow the declared parameters: a[0] is file_path, a[1] the tuple of further
// positional arguments, a[2] the keyword arguments. With a[0] = "f.cnf" and a[1] = (s,), the
// binder's function gets ("f.cnf", s) and the keywords of a[2]. Nothing is checked here, so errors
// about the arguments come from the binder.
py::object forward(const char *name, formulas::Slots a) {
    py::object function = binder_function(name);
    py::tuple rest = py::reinterpret_borrow<py::tuple>(a[1]);
    py::tuple args(1 + rest.size());
    args[0] = py::handle(a[0]);
    for (std::size_t i = 0; i < rest.size(); ++i) args[i + 1] = rest[i];
    PyObject *result = PyObject_Call(function.ptr(), args.ptr(), a[2]);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

void init_formulas_loaders_wrapper(py::module_ &m) {
    using formulas::annotate;
    using formulas::fast_function;
    using formulas::Slots;
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::object union_type = py::module_::import("typing").attr("Union");
    m.attr("Union") = union_type;
    // CNF and WCNF are read from the package right here, so it must already hold both when this
    // initializer runs.
    py::module_ formulas_package = py::module_::import("kelvane.formulas");
    m.attr("CNF") = formulas_package.attr("CNF");
    m.attr("WCNF") = formulas_package.attr("WCNF");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Subscripting with a tuple gives Union[str, Path]. It serves only as an annotation: forward
    // does not test file_path against it.
    py::object path_annotation = union_type[py::make_tuple(str_type, m.attr("Path"))];
    const char *module = "kelvane.formulas.loaders.wrapper";

    py::object load_cnf = fast_function(
        "load_cnf", module, {"file_path", var_args(), var_kwargs()},
        [](Slots a) { return forward("load_cnf", a); },
        "Loads a CNF formula from a file with the native readers of the solver binder.\n\n"
        "Further arguments go to the binder's reader: a solver given as second argument also receives "
        "the clauses.\n\n"
        ":param file_path: The path of a CNF formula in DIMACS format.\n"
        ":return: A CNF holding the formula of the file.\n"
        ":raises ValueError: For text that is not DIMACS CNF (a token that is no integer, a clause before "
        "the problem line, a literal beyond the declared variables, ...); the message names the file and "
        "the line.\n"
        ":raises OSError: When the file cannot be read (FileNotFoundError, IsADirectoryError, "
        "PermissionError).\n"
        ":raises TypeError: For a file_path that is no str, bytes or os.PathLike.\n"
        ":raises ImportError: When the solver binder cannot be imported.");
    annotate(load_cnf, {{"file_path", path_annotation}, {"return", m.attr("CNF")}});
    m.attr("load_cnf") = load_cnf;

    // Differs from load_cnf only in the name looked up in the binder, the help text and the return
    // annotation.
    py::object load_wcnf = fast_function(
        "load_wcnf", module, {"file_path", var_args(), var_kwargs()},
        [](Slots a) { return forward("load_wcnf", a); },
        "Loads a WCNF formula from a file with the native readers of the solver binder.\n\n"
        "Further arguments go to the binder's reader: a solver given as second argument receives the hard "
        "clauses, which the WCNF then holds only with return_complete=True.\n\n"
        ":param file_path: The path of a WCNF formula in DIMACS format (classic or simplified).\n"
        ":return: A WCNF holding the formula of the file.\n"
        ":raises ValueError: For text that is not DIMACS WCNF (a bad problem line, a token that is no "
        "integer, a weight that is no positive number, ...); the message names the file and the line.\n"
        ":raises OSError: When the file cannot be read (FileNotFoundError, IsADirectoryError, "
        "PermissionError).\n"
        ":raises TypeError: For a file_path that is no str, bytes or os.PathLike.\n"
        ":raises ImportError: When the solver binder cannot be imported.");
    annotate(load_wcnf, {{"file_path", path_annotation}, {"return", m.attr("WCNF")}});
    m.attr("load_wcnf") = load_wcnf;
}

}  // namespace kelvane
