// kelvane.applications.linear: the module body, which defines `sink` and `LinearMaxSat` and,
// when the module runs as the main program, runs the command line; and the small helpers that
// the module's files share.
#include "kelvane/applications/linear/linear.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/importer.hpp"

#include <optional>
#include <string>

namespace py = pybind11;
using namespace kelvane::core;
using namespace pybind11::literals;

namespace kelvane {

namespace applications::linear {

// PyObject_IsTrue returns -1 when the value's own truth test raises; throwing here keeps that
// failure from being read as true.
bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `op` is a rich-comparison code such as Py_EQ or Py_LT. An object compared with itself counts as
// equal without its `__eq__` being called, so a NaN equals itself here.
bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Takes over a new reference, so a borrowed one must not be passed. Null means that the C API call
// failed with a Python error set, which is thrown on.
py::object steal(PyObject *made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// A negative count drops items from the end and None keeps them all: for [1, 2, 3], a count of 2
// gives [1, 2] and -1 also gives [1, 2].
py::object head(py::handle sequence, py::handle count) {
    py::object slice = steal(PySlice_New(nullptr, count.ptr(), nullptr));
    return steal(PyObject_GetItem(sequence.ptr(), slice.ptr()));
}

py::str concat(std::initializer_list<py::handle> parts) {
    py::str text("");
    for (py::handle part : parts) text = steal(PyUnicode_Concat(text.ptr(), py::str(part).ptr()));
    return text;
}

void say(py::handle text, bool flush) {
    py::object print = py::module_::import("builtins").attr("print");
    if (flush)
        print(text, "flush"_a = true);
    else
        print(text);
}

// Module globals come before builtins, so a name rebound in the module wins. The dictionary lookup
// gives a borrowed reference, hence the borrow rather than `steal`.
py::object global(const py::dict &globals, const char *name) {
    PyObject *found = PyDict_GetItemString(globals.ptr(), name);
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    py::object builtin = py::getattr(py::module_::import("builtins"), name, py::object());
    if (builtin) return builtin;
    raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
}

// Takes ints and objects with `__index__`; a float raises TypeError and a value past long long
// OverflowError. Since -1 is also a valid result, only a pending error marks it as a failure.
long long as_count(py::handle number) {
    long long value = PyLong_AsLongLong(steal(PyNumber_Index(number.ptr())).ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::string short_repr(py::handle value, Py_ssize_t limit) {
    py::str text = py::repr(value);
    // The dots count towards the limit: at 60, a longer repr keeps its first 57 characters.
    // Lengths are in code points, not bytes.
    if (PyUnicode_GET_LENGTH(text.ptr()) > limit)
        text = concat({steal(PyUnicode_Substring(text.ptr(), 0, limit - 3)), py::str("...")});
    return text.cast<std::string>();
}

}  // namespace applications::linear

void init_applications_linear(py::module_ &m) {
    bool main = py::str(m.attr("__name__")).cast<std::string>() == "__main__";
    // Caught from the start, so that a signal during the imports below stops the search too.
    std::optional<applications::linear::CommandLineStop> stop;
    // Left empty on a plain import, so the importing program keeps its own signal handlers.
    // Otherwise the handlers are restored when this function exits, by return or by exception.
    if (main) stop.emplace("__main__");
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("Glucose41") = import_from("kelvane.solvers.sat", "Glucose41");
    m.attr("Cadical") = import_from("kelvane.solvers.sat", "Cadical");
    m.attr("IncrementalEncoder") = import_from("kelvane.encoders.pb", "IncrementalEncoder");
    def_function(m, "sink", [](py::args, py::kwargs) {}).attr("__doc__") =
        py::str("The default callback of LinearMaxSat: takes any arguments, does nothing, returns None.");

    m.attr("LinearMaxSat") = applications::linear::build_linear_max_sat(m);

    if (!main) return;
    try {
        applications::linear::run_command_line(m);
    } catch (py::error_already_set &error) {
        // Other Python errors go on to the interpreter.
        if (!error.matches(PyExc_BrokenPipeError)) throw;
        applications::linear::end_on_closed_output();
    }
}

}  // namespace kelvane
