// The configurable callables: the ac decorator with its record GlobalConfigurableFn,
// the annotations CfgCall, CfgCls and CfgObj, and the signature reading and injected
// calls they share.
#include "kelvane/tuning/basis/basis.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/pyfunction.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kelvane::tuning {

using core::ClassBuilder;
using core::raise;

namespace {

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// Starts with a full stop because it is appended directly to the function's name in the reworded
// error.
const char *const MISSING_PARAMETERS_TAIL =
    ".\nThis error happened because the configurable function is missing parameters.\n"
    "This maybe because you forgot to add the function to the list of configurable functions or you forgot to "
    "consider other non configurable parameters.";

bool has_text(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Compares with Python's ==, and turns the error result -1 into an exception so that it cannot
// pass for a match.
bool kind_is(py::handle kind, py::handle expected) {
    int result = PyObject_RichCompareBool(kind.ptr(), expected.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `injectable` through `o.set(name, value)`, in order, except the names in `passed`: the
// keyword arguments that the caller gave the constructor keep the caller's values.
void configure_object(py::handle o, py::handle injectable, py::handle passed = py::handle()) {
    py::object set = o.attr("set");
    for (py::handle pair : items_of(injectable)) {
        py::tuple kv = pair.cast<py::tuple>();
        // `passed` is a null handle when the caller gave none, so it is tested before it is
        // searched; every pair is then set.
        if (passed && contains(passed, kv[0])) continue;
        set(kv[0], kv[1]);
    }
}

// in_domain of CfgCall and CfgCls: a dict of acceptable values of known sub-parameters.
bool sub_values_in_domain(py::handle self, py::handle item) {
    // A partial dict is accepted, and so is an empty one: only the names present are checked. The
    // membership test must come before get_item, so that an unknown name gives False instead of a
    // lookup error.
    if (!PyDict_Check(item.ptr())) return false;
    py::object members = self.attr("dt_params").attr("dt");
    for (py::handle pair : items_of(item)) {
        py::tuple kv = pair.cast<py::tuple>();
        if (!contains(members, kv[0])) return false;
        if (!truth(get_item(members, kv[0]).attr("in_domain")(kv[1]))) return false;
    }
    return true;
}

// The result has one entry per direct sub-parameter, keyed by its name, so nested parameters give
// nested results through their own get_constraints.
py::dict sub_constraints(py::handle self) {
    py::dict result;
    for (py::handle pair : items_of(self.attr("dt_params").attr("dt"))) {
        py::tuple kv = pair.cast<py::tuple>();
        set_item(result, kv[0], kv[1].attr("get_constraints")());
    }
    return result;
}

// The added __call__ takes any arguments, so that a call on the hint gives this explanation and
// not a complaint about the number of arguments. The message is built once and captured by value,
// as the closure outlives this function.
void def_not_callable(ClassBuilder &cls, const char *name) {
    std::string message = std::string(name) +
                          " object type hint is not really callable. You probably forgot a configurable decorator.";
    cls.def("__call__", [message](py::object, py::args, py::kwargs) { raise(PyExc_TypeError, message); },
            py::arg("self"));
}

// CfgCls and CfgObj share their construction: the class's own description, rebuilt.
void init_class_parameter(const Basis &basis, py::handle cls_object, py::handle self, py::object cls) {
    // Sets the attributes first and runs the base initializer last. cls_object is the class after
    // which super() starts looking: passing CfgCls for a CfgObj instance skips the initializer of
    // CfgCls.
    self.attr("cls") = cls;
    self.attr("default") = py::none();
    // get_config is called on the class itself, without an instance, so a configurable class has
    // to offer it as a static or class method.
    py::object description = cls.attr("get_config")();
    self.attr("dt_params") = basis.dict(get_params_as_obj(basis, description));
    core::super_of(cls_object, self).attr("__init__")();
}

const char *const CFG_CALL_DOC =
    "Configures a local configurable function.\n"
    "See the documentation for `Local Configurable Functions`";

const char *const CFG_CALL_INIT_DOC =
    ":param fn: Function to configure\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(func1_call1: CfgCall(func1), func1_call2: CfgCall(func1)):\n"
    "        ...";

const char *const CFG_CLS_INIT_DOC =
    ":param cls: Configurable class\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(init_solver_fn: CfgCls(Glucose41)):\n"
    "        solver = init_solver_fn(seed=...)";

const char *const CFG_OBJ_INIT_DOC =
    ":param cls: Configurable class\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(solver: CfgObj(Glucose41)):\n"
    "        ...";

// The methods CfgCall and CfgCls share. They differ in the attribute holding what they
// configure (`target`) and in how the substitute that `instantiate` makes calls it.
using Substitute = std::function<py::object(py::object self, py::object injectable, py::args, py::kwargs)>;

// self_class still points to an empty object when this runs, since the class is not built yet. The
// closures share the pointer and read it only when a method is called, by which time the builder
// function has filled it in.
void def_configuring_methods(ClassBuilder &cls, const BasisPtr &basis, std::shared_ptr<py::object> self_class,
                             const char *target, Substitute substitute) {
    std::string name = target;
    cls.def("in_domain", [](py::object self, py::object item) { return sub_values_in_domain(self, item); },
            py::arg("self"), py::arg("item"));
    cls.def("get_constraints", [](py::object self) { return sub_constraints(self); }, py::arg("self"));
    cls.def("__eq__",
            [self_class, name](py::object self, py::object o) {
                // Targets are compared by identity, so two annotations are equal only when they
                // configure the very same function or class. The type is tested first because
                // another object may lack the attribute.
                return is_instance(o, *self_class) && py::object(self.attr(name.c_str())).is(o.attr(name.c_str()));
            },
            py::arg("self"), py::arg("o"));
    // Equality is redefined, so the class is marked unhashable: its instances cannot be dict keys
    // or set members.
    cls.attr("__hash__", py::none());
    cls.def("instantiate",
            [basis, name, substitute](py::object self, py::object cfg) {
                // The sub-parameters are instantiated once, here, and the closure keeps the
                // result. All calls of the substitute therefore share the same injected values,
                // while each instantiate makes a new set.
                py::object injectable = self.attr("dt_params").attr("instantiate")(cfg);
                py::cpp_function body(
                    [self, injectable, substitute](py::args args, py::kwargs kwargs) {
                        return substitute(self, injectable, args, kwargs);
                    },
                    py::name("substitute"));
                py::object made = wrapped_function(*basis, self.attr(name.c_str()), body);
                // Set after functools.wraps has run, because wraps copies the target's attribute
                // dictionary into the new function and could overwrite it.
                made.attr("_configured") = py::bool_(true);
                return made;
            },
            py::arg("self"), py::arg("cfg"));
    cls.def("get_params_dict", [](py::object self) { return self.attr("dt_params").attr("get_params")(); },
            py::arg("self"));
}

// Creates the empty self_class holder before anything else, because __init__ and __eq__ must refer
// to the class that only cls.build() produces. Each of the builders for annotation classes fills
// its holder right after building.
py::object build_cfg_call(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "CfgCall", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str(CFG_CALL_DOC));
    cls.attr("has_default", py::bool_(false));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object fn) {
            self.attr("fn") = fn;
            // The attribute is the record that decorate attaches, so its presence shows that the
            // function has been through ac.
            if (!py::hasattr(fn, "_global_cnfg_fn"))
                raise(PyExc_ValueError, "CfgCall expects a function with the @ac decorator");
            self.attr("default") = py::none();
            // fn is the wrapper, but inspect.signature follows __wrapped__, so the annotations
            // found are those of the original function.
            py::tuple found = get_params_obj_fn(*basis, fn);
            self.attr("dt_params") = basis->dict(found[0]);
            self.attr("keyword") = found[1];
            core::super_of(*self_class, self).attr("__init__")();
        },
        py::arg("self"), py::arg("fn"));
    annotate(init, {{"self"}, {"fn", "POSITIONAL_OR_KEYWORD", {}, py::module_::import("typing").attr("Callable")}});
    init.attr("__doc__") = py::str(CFG_CALL_INIT_DOC);
    cls.attr("__init__", init);
    def_configuring_methods(cls, basis, self_class, "fn",
                            [basis](py::object self, py::object injectable, py::args args, py::kwargs kwargs) {
                                // self.fn is the ac wrapper, which injects its own record as well.
                                // The values given here arrive there as keyword arguments and so
                                // take precedence: with k=1 in the record and k=2 in this
                                // configuration, the original function gets k=2. A k passed by the
                                // caller beats both.
                                return call_with_injectable(*basis, self.attr("fn"), injectable, self.attr("keyword"),
                                                            args, kwargs);
                            });
    def_not_callable(cls, "CfgCall");
    py::object built = cls.build();
    *self_class = built;
    return built;
}

py::object build_cfg_cls(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "CfgCls", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str("Annotates a configurable class"));
    cls.attr("has_default", py::bool_(false));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object cls_arg) {
            init_class_parameter(*basis, *self_class, self, cls_arg);
        },
        py::arg("self"), py::arg("cls"));
    annotate(init, {{"self"}, {"cls", "POSITIONAL_OR_KEYWORD", {}, py::module_::import("typing").attr("Type")}});
    init.attr("__doc__") = py::str(CFG_CLS_INIT_DOC);
    cls.attr("__init__", init);
    def_configuring_methods(cls, basis, self_class, "cls",
                            [](py::object self, py::object injectable, py::args args, py::kwargs kwargs) {
                                // The object is built from the caller's arguments alone and
                                // configured afterwards. If seed=1 and mode=2 are configured and
                                // the caller passes seed=3, the constructor gets seed=3, and then
                                // only mode is set.
                                py::object made = self.attr("cls")(*args, **kwargs);
                                configure_object(made, injectable, kwargs);
                                return made;
                            });
    def_not_callable(cls, "CfgCls");
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// Derives from CfgCls, which must therefore be built already, and takes in_domain, get_constraints
// and get_params_dict from it. Only construction, equality, instantiate and the call message are
// replaced.
py::object build_cfg_obj(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "CfgObj", py::make_tuple(basis->cfg_cls));
    cls.attr("__doc__", py::str("Annotates a configurable class and instanties it"));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object cls_arg) {
            // The same construction as CfgCls, whose initializer is skipped so that it runs once.
            init_class_parameter(*basis, basis->cfg_cls, self, cls_arg);
        },
        py::arg("self"), py::arg("cls"));
    annotate(init, {{"self"}, {"cls", "POSITIONAL_OR_KEYWORD", {}, py::module_::import("typing").attr("Type")}});
    init.attr("__doc__") = py::str(CFG_OBJ_INIT_DOC);
    cls.attr("__init__", init);
    // A CfgCls and a CfgObj for the same class are unequal in either order: Python asks the
    // subclass first, and a CfgCls is not an instance of CfgObj.
    cls.def("__eq__",
            [self_class](py::object self, py::object o) {
                return is_instance(o, *self_class) && py::object(self.attr("cls")).is(o.attr("cls"));
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    cls.def("instantiate",
            [](py::object self, py::object cfg) {
                // Unlike CfgCls, this returns the configured object itself and not a function that
                // makes one. The constructor runs without arguments, so there are no caller's
                // values to spare and the whole of injectable is set.
                py::object injectable = self.attr("dt_params").attr("instantiate")(cfg);
                py::object made = self.attr("cls")();
                configure_object(made, injectable);
                return made;
            },
            py::arg("self"), py::arg("cfg"));
    def_not_callable(cls, "CfgObj");
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// The record behind an ac function. _dt and _keyword are read from the signature once, and
// _injectable holds the values for the next call; configuring replaces that dict, so the wrapper
// picks up the change without being made again.
py::object build_global_fn(const BasisPtr &basis) {
    ClassBuilder cls(basis->module, "GlobalConfigurableFn");
    cls.def("__init__",
            [basis](py::object self, py::object fn, py::object constraints) {
                self.attr("fn") = fn;
                self.attr("_constraints") = constraints;
                self.attr("_external_configuration") = py::bool_(false);
                // Must exist before _configure_default runs at the end of this initializer, since
                // that method reads the previous values.
                self.attr("_injectable") = py::dict();
                py::tuple found = get_params_obj_fn(*basis, self.attr("fn"));
                self.attr("_dt") = found[0];
                self.attr("_keyword") = found[1];
                // The defaults are taken from the flattened description, one per entry, and
                // config_str_to_dict then gives them the nested shape that _configure_default
                // expects.
                py::object flat = config_flatten(*basis, self.attr("fn"));
                py::dict defaults;
                for (py::handle pair : items_of(flat)) {
                    py::tuple kv = pair.cast<py::tuple>();
                    set_item(defaults, kv[0], get_item(kv[1], py::str("default")));
                }
                // Calls the underscored method so that _external_configuration stays False:
                // applying the defaults does not count as a configuration from outside.
                self.attr("_configure_default")(config_str_to_dict(*basis, defaults));
            },
            py::arg("self"), py::arg("fn"), py::arg("constraints"));
    cls.def("configure_default",
            [](py::object self, py::object cfg) {
                self.attr("_configure_default")(cfg);
                // Set after the configuration has been applied; if that throws, the flag keeps its
                // earlier value.
                self.attr("_external_configuration") = py::bool_(true);
            },
            py::arg("self"), py::arg("cfg"));
    cls.def("_configure_default",
            [](py::object self, py::object cfg) {
                // The new values are collected in a separate dict. If one instantiate throws,
                // _injectable still holds the complete previous set.
                py::dict made;
                for (py::handle pair : items_of(self.attr("_dt"))) {
                    py::tuple kv = pair.cast<py::tuple>();
                    // The loop runs over the described parameters, so cfg must have an entry for
                    // each of them, while extra names in cfg are not looked at.
                    set_item(made, kv[0], kv[1].attr("instantiate")(get_item(cfg, kv[0])));
                }
                // Keeps earlier entries that the new configuration did not produce. A name in both
                // takes the new value.
                for (py::handle pair : items_of(self.attr("_injectable"))) {
                    py::tuple kv = pair.cast<py::tuple>();
                    if (!contains(made, kv[0])) set_item(made, kv[0], kv[1]);
                }
                self.attr("_injectable") = made;
            },
            py::arg("self"), py::arg("cfg"));
    cls.def("get_params", [basis](py::object self) { return get_params_target(*basis, self.attr("fn")); },
            py::arg("self"));
    cls.def("get_original_fn", [](py::object self) { return self.attr("fn"); }, py::arg("self"));
    return cls.build();
}

// The wrapper of `fn` made by ac, reading its record at every call.
py::object decorate(const BasisPtr &basis, py::object fn, py::object constraints) {
    // The record is made at decoration time, so a misplaced annotation raises when the function is
    // defined, not when it is first called.
    py::object record = basis->global_fn(fn, constraints);
    py::cpp_function body(
        [basis, fn, record](py::args args, py::kwargs kwargs) {
            // Calls the undecorated fn; going through the wrapper here would recurse without end.
            return call_with_injectable(*basis, fn, record.attr("_injectable"), record.attr("_keyword"), args, kwargs);
        },
        py::name("substitute"));
    py::object wrapper = wrapped_function(*basis, fn, body);
    wrapper.attr("__module__") = fn.attr("__module__");
    // Attached after the wrapping: if fn is itself an ac function, wraps has copied its older
    // record, which this line replaces.
    wrapper.attr("_global_cnfg_fn") = record;
    return wrapper;
}

}  // namespace

// functools.wraps sets attributes such as __name__ and __wrapped__, which a built-in function made
// by pybind11 refuses, so the body is first put behind a real Python function. The __wrapped__
// link is also what lets signature reading reach the original.
py::object wrapped_function(const Basis &basis, py::handle wrapped, py::object body) {
    py::object substitute =
        core::make_python_function(body, "substitute", basis.module_name);
    return py::module_::import("functools").attr("wraps")(wrapped)(substitute);
}

// The order matters for CfgObj, whose base is the CfgCls stored one line earlier. basis->parameter
// must be set before this is called, as it is the base of the first two classes.
void build_callable_classes(const BasisPtr &basis) {
    basis->cfg_call = build_cfg_call(basis);
    basis->cfg_cls = build_cfg_cls(basis);
    basis->cfg_obj = build_cfg_obj(basis);
    basis->global_fn = build_global_fn(basis);
}

// Walks the signature and keeps the parameters whose annotation is a Parameter instance. For f(a,
// x: P, **kw: D), with P a Parameter and D a Dict, the result is ({"x": P, "kw": D}, "kw"); a is
// skipped, and the second item is None without an annotated **kw.
py::tuple get_params_obj_fn(const Basis &basis, py::handle fn) {
    py::module_ inspect = py::module_::import("inspect");
    py::object kinds = inspect.attr("Parameter");
    py::object positional_only = kinds.attr("POSITIONAL_ONLY"), var_positional = kinds.attr("VAR_POSITIONAL"),
               var_keyword = kinds.attr("VAR_KEYWORD"), empty = inspect.attr("_empty");
    py::dict found;
    py::object keyword = py::none();
    py::object parameters = inspect.attr("signature")(fn).attr("parameters");
    for (py::handle pair : items_of(parameters)) {
        py::tuple kv = pair.cast<py::tuple>();
        py::object parameter = kv[1];
        py::object annotation = parameter.attr("annotation");
        if (!is_instance(annotation, basis.parameter)) continue;
        py::object kind = parameter.attr("kind");
        // Configured values are passed by keyword, which neither of these two kinds can receive.
        if (kind_is(kind, positional_only) || kind_is(kind, var_positional))
            raise(PyExc_TypeError, "Parameter cannot be defined on a positional only variable or *args");
        if (kind_is(kind, var_keyword)) {
            keyword = parameter.attr("name");
            if (!is_instance(annotation, basis.dict))
                raise_text(PyExc_TypeError, py::str("**") + keyword + py::str(" can only be of type Dict"));
        }
        py::object default_value = parameter.attr("default");
        int differs = PyObject_RichCompareBool(default_value.ptr(), empty.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        // A default written in the signature is passed to the annotation object itself, not to a
        // copy, and this happens at each reading of the signature. The comparison above may raise
        // for defaults with an unusual !=, and that error is passed on.
        if (differs == 1) annotation.attr("inject")(default_value);
        set_item(found, parameter.attr("name"), annotation);
    }
    return py::make_tuple(found, keyword);
}

// For a plain function that inspect.signature reads from its code object alone, the
// positional names come straight from that code object (the signature costs microseconds
// on every call of a configurable function).
bool positional_names_from_code(py::handle fn, Py_ssize_t wanted, py::list &names) {
    if (!PyFunction_Check(fn.ptr())) return false;
    PyObject *attributes = reinterpret_cast<PyFunctionObject *>(fn.ptr())->func_dict;
    // These markers make inspect.signature look beyond the code object, so their presence sends
    // the caller to the slow path. ac wrappers take it, since they carry __wrapped__. names is
    // still empty at that point, as the fallback requires.
    if (attributes != nullptr)
        for (const char *marker : {"__wrapped__", "__signature__", "_partialmethod"}) {
            int found = PyDict_Contains(attributes, py::str(marker).ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 1) return false;
        }
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn.ptr()));
    py::object varnames = py::reinterpret_steal<py::object>(PyCode_GetVarnames(code));
    if (!varnames) throw py::error_already_set();
    // co_argcount covers positional-only and ordinary parameters, but neither keyword-only ones
    // nor *args.
    Py_ssize_t count = code->co_argcount;
    for (Py_ssize_t i = 0; i < count && static_cast<Py_ssize_t>(names.size()) < wanted; ++i)
        names.append(PyTuple_GET_ITEM(varnames.ptr(), i));
    // In co_varnames the keyword-only names come before the *args name. For f(a, b, *rest, k) the
    // tuple starts a, b, k, rest, so rest is at 2 + 1 = 3. It is added once, however many
    // arguments it takes up.
    if ((code->co_flags & CO_VARARGS) && static_cast<Py_ssize_t>(names.size()) < wanted)
        names.append(PyTuple_GET_ITEM(varnames.ptr(), count + code->co_kwonlyargcount));
    return true;
}

