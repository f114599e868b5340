// kelvane.modelling.modelling: offers every public name of kelvane.modelling.expressions
// as its own (what a star import of that module gives), for the parser's actions and the
// formula model. The imports of tabulate and of kelvane.modelling.problem, TruthTable
// and resolve come with the truth tables.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_modelling_modelling(py::module_ &m) {
    py::module_ expressions = py::module_::import("kelvane.modelling.expressions");
    py::dict names = expressions.attr("__dict__");
    for (auto item : names) {
        std::string name = py::str(item.first);
        if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
    }
}

}  // namespace kelvane
