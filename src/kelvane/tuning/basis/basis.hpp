// kelvane.tuning.basis, shared between its files: the module's classes, made once per
// run of the module body, and the operations that one file offers the others.
//
//   parameters.cpp  Parameter, the scalar types, Dict, Choice, NamedChoice
//   callables.cpp   CfgCall, CfgCls, CfgObj, GlobalConfigurableFn, ac, signature reading
//   flatten.cpp     descriptions of targets, flattening, nesting, rebuilding
//   module.cpp      the module body: names in their order
#pragma once

#include <pybind11/pybind11.h>
#include "kelvane/core/values.hpp"

#include <memory>
#include <string>

namespace kelvane::tuning {

namespace py = pybind11;

struct Basis {
    py::module_ module;
    std::string module_name;
    py::str separator{":SEP:"};
    py::object condition;       // the named tuple type
    py::object reserved_words;  // a set
    py::object parameter, int_, categorical, dict, choice, named_choice, bool_, real;
    py::object cfg_call, cfg_cls, cfg_obj, global_fn;
    py::object params_to_obj;   // _PARAMS_TO_OBJ
};

using BasisPtr = std::shared_ptr<Basis>;

// --- small helpers on Python objects ---------------------------------------------
using core::truth;
bool is_instance(py::handle obj, py::handle cls);
bool contains(py::handle container, py::handle item);
bool is_str(py::handle value);
// type(obj).__name__
py::str type_name(py::handle obj);
// template.format(args...)
template <typename... Args>
py::str format(const char *text, Args &&...args) {
    return py::str(text).format(std::forward<Args>(args)...);
}
py::object get_item(py::handle mapping, py::handle key);
void set_item(py::handle mapping, py::handle key, py::handle value);
// The (key, value) pairs of a mapping, snapshotted as a list of tuples.
py::list items_of(py::handle mapping);
py::object copy_module();
// list(iterable): always a new list.
py::list list_copy(py::handle iterable);
// Raises `type(message)` with a message that is already a Python object.
[[noreturn]] void raise_text(PyObject *type, py::handle message);
// Sets __signature__ and __annotations__ of `fn` from (name, kind, default, annotation).
struct Arg {
    const char *name;
    const char *kind = "POSITIONAL_OR_KEYWORD";
    py::object default_value = {};
    py::object annotation = {};
};
void annotate(py::handle fn, std::initializer_list<Arg> args);

// --- parameters.cpp ----------------------------------------------------------------
void build_parameter_classes(const BasisPtr &basis);

// --- callables.cpp -----------------------------------------------------------------
void build_callable_classes(const BasisPtr &basis);
// (map, keyword name) of the Parameter annotations of `fn`'s signature.
py::tuple get_params_obj_fn(const Basis &basis, py::handle fn);
py::list get_fn_provided_args(py::handle fn, py::handle args);
py::object call_with_injectable(const Basis &basis, py::handle fn, py::handle injectable, py::handle keyword,
                                py::tuple args, py::dict kwargs);
// functools.wraps(wrapped) applied to a new plain function that calls `body`.
py::object wrapped_function(const Basis &basis, py::handle wrapped, py::object body);
void define_get_params_obj_fn(const BasisPtr &basis);
void define_call_functions(const BasisPtr &basis);  // get_fn_provided_args, call_with_injectable
void define_ac(const BasisPtr &basis);

// --- flatten.cpp -------------------------------------------------------------------
py::object get_params_target(const Basis &basis, py::handle target);
py::object get_constraints_target(const Basis &basis, py::handle target);
py::object merge_dict_rec(py::handle a, py::handle b);
py::object config_flatten(const Basis &basis, py::handle target);
py::object config_str_to_dict(const Basis &basis, py::handle config);
py::object get_params_as_obj(const Basis &basis, py::handle description);
// Refuses a parameter name that holds the separator: it could not be told apart from a path.
void check_name(const Basis &basis, py::handle name);
void define_target_functions(const BasisPtr &basis);   // get_params_target, get_constraints_target
void define_flatten_functions(const BasisPtr &basis);  // merge_dict_rec ... config_str_to_dict
void define_get_params_as_obj(const BasisPtr &basis);

}  // namespace kelvane::tuning