// Names the parameters that the positional arguments fill, in order: two arguments to f(a, b, c)
// give [a, b]. Surplus arguments just yield a shorter list, and the call itself reports them.
py::list get_fn_provided_args(py::handle fn, py::handle args) {
    Py_ssize_t wanted = py::len(args);
    py::list names;
    if (positional_names_from_code(fn, wanted, names)) return names;
    py::module_ inspect = py::module_::import("inspect");
    py::object kinds = inspect.attr("Parameter");
    // Keyword-only parameters and **kwargs are left out because a positional argument cannot reach
    // them.
    py::object accepted[] = {kinds.attr("POSITIONAL_ONLY"), kinds.attr("POSITIONAL_OR_KEYWORD"),
                             kinds.attr("VAR_POSITIONAL")};
    for (py::handle parameter : inspect.attr("signature")(fn).attr("parameters").attr("values")()) {
        if (static_cast<Py_ssize_t>(names.size()) == wanted) break;
        py::object kind = parameter.attr("kind");
        for (const py::object &k : accepted) {
            if (kind_is(kind, k)) {
                names.append(parameter.attr("name"));
                break;
            }
        }
    }
    return names;
}

// Completes kwargs in place with the configured values and calls fn. The caller comes first: a
// name given by keyword is not overwritten, and one filled by position is taken out again.
py::object call_with_injectable(const Basis &basis, py::handle fn, py::handle injectable, py::handle keyword,
                                py::tuple args, py::dict kwargs) {
    py::object values;
    if (keyword.is_none()) {
        values = py::reinterpret_borrow<py::object>(injectable);
    } else {
        // The entry for **keyword is itself a dict, whose contents must arrive as separate keyword
        // arguments and not as one argument named after it. The pop works on a copy, because
        // injectable is the stored configuration and is needed for the next call.
        py::object inner = get_item(injectable, keyword);
        py::object rest = injectable.attr("copy")();
        rest.attr("pop")(keyword);
        values = merge_dict_rec(inner, rest);
    }
    for (py::handle pair : items_of(values)) {
        py::tuple kv = pair.cast<py::tuple>();
        if (!kwargs.contains(kv[0])) kwargs[kv[0]] = kv[1];
    }
    // Only positional arguments can fill a name; without them the signature is not read.
    if (!args.empty()) {
        // Without this, a configured x=1 and a call f(5) would give x twice and Python would raise
        // TypeError; removing the configured value leaves x=5. A name that has no entry, such as
        // that of *args, raises KeyError, which is cleared.
        for (py::handle name : get_fn_provided_args(fn, args))
            if (PyDict_DelItem(kwargs.ptr(), name.ptr()) != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
    }
    PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (result != nullptr) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    // Constructing this object takes the pending exception out of the interpreter, which must
    // happen before the Python calls below.
    py::error_already_set caught;
    py::object error = caught.value();
    std::string text = py::str(error).cast<std::string>();
    std::string name = py::str(fn.attr("__name__")).cast<std::string>();
    // Matches Python's own wording, as in "f() missing 1 required positional argument: 'x'".
    // Requiring the name of fn helps to tell this call from a failing one inside it; a TypeError
    // with other text is rethrown unchanged.
    if (!(has_text(text, name) && has_text(text, "missing") && has_text(text, "required positional argument")))
        throw caught;
    py::object reworded = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
        "Detected error while calling configurable function " + name + MISSING_PARAMETERS_TAIL);
    // Both setters steal a reference, hence one inc_ref for each. The original error stays
    // reachable from the reworded one.
    PyException_SetCause(reworded.ptr(), error.inc_ref().ptr());
    PyException_SetContext(reworded.ptr(), error.inc_ref().ptr());
    core::raise_instance(reworded);
}

