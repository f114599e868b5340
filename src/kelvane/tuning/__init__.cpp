// kelvane.tuning: the tuning vocabulary, re-exported from kelvane.tuning.basis.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_tuning(py::module_ &m) {
    py::module_ basis = py::module_::import("kelvane.tuning.basis");
    // Each name is bound to the object that basis holds at this moment. A missing one throws here,
    // and a later rebinding in basis is not seen.
    for (const char *name : {"config_str_to_dict", "ac", "get_params_as_obj"}) m.attr(name) = basis.attr(name);
    for (const char *name : {"Int", "Real", "Bool", "Choice", "NamedChoice", "Parameter", "Dict", "CfgCall", "CfgObj",
                             "CfgCls", "Categorical"})
        m.attr(name) = basis.attr(name);
}

}  // namespace kelvane
