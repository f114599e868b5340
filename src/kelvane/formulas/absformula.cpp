// kelvane.formulas.absformula: the variable manager, the formula base with its writing
// entry points and shuffling steps, the writers' line streamer and CNFException.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#define KELVANE_FORMULAS_INTERNAL
#include "kelvane/formulas/construction.hpp"
#include "kelvane/formulas/native.hpp"

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::Params;
using kelvane::core::var_args;
using kelvane::core::var_kwargs;
using kelvane::core::with_default;

namespace kelvane {

namespace formulas {

namespace {


// An interned name made once per text (the texts are literals).
PyObject *interned(const char *text) {
    // The list lives as long as the process and holds one reference to each string, so callers may
    // keep the returned pointer without owning it.
    static std::vector<std::pair<const char *, PyObject *>> made;
    // Keys are compared by address, not by text. That is enough for literals, whose storage never
    // goes away; the same text at a second address only adds a second entry for the same interned
    // object. A temporary buffer must not be passed, since its address could later hold other
    // text.
    for (auto &[key, value] : made)
        if (key == text) return value;
    made.emplace_back(text, PyUnicode_InternFromString(text));
    return made.back().second;
}

// The hook's own argument check; further positional arguments that it refuses (they would
// bind `stream` again) get a message that says so, rather than "multiple values for 'stream'".
void check_positional_arguments(py::handle self, const char *method, py::tuple args, py::dict kwargs) {
    // The hook is looked up on the instance, so a subclass's own parameters decide what is
    // accepted. Both writing methods come through here before they produce any output on the
    // hook's path.
    try {
        check_hook_arguments(self.attr(names().write_hook), args, kwargs);
    } catch (py::error_already_set &error) {
        // Only a TypeError raised while positional arguments are present gets the new message. A
        // refused keyword alone, or any other exception, goes on to the caller as it was.
        if (!error.matches(PyExc_TypeError) || args.empty()) throw;
        std::string given;
        // Builds a comma-separated list of the refused values; the separator is left out while the
        // text is still empty, so two arguments a and b read as "a, b".
        for (py::handle arg : args) given += (given.empty() ? "" : ", ") + short_repr(arg);
        std::string kind = py::str(py::type::of(self).attr("__name__")).cast<std::string>();
        core::raise(PyExc_TypeError, std::string(method) + "() of a " + kind + " takes no argument after the " +
                                         (std::string(method) == "write_dimacs" ? "stream" : "file path") + ", got " +
                                         given + " (a format such as 'classic' is a WCNF's only)");
    }
}

// Compares the exact type, not isinstance. A subclass may override methods such as new_var, and
// the native shortcuts would pass over those overrides, so a subclass instance has to take the
// route through Python calls.
bool is_exact_manager(py::handle vm) { return reinterpret_cast<PyObject *>(Py_TYPE(vm.ptr())) == registry().var_manager; }

// The stored number is both the count of variables and the largest identifier, because identifiers
// start at 1 and grow by one. It is 0 for a new manager.
py::object vm_max_var(py::handle vm) { return field(vm, names().max_var_field); }

// PyLong_Check lets bool and other int subclasses through as well, which is why the value passes
// through exact_int before it is stored as the count.
py::object checked_int_store(py::handle value, const char *what) {
    if (!PyLong_Check(value.ptr()))
        core::raise(PyExc_TypeError, std::string("Expected ") + what + " to be an int, found " + printed_refused(value));
    return exact_int(value);
}

// Reserves a block of identifiers by moving the count only; neither name map is touched. With a
// count of 5, extending by 3 stores 8, and the next vm_new_var returns 9. Extending by 0 is
// allowed and leaves the count as it was.
void vm_extend_vars(py::handle vm, py::handle how_many) {
    py::object zero = int_object(0);
    // The comparison yields -1 with a Python exception set when it fails, for a str for instance.
    // That must be tested before the result is used as a condition, since -1 would count as true.
    // The sign is tested before the type, so -1.5 gives the ValueError and 1.5 the TypeError.
    int negative = PyObject_RichCompareBool(how_many.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) core::raise(PyExc_ValueError, "Cannot extend a negative quantity");
    py::object amount = checked_int_store(how_many, "the number of variables");
    // The sum is made with Python ints, so a large amount can't overflow. The field is written
    // only once the addition has succeeded, so a failure leaves the old count in place.
    py::object sum = py::reinterpret_steal<py::object>(PyNumber_Add(vm_max_var(vm).ptr(), amount.ptr()));
    if (!sum) throw py::error_already_set();
    set_field(vm, names().max_var_field, sum);
}

// The count never goes down here. The type is checked only for a value that would be stored: with
// a count of 3, a minimum of 2.5 changes nothing, while 3.5 raises the TypeError.
void vm_set_minimum_vars(py::handle vm, py::handle minimum) {
    py::object current = vm_max_var(vm);
    int greater = PyObject_RichCompareBool(minimum.ptr(), current.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    if (greater) set_field(vm, names().max_var_field, checked_int_store(minimum, "the minimum number of variables"));
}

// The new identifier is the old count plus one, and it is stored before it is returned, so two
// calls on a fresh manager give 1 and then 2. Variables reserved by vm_extend_vars or
// vm_set_minimum_vars are skipped over.
py::object vm_new_var(py::handle vm) {
    py::object next = py::reinterpret_steal<py::object>(PyNumber_Add(vm_max_var(vm).ptr(), int_object(1).ptr()));
    if (!next) throw py::error_already_set();
    set_field(vm, names().max_var_field, next);
    return next;
}

// Allocates an identifier and records it in both directions, name to identifier and back. It does
// not look for an earlier entry: adding the name x twice on a fresh manager gives 1 and then 2,
// after which the name maps to 2 while both 1 and 2 map back to x.
py::object vm_add_var(py::handle vm, py::handle lit) {
    py::object expression = py::module_::import("kelvane.modelling.modelling").attr("Expression");
    if (!py::isinstance(lit, expression)) core::raise(PyExc_TypeError, "Argument lit should be an Expression");
    py::object name = lit.attr(names().name);
    // Hashing the name up front makes an unhashable one fail before an identifier is taken.
    // Otherwise the count would already have grown when the insertion into the map failed.
    if (PyObject_Hash(name.ptr()) == -1) throw py::error_already_set();
    // A subclass instance gets its identifier from its own new_var, so an override also decides
    // the numbers of named variables.
    py::object id = is_exact_manager(vm) ? vm_new_var(vm) : py::object(vm.attr(names().new_var)());
    py::object mapping = vm.attr(names().mapping), inverse = vm.attr(names().inverse_mapping);
    if (PyObject_SetItem(mapping.ptr(), name.ptr(), id.ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetItem(inverse.ptr(), id.ptr(), name.ptr()) < 0) throw py::error_already_set();
    return id;
}

// Looks up the absolute value of each literal in the identifier-to-name map and rebuilds the
// expression from the name. With 1 mapped to x, the model [-1, 2] decodes to a list holding just
// Not(Bool(x)), since 2 is anonymous. The result can thus be shorter than the model.
py::object vm_decode_dimacs(py::handle vm, py::handle model) {
    py::module_ modelling = py::module_::import("kelvane.modelling");
    py::object bool_class = modelling.attr("Bool"), not_class = modelling.attr("Not");
    py::object inverse = vm.attr(names().inverse_mapping);
    py::list result;
    py::object zero = int_object(0);
    for (py::handle lit : model) {
        py::object var = py::reinterpret_steal<py::object>(PyNumber_Absolute(lit.ptr()));
        if (!var) throw py::error_already_set();
        PyObject *name = PyObject_GetItem(inverse.ptr(), var.ptr());
        if (name == nullptr) {
            // A KeyError means an anonymous variable, which is skipped. The error has to be
            // cleared before going on, as later Python calls must not run with an exception
            // pending. Any other failure of the lookup is passed to the caller.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        // PyObject_GetItem returned a new reference, so it is taken over here rather than
        // borrowed; borrowing would leak one reference for each decoded literal.
        py::object variable = bool_class(py::reinterpret_steal<py::object>(name));
        int negative = PyObject_RichCompareBool(lit.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        result.append(negative ? not_class(variable) : variable);
    }
    return std::move(result);
}

// Forwards to the formula's manager: natively for the library's VarManager.
template <typename Native>
py::object forward(py::handle self, PyObject *method, Native native, std::initializer_list<py::handle> args) {
    // The local reference keeps the manager alive for the whole call, even if the called code
    // replaces the formula's manager.
    py::object vm = field(self, names().var_manager);
    // The native callable receives only the manager and has captured its own arguments. The args
    // list serves the Python call below, so a caller must put the same values in both places, or
    // formulas with a subclassed manager would behave differently.
    if (is_exact_manager(vm)) return native(vm);
    py::tuple call_args(args.size());
    std::size_t i = 0;
    for (py::handle a : args) call_args[i++] = py::reinterpret_borrow<py::object>(a);
    return vm.attr(method)(*call_args);
}

// The line end is written before a line rather than after it, which is how the text comes to have
// none at its end. print("a") followed by print("b", 1) sends "a", then a line end, then "b 1".
// The stream and the printed_before flag are ordinary Python attributes of the instance.
void build_new_line_streamer(py::module_ &m) {
    ClassBuilder cls(m, "NewLineStreamer");
    cls.attr("__doc__", py::str("Writes lines to a stream with a line end between them and none after the last.\n\n"
                                ":param stream: The stream written to."));
    FastClass fast{cls, "kelvane.formulas.absformula"};
    fast.def("__init__", {"self", "stream"}, [](Slots a) {
        py::setattr(h(a[0]), "stream", h(a[1]));
        py::setattr(h(a[0]), "printed_before", py::bool_(false));
        return none();
    });
    fast.def("print", {"self", var_args()}, [](Slots a) {
        py::handle self = h(a[0]);
        py::object stream = self.attr("stream");
        py::object write = stream.attr("write");
        // The flag is set by the first call whatever its arguments, so a print() with none counts
        // as an empty line and the next call starts with a line end.
        if (py::bool_(self.attr("printed_before"))) write("\n");
        py::tuple args = py::reinterpret_borrow<py::tuple>(a[1]);
        py::list texts;
        for (py::handle arg : args) texts.append(py::str(arg));
        write(py::str(" ").attr("join")(texts));
        py::setattr(self, "printed_before", py::bool_(true));
        return none();
    }, "Writes one line: the str() of each argument, separated by blanks, after a line end unless it is the first.");
    py::object klass = cls.build();
    registry().new_line_streamer = keep(klass);
    m.attr("NewLineStreamer") = klass;
}

void build_cnf_exception(py::module_ &m) {
    // Derives directly from Exception, so an except clause for ValueError does not catch it.
    // Callers have to name CNFException or Exception itself.
    ClassBuilder cls(m, "CNFException", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)));
    cls.attr("__doc__", py::str("Invalid CNF operation."));
    py::object klass = cls.build();
    // Methods of AbsFormula raise the exception through this registry entry, so it must be filled
    // before a formula method can report a bad clause or comment.
    registry().cnf_exception = keep(klass);
    m.attr("CNFException") = klass;
}

// An instance's state is three fields: the largest variable, the name-to-identifier map and the
// identifier-to-name map. The methods are thin wrappers around the vm_ functions above, which
// AbsFormula also calls directly through forward, so a change to one of those functions reaches
// both classes.
void build_var_manager(py::module_ &m) {
    py::module_ typing = py::module_::import("typing");
    ClassBuilder cls(m, "VarManager");
    cls.attr("__doc__", py::str("A pool of variables for one problem. Identifiers are assigned in DIMACS fashion, "
                                "starting at 1, and are used by the CNF, WCNF and QCNF formulas."));
    FastClass fast{cls, "kelvane.formulas.absformula"};
    fast.def("__init__", {"self"}, [](Slots a) {
        set_field(h(a[0]), names().max_var_field, int_object(0));
        set_field(h(a[0]), names().mapping, py::dict());
        set_field(h(a[0]), names().inverse_mapping, py::dict());
        return none();
    });
    annotate(fast.def("copy", {"self"},
                      [](Slots a) {
                          // The class is called first, which runs __init__, and then its three
                          // empty fields are replaced. The maps are rebuilt with dict(), so
                          // variables added to either manager later don't show in the other, while
                          // the name objects themselves are shared. Attributes that a subclass
                          // adds are not carried over.
                          py::handle self = h(a[0]);
                          py::object copy = py::reinterpret_borrow<py::object>(registry().var_manager)();
                          py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
                          set_field(copy, names().max_var_field, self.attr(names().max_var_field));
                          set_field(copy, names().mapping, dict_type(self.attr(names().mapping)));
                          set_field(copy, names().inverse_mapping, dict_type(self.attr(names().inverse_mapping)));
                          return copy;
                      }, "Returns an independent copy of the manager, always a VarManager: the same largest variable "
                         "and the same names, in maps of its own."),
             {{"return", py::str("VarManager")}});
    annotate(fast.def("extend_vars", {"self", "how_many"},
                      [](Slots a) {
                          vm_extend_vars(h(a[0]), h(a[1]));
                          return none();
                      }, "Creates how_many new anonymous variables.\n\n"
                         ":param how_many: The number of variables to be created.\n"
                         ":raises ValueError: When how_many is negative."),
             {{"how_many", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))},
              {"return", py::none()}});
    annotate(fast.def("set_minimum_vars", {"self", "minimum"},
                      [](Slots a) {
                          vm_set_minimum_vars(h(a[0]), h(a[1]));
                          return none();
                      }, "Raises the largest variable to minimum; a smaller value changes nothing.\n\n"
                         ":param minimum: The minimum number of variables the manager should have."),
             {{"minimum", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))},
              {"return", py::none()}});
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    annotate(fast.def("add_var", {"self", "lit"}, [](Slots a) { return vm_add_var(h(a[0]), h(a[1])); },
                      "Creates a new variable for the modelling variable lit and maps its name to it.\n\n"
                      ":param lit: A named modelling expression, such as a Bool.\n"
                      ":return: The new variable.\n"
                      ":raises TypeError: When lit is not an Expression."),
             {{"lit", py::str("Expression")}, {"return", int_type}});
    annotate(fast.def("max_var", {"self"}, [](Slots a) { return vm_max_var(h(a[0])); },
                      "The largest variable created or reserved so far; 0 when there is none."),
             {{"return", int_type}});
    annotate(fast.def("new_var", {"self"}, [](Slots a) { return vm_new_var(h(a[0])); },
                      "Creates a new anonymous variable.\n\n:return: The new variable, the largest so far."),
             {{"return", int_type}});
    py::object get_lit = fast.def("get_lit", {"self", "lit", with_default("insert", py::bool_(true))},
                                  [](Slots a) { return manager_get_lit(h(a[0]), h(a[1]), h(a[2])); },
                                  "The DIMACS literal of lit: an int unchanged, a Bool its variable, a Not the negation "
                                  "of its operand's literal.\n\n"
                                  ":param lit: An int, a Bool, or a Not of one.\n"
                                  ":param insert: Whether a Bool seen for the first time gets a new variable.\n"
                                  ":return: The literal.\n"
                                  ":raises KeyError: For a new Bool when insert is false.\n"
                                  ":raises ValueError: For a literal of any other kind.");
    annotate(get_lit, {{"lit", py::str("Expression")}, {"insert", bool_type}, {"return", int_type}});
    fast.def("decode_dimacs", {"self", "model"}, [](Slots a) { return vm_decode_dimacs(h(a[0]), h(a[1])); },
             "Turns a model back into modelling literals: a Bool, or a Not of one, for each literal whose variable "
             "has a name, in model order; the other literals are skipped.\n\n"
             ":param model: An iterable of int literals.\n"
             ":return: A list of Bool and Not expressions.");
    py::object klass = cls.build();
    // is_exact_manager compares with this entry, and copy and AbsFormula's __init__ call it to
    // make managers, so it has to be set before any of them runs.
    registry().var_manager = keep(klass);
    registry().vm_get_lit = keep(get_lit);
    m.attr("VarManager") = klass;
}

// The function objects stored in the registry under base_ names serve as marks for overriding:
// inherits compares a method found on an instance with the stored one. The native shortcuts below
// are taken only when such a check passes, so a subclass's override is still called. A method that
// gains a shortcut needs the same check.
void build_abs_formula(py::module_ &m) {
    py::module_ typing = py::module_::import("typing");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object list_of_str = typing.attr("List")[str_type];
    ClassBuilder cls(m, "AbsFormula", py::make_tuple(py::module_::import("abc").attr("ABC")));
    cls.attr("__doc__", py::str("The base of CNF, WCNF and QCNF: a variable manager, header comments, the conversion of "
                                "clauses and the DIMACS writing entry points. Abstract: a subclass writes its text in "
                                "_write_dimacs.\n\n"
                                ":param var_manager: The VarManager to use, shared; a new one when None."));
    FastClass fast{cls, "kelvane.formulas.absformula"};
    Registry &r = registry();

    fast.def("__init__", {"self", with_default("var_manager", py::none())}, [](Slots a) {
        py::handle vm = h(a[1]);
        if (!vm.is_none()) {
            // Subclasses of VarManager are accepted here; forward later tells them apart from the
            // exact class. A result of -1 means that the test itself raised, and that exception is
            // passed on.
            int is_manager = PyObject_IsInstance(vm.ptr(), registry().var_manager);
            if (is_manager < 0) throw py::error_already_set();
            if (!is_manager)
                core::raise(PyExc_TypeError, "Expected var_manager to be a VarManager or None, found " +
                                                 short_repr(vm) + " (" + Py_TYPE(vm.ptr())->tp_name + ")");
        }
        // A manager that is passed in is used itself, not a copy. Two formulas given the same
        // fresh manager number their variables together: new_var on the first returns 1 and on the
        // second 2.
        py::object manager = vm.is_none() ? py::reinterpret_borrow<py::object>(registry().var_manager)()
                                          : py::reinterpret_borrow<py::object>(vm);
        set_field(h(a[0]), names().var_manager, manager);
        set_field(h(a[0]), names().header, py::list());
        return none();
    });
    fast.def("to_dimacs", {"self", "clause"}, [](Slots a) { return get_lit_clause(h(a[0]), h(a[1])); },
             "Converts a clause to DIMACS literals through the variable manager; a new Bool gets a variable.\n\n"
             ":param clause: A non-empty clause of int, Bool or Not literals.\n"
             ":return: A new list of int literals.\n"
             ":raises CNFException: When the clause is empty.");
    // Runs the same conversion as to_dimacs but as a separate function object, and it is this one
    // that the registry keeps.
    r.base_get_lit_clause = keep(fast.def("_get_lit_clause", {"self", "clause"}, [](Slots a) { return get_lit_clause(h(a[0]), h(a[1])); })
            );
    annotate(fast.def("extend_vars", {"self", "how_many"},
                      [](Slots a) {
                          return forward(h(a[0]), interned("extend_vars"),
                                         [&](py::handle vm) {
                                             vm_extend_vars(vm, h(a[1]));
                                             return none();
                                         },
                                         {h(a[1])});
                      }, "Creates how_many new variables in the formula's variable manager.\n\n"
                         ":param how_many: The number of variables to be created.\n"
                         ":raises ValueError: When how_many is negative."),
             {{"how_many", int_type}, {"return", py::none()}});
    r.base_set_minimum_vars = keep(fast.def("set_minimum_vars", {"self", "minimum"}, [](Slots a) {
                                      // The result of forward is dropped, so this method returns
                                      // None even when a subclassed manager returns something from
                                      // its own set_minimum_vars. extend_vars above does pass such
                                      // a result on.
                                      forward(h(a[0]), names().set_minimum_vars,
                                              [&](py::handle vm) {
                                                  vm_set_minimum_vars(vm, h(a[1]));
                                                  return none();
                                              },
                                              {h(a[1])});
                                      return none();
                                  }, "Raises the formula's largest variable to minimum; a smaller value changes nothing.\n\n"
                                     ":param minimum: The minimum number of variables this formula should have."));
    // vm_max_var already has the shape forward expects of a native callable, one manager in and an
    // object out, so it is passed without a lambda, and the argument list is empty. new_var below
    // does the same.
    annotate(fast.def("max_var", {"self"},
                      [](Slots a) { return forward(h(a[0]), names().max_var, vm_max_var, {}); },
                      "The largest variable of the formula's variable manager."),
             {{"return", int_type}});
    fast.def("decode_dimacs", {"self", "model"}, [](Slots a) {
        return forward(h(a[0]), interned("decode_dimacs"),
                       [&](py::handle vm) { return vm_decode_dimacs(vm, h(a[1])); }, {h(a[1])});
    }, "Turns a model back into modelling literals through the variable manager (see VarManager.decode_dimacs).\n\n"
       ":param model: An iterable of int literals.\n"
       ":return: A list of Bool and Not expressions.");
    annotate(fast.def("header", {"self"}, [](Slots a) { return deep_copy(field(h(a[0]), names().header)); },
                      "A copy of the formula's comments, in the order they were added."),
             {{"return", list_of_str}});
    annotate(fast.def("new_var", {"self"}, [](Slots a) { return forward(h(a[0]), names().new_var, vm_new_var, {}); },
                      "Creates a new variable in the formula's variable manager.\n\n:return: The new variable."),
             {{"return", int_type}});
    fast.def_static("_verify", {"clauses", "model"}, [](Slots a) { return verify(h(a[0]), h(a[1])); });
    fast.def("_verify_clause", {"clause", "model"}, [](Slots a) { return verify_clause(h(a[0]), h(a[1])); });
    cls.def_abstract("_write_dimacs", {"self", "stream"});

    // sys.stdout is read once, while the class is being built, and that object becomes the default
    // argument. Assigning another stream to sys.stdout later does not change this default.
    py::object stdout_default = py::module_::import("sys").attr("stdout");
    // The registry holds a bare pointer, so an extra reference is taken to keep the stream object
    // alive as long as the pointer is in use.
    r.default_stdout = stdout_default.inc_ref().ptr();
    py::object write_dimacs = fast.def(
        "write_dimacs", {"self", with_default("stream", stdout_default), var_args(), var_kwargs()},
        [](Slots a) {
            py::handle self = h(a[0]), stream = h(a[1]);
            py::tuple args = py::reinterpret_borrow<py::tuple>(a[2]);
            py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
            // The native writer is tried only for a call without extra arguments, since no options
            // are handed to it. When there is no native writer for this formula, control falls
            // through to the Python hook below.
            if (args.empty() && kwargs.empty()) {
                NativeWriter writer = native_writer_of(self, py::handle());
                if (writer) {
                    write_to_stream(writer, stream, true);
                    return none();
                }
            }
            // Only the positional arguments are checked here, hence the empty dict. A keyword that
            // the hook does not know is refused by the hook call itself.
            if (!args.empty()) check_positional_arguments(self, "write_dimacs", args, py::dict());
            kwargs = py::dict(kwargs);
            // The stream travels by keyword while the further arguments go by position. A hook
            // whose first parameter is stream would therefore receive it twice, which is the clash
            // that check_positional_arguments has reported by now.
            kwargs[names().stream] = stream;
            self.attr(names().write_hook)(*args, **kwargs);
            // The closing line end is added here and not expected from the hook, because __str__
            // calls the same hook and returns its text with nothing added.
            stream.attr(names().write)("\n");
            return none();
        },
        "Prints to the given stream the formula into DIMACS format.\n\n"
        ":param stream: The stream where to print the formula.");
    annotate(write_dimacs, {{"stream", typing.attr("IO")}});
    r.base_write_dimacs = keep(write_dimacs);
    py::object write_file = fast.def(
        "write_dimacs_file", {"self", "file_path", var_args(), var_kwargs()},
        [](Slots a) {
            py::handle self = h(a[0]), path = h(a[1]);
            py::tuple args = py::reinterpret_borrow<py::tuple>(a[2]);
            py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
            // Done before write_formula_file is called, so a refused argument raises before the
            // target path is handed over for writing. Unlike in write_dimacs, the keywords are
            // checked here too.
            check_positional_arguments(self, "write_dimacs_file", args, kwargs);
            NativeWriter writer;
            // A native writer is looked up only if there are no extra arguments and write_dimacs
            // is not overridden. Otherwise writer stays empty, and the callback goes through the
            // instance's write_dimacs, so an override also decides what a file contains.
            if (args.empty() && kwargs.empty() && inherits(self, names().write_dimacs, registry().base_write_dimacs))
                writer = native_writer_of(self, py::handle());
            write_formula_file(path, writer,
                                  [&](py::handle file) { self.attr(names().write_dimacs)(file, *args, **kwargs); });
            return none();
        },
        "Writes to the given file path the formula into DIMACS format.\n\n"
        ":param file_path: The file path where to write the formula.\n\n"
        "Example::\n\n    cnf.write_dimacs_file('example')");
    annotate(write_file, {{"file_path", str_type}, {"return", py::none()}});
    r.base_write_dimacs_file = keep(write_file);

    annotate(fast.def("add_comment", {"self", "comment"},
                      [](Slots a) {
                          py::handle self = h(a[0]), comment = h(a[1]);
                          py::object header = field(self, names().header);
                          // A str is handled before the truth test, so an empty string is treated
                          // as a comment and is not turned away as an empty value.
                          if (PyUnicode_Check(comment.ptr())) {
                              check_comment_line(comment);
                              header.attr(names().append)(comment);
                              return none();
                          }
                          // An empty list fails this test and ends in the CNFException below, as
                          // do a tuple, None or a number. The list check is by type, so other
                          // iterables of strings are refused too.
                          int truth = PyObject_IsTrue(comment.ptr());
                          if (truth < 0) throw py::error_already_set();
                          if (truth && PyList_Check(comment.ptr())) {
                              py::list items(py::reinterpret_borrow<py::list>(comment));  // a copy: checked as added
                              for (py::handle item : items)
                                  if (!PyUnicode_Check(item.ptr())) raise_cnf("All comments must be of type string.");
                              // This second pass starts only after the first has found every item
                              // to be a str, so a wrong type is reported ahead of a bad line:
                              // ["a\nb", 3] raises CNFException, not ValueError. The header is
                              // extended after both passes, so a refused list adds nothing to it.
                              for (py::handle item : items) check_comment_line(item);
                              header.attr("extend")(items);
                              return none();
                          }
                          core::raise(registry().cnf_exception,
                                      "String of list of strings is expected. No method to add '" + text_of(comment) +
                                          "' comment of type " + text_of(py::type::of(comment)) + ".");
                      }, "Adds a comment, or a non-empty list of comments, to the formula's header; each becomes a "
                         "comment line of its DIMACS text.\n\n"
                         ":param comment: A str or a list of str, each one line of text.\n"
                         ":raises CNFException: For any other value, or a list holding something that is no str.\n"
                         ":raises ValueError: For a comment holding a line break ('\\n' or '\\r'), which would read "
                         "back as several comments, or a surrogate outside U+DC80..U+DCFF (the readers' escapes of "
                         "bytes that are not UTF-8), which no file can hold; a list is then added not at all."),
             {{"comment", typing.attr("Union")[py::make_tuple(str_type, list_of_str)]}, {"return", py::none()}});
    r.base_extend_vars_literals = keep(fast.def("_extend_vars_literals", {"self", "clause"}, [](Slots a) {
                                          py::handle self = h(a[0]), clause = h(a[1]);
                                          py::object vm = field(self, names().var_manager);
                                          // The shortcut writes the manager's count directly, so
                                          // it needs a formula that keeps the base
                                          // set_minimum_vars, a manager of the exact class, and a
                                          // plain list, whose truth value and iteration no
                                          // subclass can change. In any other case
                                          // extend_vars_literals does the work.
                                          if (inherits(self, names().set_minimum_vars, registry().base_set_minimum_vars) &&
                                              is_exact_manager(vm) && PyList_CheckExact(clause.ptr())) {
                                              // Check everything first, then raise the count once.
                                              py::object largest = int_object(0);
                                              int truth = PyObject_IsTrue(clause.ptr());
                                              if (truth < 0) throw py::error_already_set();
                                              if (!truth) raise_cnf("Clause without literals.");
                                              // Finds the largest absolute value in one pass. For
                                              // [3, -7, 2] that is 7, so a count of 4 becomes 7
                                              // and a count of 9 stays. A 0 anywhere raises before
                                              // the count is touched, so a refused clause reserves
                                              // no variables.
                                              for (py::handle lit : clause) {
                                                  py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(lit.ptr()));
                                                  if (!magnitude) throw py::error_already_set();
                                                  int zero = PyObject_RichCompareBool(magnitude.ptr(), int_object(0).ptr(), Py_EQ);
                                                  if (zero < 0) throw py::error_already_set();
                                                  if (zero) raise_cnf("Clause cannot contain variable 0.");
                                                  int greater = PyObject_RichCompareBool(magnitude.ptr(), largest.ptr(), Py_GT);
                                                  if (greater < 0) throw py::error_already_set();
                                                  if (greater) largest = magnitude;
                                              }
                                              vm_set_minimum_vars(vm, largest);
                                              return none();
                                          }
                                          extend_vars_literals(self, clause);
                                          return none();
                                      }));
    // The strict counterpart of _extend_vars_literals: it never raises the count but refuses a
    // literal beyond it. With a largest variable of 5, [-5, 2] passes and [6] raises CNFException.
    // An empty clause and a literal 0 are refused as well.
    fast.def("_check_literals", {"self", "clause"}, [](Slots a) {
        py::handle self = h(a[0]), clause = h(a[1]);
        int truth = PyObject_IsTrue(clause.ptr());
        if (truth < 0) throw py::error_already_set();
        if (!truth) raise_cnf("Clause without literals.");
        // Asked once for the whole clause, and through the manager's own method, so a subclass
        // that overrides max_var sets the limit.
        py::object max_var = field(self, names().var_manager).attr(names().max_var)();
        for (py::handle lit : clause) {
            py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(lit.ptr()));
            if (!magnitude) throw py::error_already_set();
            int zero = PyObject_RichCompareBool(magnitude.ptr(), int_object(0).ptr(), Py_EQ);
            if (zero < 0) throw py::error_already_set();
            if (zero) raise_cnf("Clause cannot contain variable 0.");
            int greater = PyObject_RichCompareBool(magnitude.ptr(), max_var.ptr(), Py_GT);
            if (greater < 0) throw py::error_already_set();
            if (greater)
                core::raise(registry().cnf_exception,
                            "Clause contains variable " + text_of(magnitude) + ", not defined by new_var()");
        }
        return none();
    });
    fast.def("_check_clauses", {"self", "clauses"}, [](Slots a) {
        py::handle self = h(a[0]), clauses = h(a[1]);
        int truth = PyObject_IsTrue(clauses.ptr());
        if (truth < 0) throw py::error_already_set();
        if (!truth) raise_cnf("Clauses must be a list of clauses.");
        // The method is looked up on the instance, so a subclass's _check_literals applies to each
        // clause. The first clause that fails ends the loop with its exception, and the clauses
        // after it are not looked at.
        py::object check = self.attr("_check_literals");
        for (py::handle clause : clauses) check(clause);
        return none();
    });
    // Of the four shuffling steps, this is the only one that hands the formula to its native
    // function. The three below work from their other arguments alone and ignore self. The random
    // source is passed in by the caller as rnd, so one generator can serve several steps in
    // sequence.
    fast.def("_gen_shuffle_vars", {"self", "mapping_list", "polarity", "rnd"},
             [](Slots a) { return gen_shuffle_vars(h(a[0]), h(a[1]), h(a[2]), h(a[3])); });
    fast.def("_shuffle_clauses", {"self", "clauses", "mapping_list", "rnd"},
             [](Slots a) { return shuffle_clauses(h(a[1]), h(a[2]), h(a[3])); });
    fast.def("_shuffle_vars", {"self", "clause", "shuffle", "literals", "rnd"}, [](Slots a) {
        shuffle_vars(h(a[1]), h(a[2]), h(a[3]), h(a[4]));
        return none();
    });
    fast.def("_gen_rnd", {"self", "seed"}, [](Slots a) { return gen_rnd(h(a[1])); });
    auto to_string = [](Slots a) -> py::object {
        py::handle self = h(a[0]);
        // The same choice as in write_dimacs without extra arguments: a native writer if this
        // formula has one, otherwise the Python hook writing into a StringIO.
        NativeWriter writer = native_writer_of(self, py::handle());
        if (writer) return write_to_string(writer);
        py::object stream = py::module_::import("io").attr("StringIO")();
        self.attr(names().write_hook)(py::arg("stream") = stream);
        // The text has to be fetched before the stream is closed, since getvalue on a closed
        // StringIO raises ValueError.
        py::object text = stream.attr("getvalue")();
        stream.attr("close")();
        return text;
    };
    fast.def("__str__", {"self"}, to_string, "Returns a string representing the formula in DIMACS  format.");
    // Goes through str() on the instance instead of calling to_string, so a subclass that
    // overrides __str__ changes its repr along with it. The whole formula is written out, which
    // can be long for a large one.
    fast.def("__repr__", {"self"}, [](Slots a) { return py::object(py::str(h(a[0]))); }, "Equivalent to __str__()");
    py::object klass = cls.build();
    r.abs_formula = keep(klass);
    m.attr("AbsFormula") = klass;
}

}  // namespace

}  // namespace formulas

void init_formulas_absformula(py::module_ &m) {
    using namespace formulas;
    // The result is dropped; the call comes ahead of the builders, whose methods look up their
    // attribute names through names().
    names();
    // These modules, and the abc and typing names below, become attributes of the extension
    // module, so that lookups such as absformula.io or absformula.List work as they would after
    // import statements in a Python module.
    for (const char *module : {"io", "sys", "random"}) m.attr(module) = py::module_::import(module);
    py::module_ abc = py::module_::import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"IO", "List", "Union"}) m.attr(name) = typing.attr(name);
    // Each builder puts its class both in the registry and on the module. AbsFormula's methods
    // read the manager and exception classes from the registry when they are called, so those two
    // builders must have run before the first formula is created.
    build_new_line_streamer(m);
    build_cnf_exception(m);
    build_var_manager(m);
    build_abs_formula(m);
    // The one way in for other extensions (the solver binder's readers): construction.hpp.
    m.attr("_construction") = py::capsule(&construction(), KELVANE_FORMULA_CONSTRUCTION);
}

}  // namespace kelvane
