#include "kelvane/core/pyfunction.hpp"

namespace kelvane::core {

namespace {

// The one piece of Python the library compiles besides the `python -m` bridge: a
// lambda that forwards its arguments to the C++ callable in its own globals. Nothing
// outside the library reaches this text. The code object is compiled once and shared.
const char *const FORWARDER = "lambda *args, **kwargs: __kelvane_target__(*args, **kwargs)";

py::object forwarder_code() {
    static PyObject *code = nullptr;  // kept for the life of the interpreter
    if (code == nullptr) {
        py::object outer = py::module_::import("builtins").attr("compile")(FORWARDER, "<kelvane>", "eval");
        py::object code_type = py::module_::import("types").attr("CodeType");
        for (py::handle constant : py::tuple(outer.attr("co_consts")))
            if (py::isinstance(constant, code_type)) code = py::reinterpret_borrow<py::object>(constant).release().ptr();
        if (code == nullptr) throw std::logic_error("the forwarder has no code object");
    }
    return py::reinterpret_borrow<py::object>(code);
}

}  // namespace

py::object make_python_function(py::handle target, const std::string &qualname, const std::string &module) {
    auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    py::object code = forwarder_code().attr("replace")(py::arg("co_name") = name, py::arg("co_qualname") = qualname);
    py::dict globals;
    globals["__name__"] = py::str(module);
    globals["__builtins__"] = py::module_::import("builtins");
    globals["__kelvane_target__"] = target;
    PyObject *fn = PyFunction_NewWithQualName(code.ptr(), globals.ptr(), py::str(qualname).ptr());
    if (fn == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

}  // namespace kelvane::core
