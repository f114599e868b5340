// kelvane.pycard: the native cardinality module that the installed PySAT brings,
// served under this name as that very module object. The body puts the real module in
// sys.modules; the import system then hands out whatever sys.modules holds, so the
// placeholder module made for this row is dropped and the real one is left untouched
// (its own __spec__, __file__ and loader stay PySAT's).
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_pycard(py::module_ &m) {
    py::module_ real = py::module_::import("pycard");
    py::dict modules = py::module_::import("sys").attr("modules");
    modules[m.attr("__name__")] = real;
}

}  // namespace kelvane
