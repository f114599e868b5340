// kelvane.modelling: gathers the modelling classes under one import path.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

// Each name is bound to the same object that its submodule holds, so isinstance gives the same
// answer whichever path a class was imported from. A name that a submodule lacks fails the import
// of this package at once.
void init_modelling(py::module_ &m) {
    py::module_ modelling = py::module_::import("kelvane.modelling.modelling");
    m.attr("TruthTable") = modelling.attr("TruthTable");
    m.attr("resolve") = modelling.attr("resolve");
    m.attr("Problem") = py::module_::import("kelvane.modelling.problem").attr("Problem");
    py::module_ expressions = py::module_::import("kelvane.modelling.expressions");
    // The rule actions of the expression parser fetch Bool and If from this package, so those two
    // must stay in the list.
    for (const char *name : {"Equality", "LessThan", "GreaterThan", "LessOrEqual", "GreaterOrEqual", "Bool", "Int", "Add",
                             "Substract", "And", "Xor", "Or", "Not", "Minus", "If", "Iff", "Multiply", "Power",
                             "Representor"})
        m.attr(name) = expressions.attr(name);
    m.attr("ParsingException") = py::module_::import("kelvane.modelling.calc").attr("ParsingException");
}

}  // namespace kelvane
