// kelvane._testing: small objects made with the shared runtime, so that its behaviour
// (binding, pickling, abc, overriding, recursion guard, exception helpers) can be
// checked from Python.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

namespace py = pybind11;
using namespace kelvane::core;

namespace kelvane {

namespace {

std::size_t nesting_depth(py::handle obj) {
    if (!PyList_Check(obj.ptr())) return 0;
    // The guard is taken after the non-list return, so leaves need none, and it is held while the
    // items are measured: one guard is live per list level entered. A list that contains itself
    // has no innermost level to stop at. An empty list gives 1, and [1, [2]] gives 2.
    RecursionGuard guard(" while measuring nesting depth");
    std::size_t deepest = 0;
    for (py::handle item : py::reinterpret_borrow<py::list>(obj)) deepest = std::max(deepest, nesting_depth(item));
    return deepest + 1;
}

}  // namespace

void init_testing(py::module_ &m) {
    ClassBuilder sample(m, "Sample");
    sample.def("__init__", [](py::object self, py::object value) { self.attr("value") = value; }, py::arg("self"),
               py::arg("value"));
    // Goes through attribute lookup, so a Python subclass may override render.
    sample.def("describe", [](py::object self) { return py::str("<{}>").format(self.attr("render")()); },
               py::arg("self"));
    sample.def("render", [](py::object self) { return py::str(self.attr("value")); }, py::arg("self"));
    // Multiplies with Python's own operator, so the meaning follows the value: 3 gives 6 with the
    // default factor, "ab" gives "abab".
    sample.def("scaled", [](py::object self, py::object factor) -> py::object { return py::object(self.attr("value")) * factor; },
               py::arg("self"), py::arg("factor") = 2);
    sample.def("__eq__",
               [](py::object self, py::object other) -> py::object {
                   // NotImplemented rather than False lets Python try the other operand's __eq__
                   // and then fall back to identity. The check uses the type of self, so an
                   // instance of a subclass is compared by value.
                   if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                   return py::bool_(self.attr("value").equal(other.attr("value")));
               },
               py::arg("self"), py::arg("other"));
    // Hashes the same value that __eq__ compares, so equal samples hash alike. An unhashable value
    // such as a list raises TypeError here.
    sample.def("__hash__", [](py::object self) { return py::hash(self.attr("value")); }, py::arg("self"));
    m.attr("Sample") = sample.build();

    ClassBuilder shape(m, "Shape", py::make_tuple(py::module_::import("abc").attr("ABC")));
    shape.def_abstract("area", {"self"});
    // Calls area through attribute lookup, so the result is twice whatever the concrete subclass
    // returns.
    shape.def("twice", [](py::object self) { return self.attr("area")() * py::int_(2); }, py::arg("self"));
    m.attr("Shape") = shape.build();

    def_function(m, "nesting_depth", [](py::object obj) { return nesting_depth(obj); }, py::arg("obj"));
    def_function(m, "raise_key_error", [](py::object key) { raise_key_error(key); }, py::arg("key"));
    def_function(m, "raise_exception", [](py::str message) { raise_exception(message); }, py::arg("message"));
    def_function(m, "raise_with_context",
                 [](py::str message) {
                     // The KeyError is made here but not raised; it reaches the ValueError purely
                     // as the context argument.
                     py::object context = py::reinterpret_borrow<py::object>(PyExc_KeyError)("inner");
                     raise_with_context(py::reinterpret_borrow<py::object>(PyExc_ValueError)(message), context);
                 },
                 py::arg("message"));
    def_function(m, "largest", [](py::object items) { return call_python(py::module_::import("builtins").attr("max"), items); },
                 py::arg("items"));
    def_function(m, "unpack_pair", [](py::object items) { return unpack_exactly(items, 2); }, py::arg("items"));

    if (py::str(m.attr("__name__")).cast<std::string>() == "__main__")
        py::print("kelvane._testing ran as a program");
}

}  // namespace kelvane
