// Descriptions of targets (functions and black boxes), their flattening into named
// leaves and conditions, the nesting of flat values back into levels, and the
// rebuilding of parameter objects from descriptions.
#include "kelvane/tuning/basis/basis.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"
#include "kelvane/modules.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvane::tuning {

using core::raise;

namespace {

// Both the lookup and the import in blackbox_class go by this one name, so the two cannot
// disagree.
const char *const BLACKBOX_MODULE = "kelvane.blackbox";

// BlackBox when this build serves the black boxes. Imported inside the call: the
// black-box module imports this module while it loads.
py::object blackbox_class() {
    // An empty object, not an exception, tells is_blackbox that there is no black-box class.
    // Callers have to test it before using it.
    if (find_module(BLACKBOX_MODULE) == nullptr) return py::object();
    return py::module_::import(BLACKBOX_MODULE).attr("BlackBox");
}

// True for an instance of BlackBox and also for BlackBox itself or a subclass, so describe_target
// treats a class and its objects alike. Without a black-box module the answer is false for any
// target.
bool is_blackbox(py::handle target) {
    py::object blackbox = blackbox_class();
    if (!blackbox) return false;
    if (is_instance(target, blackbox)) return true;
    // PyObject_IsSubclass raises TypeError when its first argument is not a class, so functions
    // and other plain objects have to leave here.
    if (!PyType_Check(target.ptr())) return false;
    int result = PyObject_IsSubclass(target.ptr(), blackbox.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Serves both get_params_target and get_constraints_target, which differ only in the method names
// they pass. A black box describes itself through blackbox_method. For another target the dict of
// annotations from get_params_obj_fn is turned into a dict of descriptions, by calling
// parameter_method on each annotation.
py::object describe_target(const Basis &basis, py::handle target, const char *blackbox_method,
                           const char *parameter_method) {
    if (is_blackbox(target)) return target.attr(blackbox_method)();
    py::tuple found = get_params_obj_fn(basis, target);
    py::object parameters = found[0];
    // items_of returns a separate list, so replacing values in parameters during the loop does not
    // disturb the iteration.
    for (py::handle pair : items_of(parameters)) {
        py::tuple kv = pair.cast<py::tuple>();
        set_item(parameters, kv[0], kv[1].attr(parameter_method)());
    }
    return parameters;
}

// Tells a parameter's own description from a group of parameters. {"type": "integer", "domain":
// [1, 8], "default": 4} is a leaf; with a fourth key it is not.
bool check_if_terminal(py::handle d) {
    if (py::len(d) != 3) return false;
    for (const char *key : {"type", "domain", "default"})
        if (!contains(d, py::str(key))) return false;
    // A group could hold three parameters that happen to be called type, domain and default. Its
    // "type" would then be a nested description and not a string, so the group is still walked as
    // a group.
    if (!is_str(get_item(d, py::str("type")))) return false;
    py::object domain = get_item(d, py::str("domain"));
    return PyList_Check(domain.ptr()) || PyTuple_Check(domain.ptr());
}

// Walks depth first, keeping in stack the names that lead to current. With a dot as separator, a
// leaf reached through ["opt", "lr"] is stored as "opt.lr". An empty group adds nothing to result,
// and a leaf met with an empty stack gets the empty string as its name.
void config_flatten_into(const Basis &basis, py::handle current, py::list &stack, py::dict &result) {
    core::RecursionGuard guard(" while flattening a parameter description");
    if (check_if_terminal(current)) {
        set_item(result, basis.separator.attr("join")(stack), current);
        return;
    }
    for (py::handle pair : py::list(current.attr("items")())) {
        py::tuple kv = pair.cast<py::tuple>();
        // A name holding the separator would make two different paths join to the same flat name,
        // and config_str_to_dict would later split it in the wrong place.
        check_name(basis, kv[0]);
        stack.append(kv[0]);
        config_flatten_into(basis, kv[1], stack, result);
        // Removes the name pushed above, so the next sibling starts from the same path and the
        // stack ends as it began.
        if (PyList_SetSlice(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1, PyList_GET_SIZE(stack.ptr()), nullptr) != 0)
            throw py::error_already_set();
    }
}

// Collects the leaves below current in a new dict, their names prefixed with what stack already
// holds. Passing py::list by value copies only the reference, so a caller that needs its own list
// unchanged at every moment passes a copy.
py::dict config_flatten_level(const Basis &basis, py::handle current, py::list stack) {
    py::dict result;
    config_flatten_into(basis, current, stack, result);
    return result;
}

// Deletes the last element in place; the list must not be empty. Together with the append before a
// recursive call it keeps the shared stack balanced.
void pop_last(py::list &stack) {
    Py_ssize_t size = PyList_GET_SIZE(stack.ptr());
    if (PyList_SetSlice(stack.ptr(), size - 1, size, nullptr) != 0) throw py::error_already_set();
}

// Walks the constraints and the parameter descriptions side by side, one level per call, and turns
// local names into full ones. With a dot as separator, stack ["ns"] and the condition ("lr",
// "opt", "sgd") under "___self" give Condition("ns.lr", "ns.opt", "sgd"). If lr is a group with
// leaves low and high, there are two results, for "ns.lr.low" and "ns.lr.high", both depending on
// "ns.opt".
py::list constraints_flatten_level(const Basis &basis, py::handle current, py::handle current_params,
                                   py::list &stack) {
    core::RecursionGuard guard(" while flattening constraints");
    py::list result;
    // An empty dict means no constraints at this level or below, which ends the recursion for
    // parameters without any.
    if (py::reinterpret_borrow<py::object>(current).equal(py::dict())) return result;
    py::str self_key("___self");
    // "___self" holds the conditions among the names of this very level, while the other keys lead
    // to the constraints inside each parameter.
    py::object self_conditions = contains(current, self_key) ? get_item(current, self_key) : py::object(py::list());
    // Known before the loop, so that a level without conditions of its own skips flattening the
    // parameters below each name.
    bool has_conditions = !self_conditions.equal(py::list());
    // Only names that are keys of current are visited, so a condition under "___self" takes effect
    // only when its child has a key here too, even if that key maps to an empty dict.
    for (py::handle pair : py::list(current.attr("items")())) {
        py::tuple kv = pair.cast<py::tuple>();
        py::object param = kv[0];
        if (param.equal(self_key)) continue;
        // The two trees have to match: without a description for param there are no leaves to
        // attach conditions to and nothing to descend into.
        if (!contains(current_params, param))
            raise_text(PyExc_ValueError,
                       format("Got namespace constraint for {}, but it was not available in the parameters. Stack: {}",
                              param, stack));
        py::object params_below = get_item(current_params, param);
        if (has_conditions) {
            // The copy lets param be added to the path for the leaves while stack still names the
            // current level, which level_path needs below.
            py::list below_stack = list_copy(stack);
            below_stack.append(param);
            py::dict leaves = config_flatten_level(basis, params_below, below_stack);
            py::object level_path;
            // A condition on a group has to reach the flat names, since a group has none itself,
            // so it is repeated for each leaf under param.
            for (auto leaf : leaves) {
                py::handle flat_name = leaf.first;
                for (py::handle condition : py::list(self_conditions)) {
                    py::tuple parts = core::unpack_exactly(condition, 3);
                    if (!param.equal(parts[0])) continue;
                    // Joined at the first matching condition and reused for the other leaves, as
                    // stack does not change while this param's leaves are handled.
                    if (!level_path) level_path = basis.separator.attr("join")(stack);
                    py::object parent = level_path + basis.separator + parts[1];
                    result.append(basis.condition(flat_name, parent, parts[2]));
                }
            }
        }
        // The recursive call expects stack to name the level it works on. Its results come after
        // this level's own conditions for param.
        stack.append(param);
        py::list inner = constraints_flatten_level(basis, kv[1], params_below, stack);
        result.attr("extend")(inner);
        pop_last(stack);
    }
    return result;
}

}  // namespace

// Raises ValueError for a string that contains the separator. A name that is not a string passes,
// as a substring search has no meaning for it.
void check_name(const Basis &basis, py::handle name) {
    if (is_str(name) && contains(name, basis.separator))
        raise_text(PyExc_ValueError,
                   format("Parameter name {} contains the namespace separator {}", name, basis.separator));
}

// A black box answers with get_config, any other target with get_params of each annotated
// argument.
py::object get_params_target(const Basis &basis, py::handle target) {
    return describe_target(basis, target, "get_config", "get_params");
}

// The method name is the same for black boxes and parameters here. The keys are the target's
// argument names, which is what lets constraints_flatten walk this result next to the one from
// get_params_target.
py::object get_constraints_target(const Basis &basis, py::handle target) {
    return describe_target(basis, target, "get_constraints", "get_constraints");
}

// Starts from a shallow copy of a and adds b, so the names of a come first. {"x": {"p": 1}} and
// {"x": {"q": 2}, "y": 3} give {"x": {"p": 1, "q": 2}, "y": 3}. Two plain values under one name
// raise TypeError even when they are equal, because the recursive call finds no dicts.
py::object merge_dict_rec(py::handle a, py::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr()))
        raise_text(PyExc_TypeError, py::str("merge_dict_rec expects dictionaries, but found ") +
                                        py::str(py::make_tuple(py::type::of(a), py::type::of(b))));
    core::RecursionGuard guard(" while merging configurations");
    py::object merged = a.attr("copy")();
    for (py::handle pair : items_of(b)) {
        py::tuple kv = pair.cast<py::tuple>();
        // The recursive call returns a new dict, so a nested dict still shared with a is replaced
        // in merged and not altered. Values present on one side only are shared, not copied.
        if (contains(merged, kv[0]))
            set_item(merged, kv[0], merge_dict_rec(get_item(merged, kv[0]), kv[1]));
        else
            set_item(merged, kv[0], kv[1]);
    }
    return merged;
}

