// kelvane.solvers.sat: builds the solver search path, writes it to KELVANE_SOLVERS, imports
// the native binder and republishes its public classes.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

namespace {

// The search path: the pieces of KELVANE_SOLVERS, normalised lexically (an empty piece, a
// stray ":", is dropped), the package's own solver directory and ~/.kelvane_solvers, resolved.
py::set solver_directories(py::module_ &m, py::object environ) {
    py::object path_type = py::module_::import("pathlib").attr("Path");
    py::set paths;
    py::object value = environ.attr("get")("KELVANE_SOLVERS");
    if (!value.is_none() && py::len(value) > 0)
        for (py::handle piece : value.attr("split")(":"))
            if (py::len(piece) > 0) paths.add(path_type(piece));
    paths.add(path_type(m.attr("__file__")).attr("joinpath")("../solvers").attr("resolve")());
    paths.add(path_type.attr("home")().attr("joinpath")(".kelvane_solvers").attr("resolve")());
    py::set texts;
    for (py::handle path : paths) texts.add(path.attr("as_posix")());
    return texts;
}

}  // namespace

void init_solvers_sat(py::module_ &m) {
    py::object environ = py::module_::import("os").attr("environ");
    py::set solvers_path = solver_directories(m, environ);
    m.attr("solvers_path") = solvers_path;
    environ.attr("__setitem__")("KELVANE_SOLVERS", py::str(":").attr("join")(solvers_path));

    // A binder that fails to import (any Exception) leaves no solver classes; KeyboardInterrupt,
    // SystemExit and the other BaseExceptions still reach the importer.
    py::object binder = py::none();
    try {
        binder = py::module_::import("kelvane.solvers.sat.solverbinder");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    m.attr("solverbinder") = binder;
    if (binder.is_none()) return;
    py::dict members = binder.attr("__dict__");
    for (auto item : members) {
        py::str name(item.first);
        if (!PyType_Check(item.second.ptr()) || name.attr("startswith")("_").cast<bool>()) continue;
        m.attr(name) = item.second;
    }
}

}  // namespace kelvane