void define_get_params_obj_fn(const BasisPtr &basis) {
    core::def_function(basis->module, "get_params_obj_fn",
                       [basis](py::object fn) { return get_params_obj_fn(*basis, fn); }, py::arg("fn"));
}

void define_call_functions(const BasisPtr &basis) {
    core::def_function(basis->module, "get_fn_provided_args",
                       [](py::object fn, py::object args) { return get_fn_provided_args(fn, args); }, py::arg("fn"),
                       py::arg("args"));
    // Everything after the three named parameters goes on to fn: call_with_injectable(fn, values,
    // None, 1, x=2) calls fn with 1 and x=2, completed from values.
    core::def_function(basis->module, "call_with_injectable",
                       [basis](py::object fn, py::object injectable, py::object keyword, py::args args,
                               py::kwargs kwargs) {
                           return call_with_injectable(*basis, fn, injectable, keyword, args, kwargs);
                       },
                       py::arg("fn"), py::arg("injectable"), py::arg("keyword"));
}

// Serves two spellings. @ac receives the function and returns its wrapper at once;
// @ac(constraints=[...]) receives no function yet and returns a decorator that will.
void define_ac(const BasisPtr &basis) {
    core::def_function(
        basis->module, "ac",
        [basis](py::args args, py::object constraints) -> py::object {
            if (args.size() == 1 && PyCallable_Check(args[0].ptr()) && constraints.is_none())
                return decorate(basis, args[0], py::list());
            // Calling ac() without arguments also ends here, since the default None is not a list.
            if (!PyList_Check(constraints.ptr()))
                raise_text(PyExc_TypeError, py::str("constraints expected to be a list, but found ") +
                                                py::str(py::type::of(constraints)));
            // The list is copied at each decoration, so functions decorated through the same
            // decorator do not share one constraints list.
            py::cpp_function decorator(
                [basis, constraints](py::object fn) { return decorate(basis, fn, constraints.attr("copy")()); },
                py::name("decorator"), py::arg("fn"));
            return core::make_function(std::move(decorator), "ac.<locals>.decorator", basis->module_name);
        },
        py::arg("constraints") = py::none());
}

}  // namespace kelvane::tuning