// Starts with an empty stack, so the flat names carry no namespace in front, unlike those of
// constraints_flatten.
py::object config_flatten(const Basis &basis, py::handle target) {
    return config_flatten_level(basis, get_params_target(basis, target), py::list());
}

// The namespace is the first stack entry and therefore the first part of each child and parent
// name in the result.
py::object constraints_flatten(const Basis &basis, py::handle target, py::handle namespace_) {
    py::object constraints = get_constraints_target(basis, target);
    py::object params = get_params_target(basis, target);
    py::list stack;
    stack.append(namespace_);
    return constraints_flatten_level(basis, constraints, params, stack);
}

namespace {

// The nesting as written: every flat name is merged, newest first, into everything
// gathered before under its first part. Each merge copies that level, so a level of n
// names costs O(n^2); it is kept as the reference for the errors it reports.
py::object nest_one_by_one(const Basis &basis, py::handle config) {
    // The recursion goes one call deeper for each separator in a name.
    core::RecursionGuard guard(" while nesting a configuration");
    py::dict nested;
    for (py::handle pair : items_of(config)) {
        py::tuple kv = pair.cast<py::tuple>();
        py::object reference = kv[0], value = kv[1];
        if (contains(reference, basis.separator)) {
            // Splits at the first separator only. With a dot, "a.b.c": 1 gives outer "a" and rest
            // {"b.c": 1}, which the recursive call turns into {"b": {"c": 1}}.
            py::tuple split = reference.attr("partition")(basis.separator);
            py::dict rest;
            set_item(rest, split[2], value);
            py::object piece = nest_one_by_one(basis, rest);
            py::object outer = split[0];
            // An empty dict gives the merge something to work on. If a plain value was stored
            // under outer earlier, that value is merged instead, and merge_dict_rec raises
            // TypeError when it is not a dict.
            if (!nested.contains(outer)) set_item(nested, outer, py::dict());
            set_item(nested, outer, merge_dict_rec(piece, get_item(nested, outer)));
        } else {
            // A dict holds each key once, so a plain name can be here already only because an
            // earlier name was split under it.
            if (nested.contains(reference)) raise(PyExc_ValueError, "Unexpected nested configuration");
            set_item(nested, reference, value);
        }
    }
    return std::move(nested);
}

// A conflict found by the linear nesting: the one-by-one nesting then runs and reports
// the error it would have met first.
struct NestingConflict {};

// The same result in linear time. Merging is associative when nothing conflicts, so each
// level is built from its newest name back to its oldest: a name already placed keeps
// its place (the newest comes first, as in the one-by-one merge) and older names are
// appended. Levels made here are changed in place; a caller's dict is copied before it
// is changed, so every dict that nothing merges into is shared as in the one-by-one result.
class LinearNesting {
public:
    explicit LinearNesting(const Basis &basis) : basis_(basis) {}

