// kelvane.tuning.configurators.abstract_configurator: AbstractConfigurator, the scenario
// base of the outside configurators: validation, parameter naming, applying a
// configuration, the condition tree and scenario generation.
#include "kelvane/abstractscenario/loading.hpp"
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/values.hpp"
#include "kelvane/tuning/configurators/common.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;
using kelvane::core::truth;

namespace kelvane {

namespace {

using configurators::mod;
using configurators::text;

// Builds the Python class AbstractConfigurator, which describes an entry point, its configurables
// and its instances as a scenario directory for an outside configurator and later applies a
// configuration chosen by that tool. The constructor validates its arguments through the _init
// steps and leaves the results as attributes on self; _init_config comes after the configurables
// are settled and stores reverse_index_lookup, the table between mangled and internal parameter
// names. generate_scenario writes the directory with the help of the abstract file writers, while
// the static get_command loads it again, maps the names back, configures the objects and returns
// the command line.
py::object blackbox(const char *name) { return mod("kelvane.blackbox").attr(name); }

// Stands between the index of a configurable and its parameter name. safe_python_id skips a match
// by a literal 5, the length of this string, so the two have to change together.
const char *const SEP = ":SEP:";
// Token in wrapper_template.sh that _store_autocfg replaces with the quoted path of the running
// interpreter; the template and this constant have to agree to the character.
const char *const PLACEHOLDER = "__@PYTHON#@PATH#__";

// A new list with the items of `items`: py::list(list) would share the list itself.
py::list copy_list(py::handle items) {
    // PySequence_List returns a new reference, so the list is stolen below rather than borrowed,
    // which would leak it.
    PyObject *copy = PySequence_List(items.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

bool is_class(py::handle c) { return PyType_Check(c.ptr()); }
// PyObject_IsSubclass answers -1 with a Python error set, for example when a custom
// __subclasscheck__ raises; that error is passed on instead of being read as a yes or a no.
bool is_subclass(py::handle c, py::handle base) {
    int r = PyObject_IsSubclass(c.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool is_instance(py::handle o, py::handle base) {
    int r = PyObject_IsInstance(o.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool is_bb_class(py::handle c) { return is_class(c) && is_subclass(c, blackbox("BlackBox")); }
// Classes are excluded first, so a black box class and an instance of it never fall into the same
// case; configure and _init_global_cfg treat the two differently.
bool is_bb_object(py::handle c) { return !is_class(c) && is_instance(c, blackbox("BlackBox")); }
// Accepts both forms of a system black box, the class and an instance, since either may be the
// entry point.
bool is_system_bb(py::handle c) {
    py::object system = blackbox("SystemBlackBox");
    return is_class(c) ? is_subclass(c, system) : is_instance(c, system);
}
// Matches functions written in Python, lambdas included, but not builtins or objects that merely
// have __call__.
bool is_plain_function(py::handle c) { return is_instance(c, mod("types").attr("FunctionType")); }
// Recognises a configurable by the _global_cnfg_fn attribute, which configure later reads to reach
// the parameters. Black box objects are ruled out even if they carry that attribute.
bool is_ac_configurable(py::handle c) { return !is_bb_object(c) && py::hasattr(c, "_global_cnfg_fn"); }

// The name a message shows; the repr of an object without one, so the TypeError stays a TypeError.
std::string name_of(py::handle c) {
    if (py::hasattr(c, "__name__")) return text(c.attr("__name__"));
    return text(py::repr(c));
}

// Settles the two keyword names before _init_kwargs sees them. For a system black box the result
// is always ("instance", "seed"), whether the caller passed None or those very names; for other
// entry points the names come back unchanged, None included.
py::tuple get_entrypoint_kwargs(py::object entrypoint, py::object data_kwarg, py::object seed_kwarg,
                                py::object input_data) {
    bool system = is_system_bb(entrypoint);
    if (system && input_data.is_none())
        raise(PyExc_ValueError, "A SystemBlackBox entrypoint always requires input data to be passed");
    // Checks one name and returns the one to use. With a system black box, a data_kwarg of None
    // becomes "instance" and "instance" stays, while "path" is a ValueError. The type check comes
    // first, so text(value) below only sees strings.
    auto settle = [&](const char *name, py::object value, const char *expected) -> py::object {
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            raise(PyExc_ValueError, std::string("Expected ") + name + " to be None or a string");
        if (!system) return value;
        if (value.is_none() || text(value) == expected) return py::str(expected);
        raise(PyExc_ValueError, std::string("If entrypoint is a BlackBox (object or class) we expect to pass the ") +
                                    name + " instance as " + expected + ", not as " + text(value) + "\nPlease, set " +
                                    name + " to None");
    };
    py::object data = settle("data_kwarg", data_kwarg, "instance");
    py::object seed = settle("seed_kwarg", seed_kwarg, "seed");
    return py::make_tuple(data, seed);
}

// Normalises input_data to a list of instances and stores it with the two names. None, a list and
// a glob string are accepted; the type and emptiness of the list are checked later by
// _init_input_types.
void init_kwargs(py::object self, py::object input_data, py::object data_kwarg, py::object seed_kwarg) {
    // Instances without a keyword could not be handed over, and a keyword without instances would
    // have no value. A system black box passes because its data_kwarg is already "instance" here
    // and its input_data was required before.
    if (input_data.is_none() != data_kwarg.is_none())
        raise(PyExc_ValueError, "Either specify both input_data and data_kwarg or set them both to None");
    py::list instances;
    if (input_data.is_none()) {
        // One dummy instance stands in for missing input data, so the list is never empty on this
        // path and the type check sees a plain string.
        instances.append(py::str("filler"));
    } else if (PyList_Check(input_data.ptr())) {
        // A copy keeps later changes to the caller's list out of the scenario.
        instances = copy_list(input_data);
    } else if (PyUnicode_Check(input_data.ptr())) {
        // The string is a glob pattern in which ** crosses directories. Directories among the
        // matches are dropped, and real paths are stored so the instances do not depend on the
        // working directory of a later evaluation.
        py::object os_path = mod("os").attr("path");
        for (py::handle match : mod("glob").attr("glob")(input_data, py::arg("recursive") = true))
            if (truth(os_path.attr("isfile")(match))) instances.append(os_path.attr("realpath")(match));
        if (instances.empty())
            raise(PyExc_ValueError,
                  "Input data glob does not match any files. Check if input data parameter is correct");
    } else {
        raise(PyExc_ValueError, "Expected Input Data to be None, or a list or a string");
    }
    self.attr("input_data") = instances;
    self.attr("data_kwarg") = data_kwarg;
    self.attr("seed_kwarg") = seed_kwarg;
}

// Compares run_obj only after the string check, so a value of another type ends in the ValueError
// with its text. quality_regex is required to be a string for "quality" alone; for "runtime" it is
// stored as given.
void init_objective(py::object self, py::object run_obj, py::object quality_regex) {
    bool runtime = PyUnicode_Check(run_obj.ptr()) && text(run_obj) == "runtime";
    bool quality = PyUnicode_Check(run_obj.ptr()) && text(run_obj) == "quality";
    if (!runtime && !quality)
        raise(PyExc_ValueError, "Unsupported value for 'run_obj': '" + text(run_obj) +
                                    "'. Supported values are 'runtime' or 'quality'");
    if (quality && !PyUnicode_Check(quality_regex.ptr()))
        raise(PyExc_ValueError, "Expected quality regex match if optimizing for quality");
    self.attr("run_obj") = run_obj;
    self.attr("quality_regex") = quality_regex;
}

// Accepts int and float with their subclasses, so a bool passes too. None is refused, which means
// a caller has to supply a number.
void init_cost_max(py::object self, py::object cost_max) {
    if (!PyLong_Check(cost_max.ptr()) && !PyFloat_Check(cost_max.ptr()))
        raise(PyExc_ValueError, "Expected the (maximum cost / cost for crash) to be a number");
    self.attr("cost_max") = cost_max;
}

// Requires a non-empty list whose items share one exact type, and records that type and its name.
// It reads self.input_data, so _init_kwargs has to run first.
void init_input_types(py::object self) {
    py::list instances = self.attr("input_data");
    if (instances.empty()) raise(PyExc_ValueError, "No input data was provided");
    // The types are compared by identity, not by isinstance: [1, 2.0] is a mismatch, and so is [1,
    // True], as bool is a type of its own. A list of bools is uniform but fails the check against
    // str, int and float below.
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(instances[0].ptr()));
    for (py::handle item : instances)
        if (reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) != type.ptr())
            raise(PyExc_ValueError, "Mismatch types between input data elements");
    self.attr("input_type") = type;
    if (type.ptr() != reinterpret_cast<PyObject *>(&PyUnicode_Type) &&
        type.ptr() != reinterpret_cast<PyObject *>(&PyLong_Type) &&
        type.ptr() != reinterpret_cast<PyObject *>(&PyFloat_Type))
        raise(PyExc_TypeError, "Input data is expected to be an string, an int, or a float ");
    self.attr("input_type_name") = type.attr("__name__");
}

// Validates the entry point and the configurables and stores them in one list with the entry point
// at position 0. That position becomes the prefix of each parameter name and is turned back into
// an index by configure, so the order must not change afterwards.
void init_global_cfg(py::object self, py::object entrypoint, py::object global_cfg) {
    py::list configurables;
    // The attribute and the local variable share one list, so the items appended in the loop reach
    // self without another assignment.
    self.attr("global_cfg") = configurables;
    py::list candidates;
    candidates.append(entrypoint);
    for (py::handle c : global_cfg) candidates.append(c);
    py::ssize_t count = static_cast<py::ssize_t>(candidates.size());
    for (py::ssize_t p = 0; p < count; ++p) {
        py::object c = candidates[p];
        // The entry point has looser rules than the rest: it may be a function without the
        // configurable decorator, and it may be a black box object.
        if (p == 0) {
            if (!(is_plain_function(c) || is_bb_class(c) || is_bb_object(c) || is_ac_configurable(c)))
                raise(PyExc_TypeError, "Entrypoint of type " + text(py::type::handle_of(c)) +
                                           " is neither of [a function OR a blackbox class OR a blackbox object]");
            if (is_system_bb(c)) {
                // The run check needs a class, so for an object its type is examined.
                py::object cls = is_class(c) ? c : py::reinterpret_borrow<py::object>(py::type::handle_of(c));
                py::dict own = cls.attr("__dict__");
                // Comparing by identity lets SystemBlackBox itself through, whose own __dict__
                // holds this very run. A class that defines a run of its own is refused.
                if (own.contains("run") && !own["run"].is(blackbox("SystemBlackBox").attr("__dict__")["run"]))
                    raise(PyExc_TypeError, "Overriding run method on the entrypoint system black box is not supported!");
            }
        } else {
            // The cases from here on go from specific to general, so each kind of mistake gets its
            // own message before the catch-all below.
            if (is_plain_function(c) && !is_ac_configurable(c))
                raise(PyExc_TypeError, "Function " + name_of(c) + " missing configurable decorator");
            if (is_class(c) && !is_bb_class(c))
                raise(PyExc_TypeError, "Class " + name_of(c) + " is not a blackbox class");
            if (is_bb_object(c))
                raise(PyExc_TypeError,
                      "Received object blackbox " + text(py::type::handle_of(c)) +
                          " as configurable. This is not valid.\nYou can only pass as configurables blackbox classes "
                          "or configurable functions.\nYou CAN pass blackbox objects as a configurable ENTRYPOINT. "
                          "But not as an object in general");
            if (!is_bb_class(c) && !is_ac_configurable(c))
                raise(PyExc_TypeError, "Object " + name_of(c) +
                                           " is neither of [a configurable function OR a blackbox class OR a blackbox "
                                           "object]");
            // Looks only at later candidates, since earlier pairs were compared in previous
            // rounds. Identity decides, so two distinct objects that compare equal are not taken
            // for a repetition.
            for (py::ssize_t later = p + 1; later < count; ++later)
                if (py::object(candidates[later]).is(c))
                    raise(PyExc_TypeError, "Object " + name_of(c) +
                                               " is is repeated as global configuration.\nThat should not happen.\nIf "
                                               "you want to configure something depending on the context use a local "
                                               "configurable (CfgCall/CfgCls/CfgObj).");
            if (c.is(entrypoint))
                raise(PyExc_TypeError, "Object " + name_of(c) +
                                           " is is repeated as global configuration becausethe entrypoint is made "
                                           "automatically configurable.\nPlease remove the entrypoint from the list of "
                                           "configurables");
        }
        configurables.append(c);
    }
    // A plain function is wrapped so that it runs as a black box, while global_cfg[0] keeps the
    // bare function, on which configure looks for _global_cnfg_fn.
    if (is_plain_function(entrypoint))
        self.attr("entrypoint") = blackbox("PythonBlackBox")(entrypoint);
    else
        self.attr("entrypoint") = entrypoint;
}

// The function that an evaluation calls with the instance and seed keywords: a function
// entry point (held in a PythonBlackBox) or the function of a PythonBlackBox object. None
// for other black boxes, whose run decides what it takes.
py::object keyword_target(py::handle entrypoint) {
    // Only the exact type PythonBlackBox qualifies. A subclass falls through to None on the next
    // test, since it may define a run that takes other arguments than fn.
    if (Py_TYPE(entrypoint.ptr()) == reinterpret_cast<PyTypeObject *>(blackbox("PythonBlackBox").ptr()))
        return entrypoint.attr("fn");
    if (is_bb_class(entrypoint) || is_bb_object(entrypoint) || !PyCallable_Check(entrypoint.ptr())) return py::none();
    return py::reinterpret_borrow<py::object>(entrypoint);
}

// Refuses a data_kwarg or seed_kwarg that the entry point's function cannot take: every
// evaluation would end in its TypeError.
void check_entrypoint_kwargs(py::object self) {
    py::object fn = keyword_target(self.attr("entrypoint"));
    if (fn.is_none()) return;
    py::module_ inspect = mod("inspect");
    py::object signature;
    // A callable whose signature Python cannot determine is let through without a check; other
    // errors go on to the caller.
    try {
        signature = inspect.attr("signature")(fn);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return;  // no signature to check
        throw;
    }
    py::object kinds = inspect.attr("Parameter");
    py::object var_keyword = kinds.attr("VAR_KEYWORD"), positional_only = kinds.attr("POSITIONAL_ONLY"),
               var_positional = kinds.attr("VAR_POSITIONAL");
    py::list parameters = mod("builtins").attr("list")(signature.attr("parameters").attr("values")());
    py::set keywords;
    std::string names;
    for (py::handle parameter : parameters) {
        py::object kind = parameter.attr("kind");
        // A **kwargs parameter takes whatever name is passed, so nothing is left to refuse.
        if (kind.equal(var_keyword)) return;
        py::object name = parameter.attr("name");
        names += (names.empty() ? "" : ", ") + text(name);
        // Positional-only parameters and *args cannot be filled by keyword. For f(x, /, data,
        // *rest, seed) the message lists x, data, rest and seed, but only data and seed are
        // accepted as keywords.
        if (!kind.equal(positional_only) && !kind.equal(var_positional)) keywords.add(name);
    }
    for (const char *field : {"data_kwarg", "seed_kwarg"}) {
        py::object keyword = self.attr(field);
        // A name of None means the value is not passed by keyword and needs no matching parameter.
        if (keyword.is_none() || keywords.contains(keyword)) continue;
        raise(PyExc_ValueError, std::string(field) + " " + text(py::repr(keyword)) +
                                    " is no keyword parameter of the entrypoint " + name_of(fn) + " (" + names +
                                    "): every evaluation would fail with an unexpected keyword argument");
    }
}

// Turns an internal parameter name into letters, digits and underscores: each separator becomes
// two underscores and each other unsafe character one, so "0:SEP:lr-x" gives "0__lr_x". Different
// names can give the same result; the counter added by _init_config keeps them apart.
std::string safe_python_id(const std::string &name) {
    std::string replaced;
    for (std::size_t i = 0; i < name.size();) {
        // Near the end of the name compare sees fewer than five characters, which cannot equal the
        // separator, so no bounds check is needed.
        if (name.compare(i, 5, SEP) == 0) {
            replaced += "__";
            i += 5;
        } else {
            replaced += name[i++];
        }
    }
    // Non-ASCII characters count once each: work on code points, not bytes.
    py::str as_text(replaced);
    std::string result;
    for (py::handle ch : as_text) {
        std::string c = text(ch);
        // A character outside ASCII takes several bytes in UTF-8, so the size test sends it to the
        // underscore; the bound of 128 keeps the rule to ASCII.
        bool safe = c.size() == 1 && std::isalnum(static_cast<unsigned char>(c[0])) && static_cast<unsigned char>(c[0]) < 128;
        result += safe ? c : (c == "_" ? "_" : "_");
    }
    return result;
}

// Collects the flattened parameters of the configurables under index, separator and name, and
// builds the table from mangled to internal names. If the second configurable yields "lr" as the
// third parameter overall, its internal name is "1:SEP:lr" and its mangled name "_2_1__lr".
void init_config(py::object self) {
    py::dict params;
    py::object flatten = mod("kelvane.tuning.basis").attr("config_flatten");
    py::list configurables = self.attr("global_cfg");
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(configurables.size()); ++i) {
        py::object space = flatten(configurables[i]);
        // The index prefix keeps parameters apart when two configurables use the same name.
        for (auto item : py::dict(space)) params[py::str(std::to_string(i) + SEP + text(item.first))] = item.second;
    }
    if (params.empty())
        raise(PyExc_ValueError, "Nothing to configure. Did you add configurable parameters to your configurables?");
    self.attr("generated_dict_params") = params;
    py::dict lookup;
    std::size_t j = 0;
    // The running number makes each mangled name unique, even where two internal names differ only
    // in replaced characters: "0:SEP:a-b" and "0:SEP:a_b" become "_0_0__a_b" and "_1_0__a_b". The
    // leading underscore keeps the name from starting with a digit.
    for (auto item : params) lookup[py::str("_" + std::to_string(j++) + "_" + safe_python_id(text(item.first)))] = item.first;
    self.attr("reverse_index_lookup") = lookup;
}

// Inverts reverse_index_lookup, giving internal name to mangled name. Nothing is lost, because the
// internal names are the distinct keys of generated_dict_params.
py::dict get_mangle_name(py::object self) {
    py::dict result;
    for (auto item : py::dict(self.attr("reverse_index_lookup"))) result[item.second] = item.first;
    return result;
}

// Walks cfg and its description in parallel, recursing where a value is a dict, and builds a new
// dict. A cfg of {"lr": "0.1"} with {"lr": {"type": "real"}} gives {"lr": 0.1}; a name absent from
// params raises from the lookup.
py::object cast_params(py::object cfg, py::object params) {
    py::object builtins = mod("builtins");
    py::dict table;
    table["integer"] = builtins.attr("int");
    table["real"] = builtins.attr("float");
    table["ordinal"] = builtins.attr("str");
    table["categorical"] = builtins.attr("str");
    // Python's bool would not do here: bool("False") is True, as is that of any other non-empty
    // string.
    table["bool"] = mod("kelvane.internalutils.utils").attr("parse_bool");
    py::dict d;
    for (auto item : py::dict(cfg)) {
        py::object sub = params[item.first];
        if (PyDict_Check(item.second.ptr())) {
            d[item.first] = cast_params(py::reinterpret_borrow<py::object>(item.second), sub);
        } else {
            py::object type = sub["type"];
            // Returns a borrowed reference, or null both for a missing key and for a failed lookup
            // such as an unhashable type. PyErr_Occurred tells the two apart, and a missing type
            // becomes a KeyError.
            PyObject *conversion = PyDict_GetItemWithError(table.ptr(), type.ptr());
            if (conversion == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                core::raise_key_error(type);
            }
            d[item.first] = py::reinterpret_borrow<py::object>(conversion)(item.second);
        }
    }
    return d;
}

// Applies a flat configuration keyed by internal names, not mangled ones; get_command translates
// before it calls this. The values are grouped per configurable, cast to the described types and
// handed to the matching object.
void configure(py::object self, py::object config) {
    py::object nested = mod("kelvane.tuning.basis").attr("config_str_to_dict")(config);
    py::list configurables = self.attr("global_cfg");
    for (auto item : py::dict(nested)) {
        // The top-level key is the position in global_cfg, possibly framed by underscores: "_1_"
        // and "1" both select the second configurable.
        py::object position = mod("builtins").attr("int")(py::str(item.first).attr("strip")("_"));
        py::object c = configurables[position];
        py::object target, description;
        // Black boxes are tested first, so a black box class is described by its get_config even
        // if it also has _global_cnfg_fn.
        if (is_bb_object(c) || is_bb_class(c)) {
            description = c.attr("get_config")();
            target = c;
        } else if (py::hasattr(c, "_global_cnfg_fn")) {
            target = c.attr("_global_cnfg_fn");
            description = target.attr("get_params")();
        } else {
            raise(PyExc_TypeError, "Unexpected configurable " + text(c));
        }
        // Called through self, so a subclass can replace the casting.
        py::object values = self.attr("cast_params")(item.second, description);
        // A black box object is configured itself, whereas a class or a function has no instance
        // here and takes the values through configure_default.
        if (is_bb_object(c))
            target.attr("configure")(values);
        else
            target.attr("configure_default")(values);
    }
}

// Gives the parameter descriptions under their mangled names, in the order of
// generated_dict_params.
py::dict generate_params_to_config(py::object self) {
    py::dict to_index = self.attr("_get_mangle_name")();
    py::dict result;
    for (auto item : py::dict(self.attr("generated_dict_params"))) result[to_index[item.first]] = item.second;
    return result;
}

// Collects the conditions between parameters, with both ends under their mangled names. The index
// passed to constraints_flatten has to lead to the same internal names as in _init_config, or the
// lookup in to_index raises KeyError.
py::list generate_constraints_to_config(py::object self) {
    py::dict to_index = self.attr("_get_mangle_name")();
    py::object flatten = mod("kelvane.tuning.basis").attr("constraints_flatten");
    py::object condition = mod("kelvane.tuning.basis").attr("Condition");
    py::list constraints;
    py::list configurables = self.attr("global_cfg");
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(configurables.size()); ++i) {
        for (py::handle triple : flatten(configurables[i], py::str(std::to_string(i)))) {
            py::tuple t = core::unpack_exactly(triple, 3);
            constraints.append(condition(to_index[t[0]], to_index[t[1]], t[2]));
        }
    }
    return constraints;
}

// Tells whether i has a direct condition on j. Longer chains are not followed, and a parameter
// without conditions depends on nothing.
bool depends_on(py::handle i, py::handle j, py::dict edges) {
    if (!edges.contains(i)) return false;
    for (py::handle c : edges[i])
        if (py::reinterpret_borrow<py::object>(c.attr("param")).equal(py::reinterpret_borrow<py::object>(j)))
            return true;
    return false;
}

// Reduces the conditions to one parent per child. Given A to B, A to C and B to C, the edge from A
// to C is dropped since B already depends on A, so C keeps B alone. Returns the conditions grouped
// by parent, still with the dropped ones, and the single remaining condition of each child.
py::tuple generate_constraints_tree(py::object self) {
    py::list constraints = self.attr("_generate_constraints_to_config")();
    py::dict by_param, by_child_expanded;
    for (py::handle c : constraints) {
        py::object param = c.attr("param"), child = c.attr("child");
        if (!by_param.contains(param)) by_param[param] = py::list();
        if (!by_child_expanded.contains(child)) by_child_expanded[child] = py::list();
        // py::list around an existing list shares it, so append changes the list stored in the
        // dict.
        py::list(by_param[param]).append(c);
        py::list(by_child_expanded[child]).append(c);
    }
    py::dict by_child;
    // Edges are removed from these copies only. depends_on and the loops keep reading the full
    // lists, so the result does not hinge on the order of removal and no list changes while it is
    // iterated.
    for (auto item : by_child_expanded) by_child[item.first] = copy_list(item.second);
    for (auto item : by_child_expanded) {
        for (py::handle c : item.second) {
            py::object j = c.attr("param");
            for (auto k : by_param) {
                // Here j is a parent of the child and k a possible common ancestor. When both the
                // child and j depend directly on k, the child's own edge to k is redundant,
                // because k is reached through j.
                if (depends_on(j, k.first, by_child_expanded) && depends_on(item.first, k.first, by_child_expanded)) {
                    py::list edges = by_child[item.first];
                    // Runs backwards so that a deletion does not shift the positions still to be
                    // visited. Several conditions on the same parent k are all removed.
                    for (py::ssize_t n = static_cast<py::ssize_t>(edges.size()) - 1; n >= 0; --n)
                        if (py::reinterpret_borrow<py::object>(edges[n].attr("param"))
                                .equal(py::reinterpret_borrow<py::object>(k.first)) &&
                            PySequence_DelItem(edges.ptr(), n) != 0)
                            throw py::error_already_set();
                }
            }
        }
    }
    py::dict single;
    for (auto item : by_child) {
        // More than one condition left means that no other parent explains them, for instance two
        // independent parents or two conditions on the same one, and a tree cannot express that.
        if (py::len(item.second) > 1)
            raise(PyExc_ValueError, "Configurators generally do not support recursive constraints.\nConstraints have "
                                    "to form a tree. i.e Choice cannot become self recursive");
        single[item.first] = py::list(py::reinterpret_borrow<py::object>(item.second))[0];
    }
    return py::make_tuple(by_param, single);
}

// Finds the templates folder beside the loaded module, after resolving symbolic links. As a method
// it can be replaced by a subclass that brings its own wrapper_template.sh.
py::object template_folder(py::object) {
    py::object path = mod("pathlib").attr("Path");
    py::object file = mod("kelvane.tuning.configurators.abstract_configurator").attr("__file__");
    py::object parent = path(file).attr("resolve")().attr("parent");
    return parent / py::str("templates");
}

// Writes wrapper.sh from the template and makes it executable. The interpreter is the one running
// now, so evaluations use the same Python environment as the generation.
void store_autocfg(py::object self, py::object out_dir) {
    py::object os = mod("os");
    py::object target = out_dir / py::str("wrapper.sh");
    py::object source = self.attr("_get_template_folder")() / py::str("wrapper_template.sh");
    py::object content = source.attr("read_text")();
    // The interpreter goes in quoted: bash would expand `$` or blanks in its path.
    py::object python = mod("shlex").attr("quote")(mod("sys").attr("executable"));
    target.attr("write_text")(content.attr("replace")(PLACEHOLDER, python));
    // Comes after the write, since write_text creates the file without execute permission. The
    // mode is octal: the owner may write, everyone may read and execute.
    os.attr("chmod")(target, 0755);
}

void generate_scenario(py::object self, py::object out_dir, bool log) {
    // An existing directory is refused first, with the scenario's own message; then a
    // generation by a script that a load imports, which would start one more campaign in
    // every evaluation; the files' checks come last, all before anything is written.
    if (!core::truth(mod("os").attr("path").attr("lexists")(out_dir))) {
        scenario::refuse_while_loading("generate_scenario was called");
        self.attr("_check_scenario_files")(out_dir);
    }
    // Has to come before the four calls below, which put their files into the scenario directory.
    self.attr("generate_abstract_scenario")(out_dir);
    py::object path = mod("pathlib").attr("Path")(out_dir);
    self.attr("_generate_inst_file")(path);
    self.attr("_generate_params_file")(path);
    self.attr("_generate_scenario_file")(path);
    self.attr("_store_autocfg")(path);
    if (log)
        mod("builtins").attr("print")("[INFO] Successfully created scenario on " + text(path) + " with " +
                                          std::to_string(py::len(self.attr("input_data"))) + " instances",
                                      py::arg("flush") = true);
}

// Rebuilds the command line from the stored scenario alone. The loaded configurator brings its own
// reverse_index_lookup, so the mangled names are read with the table they were generated from.
py::object get_command(py::object scenario_path, py::object config, py::object instance, py::object seed) {
    py::object cls = mod("kelvane.tuning.configurators.abstract_configurator").attr("AbstractConfigurator");
    py::object configurator = cls.attr("load_from_path")(scenario_path);
    py::dict lookup = configurator.attr("reverse_index_lookup");
    py::dict flat;
    // Maps for instance "_2_1__lr" back to "1:SEP:lr". A name the scenario does not know raises
    // KeyError before anything is configured.
    for (auto item : py::dict(config)) flat[lookup[item.first]] = item.second;
    configurator.attr("configure")(flat);
    // The underscored method is the one bound to an instance; get_command on this class is the
    // static function itself.
    return configurator.attr("_get_command")(instance, seed);
}

}  // namespace

void init_tuning_configurators_abstract_configurator(py::module_ &m) {
    py::object scenario = mod("kelvane.abstractscenario").attr("AbstractScenario");
    py::object abc = mod("abc");
    // ABCMeta as the metaclass makes the abstract methods below binding: a subclass that leaves
    // one out cannot be instantiated.
    ClassBuilder cls(m, "AbstractConfigurator", py::make_tuple(scenario, abc.attr("ABC")), abc.attr("ABCMeta"));
    py::set safe;
    for (const char *c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"; *c; ++c)
        safe.add(py::str(std::string(1, *c)));
    cls.attr("SAFE_CHAR_SET", safe);
    // The entry point is the only runnable of the scenario and has this id; the constructor,
    // run_raw and _get_command write the same 0 out.
    cls.attr("AS_RUNNABLE_ID", py::int_(0));
    cls.def(
        "__init__",
        [](py::object self, py::object template_name, py::object entrypoint, py::object global_cfg,
           py::object constraints, py::object run_obj, py::object data_kwarg, py::object seed_kwarg,
           py::object quality_regex, py::object input_data, py::object cost_max) {
            // The order of the steps matters: the names are settled before _init_kwargs, the
            // configurables before _init_config, and the keyword check follows once the entry
            // point is stored. The steps are called through self, so subclasses can replace them.
            self.attr("template_name") = template_name;
            self.attr("entrypoint") = py::none();
            self.attr("global_cfg") = py::none();
            py::tuple kwargs = self.attr("get_entrypoint_kwargs")(entrypoint, data_kwarg, seed_kwarg, input_data);
            // Gives each field a value up front, so a step that is replaced or reads ahead finds
            // None instead of an AttributeError.
            for (const char *field : {"input_data", "data_kwarg", "seed_kwarg", "run_obj", "quality_regex", "cost_max",
                                      "input_type", "input_type_name"})
                self.attr(field) = py::none();
            self.attr("_init_kwargs")(input_data, kwargs[0], kwargs[1]);
            self.attr("_init_objective")(run_obj, quality_regex);
            self.attr("_init_global_cfg")(entrypoint, global_cfg);
            self.attr("_init_cost_max")(cost_max);
            self.attr("_init_input_types")();
            self.attr("_init_config")();
            if (!is_instance(constraints.attr("enforcer"), blackbox("RunSolver")))
                raise(PyExc_ValueError, "Enforcer must be Runsolver in a tuning scenario.");
            check_entrypoint_kwargs(self);
            py::object execution = mod("kelvane.tuning.configurators.entrypoint").attr("tuning_execution");
            py::dict runnables;
            runnables[py::int_(0)] = self.attr("entrypoint");
            py::object cls = mod("kelvane.tuning.configurators.abstract_configurator").attr("AbstractConfigurator");
            // The base constructor runs last, when the entry point has been validated and, if it
            // was a function, wrapped. It is named explicitly because this function has no Python
            // super() to rely on.
            mod("kelvane.abstractscenario").attr("AbstractScenario").attr("__init__")(self, runnables, constraints,
                                                                                      execution);
            (void)cls;
        },
        py::arg("self"), py::arg("template_name"), py::arg("entrypoint"), py::arg("global_cfg"),
        py::arg("constraints"), py::arg("run_obj"), py::arg("data_kwarg"), py::arg("seed_kwarg"),
        py::arg("quality_regex"), py::arg("input_data") = py::none(), py::arg("cost_max") = py::none());
    cls.def("_init_config", &init_config, py::arg("self"));
    cls.def("_init_input_types", &init_input_types, py::arg("self"));
    cls.def("_init_cost_max", &init_cost_max, py::arg("self"), py::arg("cost_max"));
    cls.def("_init_objective", &init_objective, py::arg("self"), py::arg("run_obj"), py::arg("quality_regex"));
    cls.def("_init_kwargs", &init_kwargs, py::arg("self"), py::arg("input_data"), py::arg("data_kwarg"),
            py::arg("seed_kwarg"));
    cls.def("_init_global_cfg", &init_global_cfg, py::arg("self"), py::arg("entrypoint"), py::arg("global_cfg"));
    // Fills in runnable id 0, so callers pass only the entry point's own arguments.
    cls.def("run_raw",
            [](py::object self, py::args args, py::kwargs kwargs) {
                return mod("kelvane.abstractscenario").attr("AbstractScenario").attr("run_raw")(self, 0, *args, **kwargs);
            },
            py::arg("self"));
    // Reaches the base method by name, because the static get_command below hides it on this class
    // and takes different arguments.
    cls.def("_get_command",
            [](py::object self, py::object instance, py::object seed) {
                return mod("kelvane.abstractscenario").attr("AbstractScenario").attr("get_command")(self, 0, instance,
                                                                                                   seed);
            },
            py::arg("self"), py::arg("instance"), py::arg("seed") = py::none());
    cls.def_static("get_command", &get_command, py::arg("scenario_path"), py::arg("config"), py::arg("instance"),
                   py::arg("seed") = py::none());
    cls.def_static("get_entrypoint_kwargs", &get_entrypoint_kwargs, py::arg("entrypoint"), py::arg("data_kwarg"),
                   py::arg("seed_kwarg"), py::arg("input_data"));
    cls.def_static("_safe_python_id", [](py::object name) { return safe_python_id(text(name)); }, py::arg("name"));
    // The three writers are left to the back-ends; generate_scenario calls them in this order with
    // a pathlib path.
    cls.def_abstract("_generate_inst_file", {"self", "out_dir"});
    cls.def_abstract("_generate_params_file", {"self", "out_dir"});
    cls.def_abstract("_generate_scenario_file", {"self", "out_dir"});
    cls.def("_get_template_folder", &template_folder, py::arg("self"));
    cls.def("_store_autocfg", &store_autocfg, py::arg("self"), py::arg("out_dir"));
    cls.def("generate_scenario", &generate_scenario, py::arg("self"), py::arg("out_dir"), py::arg("log") = true);
    // Back-ends refuse values their configurator would misread before anything is written.
    cls.def("_check_scenario_files", [](py::object, py::object) {}, py::arg("self"), py::arg("out_dir"));
    cls.def("_get_mangle_name", &get_mangle_name, py::arg("self"));
    cls.def("_generate_params_to_config", &generate_params_to_config, py::arg("self"));
    cls.def("_generate_constraints_to_config", &generate_constraints_to_config, py::arg("self"));
    cls.def("_generate_constraints_tree", &generate_constraints_tree, py::arg("self"));
    // Hands out a copy, so a caller can sort or extend it without changing the scenario's
    // instances.
    cls.def("_get_instances", [](py::object self) { return copy_list(self.attr("input_data")); }, py::arg("self"));
    cls.def("configure", &configure, py::arg("self"), py::arg("config"));
    cls.def_static("cast_params", &cast_params, py::arg("cfg"), py::arg("params"));
    m.attr("AbstractConfigurator") = cls.build();

    const char *doc_entry =
        "Type alias, not a class. An entrypoint is a function (decorated with ac to be configurable), a "
        "PythonBlackBox class or object, or a SystemBlackBox class or object.";
    const char *doc_global =
        "Type alias, not a class. A global configurable is a function decorated with ac, a PythonBlackBox class or a "
        "SystemBlackBox class.";
    py::object typing = mod("typing");
    py::object callable = mod("collections.abc").attr("Callable");
    py::object bb = blackbox("BlackBox");
    py::object bb_type = typing.attr("Type")[bb];
    ClassBuilder entry(m, "TuningEntrypointType");
    entry.attr("__doc__", py::str(doc_entry));
    // Subscripting with a tuple is the same as Union[BlackBox, Callable, Type[BlackBox]].
    entry.attr("TYPES", typing.attr("Union")[py::make_tuple(bb, callable, bb_type)]);
    m.attr("TuningEntrypointType") = entry.build();
    ClassBuilder global(m, "TuningGlobalConfigurableType");
    global.attr("__doc__", py::str(doc_global));
    // Black box objects are missing from this union because _init_global_cfg accepts them as the
    // entry point only.
    global.attr("TYPES", typing.attr("Union")[py::make_tuple(callable, bb_type)]);
    m.attr("TuningGlobalConfigurableType") = global.build();
    // These names refer to the same classes built above, so they have to be set after them.
    m.attr("ENTRYPOINT_TYPE") = m.attr("TuningEntrypointType");
    m.attr("CONFIGURABLE_TYPE") = m.attr("TuningGlobalConfigurableType");
    m.attr("CONFIGURABLE_TYPE_LIST") = typing.attr("List")[m.attr("CONFIGURABLE_TYPE")];
    core::set_docs(m, {
        {"AbstractConfigurator",
         "The base of the configurator scenarios (SMACScenario, ZVTScenario): the entry point, its\n"
         "configurables, the instances and the objective, written by generate_scenario as a\n"
         "scenario directory for an outside configurator."},
        {"AbstractConfigurator.run_raw", "Runs the entry point with args and kwargs, as AbstractScenario.run_raw does."},
        {"AbstractConfigurator.get_command",
         "The command line of a SystemBlackBox entry point of the scenario directory scenario_path,\n"
         "configured with config (parameter names as the configurator writes them), for instance\n"
         "and seed."},
        {"AbstractConfigurator.get_entrypoint_kwargs",
         "The names under which the entry point receives the instance and the seed, as a tuple;\n"
         "for a SystemBlackBox \"instance\" and \"seed\". Raises ValueError for names that are not\n"
         "str or None, for other names of a SystemBlackBox, and for a SystemBlackBox without\n"
         "input_data."},
        {"AbstractConfigurator.generate_scenario",
         "Writes the scenario directory out_dir: the scenario itself (see AbstractScenario), the\n"
         "instance, parameter and scenario files of the configurator, and wrapper.sh. Every value\n"
         "the configurator would misread is refused with ValueError before anything is written;\n"
         "an existing out_dir is a ValueError. With log, prints a line when done."},
        {"AbstractConfigurator.configure",
         "Configures the scenario's configurables from config, a flat dict of parameter names as\n"
         "the configurator writes them to values, which are cast to the parameters' types."},
        {"AbstractConfigurator.cast_params",
         "cfg with each value cast to the type its description in params gives: int, float, str,\n"
         "or a bool read by parse_bool."},
    });
}

}  // namespace kelvane
