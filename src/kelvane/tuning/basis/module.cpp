// kelvane.tuning.basis: the module body, and the small helpers its files share.
#include "kelvane/tuning/basis/basis.hpp"

#include "kelvane/core/errors.hpp"

namespace kelvane::tuning {

bool is_instance(py::handle obj, py::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

py::str type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

py::object get_item(py::handle mapping, py::handle key) {
    PyObject *item = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::list items_of(py::handle mapping) {
    PyObject *items = PyDict_CheckExact(mapping.ptr()) ? PyDict_Items(mapping.ptr())
                                                        : PySequence_List(py::object(mapping.attr("items")()).ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

py::list list_copy(py::handle iterable) {
    PyObject *made = PySequence_List(iterable.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(made);
}

void raise_text(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::object copy_module() { return py::module_::import("copy"); }

void annotate(py::handle fn, std::initializer_list<Arg> args) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list items;
    py::dict annotations;
    for (const Arg &arg : args) {
        py::dict keywords;
        if (arg.default_value) keywords["default"] = arg.default_value;
        if (arg.annotation) {
            keywords["annotation"] = arg.annotation;
            annotations[arg.name] = arg.annotation;
        }
        items.append(parameter(arg.name, parameter.attr(arg.kind), **keywords));
    }
    py::setattr(fn, "__signature__", inspect.attr("Signature")(items));
    py::setattr(fn, "__annotations__", annotations);
}

}  // namespace kelvane::tuning

namespace py = pybind11;

namespace kelvane {

void init_tuning_basis(py::module_ &m) {
    using namespace kelvane::tuning;
    auto basis = std::make_shared<Basis>();
    basis->module = m;
    basis->module_name = py::str(m.attr("__name__"));

    // The names the module imports.
    py::module_ abc = py::module_::import("abc");
    py::module_ typing = py::module_::import("typing");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("abstractproperty") = abc.attr("abstractproperty");
    m.attr("deepcopy") = copy_module().attr("deepcopy");
    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("wraps") = py::module_::import("functools").attr("wraps");
    m.attr("TDict") = typing.attr("Dict");
    m.attr("List") = typing.attr("List");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Type") = typing.attr("Type");

    m.attr("NAMESPACE_SEPARATOR") = basis->separator;
    basis->condition = py::module_::import("collections")
                           .attr("namedtuple")("Condition", py::make_tuple("child", "param", "value"),
                                               py::arg("module") = basis->module_name);
    m.attr("Condition") = basis->condition;
    py::set reserved;
    for (const char *word : {"choice", "type", "named_choice"}) reserved.add(py::str(word));
    basis->reserved_words = reserved;
    m.attr("RESERVERD_WORDS") = reserved;

    build_parameter_classes(basis);
    m.attr("Parameter") = basis->parameter;
    m.attr("Int") = basis->int_;
    m.attr("Categorical") = basis->categorical;
    m.attr("Dict") = basis->dict;
    m.attr("Choice") = basis->choice;
    m.attr("NamedChoice") = basis->named_choice;
    m.attr("Bool") = basis->bool_;
    m.attr("Real") = basis->real;
    build_callable_classes(basis);
    m.attr("CfgCall") = basis->cfg_call;
    m.attr("CfgCls") = basis->cfg_cls;
    m.attr("CfgObj") = basis->cfg_obj;
    m.attr("GlobalConfigurableFn") = basis->global_fn;

    define_get_params_obj_fn(basis);
    define_target_functions(basis);
    define_call_functions(basis);
    define_ac(basis);
    define_flatten_functions(basis);

    py::dict params_to_obj;
    params_to_obj["integer"] = basis->int_;
    params_to_obj["categorical"] = basis->categorical;
    params_to_obj["bool"] = basis->bool_;
    params_to_obj["real"] = basis->real;
    basis->params_to_obj = params_to_obj;
    m.attr("_PARAMS_TO_OBJ") = params_to_obj;
    define_get_params_as_obj(basis);
}

}  // namespace kelvane