    // Gathers the names by first part, then builds each group. With a dot, {"a.x": 1, "b": 2,
    // "a.y": 3} puts x and y in the group a and gives {"a": {"y": 3, "x": 1}, "b": 2}: the top
    // level keeps the order of first appearance, while inside a the newest name leads.
    py::object run(py::handle config) {
        struct Group {
            py::object outer;
            py::object initial;  // the caller's value under a plain name given first
            std::vector<std::pair<py::list, py::object>> entries;
        };
        std::vector<Group> groups;
        py::dict group_of;  // outer name -> index in groups
        py::dict nested;
        for (py::handle pair : items_of(config)) {
            py::tuple kv = pair.cast<py::tuple>();
            py::object reference = kv[0], value = kv[1];
            // Split here and partition in the one-by-one nesting are sure to agree only for a
            // plain str. Any other key, a str subclass included, goes to that nesting.
            if (!PyUnicode_CheckExact(reference.ptr())) throw NestingConflict();
            if (!contains(reference, basis_.separator)) {
                // Catches a plain name that follows a group of the same name, whose placeholder is
                // already in nested.
                if (nested.contains(reference)) throw NestingConflict();
                set_item(nested, reference, value);
                continue;
            }
            py::list parts = reference.attr("split")(basis_.separator);
            py::object outer = parts[0];
            // Drops the first part, which is now outer. The separator was found in the name, so at
            // least one part remains and make_chain returns a dict.
            if (PyList_SetSlice(parts.ptr(), 0, 1, nullptr) != 0) throw py::error_already_set();
            std::size_t index;
            if (group_of.contains(outer)) {
                index = get_item(group_of, outer).cast<std::size_t>();
            } else {
                index = groups.size();
                // An index stays valid when groups grows and moves its elements; a pointer or
                // reference would not.
                group_of[outer] = py::int_(index);
                Group group;
                group.outer = outer;
                // A plain value came before the first split name: {"a": {"x": 1}, "a.y": 2} leaves
                // {"x": 1} as initial, and the result is {"a": {"y": 2, "x": 1}}.
                if (nested.contains(outer))
                    group.initial = get_item(nested, outer);
                else
                    set_item(nested, outer, py::none());  // holds the place of first appearance
                groups.push_back(std::move(group));
            }
            groups[index].entries.emplace_back(std::move(parts), std::move(value));
        }
        for (Group &group : groups) {
            py::object level;
            // Runs from newest to oldest, so that each step adds older names behind the ones in
            // place. A group has at least one entry, so level is set after the loop.
            for (auto entry = group.entries.rbegin(); entry != group.entries.rend(); ++entry) {
                py::object chain = make_chain(entry->first, entry->second);
                level = level ? merge_into(level, chain) : chain;
            }
            // The initial value was given before all entries of the group, so as the oldest it is
            // merged last.
            if (group.initial) level = merge_into(level, group.initial);
            // Assigning to an existing key keeps its position in a dict, so the placeholder's
            // place passes to the finished level.
            set_item(nested, group.outer, level);
        }
        return std::move(nested);
    }

private:
    // {parts[0]: {parts[1]: ... {parts[-1]: value}}}
    py::object make_chain(const py::list &parts, py::object value) {
        py::object inner = std::move(value);
        // Builds from the innermost part outwards. The index is signed, so that it can fall below
        // zero and end the loop.
        for (Py_ssize_t i = static_cast<Py_ssize_t>(parts.size()) - 1; i >= 0; --i) {
            py::dict level;
            set_item(level, parts[static_cast<std::size_t>(i)], inner);
            // Only the levels are recorded, not the value at the end. If that value is a caller's
            // dict, merge_into copies it before adding to it.
            owned_.insert(level.ptr());
            inner = std::move(level);
        }
        return inner;
    }

