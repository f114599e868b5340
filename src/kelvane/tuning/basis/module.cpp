// kelvane.tuning.basis: the module body, and the small helpers its files share.
#include "kelvane/tuning/basis/basis.hpp"
#include "kelvane/core/docs.hpp"

#include "kelvane/core/errors.hpp"

namespace kelvane::tuning {

// PyObject_IsInstance returns -1 with a Python error set when the check itself fails, for example
// in a class's own __instancecheck__. That error is passed on and not read as an answer.
bool is_instance(py::handle obj, py::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The meaning follows the container: a key for a dict, an element for a list, a substring for a
// str. The flattening code uses it both to find "type" in a description and to find the separator
// in a name. A container that supports no such test raises TypeError.
bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Accepts subclasses of str as well, unlike the exact check in the linear nesting.
bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

py::str type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

// Throws when the lookup fails, such as KeyError for a key missing from a dict, so a returned
// object is never null. Callers for whom a key is optional ask contains first.
py::object get_item(py::handle mapping, py::handle key) {
    PyObject *item = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    // PyObject_GetItem returns a new reference; stealing it hands over ownership without raising
    // the count a second time.
    return py::reinterpret_steal<py::object>(item);
}

// Goes through the object protocol, so a mapping with its own __setitem__ has it called. The
// container takes its own references, and the caller keeps key and value.
void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Returns a new list of (key, value) pairs, so callers may change the mapping while they loop over
// it, as describe_target does.
py::list items_of(py::handle mapping) {
    // PyDict_Items reads the stored entries directly, which is right only for an exact dict. A
    // subclass or another mapping may define its own items(), so that method is called and its
    // result copied into a list.
    PyObject *items = PyDict_CheckExact(mapping.ptr()) ? PyDict_Items(mapping.ptr())
                                                        : PySequence_List(py::object(mapping.attr("items")()).ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

// Makes a new list even when the argument is a list already, so appending to the result leaves the
// source alone. The elements themselves are shared.
py::list list_copy(py::handle iterable) {
    PyObject *made = PySequence_List(iterable.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(made);
}

// Sets a Python exception from a message built as a Python object, then throws it as a C++
// exception. It does not return, and callers rely on that: the code after their checks assumes the
// check has passed.
void raise_text(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::object copy_module() { return py::module_::import("copy"); }

// Gives fn the signature and annotations that a function written in Python would have, so that
// inspect.signature and readers of __annotations__ see them. The args must come in a valid order
// of kinds and defaults, or inspect.Signature raises ValueError. fn has to accept new attributes,
// which a plain builtin function does not.
void annotate(py::handle fn, std::initializer_list<Arg> args) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list items;
    py::dict annotations;
    for (const Arg &arg : args) {
        py::dict keywords;
        // Leaving the keyword out makes inspect record that there is no default. A default of None
        // is an object like any other and is recorded.
        if (arg.default_value) keywords["default"] = arg.default_value;
        if (arg.annotation) {
            keywords["annotation"] = arg.annotation;
            annotations[arg.name] = arg.annotation;
        }
        // arg.kind is the name of one of the kinds that inspect.Parameter defines, such as
        // KEYWORD_ONLY, and is looked up as an attribute of that class.
        items.append(parameter(arg.name, parameter.attr(arg.kind), **keywords));
    }
    py::setattr(fn, "__signature__", inspect.attr("Signature")(items));
    py::setattr(fn, "__annotations__", annotations);
}

}  // namespace kelvane::tuning

namespace py = pybind11;

namespace kelvane {

// Fills the module and the Basis together, in an order that matters: the constants and Condition
// come first, then the parameter and callable classes, the functions, the table of types and
// finally the docs. The classes and functions receive the same Basis.
void init_tuning_basis(py::module_ &m) {
    using namespace kelvane::tuning;
    // Owned jointly with the functions that capture it, so it outlives this call. Its separator is
    // read below without being assigned here, so it has its value from construction.
    auto basis = std::make_shared<Basis>();
    basis->module = m;
    // Read from the module object, so that Condition reports the name under which the module was
    // really created.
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

    // A copy of the reference for Python code. Assigning another value to this attribute does not
    // change how names are joined and split, since the flattening code reads the Basis.
    m.attr("NAMESPACE_SEPARATOR") = basis->separator;
    // The field order matches the flattening code, which builds a condition as child, parent name,
    // value. Passing module sets the class's __module__, which pickle uses together with the class
    // name to find Condition again.
    basis->condition = py::module_::import("collections")
                           .attr("namedtuple")("Condition", py::make_tuple("child", "param", "value"),
                                               py::arg("module") = basis->module_name);
    m.attr("Condition") = basis->condition;
    // These are the keys by which get_params_as_obj tells a parameter and the two choices from a
    // group, so a group with a parameter of such a name would be read as something else. The Basis
    // and the module share this one set.
    py::set reserved;
    for (const char *word : {"choice", "type", "named_choice"}) reserved.add(py::str(word));
    basis->reserved_words = reserved;
    m.attr("RESERVERD_WORDS") = reserved;

    // Sets the class fields of the Basis that the next lines copy to the module. Read before this
    // call, they would not hold the classes yet.
    build_parameter_classes(basis);
    m.attr("Parameter") = basis->parameter;
    m.attr("Int") = basis->int_;
    m.attr("Categorical") = basis->categorical;
    m.attr("Dict") = basis->dict;
    m.attr("Choice") = basis->choice;
    m.attr("NamedChoice") = basis->named_choice;
    m.attr("Bool") = basis->bool_;
    m.attr("Real") = basis->real;
    // Likewise sets the four fields that are published after it.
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

    // Maps the "type" string of a description to the class whose from_params_dict rebuilds it.
    // Dict, Choice and NamedChoice have no entry, because get_params_as_obj recognises them by
    // their keys and nesting, not by a type string.
    py::dict params_to_obj;
    params_to_obj["integer"] = basis->int_;
    params_to_obj["categorical"] = basis->categorical;
    params_to_obj["bool"] = basis->bool_;
    params_to_obj["real"] = basis->real;
    // The Basis and _PARAMS_TO_OBJ refer to the same dict. An entry added through the module is
    // therefore found by get_params_as_obj, while binding the module attribute to another dict has
    // no effect on it.
    basis->params_to_obj = params_to_obj;
    m.attr("_PARAMS_TO_OBJ") = params_to_obj;
    define_get_params_as_obj(basis);
    // Comes after the definitions, since the entries refer to classes and functions by their names
    // on the module, with methods written as Class.method.
    core::set_docs(m, {
        {"ac",
         "Makes a function configurable, as @ac or @ac(constraints=[...]).\n\n"
         "Each argument annotated with a tuning parameter (Int, Real, Bool, Categorical, Choice,\n"
         "NamedChoice, Dict, CfgCall, CfgCls, CfgObj) becomes a parameter, with the argument's\n"
         "default as its default. Returns a function (functools.wraps of the original) that passes\n"
         "the configured values, at first the defaults, to the arguments the caller leaves out;\n"
         "its record is the attribute _global_cnfg_fn, a GlobalConfigurableFn. Raises TypeError\n"
         "when constraints is not a list, for a parameter on a positional-only argument or *args,\n"
         "and for **kwargs annotated with anything but Dict."},
        {"GlobalConfigurableFn",
         "The record of a function made configurable by ac:\n"
         "its parameters and the values that its calls receive."},
        {"GlobalConfigurableFn.configure_default",
         "Sets the values that later calls receive from cfg, a dict with a value for every\n"
         "parameter (nested dicts for Dict parameters). Raises KeyError for a missing one."},
        {"GlobalConfigurableFn.get_params", "The description of the parameters, as get_params_target(fn) gives it."},
        {"GlobalConfigurableFn.get_original_fn", "The function that ac decorated."},
        {"Parameter",
         "Base of the tuning parameters (Int, Real, Bool, Categorical, Dict, Choice, ...): an\n"
         "annotation that describes a parameter's domain and default."},
        {"Parameter.get_params",
         "The description of the parameter, get_params_dict(); raises ValueError when the\n"
         "parameter needs a default and has none."},
        {"Parameter.get_params_dict", "The description of the parameter: type, domain and default."},
        {"Parameter.has_default", "True when the parameter takes a default value."},
        {"Int.from_params_dict", "The Int that a description, as get_params_dict gives it, stands for."},
        {"Real.from_params_dict", "The Real that a description, as get_params_dict gives it, stands for."},
        {"Bool.from_params_dict", "The Bool that a description, as get_params_dict gives it, stands for."},
        {"Categorical.from_params_dict", "The Categorical that a description, as get_params_dict gives it, stands for."},
        {"Choice.from_params_dict", "The Choice that a description, as get_params_dict gives it, stands for."},
        {"NamedChoice.from_params_dict", "The NamedChoice that a description, as get_params_dict gives it, stands for."},
        {"Parameter.get_constraints", "The conditions among the parameter's parts; {} for a plain parameter."},
        {"Parameter.in_domain", "True when item is a value of the parameter's domain."},
        {"Parameter.instantiate", "The value that a function receives for the configured value cfg."},
        {"Parameter.inject",
         "Sets the default to default, the annotated argument's default. Raises ValueError for\n"
         "None or a value outside the domain."},
        {"get_params_obj_fn",
         "The parameters of fn: a tuple of a dict from argument name to its annotation and the\n"
         "name of its **kwargs argument (None without one). Raises TypeError as ac does."},
        {"get_fn_provided_args", "The names of fn's arguments that the positional args fill, in order."},
        {"call_with_injectable",
         "Calls fn(*args, **kwargs) with the values of injectable for the keyword arguments the\n"
         "call leaves out (those under keyword go to **kwargs). A missing argument raises TypeError\n"
         "\"Detected error while calling configurable function ...\"."},
        {"get_params_target",
         "The description of the parameters of o, a function or class whose arguments are\n"
         "annotated with tuning parameters: a dict from name to type, domain and default."},
        {"get_constraints_target", "The conditions among the parameters of o (as for get_params_target), a dict from name\n"
         "to its conditions."},
        {"merge_dict_rec",
         "A new dict with the entries of the dicts a and b, merged recursively where both hold a\n"
         "name; a and b are left as they were. Raises TypeError where a name holds a value that is\n"
         "no dict on either side."},
        {"constraints_flatten", "The conditions of o as a list, their parameter names below namespace."},
        {"config_flatten",
         "The parameters of o as one flat dict, nested names joined by NAMESPACE_SEPARATOR."},
        {"config_str_to_dict",
         "The nested dict of a flat configuration: names split at NAMESPACE_SEPARATOR. Raises\n"
         "TypeError when config is not a dict."},
        {"get_params_as_obj", "The parameter objects (Int, Real, ...) of a description d, as get_params gives it."},
    });
    core::inherit_docs(m);
}

}  // namespace kelvane
