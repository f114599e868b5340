// The parameter types: the abstract Parameter, the scalar leaves (Int, Real, Bool,
// Categorical), the group Dict and the disjunctions Choice and NamedChoice.
// Operations that a user subclass may override are reached through attribute lookup.
#include "kelvane/tuning/basis/basis.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

namespace kelvane::tuning {

using core::ClassBuilder;
using core::raise;

namespace {

// The lookup runs on each call and nothing is kept in a static, so no Python reference made here
// can outlive the interpreter.
py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char *name) { return py::module_::import("typing").attr(name); }

// PyObject_RichCompare hands back a new reference, hence the steal; borrowing instead would leak
// one count per comparison. The result is kept as an object because a Python comparison may return
// something other than a bool, so callers pass it through truth() when they need to branch. An
// exception raised inside a user's `__eq__` or `__ge__` travels on as error_already_set.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `a == b and c == d and ...`: the first falsy comparison, else the last one.
py::object equal_fields(py::handle self, py::handle other, std::initializer_list<const char *> fields) {
    // Starting from True settles the answer for an empty field list. Fields are compared in the
    // order given and later ones are not read after a mismatch: for Int(0, 5) against Int(1, 5),
    // `start` differs, so `end` and `default` are never compared.
    py::object result = py::bool_(true);
    for (const char *field : fields) {
        result = compare(self.attr(field), other.attr(field), Py_EQ);
        if (!truth(result)) return result;
    }
    return result;
}

// `isinstance(item, kinds) and item >= start and item <= end`
py::object in_range(py::handle self, py::handle item, bool accept_float) {
    // The kind test has to come first, since ordering a string against a number would raise a
    // TypeError where callers expect a plain False. With accept_float off, Int(0, 10) rejects 3.0
    // although it lies between the bounds; with it on, Real(0, 1) takes both 0.5 and the integer
    // 1. Python's bool derives from int, so True counts as an integer here.
    bool kind_ok = PyLong_Check(item.ptr()) || (accept_float && PyFloat_Check(item.ptr()));
    if (!kind_ok) return py::bool_(false);
    // Both bounds are inclusive: for Int(3, 10), 3 and 10 pass while 2 stops at this first
    // comparison and 11 fails the second. A float NaN fails here, because any ordering against NaN
    // is false.
    py::object above = compare(item, self.attr("start"), Py_GE);
    if (!truth(above)) return above;
    return compare(item, self.attr("end"), Py_LE);
}

// Wrapping a factory this way means it receives just `params`, whether it is reached through the
// class or through an instance. As no class is passed in, each factory builds the class it
// captured, even when called through a subclass.
py::object static_method(py::object fn) { return builtin("staticmethod")(fn); }

// The class is passed explicitly, as in `super(cls, self)`. Deriving it from the type of self
// would go wrong for a user subclass: the lookup would lead back to the same `__init__` and never
// end. The base initialiser validates `self.default`, so a constructor must store `default`, and
// whatever its in_domain reads, before calling this.
void run_base_init(const Basis &basis, py::handle cls, py::handle self) {
    core::super_of(cls, self).attr("__init__")();
}

// Index 0 gives "option0", index 1 gives "option1". Choice uses these keys in its description, its
// constraints and its from_params_dict, and its instantiate spells the same key from a Python
// integer, so a change of format has to be made in both places.
py::str option_key(Py_ssize_t i) { return py::str("option" + std::to_string(i)); }

// Common shape of a scalar's description. The from_params_dict factories read "domain" and
// "default" back from it; "type" is not consulted there, so the caller must already know which
// class to rebuild.
py::object leaf(const char *type, py::object domain, py::object default_value) {
    py::dict d;
    d["type"] = py::str(type);
    d["domain"] = std::move(domain);
    d["default"] = std::move(default_value);
    return std::move(d);
}

// `child` is the key of an option, `param` the key of the selector beside it, and `value` the
// selector string that belongs to that option. The second option of a Choice gives child
// "option1", param "choice", value "1".
py::object new_condition(const Basis &basis, py::handle child, const char *param, py::handle value) {
    return basis.condition(py::arg("child") = child, py::arg("param") = param, py::arg("value") = value);
}

const char *const INT_INIT_DOC =
    ":param start: Start of parameter range (inclusive)\n"
    ":param end: End of parameter range (inclusive)\n"
    ":param default: Default value of the parameter. It may also be given in the function definition.\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(p: Int(-10, 10) = 0):\n"
    "        ...";

const char *const REAL_INIT_DOC =
    ":param start: Start of parameter range (inclusive)\n"
    ":param end: End of parameter range (inclusive)\n"
    ":param default: Default value of the parameter. It may also be given in the function definition.\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(p: Real(-1.3, 3.14) = 0.18):\n"
    "        ...";

const char *const BOOL_INIT_DOC =
    ":param default: Default value of the parameter. Defaults to None. It may also be given in the function "
    "definition.\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(p: Bool() = True):\n"
    "        ...";

const char *const CATEGORICAL_INIT_DOC =
    ":param args: List of possible categorical values\n"
    ":param default: Default value of the parameter. It may also be given in the function definition.\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(p: Categorical(\"A\", \"B\", \"C\") = \"A\"):\n"
    "        ...";

const char *const DICT_INIT_DOC =
    ":param dt: Dictionary of pairs (string, parameter) to configure.\n"
    "\n"
    "Example::\n"
    "\n"
    "    @ac\n"
    "    def f(d: Dict({'height': Int(3, 10, default=7), 'width': Int(1, 8, default=6)})):\n"
    "        ...";

// Used unchanged as the class docstring of Choice and as the opening of the one for NamedChoice,
// so the wording has to suit both.
const char *const CHOICE_DOC =
    "Annotates a disjunctive parameter (enum-union like, or also known as algebraic data types)";

// --- Parameter ---------------------------------------------------------------------

py::object build_parameter(const BasisPtr &basis) {
    // Deriving from abc.ABC supplies the metaclass that refuses to instantiate a class while
    // abstract members remain, so a user subclass has to provide all of them.
    ClassBuilder cls(basis->module, "Parameter", py::make_tuple(py::module_::import("abc").attr("ABC")));
    cls.def("__init__",
            [](py::object self) {
                // The default is read from the instance, which is why subclasses assign it before
                // chaining up. None stands for "not given yet" and passes unchecked, since a
                // default may still arrive later through inject.
                py::object default_value = self.attr("default");
                if (!default_value.is_none()) self.attr("_check_default")(default_value);
            },
            py::arg("self"));
    // The function object is created separately so that it can be wrapped as an abstract property.
    // Concrete classes override it with a plain True or False class attribute, which is enough to
    // lift the abstractness.
    py::object has_default = cls.function("has_default", nullptr, [](py::object) { return py::none(); },
                                          py::arg("self"));
    cls.attr("has_default", py::module_::import("abc").attr("abstractproperty")(has_default));
    // Entry point for describing a parameter: it checks that a required default is present, then
    // delegates to get_params_dict. Groups call get_params on their members rather than
    // get_params_dict, so this check is repeated at each nesting level. Int(0, 5) can therefore be
    // constructed without a default but raises ValueError once it is described.
    cls.def("get_params",
            [](py::object self) -> py::object {
                if (truth(self.attr("has_default")) && py::object(self.attr("default")).is_none())
                    raise(PyExc_ValueError, format("Parameter: {} should have a default value", type_name(self)));
                return self.attr("get_params_dict")();
            },
            py::arg("self"));
    // The mark must be on the function before build() runs, because ABCMeta collects the abstract
    // names when the class is created. The bodies returning None are placeholders that concrete
    // classes replace.
    auto abstract = [&](const char *name, auto &&body, auto... extra) {
        py::object fn = cls.function(name, nullptr, body, extra...);
        core::mark_abstract(fn);
        cls.attr(name, fn);
    };
    abstract("get_params_dict", [](py::object) { return py::none(); }, py::arg("self"));
    // Concrete on purpose: scalars have nothing to constrain and inherit the empty dict, while
    // Dict, Choice and NamedChoice override it.
    cls.def("get_constraints", [](py::object) { return py::dict(); }, py::arg("self"));
    abstract("in_domain", [](py::object, py::object) { return py::none(); }, py::arg("self"), py::arg("item"));
    abstract("instantiate", [](py::object, py::object) { return py::none(); }, py::arg("self"), py::arg("cfg"));
    abstract("__eq__", [](py::object, py::object) { return py::none(); }, py::arg("self"), py::arg("o"));
    // None makes instances unhashable, as Python itself does for a class that defines `__eq__`
    // without `__hash__`. Equality depends on attributes such as `default` that can change after
    // construction, so a hash based on them would not stay stable. Each concrete class repeats the
    // setting beside its own `__eq__`.
    cls.attr("__hash__", py::none());
    // Shared by the constructor and inject, so both routes apply the same domain test. The test is
    // the subclass's own in_domain, which means the attributes it reads must already be set.
    cls.def("_check_default",
            [](py::object self, py::object default_value) {
                if (!truth(self.attr("in_domain")(default_value)))
                    raise(PyExc_ValueError, format("Default parameter value: {} is not in the accepted domain for {}",
                                                   default_value, type_name(self)));
            },
            py::arg("self"), py::arg("default"));
    // Sets or replaces the default after construction. None is refused because it is the marker
    // for a missing default. The assignment comes last, so a rejected value leaves the previous
    // default in place: injecting 12 into Int(0, 10, default=4) raises and the default stays 4.
    cls.def("inject",
            [](py::object self, py::object default_value) {
                if (!truth(self.attr("has_default")) && !py::object(self.attr("default")).is_none())
                    raise(PyExc_ValueError, format("Parameter: {} should not have a default value", type_name(self)));
                if (default_value.is_none()) raise(PyExc_ValueError, "Default Parameter value can never be None");
                self.attr("_check_default")(default_value);
                self.attr("default") = default_value;
            },
            py::arg("self"), py::arg("default"));
    return cls.build();
}

// --- Int and Real ------------------------------------------------------------------

py::object build_range(const BasisPtr &basis, const char *name, const char *doc, const char *init_doc,
                       const char *type, bool real) {
    // The methods need the finished class for isinstance tests, super() and construction, yet it
    // does not exist until build() returns. They share this holder instead, and it is filled right
    // after the build; none of them may run before that.
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, name, py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str(doc));
    // A plain class attribute overrides the abstract property and makes get_params insist on a
    // default.
    cls.attr("has_default", py::bool_(true));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object start, py::object end, py::object default_value) {
            // Bounds first, then the default, then the base initialiser: its check calls
            // in_domain, which reads `start` and `end`. Int(0, 10, default=11) thus raises
            // ValueError during construction.
            self.attr("start") = start;
            self.attr("end") = end;
            self.attr("default") = default_value;
            run_base_init(*basis, *self_class, self);
        },
        py::arg("self"), py::arg("start"), py::arg("end"), py::arg("default") = py::none());
    // Affects the annotated types alone; which values are accepted is decided separately by `real`
    // in in_domain.
    py::object number = builtin(real ? "float" : "int");
    annotate(init, {{"self"}, {"start", "POSITIONAL_OR_KEYWORD", {}, number}, {"end", "POSITIONAL_OR_KEYWORD", {}, number},
                    {"default", "POSITIONAL_OR_KEYWORD", py::none(), number}});
    init.attr("__doc__") = py::str(init_doc);
    cls.attr("__init__", init);
    // `real` is captured by value and is what separates the two classes here: Int admits integers,
    // Real admits integers and floats.
    cls.def("in_domain", [real](py::object self, py::object item) { return in_range(self, item, real); },
            py::arg("self"), py::arg("item"));
    // A scalar's configuration value is already the final value, so it is returned as it is,
    // without another domain check. Groups rely on this when they recurse down to their leaves.
    cls.def("instantiate", [](py::object, py::object item) { return item; }, py::arg("self"), py::arg("item"));
    // `type` is captured as a raw pointer and read on every call, so it must outlive the class;
    // the string literals passed by build_parameter_classes do. Int(1, 9, default=3) yields type
    // "integer", domain [1, 9] and default 3.
    cls.def("get_params_dict",
            [type](py::object self) {
                py::list domain;
                domain.append(self.attr("start"));
                domain.append(self.attr("end"));
                return leaf(type, domain, self.attr("default"));
            },
            py::arg("self"));
    // The class test comes first, so that `start` and the other fields are not looked up on an
    // unrelated object, which would raise AttributeError instead of giving False.
    cls.def("__eq__",
            [self_class](py::object self, py::object o) -> py::object {
                if (!is_instance(o, *self_class)) return py::bool_(false);
                return equal_fields(self, o, {"start", "end", "default"});
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    // Inverse of get_params_dict: a domain of [1, 9] with default 3 becomes start 1, end 9,
    // default 3. The ordinary constructor is called, so the default is checked against the bounds
    // again.
    cls.attr("from_params_dict",
             static_method(cls.function(
                 "from_params_dict", nullptr,
                 [self_class](py::object params) {
                     py::object start = get_item(get_item(params, py::str("domain")), py::int_(0));
                     py::object end = get_item(get_item(params, py::str("domain")), py::int_(1));
                     py::object default_value = get_item(params, py::str("default"));
                     return (*self_class)(start, end, py::arg("default") = default_value);
                 },
                 py::arg("params"))));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// --- Bool --------------------------------------------------------------------------

py::object build_bool(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "Bool", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str("Annotates a boolean parameter."));
    cls.attr("has_default", py::bool_(true));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object default_value) {
            // No other state is needed before the base initialiser, because in_domain for this
            // class looks at the item alone.
            self.attr("default") = default_value;
            run_base_init(*basis, *self_class, self);
        },
        py::arg("self"), py::arg("default") = py::none());
    annotate(init, {{"self"}, {"default", "POSITIONAL_OR_KEYWORD", py::none(), builtin("bool")}});
    init.attr("__doc__") = py::str(BOOL_INIT_DOC);
    cls.attr("__init__", init);
    // The test is on the exact kind, not on truthiness: 1, 0 and the string "True" are all
    // rejected.
    cls.def("in_domain", [](py::object, py::object item) { return py::bool_(PyBool_Check(item.ptr())); },
            py::arg("self"), py::arg("item"));
    cls.def("instantiate", [](py::object, py::object item) { return item; }, py::arg("self"), py::arg("item"));
    cls.def("get_params_dict",
            [](py::object self) {
                // The domain lists the two values as strings, while `default` remains the Python
                // bool held by the instance. Code that matches the default against this domain has
                // to allow for the difference in type.
                py::list domain;
                domain.append(py::str("True"));
                domain.append(py::str("False"));
                return leaf("bool", domain, self.attr("default"));
            },
            py::arg("self"));
    cls.def("__eq__",
            [self_class](py::object self, py::object o) -> py::object {
                if (!is_instance(o, *self_class)) return py::bool_(false);
                return equal_fields(self, o, {"default"});
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    // The domain of a boolean is fixed, so the default is the one entry read back.
    cls.attr("from_params_dict",
             static_method(cls.function(
                 "from_params_dict", nullptr,
                 [self_class](py::object params) {
                     return (*self_class)(py::arg("default") = get_item(params, py::str("default")));
                 },
                 py::arg("params"))));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// --- Categorical -------------------------------------------------------------------

py::object build_categorical(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "Categorical", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str("Annotates a categorical parameter."));
    cls.attr("has_default", py::bool_(true));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::args args, py::object default_value) {
            // Copies the argument tuple into a list, the form in which get_params_dict reports the
            // domain. Options are validated before the base initialiser runs, so a bad option is
            // reported before the default is tested for membership.
            py::list options(args);
            self.attr("options") = options;
            if (options.empty()) raise(PyExc_ValueError, "Categoricals are not allowed without options");
            for (py::handle option : options)
                if (!is_str(option)) raise(PyExc_ValueError, "Categorical can only have strings as options");
            self.attr("default") = default_value;
            run_base_init(*basis, *self_class, self);
        },
        py::arg("self"), py::arg("default") = py::none());
    py::object str_type = builtin("str");
    annotate(init, {{"self"}, {"args", "VAR_POSITIONAL", {}, typing("List")[str_type]},
                    {"default", "KEYWORD_ONLY", py::none(), str_type}});
    init.attr("__doc__") = py::str(CATEGORICAL_INIT_DOC);
    cls.attr("__init__", init);
    cls.def("in_domain",
            [](py::object self, py::object item) -> py::object {
                // Options are strings by construction, so any other type is turned away before the
                // membership test. Matching is exact and case-sensitive: with options "A" and "B",
                // "a" is outside the domain.
                if (!is_str(item)) return py::bool_(false);
                return py::bool_(contains(self.attr("options"), item));
            },
            py::arg("self"), py::arg("item"));
    cls.def("instantiate", [](py::object, py::object item) { return item; }, py::arg("self"), py::arg("item"));
    cls.def("get_params_dict",
            [](py::object self) {
                // A copy goes out, so a caller that edits the description does not change the
                // options held by the parameter.
                py::list domain = list_copy(self.attr("options"));
                return leaf("categorical", domain, self.attr("default"));
            },
            py::arg("self"));
    cls.def("__eq__",
            [self_class](py::object self, py::object o) -> py::object {
                if (!is_instance(o, *self_class)) return py::bool_(false);
                // Sets make the order and repetition of options irrelevant: ("A", "B") equals
                // ("B", "A") and also ("A", "B", "A"). The defaults must still agree.
                py::object set = builtin("set");
                py::object same = compare(set(self.attr("options")), set(o.attr("options")), Py_EQ);
                if (!truth(same)) return same;
                return compare(self.attr("default"), o.attr("default"), Py_EQ);
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    cls.attr("from_params_dict",
             static_method(cls.function(
                 "from_params_dict", nullptr,
                 [self_class](py::object params) {
                     // The domain arrives as a list and is turned into a tuple so that it can be
                     // unpacked into the variadic constructor; `default` has to go by keyword, or
                     // it would be taken as one more option.
                     py::tuple options(get_item(params, py::str("domain")));
                     py::object default_value = get_item(params, py::str("default"));
                     return (*self_class)(*options, py::arg("default") = default_value);
                 },
                 py::arg("params"))));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// --- Dict --------------------------------------------------------------------------

py::object build_dict(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "Dict", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str("Annotates a set of parameters all at once"));
    // The group needs no default of its own, so get_params does not ask for one. Its members carry
    // the defaults, and each is checked when its own get_params is called.
    cls.attr("has_default", py::bool_(false));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object dt) {
            if (!PyDict_Check(dt.ptr())) raise(PyExc_TypeError, "Dict argument is expected to be a dict");
            for (py::handle item : items_of(dt)) {
                py::handle key = item.cast<py::tuple>()[0], value = item.cast<py::tuple>()[1];
                if (!is_str(key)) raise(PyExc_ValueError, "Key in Dict is expected to be a string");
                check_name(*basis, key);
                if (!is_instance(value, basis->parameter)) {
                    // The offending object is printed to standard output, since the exception text
                    // names just the key.
                    builtin("print")(value);
                    raise_text(PyExc_ValueError,
                               py::str("Value in Dict is expected to be a Configurable Parameter\nFailed on key: ") +
                                   py::reinterpret_borrow<py::object>(key));
                }
            }
            // The deep copy separates the group from the caller's dict and from the parameters
            // inside it, so a later inject on one of the caller's objects does not alter this
            // group. It follows the validation loop, so rejected input is never copied.
            self.attr("dt") = copy_module().attr("deepcopy")(dt);
            // The base initialiser reads `default`, so the attribute has to exist; None makes it
            // skip the domain check.
            self.attr("default") = py::none();
            run_base_init(*basis, *self_class, self);
        },
        py::arg("self"), py::arg("dt"));
    annotate(init, {{"self"},
                    {"dt", "POSITIONAL_OR_KEYWORD", {}, typing("Dict")[py::make_tuple(builtin("str"), basis->parameter)]}});
    init.attr("__doc__") = py::str(DICT_INIT_DOC);
    cls.attr("__init__", init);
    // Accepts partial dicts: keys that are absent from the item are not an error, but unknown keys
    // are. For Dict({"a": Int(0, 5)}), {"a": 3} and {} are in the domain, whereas {"a": 9}, {"b":
    // 1} and a non-dict are not. Nested groups are tested through their own in_domain.
    cls.def("in_domain",
            [basis](py::object self, py::object item) {
                if (!PyDict_Check(item.ptr())) return false;
                py::object members = self.attr("dt");
                for (py::handle pair : items_of(item)) {
                    py::tuple kv = pair.cast<py::tuple>();
                    if (!contains(members, kv[0])) return false;
                    py::object member = get_item(members, kv[0]);
                    if (is_instance(member, basis->parameter) && !truth(member.attr("in_domain")(kv[1]))) return false;
                }
                return true;
            },
            py::arg("self"), py::arg("item"));
    cls.def("instantiate",
            [basis](py::object self, py::object cfg) {
                // Nested groups re-enter this method through their members, so the call depth
                // follows the nesting of the parameters. The guard is held for the whole call,
                // covering the recursive calls below.
                core::RecursionGuard guard(" while instantiating a Dict");
                py::object members = self.attr("dt");
                py::dict result;
                // The configuration drives this loop, not the members: a parameter that `cfg`
                // leaves out is absent from the result and is not filled in from its default.
                for (py::handle pair : items_of(cfg)) {
                    py::tuple kv = pair.cast<py::tuple>();
                    py::object member = get_item(members, kv[0]);
                    if (!is_instance(member, basis->parameter))
                        raise(PyExc_ValueError, "Provided instation value for a non parameterizable key");
                    set_item(result, kv[0], member.attr("instantiate")(kv[1]));
                }
                // Members that are not Parameters are passed through as constants. The constructor
                // here does not admit such members, so the branch matters when `dt` was filled by
                // another route, such as a subclass with its own initialiser.
                for (py::handle pair : items_of(members)) {
                    py::tuple kv = pair.cast<py::tuple>();
                    if (!is_instance(kv[1], basis->parameter)) set_item(result, kv[0], kv[1]);
                }
                // The check runs over the finished result, so it covers configured values and
                // constants alike. A reserved key is thus reported when the group is instantiated.
                for (auto entry : result) {
                    py::handle key = entry.first;
                    if (contains(basis->reserved_words, key))
                        raise_text(PyExc_ValueError, py::str("Word ") + py::reinterpret_borrow<py::object>(key) +
                                                         py::str(" is reserved. Give your parameter a new name"));
                }
                return result;
            },
            py::arg("self"), py::arg("cfg"));
    cls.def("__eq__",
            [self_class](py::object self, py::object o) -> py::object {
                if (!is_instance(o, *self_class)) return py::bool_(false);
                // Python's dict comparison ignores key order and calls `__eq__` on the members, so
                // nested parameters are compared in depth, defaults included where their own
                // equality covers them.
                return compare(self.attr("dt"), o.attr("dt"), Py_EQ);
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    cls.def("get_params_dict",
            [basis](py::object self) {
                core::RecursionGuard guard(" while describing a Dict");
                py::dict result;
                for (py::handle pair : items_of(self.attr("dt"))) {
                    py::tuple kv = pair.cast<py::tuple>();
                    // Going through get_params means a member without a required default raises
                    // here, so a group cannot be described while one of its scalars is incomplete.
                    if (is_instance(kv[1], basis->parameter)) set_item(result, kv[0], kv[1].attr("get_params")());
                }
                return result;
            },
            py::arg("self"));
    // Mirrors the layout of get_params_dict, with one entry per member. Scalars contribute empty
    // dicts, so Dict({"a": Int(0, 5)}) gives {"a": {}}.
    cls.def("get_constraints",
            [basis](py::object self) {
                core::RecursionGuard guard(" while constraining a Dict");
                py::dict result;
                for (py::handle pair : items_of(self.attr("dt"))) {
                    py::tuple kv = pair.cast<py::tuple>();
                    if (is_instance(kv[1], basis->parameter)) set_item(result, kv[0], kv[1].attr("get_constraints")());
                }
                return result;
            },
            py::arg("self"));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// --- Choice ------------------------------------------------------------------------

py::object build_choice(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "Choice", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str(CHOICE_DOC));
    cls.attr("has_default", py::bool_(true));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::args args, py::object default_value) {
            py::tuple choices(args);
            self.attr("choices") = choices;
            for (py::handle option : choices)
                if (!is_instance(option, basis->parameter)) raise(PyExc_TypeError, "Expected Choices to be Parameters");
            // The selector is a Categorical over the positions written as strings, because
            // Categorical accepts nothing else: three options give "0", "1", "2". With no options
            // at all the index list is empty, and it is the Categorical constructor that raises
            // ValueError.
            py::list indexes;
            for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(choices.size()); ++i) indexes.append(py::str(std::to_string(i)));
            self.attr("categorical") = basis->categorical(*indexes);
            // The default is one of the option parameters, not a position or a value. `choices` is
            // already set by now, as the base check looks for the default among them.
            self.attr("default") = default_value;
            run_base_init(*basis, *self_class, self);
        },
        py::arg("self"), py::arg("default") = py::none());
    annotate(init, {{"self"}, {"args", "VAR_POSITIONAL", {}, typing("List")[basis->parameter]},
                    {"default", "KEYWORD_ONLY", py::none(), basis->parameter}});
    cls.attr("__init__", init);
    cls.attr("from_params_dict",
             static_method(cls.function(
                 "from_params_dict", nullptr,
                 [self_class](py::object params) {
                     // Removing the selector first leaves just the options, so the length of the
                     // dict is their count. This changes the caller's dict. The selector is read
                     // through its `default` attribute and the options go straight to the
                     // constructor, so nested descriptions must already have been turned into
                     // Parameters.
                     py::object selector = params.attr("pop")("choice");
                     Py_ssize_t n = py::len(params);
                     // The selector's default is a string such as "1"; converted to 1, it picks
                     // the second option, and that same object is handed over as the default, so
                     // it is found among the choices.
                     py::object position = builtin("int")(selector.attr("default"));
                     py::list options;
                     for (Py_ssize_t i = 0; i < n; ++i) options.append(get_item(params, option_key(i)));
                     py::object chosen = get_item(options, position);
                     return (*self_class)(*options, py::arg("default") = chosen);
                 },
                 py::arg("params"))));
    // Membership uses Python equality on the option parameters. For Choice(Int(0, 5)), a separate
    // but equal Int(0, 5) is in the domain, while the number 3 is not.
    cls.def("in_domain", [](py::object self, py::object item) { return contains(self.attr("choices"), item); },
            py::arg("self"), py::arg("item"));
    cls.def("instantiate",
            [](py::object self, py::object cfg) {
                core::RecursionGuard guard(" while instantiating a Choice");
                // The selector arrives as a string and serves both as an index and as part of the
                // key. With {"choice": "1", "option1": 7}, position is 1, the key is "option1",
                // and the second option instantiates 7. The selected value is returned bare,
                // without a record of which option it came from.
                py::object position = builtin("int")(get_item(cfg, py::str("choice")));
                py::object key = py::str("option") + py::str(position);
                // A selected option may have no entry of its own in the configuration, for example
                // a group without parameters; it then receives an empty dict.
                py::object sub = cfg.attr("get")(key, py::dict());
                return get_item(self.attr("choices"), position).attr("instantiate")(sub);
            },
            py::arg("self"), py::arg("cfg"));
    cls.def("__eq__",
            [self_class](py::object self, py::object o) -> py::object {
                if (!is_instance(o, *self_class)) return py::bool_(false);
                return compare(self.attr("choices"), o.attr("choices"), Py_EQ);
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    cls.def("get_params_dict",
            [](py::object self) {
                core::RecursionGuard guard(" while describing a Choice");
                py::object choices = self.attr("choices");
                // Translates the default parameter into its position. The search goes by equality,
                // so when two options are equal the first one's position is reported. A default
                // that matches no option makes `index` raise ValueError.
                py::object position = choices.attr("index")(self.attr("default"));
                py::object categorical = self.attr("categorical");
                // The selector's default is refreshed on every description, because inject may
                // have replaced the default since construction. It also has to be set before
                // get_params, which rejects a selector without one. For two options with the
                // second as default, the "choice" entry has domain ["0", "1"] and default "1".
                categorical.attr("default") = py::str(position);
                py::dict result;
                result["choice"] = categorical.attr("get_params")();
                Py_ssize_t i = 0;
                for (py::handle option : py::tuple(choices)) set_item(result, option_key(i++), option.attr("get_params")());
                return result;
            },
            py::arg("self"));
    cls.def("get_constraints",
            [basis](py::object self) {
                core::RecursionGuard guard(" while constraining a Choice");
                py::tuple choices(py::object(self.attr("choices")));
                // One condition per option, pairing its key with the selector value that picks it:
                // option0 with "0", option1 with "1". The index is converted to a string to match
                // the selector's domain.
                py::list conditions;
                for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(choices.size()); ++i)
                    conditions.append(new_condition(*basis, option_key(i), "choice", py::str(std::to_string(i))));
                py::dict result;
                // The conditions belonging to this level sit under a key of their own, next to the
                // nested constraints of each option, whose keys match those in get_params_dict.
                result["___self"] = conditions;
                Py_ssize_t i = 0;
                for (py::handle option : choices) set_item(result, option_key(i++), option.attr("get_constraints")());
                return result;
            },
            py::arg("self"));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// --- NamedChoice -------------------------------------------------------------------

py::object build_named_choice(const BasisPtr &basis) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(basis->module, "NamedChoice", py::make_tuple(basis->parameter));
    cls.attr("__doc__", py::str(std::string(CHOICE_DOC) +
                                "\nEach parameter is associated with a name, which allows to distinguish which "
                                "disjunction is selected"));
    cls.attr("has_default", py::bool_(true));
    py::object init = cls.function(
        "__init__", nullptr,
        [basis, self_class](py::object self, py::object choices, py::object default_value) {
            if (!PyDict_Check(choices.ptr())) raise(PyExc_ValueError, "Expected choices to be dict in NamedChoice");
            // The caller's dict is kept by reference here, unlike in Dict, so later changes to it
            // are visible through this parameter, while the selector built below keeps the names
            // seen at construction.
            self.attr("choices") = choices;
            py::list names;
            for (py::handle pair : items_of(choices)) {
                py::tuple kv = pair.cast<py::tuple>();
                if (!is_str(kv[0])) raise(PyExc_TypeError, "Expected Choices Keys to be strings");
                check_name(*basis, kv[0]);
                if (!is_instance(kv[1], basis->parameter))
                    raise(PyExc_TypeError, "Expected Choices Values to be Parameters");
                names.append(kv[0]);
            }
            // The option names themselves form the selector's domain, in dict order. An empty dict
            // is refused by the Categorical constructor, which needs at least one option.
            self.attr("categorical") = basis->categorical(*names);
            self.attr("default") = default_value;
            run_base_init(*basis, *self_class, self);
        },
        py::arg("self"), py::arg("choices"), py::arg("default") = py::none());
    annotate(init, {{"self"},
                    {"choices", "POSITIONAL_OR_KEYWORD", {},
                     typing("Dict")[py::make_tuple(builtin("str"), basis->parameter)]},
                    {"default", "POSITIONAL_OR_KEYWORD", py::none(), builtin("str")}});
    cls.attr("__init__", init);
    cls.attr("from_params_dict",
             static_method(cls.function(
                 "from_params_dict", nullptr,
                 [self_class](py::object params) {
                     // Once the selector is removed, the remaining dict is exactly the mapping
                     // from name to parameter, and it becomes `choices` without being copied. Its
                     // values must already be Parameters, and the caller loses the "named_choice"
                     // entry.
                     py::object selector = params.attr("pop")("named_choice");
                     return (*self_class)(params, py::arg("default") = selector.attr("default"));
                 },
                 py::arg("params"))));
    // The choices form a dict, so membership tests the names: the default is an option's name,
    // whereas Choice expects the option parameter itself.
    cls.def("in_domain", [](py::object self, py::object item) { return contains(self.attr("choices"), item); },
            py::arg("self"), py::arg("item"));
    cls.def("instantiate",
            [](py::object self, py::object cfg) {
                core::RecursionGuard guard(" while instantiating a NamedChoice");
                py::object name = get_item(cfg, py::str("named_choice"));
                py::object sub = cfg.attr("get")(name, py::dict());
                py::object value = get_item(self.attr("choices"), name).attr("instantiate")(sub);
                // The value is wrapped in a one-entry dict so the receiver can tell which option
                // was selected: {"named_choice": "a", "a": 3} becomes {"a": 3} when "a" is an Int.
                // Choice returns the bare value instead.
                py::dict result;
                set_item(result, name, value);
                return result;
            },
            py::arg("self"), py::arg("cfg"));
    cls.def("__eq__",
            [self_class](py::object self, py::object o) -> py::object {
                if (!is_instance(o, *self_class)) return py::bool_(false);
                // Both the options and the selected default count. The order in which the options
                // were written does not, since dict comparison ignores it.
                if (!truth(compare(self.attr("choices"), o.attr("choices"), Py_EQ))) return py::bool_(false);
                return compare(self.attr("default"), o.attr("default"), Py_EQ);
            },
            py::arg("self"), py::arg("o"));
    cls.attr("__hash__", py::none());
    cls.def("get_params_dict",
            [](py::object self) {
                core::RecursionGuard guard(" while describing a NamedChoice");
                py::object categorical = self.attr("categorical");
                // The default is a name from the selector's own domain, so it can be copied across
                // without translation. It is copied on each call to pick up a default set later by
                // inject.
                categorical.attr("default") = self.attr("default");
                py::dict result;
                result["named_choice"] = categorical.attr("get_params")();
                for (py::handle pair : items_of(self.attr("choices"))) {
                    py::tuple kv = pair.cast<py::tuple>();
                    set_item(result, kv[0], kv[1].attr("get_params")());
                }
                return result;
            },
            py::arg("self"));
    cls.def("get_constraints",
            [basis](py::object self) {
                core::RecursionGuard guard(" while constraining a NamedChoice");
                // The pairs are fetched once and used for both loops, so the conditions and the
                // nested constraints cover the same options in the same order.
                py::list pairs = items_of(self.attr("choices"));
                py::list conditions;
                for (py::handle pair : pairs) {
                    py::tuple kv = pair.cast<py::tuple>();
                    // The name plays two parts, as the key of the option and as the selector value
                    // that picks it: option "a" gives child "a", param "named_choice", value "a".
                    conditions.append(new_condition(*basis, kv[0], "named_choice", kv[0]));
                }
                py::dict result;
                result["___self"] = conditions;
                for (py::handle pair : pairs) {
                    py::tuple kv = pair.cast<py::tuple>();
                    set_item(result, kv[0], kv[1].attr("get_constraints")());
                }
                return result;
            },
            py::arg("self"));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

}  // namespace

// Parameter has to be built first, since the other builders read it at once as their base class
// and some also use it in annotations. The remaining references between classes are resolved
// through `basis` when a method runs: the constructors of Choice and NamedChoice look up
// `categorical` at that point, so it must be assigned before the first instance of either is
// created.
void build_parameter_classes(const BasisPtr &basis) {
    basis->parameter = build_parameter(basis);
    basis->int_ = build_range(basis, "Int", "Annotates an integer parameter.", INT_INIT_DOC, "integer", false);
    basis->categorical = build_categorical(basis);
    basis->dict = build_dict(basis);
    basis->choice = build_choice(basis);
    basis->named_choice = build_named_choice(basis);
    basis->bool_ = build_bool(basis);
    basis->real = build_range(basis, "Real", "Annotates a real parameter.", REAL_INIT_DOC, "real", true);
}

}  // namespace kelvane::tuning