    // merge_dict_rec(newer, older), changing `newer` in place when it was made here.
    py::object merge_into(py::object newer, py::handle older) {
        // Two values for one name, or a value where another name needs a level, cannot be merged.
        if (!PyDict_Check(newer.ptr()) || !PyDict_Check(older.ptr())) throw NestingConflict();
        core::RecursionGuard guard(" while nesting a configuration");
        // Recording the copy as well means that later merges into the same level change it in
        // place and do not copy it again.
        if (owned_.count(newer.ptr()) == 0) {
            newer = newer.attr("copy")();
            owned_.insert(newer.ptr());
        }
        for (py::handle pair : items_of(older)) {
            py::tuple kv = pair.cast<py::tuple>();
            // The result has to be stored back: for a caller's nested dict merge_into returns a
            // copy, and without the assignment newer would keep the unmerged original.
            if (contains(newer, kv[0]))
                set_item(newer, kv[0], merge_into(get_item(newer, kv[0]), kv[1]));
            else
                set_item(newer, kv[0], kv[1]);
        }
        return newer;
    }

    const Basis &basis_;
    std::unordered_set<PyObject *> owned_;  // dicts made by this run, alive while it runs
};

}  // namespace

// Undoes the joining of names done by config_flatten. The linear attempt leaves config unchanged,
// so the second nesting can start again from the same input.
py::object config_str_to_dict(const Basis &basis, py::handle config) {
    if (!PyDict_Check(config.ptr())) raise(PyExc_TypeError, "Argument config should be a dict");
    // Only NestingConflict leads to the second attempt; a Python error raised during the first one
    // goes straight to the caller.
    try {
        return LinearNesting(basis).run(config);
    } catch (const NestingConflict &) {
    }
    // Reaching this point does not always mean an error: a key of a str subclass also ends the
    // linear attempt and may still nest normally here.
    return nest_one_by_one(basis, config);
}

// Rebuilds one level per call, deciding for each entry by the keys it holds: "type" marks a single
// parameter, "choice" and "named_choice" mark the two choices, and anything else is a group that
// becomes a Dict. The order of these tests matters, since the first match wins.
py::object get_params_as_obj(const Basis &basis, py::handle description) {
    core::RecursionGuard guard(" while rebuilding parameters");
    py::dict rebuilt;
    py::list entries = items_of(description);
    bool first = true;
    for (py::handle pair : entries) {
        bool is_first = first;
        first = false;
        py::tuple kv = pair.cast<py::tuple>();
        py::object name = kv[0], entry = kv[1];
        // An entry that is a parameter object already is kept as it is, and has to be caught
        // before the key tests below, which expect a description.
        if (is_instance(entry, basis.parameter)) {
            set_item(rebuilt, name, entry);
            continue;
        }
        if (contains(entry, py::str("type"))) {
            // A type that the table does not list raises KeyError here.
            py::object kind = get_item(basis.params_to_obj, get_item(entry, py::str("type")));
            set_item(rebuilt, name, kind.attr("from_params_dict")(entry));
            continue;
        }
        // A solver's description holds its parameters under "params", its first key; what
        // follows it describes the solver, not parameters. A "params" group further down is
        // an ordinary group, and the groups before it are kept.
        if (is_first && name.equal(py::str("params"))) return get_params_as_obj(basis, entry);
        // The parts are rebuilt first, so from_params_dict receives names mapped to parameter
        // objects, not to descriptions.
        if (contains(entry, py::str("choice"))) {
            set_item(rebuilt, name, basis.choice.attr("from_params_dict")(get_params_as_obj(basis, entry)));
        } else if (contains(entry, py::str("named_choice"))) {
            set_item(rebuilt, name, basis.named_choice.attr("from_params_dict")(get_params_as_obj(basis, entry)));
        } else {
            // Before the entry is taken for a group, the whole level is checked, not just this
            // entry: each name must be a string and each value a dict. The error shows the full
            // description and the name being handled.
            for (py::handle other : entries) {
                py::tuple other_kv = other.cast<py::tuple>();
                if (!is_str(other_kv[0]) || !PyDict_Check(other_kv[1].ptr()))
                    raise_text(PyExc_ValueError,
                               py::str("Cannot unserialize description to parameter\nDescription: ") +
                                   py::str(description) + py::str(" on ") + py::str(name));
            }
            set_item(rebuilt, name, basis.dict(get_params_as_obj(basis, entry)));
        }
    }
    return std::move(rebuilt);
}

// The lambdas hold the shared pointer by value, which keeps the Basis alive for as long as the
// Python functions exist.
void define_target_functions(const BasisPtr &basis) {
    core::def_function(basis->module, "get_params_target",
                       [basis](py::object o) { return get_params_target(*basis, o); }, py::arg("o"));
    core::def_function(basis->module, "get_constraints_target",
                       [basis](py::object o) { return get_constraints_target(*basis, o); }, py::arg("o"));
}

void define_flatten_functions(const BasisPtr &basis) {
    core::def_function(basis->module, "merge_dict_rec", [](py::object a, py::object b) { return merge_dict_rec(a, b); },
                       py::arg("a"), py::arg("b"));
    core::def_function(basis->module, "constraints_flatten",
                       [basis](py::object o, py::object namespace_) { return constraints_flatten(*basis, o, namespace_); },
                       py::arg("o"), py::arg("namespace"));
    core::def_function(basis->module, "config_flatten", [basis](py::object o) { return config_flatten(*basis, o); },
                       py::arg("o"));
    core::def_function(basis->module, "_check_if_terminal", [](py::object d) { return check_if_terminal(d); },
                       py::arg("d"));
    // Works on the caller's own list: its names prefix the flat names, and it grows and shrinks
    // during the call and is back to its first contents on a normal return.
    core::def_function(basis->module, "_config_flatten",
                       [basis](py::object current, py::list stack) {
                           py::dict result;
                           config_flatten_into(*basis, current, stack, result);
                           return result;
                       },
                       py::arg("current"), py::arg("stack"));
    // The names in stack_namespace play the part of the namespace in constraints_flatten, and
    // several may be given. This list too is changed during the walk and restored on a normal
    // return.
    core::def_function(basis->module, "_constraints_flatten",
                       [basis](py::object current, py::object current_params, py::list stack_namespace) {
                           return constraints_flatten_level(*basis, current, current_params, stack_namespace);
                       },
                       py::arg("current"), py::arg("current_params"), py::arg("stack_namespace"));
    core::def_function(basis->module, "config_str_to_dict",
                       [basis](py::object config) { return config_str_to_dict(*basis, config); }, py::arg("config"));
}

// The function reads params_to_obj from the Basis when it is called, not when it is defined here.
void define_get_params_as_obj(const BasisPtr &basis) {
    core::def_function(basis->module, "get_params_as_obj",
                       [basis](py::object d) { return get_params_as_obj(*basis, d); }, py::arg("d"));
}

}  // namespace kelvane::tuning
