// The configurable black box base (BlackBox and ClassOrInstanceMethod), the Python
// black box over a configurable function, and ParsingBlackBox, which parses a run's
// standard output on first use.
#include "kelvane/blackbox/bb/bb.hpp"
#include "kelvane/core/classbuilder.hpp"

#include <memory>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;
using kelvane::core::raise_key_error;

namespace kelvane::blackbox {

namespace {

// Ends each name check in this class family with a KeyError. The key goes through str() first, so
// a key that is not a string still gives a readable message: the key 3 gives "Cannot configure
// parameter 3".
[[noreturn]] void raise_cannot_configure(py::handle key) {
    py::object message = py::reinterpret_steal<py::object>(
        PyNumber_Add(py::str("Cannot configure parameter ").ptr(), py::str(key).ptr()));
    if (!message) throw py::error_already_set();
    raise_key_error(message);
}

// Copies the pairs into a list before the caller loops over them. The loops call Python code such
// as set, which may change the mapping, and a dict that changes size while it is iterated raises
// RuntimeError. Calling the items method also lets any object that has one stand in for a dict.
py::list items_of(py::handle mapping) { return py::list(mapping.attr("items")()); }

}  // namespace

// The descriptor leaves the binding to the wrapped function's own __get__ and only chooses what is
// bound. BlackBox wraps the methods that must work before any object exists, so Sub.get_config()
// and Sub().get_config() both reach the same lambda, which finds the class or the object in its
// first argument.
py::object build_class_or_instance_method(py::module_ &m) {
    ClassBuilder cls(m, "ClassOrInstanceMethod");
    cls.attr("__doc__", py::str(
        "Descriptor of a method that can be called on a black box class or on one of its\n"
        "objects: ClassOrInstanceMethod(wrapped) passes wrapped the class, or the object, first."));
    cls.def("__init__", [](py::object self, py::object wrapped) { self.attr("wrapped") = wrapped; },
            py::arg("self"), py::arg("wrapped"));
    cls.def("__get__",
            [](py::object self, py::object instance, py::object owner) {
                // Python passes None as the instance when the attribute is read on the class, so
                // the class is bound instead. A plain function read on the class would stay
                // unbound, and the caller would have to pass the first argument.
                py::object bound_to = instance.is_none() ? owner : instance;
                return self.attr("wrapped").attr("__get__")(bound_to, owner);
            },
            py::arg("self"), py::arg("instance"), py::arg("owner"));
    return cls.build();
}

// Parameter handling rests on two stores: the class-level _DEFAULT_CONFIG, filled by set_default,
// and the per-object configured, filled by set. The methods reach each other through Python
// attributes rather than C++ calls, so a subclass that overrides get_config or set changes what
// the constructor, get, configure and set_default do.
py::object build_blackbox(py::module_ &m, py::handle class_or_instance_method) {
    py::object wrap = py::reinterpret_borrow<py::object>(class_or_instance_method);
    py::module_ typing = py::module_::import("typing");
    py::object str_type = builtin("str"), bool_type = builtin("bool");
    // The lambdas need the finished class, which exists only after cls.build(). They share this
    // slot and read it when called; it is filled just before the function returns, so keep that
    // assignment if the end of the function changes.
    auto self_class = std::make_shared<py::object>();
    py::module_ module = m;

    ClassBuilder cls(m, "BlackBox", py::make_tuple(py::module_::import("abc").attr("ABC")));
    cls.attr("__doc__", py::str(
        "Base of the black boxes: a unit of work with tunable parameters.\n"
        "\n"
        "A subclass declares its parameters in the class attribute config (a dict of\n"
        "tuning parameters); get_config and get_constraints describe them, set and\n"
        "configure give them values (KeyError for an unknown name), and the values in\n"
        "use are in configured. run, which subclasses implement, raises here."));
    // This dict is the fallback that subclasses without a dict of their own find by inheritance.
    // It has to stay empty for them: an entry here would be applied in the constructor of every
    // subclass that has not called set_default.
    cls.attr("_DEFAULT_CONFIG", py::dict());
    cls.def("__init__",
            [](py::object self) {
                // The dict must exist before the first call of set, which writes into it. Declared
                // defaults go in first and the class's recorded defaults second, so the latter
                // win: if config declares alpha with default 1 and Sub.set_default("alpha", 5) was
                // called, a new object starts with alpha at 5.
                self.attr("configured") = py::dict();
                if (truth(self.attr("_has_implemented_config")())) {
                    for (py::handle item : items_of(self.attr("get_config")())) {
                        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                        self.attr("set")(pair[0], pair[1][py::str("default")]);
                    }
                }
                // Attribute lookup yields a single dict here, the nearest one in the class order.
                // Entries held by classes further up are not merged in.
                for (py::handle item : items_of(self.attr("_DEFAULT_CONFIG"))) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    self.attr("set")(pair[0], pair[1]);
                }
            },
            py::arg("self"));

    cls.attr("_has_implemented_config",
             wrap(cls.function("_has_implemented_config", nullptr,
                               [](py::object cls_or_self) {
                                   // A missing config and one that is None both count as not
                                   // implemented. On a ParsingBlackBox without config this read
                                   // ends in its __getattr__, which answers this name with a plain
                                   // AttributeError so that the None default applies.
                                   return !py::getattr(cls_or_self, "config", py::none()).is_none();
                               },
                               py::arg("cls"))));

    py::object get_config = cls.function(
        "get_config", nullptr,
        [module](py::object cls_or_self) {
            if (!truth(cls_or_self.attr("_has_implemented_config")()))
                raise(PyExc_TypeError, "Configuration not implemented on " + text_of(cls_or_self));
            py::object parameter = module.attr("Parameter");
            py::dict description;
            for (py::handle item : items_of(cls_or_self.attr("config"))) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                py::object value = pair[1];
                // A dict is taken as a ready description and passed on as the same object, not a
                // copy, while a Parameter is asked for its own. An entry of another kind is left
                // out without an error, so its name is unknown to set and get: with {"a": {...},
                // "c": 3}, only a can be configured.
                if (PyDict_Check(value.ptr()))
                    description[pair[0]] = value;
                else if (is_instance(value, parameter))
                    description[pair[0]] = value.attr("get_params_dict")();
            }
            return description;
        },
        py::arg("cls"));
    get_config.attr("__doc__") = py::str(
        "Returns a dictionary with all the configurable parameters of the blackbox.\n"
        "Each parameter has its type (int, float, bool or categorical), its domain and its\n"
        "default value.");
    annotate(get_config, {}, typing.attr("Dict")[py::make_tuple(str_type, typing.attr("Dict")[py::make_tuple(str_type, str_type)])]);
    cls.attr("get_config", wrap(get_config));

    py::object set_default = cls.function(
        "set_default", nullptr,
        [self_class](py::object cls_or_self, py::object key, py::object value, py::object check_domain) {
            if (truth(check_domain) && !contains(cls_or_self.attr("get_config")(), key)) raise_cannot_configure(key);
            // Called on an object, this is the same as set and touches no class default. Called on
            // a class, it changes what objects constructed later start with; existing ones keep
            // their configured values, because the constructor copied the defaults into them.
            if (is_instance(cls_or_self, *self_class)) {
                cls_or_self.attr("set")(key, value, check_domain);
                return;
            }
            // Each class records into a dict of its own, never through a base's.
            py::object own = cls_or_self.attr("__dict__");
            // The test looks in the class's own __dict__ because a normal attribute read would
            // find an inherited dict and take it for this class's. For Sub derived from BlackBox,
            // the first Sub.set_default("a", 2) creates Sub's dict and leaves the one on BlackBox
            // empty.
            if (!contains(own, py::str("_DEFAULT_CONFIG"))) py::setattr(cls_or_self, "_DEFAULT_CONFIG", py::dict());
            py::object defaults = cls_or_self.attr("_DEFAULT_CONFIG");
            if (PyObject_SetItem(defaults.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
        },
        py::arg("cls"), py::arg("key"), py::arg("value"), py::arg("check_domain") = true);
    set_default.attr("__doc__") = py::str(
        "Sets the value of a parameter in the default configuration.\n"
        "Raises KeyError if the parameter is not found in the blackbox.");
    annotate(set_default, {{"key", str_type}, {"check_domain", bool_type}});
    cls.attr("set_default", wrap(set_default));

    // Pairs are applied one by one, in the order of the mapping, and an unknown name stops the
    // loop with KeyError. Pairs before it stay applied: {"a": 1, "zzz": 2} with only a declared
    // raises, but a is 1 afterwards.
    cls.def("configure",
            [](py::object self, py::object cfg) {
                for (py::handle item : items_of(cfg)) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    self.attr("set")(pair[0], pair[1]);
                }
            },
            py::arg("self"), py::arg("cfg"));

    cls.attr("configure_default",
             wrap(cls.function("configure_default", nullptr,
                               [](py::object cls_or_self, py::object cfg) {
                                   for (py::handle item : items_of(cfg)) {
                                       py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                                       cls_or_self.attr("set_default")(pair[0], pair[1]);
                                   }
                               },
                               py::arg("cls"), py::arg("cfg"))));

    cls.attr("get_constraints",
             wrap(cls.function("get_constraints", nullptr,
                               [](py::object cls_or_self) {
                                   if (!truth(cls_or_self.attr("_has_implemented_config")()))
                                       raise(PyExc_TypeError, "Configuration not implemented");
                                   // The tuning module is imported when the method is called, so
                                   // building the class does not require it. The whole config is
                                   // wrapped in that module's Dict, which works out the
                                   // constraints for all the parameters together.
                                   py::object dict_parameter = py::module_::import("kelvane.tuning").attr("Dict");
                                   return dict_parameter(cls_or_self.attr("config")).attr("get_constraints")();
                               },
                               py::arg("cls"))));

    py::object get = cls.function(
        "get", nullptr,
        [](py::object self, py::object key) -> py::object {
            // The name is checked against the description before configured is looked at. A value
            // stored by set with check_domain false under an undeclared name is therefore kept in
            // configured, and passed on by PythonBlackBox.run, but get raises KeyError for it.
            py::object description = self.attr("get_config")();
            if (!contains(description, key)) raise_cannot_configure(key);
            py::object configured = self.attr("configured");
            // A configured value wins over the declared default, even when it is None or 0,
            // because the test is for the key and not for the value. The fallback serves names
            // that are declared but were not set on this object.
            if (contains(configured, key)) return configured[key];
            return description[key][py::str("default")];
        },
        py::arg("self"), py::arg("key"));
    get.attr("__doc__") = py::str("Returns the value assigned to a parameter name.");
    annotate(get, {{"key", str_type}},
             typing.attr("Union")[py::make_tuple(builtin("int"), builtin("float"), bool_type, str_type)]);
    cls.attr("get", get);

    py::object set = cls.function(
        "set", nullptr,
        [](py::object self, py::object key, py::object value, py::object check_domain) {
            // Despite its name, check_domain guards only the parameter name; the value is stored
            // without being compared with the parameter's type or range. Each checked call builds
            // the description again through get_config.
            if (truth(check_domain) && !contains(self.attr("get_config")(), key)) raise_cannot_configure(key);
            py::object configured = self.attr("configured");
            if (PyObject_SetItem(configured.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
        },
        py::arg("self"), py::arg("key"), py::arg("value"), py::arg("check_domain") = true);
    set.attr("__doc__") = py::str(
        "Sets the value of a parameter.\n"
        "Raises KeyError if the parameter is not found in the blackbox.");
    annotate(set, {{"key", str_type}, {"check_domain", bool_type}});
    cls.attr("set", set);

    cls.def("run", [](py::object) { raise(PyExc_TypeError, "Run not implemented"); }, py::arg("self"));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// The parameters come from fn instead of a config attribute. Unless a subclass declares config,
// the base constructor finds no declared defaults to store, so configured starts with the recorded
// class defaults only. A parameter that was never set is therefore left out of the keywords run
// passes, while get still reports the default from fn's description.
py::object build_python_blackbox(py::module_ &m, py::handle blackbox) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(m, "PythonBlackBox", py::make_tuple(blackbox));
    cls.attr("__doc__", py::str(
        "Black box of a Python function: PythonBlackBox(fn).\n"
        "\n"
        "Its parameters are those of the configurable function fn (see\n"
        "kelvane.tuning.CfgCall); run(*args, **kwargs) calls fn with the configured\n"
        "values as keyword arguments, those given to run taking precedence, and returns\n"
        "what fn returns.\n"
        "\n"
        "It takes no ExecutionConstraints: run calls fn in the calling process, without\n"
        "limits. Experiments (RunningScenario) and configurators run such a function under\n"
        "their limits, each run a job of its own."));
    cls.def("__init__",
            [self_class](py::object self, py::object fn) {
                // Both attributes are set before the base constructor runs. That constructor may
                // call set, which calls get_config, which reads _cfg_call and through it fn and
                // _lazy_cfg_call.
                self.attr("fn") = fn;
                self.attr("_lazy_cfg_call") = py::none();
                // The class is named explicitly through the slot. Taking the type of self instead
                // would make an object of a subclass find this same constructor again and recurse
                // without end.
                kelvane::core::super_of(*self_class, self).attr("__init__")();
            },
            py::arg("self"), py::arg("fn"));
    py::object cfg_call = cls.function(
        "_cfg_call", nullptr,
        [](py::object self) -> py::object {
            py::object cfg_call_type = py::module_::import("kelvane.tuning").attr("CfgCall");
            // The CfgCall is built on the first read and kept, so constructing a black box alone
            // does not build it. If building it raises, the attribute stays None and the next read
            // tries again.
            if (py::object(self.attr("_lazy_cfg_call")).is_none()) self.attr("_lazy_cfg_call") = cfg_call_type(self.attr("fn"));
            return self.attr("_lazy_cfg_call");
        },
        py::arg("self"));
    cls.attr("_cfg_call", builtin("property")(cfg_call));
    py::module_ typing = py::module_::import("typing");
    py::object str_type = builtin("str");
    // An ordinary method here, not wrapped as in the base, because the description depends on the
    // fn of one object. It needs an instance, and so does get_constraints below.
    py::object get_config = cls.function(
        "get_config", nullptr, [](py::object self) { return self.attr("_cfg_call").attr("get_params_dict")(); },
        py::arg("self"));
    get_config.attr("__doc__") = py::str(
        "The ParameterDescription of fn's configurable parameters, CfgCall(fn).get_params_dict():\n"
        "parameter name to its description.\n"
        "\n"
        "Raises ValueError \"CfgCall expects a function with the @ac decorator\" when fn is\n"
        "not decorated with ac.");
    annotate(get_config, {}, typing.attr("Dict")[py::make_tuple(str_type, typing.attr("Dict")[py::make_tuple(str_type, str_type)])]);
    cls.attr("get_config", get_config);
    py::object get_constraints = cls.function(
        "get_constraints", nullptr, [](py::object self) { return self.attr("_cfg_call").attr("get_constraints")(); },
        py::arg("self"));
    get_constraints.attr("__doc__") = py::str(
        "The constraint description of fn's configurable parameters, CfgCall(fn).get_constraints().\n"
        "\n"
        "Raises ValueError \"CfgCall expects a function with the @ac decorator\" when fn is\n"
        "not decorated with ac.");
    cls.attr("get_constraints", get_constraints);
    py::object run = cls.function(
        "run", nullptr,
        [](py::object self, py::args args, py::kwargs kwargs) {
            // The explicit copy matters: converting to py::dict keeps a reference to an existing
            // dict instead of copying it, so the update would write into configured. With
            // configured {"a": 1, "b": 2}, run(b=5) calls fn(a=1, b=5) and b stays 2 for the next
            // run.
            py::dict keywords = py::dict(self.attr("configured").attr("copy")());
            keywords.attr("update")(kwargs);
            return self.attr("fn")(*args, **keywords);
        },
        py::arg("self"));
    run.attr("__doc__") = py::str(
        "Calls fn with the positional arguments given and, as keywords, the configured values\n"
        "updated with the keywords given (those given win; the configuration stays as it was),\n"
        "and returns what fn returns; an exception of fn propagates unchanged.\n"
        "\n"
        "fn runs in the calling process, without limits: a sleep, an os._exit or a crash in\n"
        "fn acts on the caller.");
    cls.attr("run", run);
    py::object built = cls.build();
    *self_class = built;
    return built;
}

// The attribute _parsed drives the parsing: None means nothing has been parsed since the last
// reset, anything else is the cached result. A subclass's run calls this class's run first to
// clear it, then makes its output available through stdout. The first read of a tag or of parsed
// then goes through _lazy_parse to parse_output.
py::object build_parsing_blackbox(py::module_ &m, py::handle blackbox) {
    auto self_class = std::make_shared<py::object>();
    ClassBuilder cls(m, "ParsingBlackBox", py::make_tuple(blackbox));
    cls.attr("__doc__", py::str(
        "Abstract black box whose standard output is parsed with a ParsingInfo.\n"
        "\n"
        "Subclasses implement get_parsing_info, stdout and stderr. Each run discards\n"
        "the values parsed from the previous one; they are parsed again on first use\n"
        "and read as attributes (box.sat) or through parsed. Before a run, reading one\n"
        "raises RuntimeError."));
    cls.def("__init__",
            [self_class](py::object self) {
                // The entry has to exist in the object's own dict. Otherwise _lazy_parse's read of
                // _parsed would fail the normal lookup and end up in __getattr__ below.
                self.attr("_parsed") = py::none();
                kelvane::core::super_of(*self_class, self).attr("__init__")();
            },
            py::arg("self"));

    py::object property = builtin("property");
    const kelvane::core::Params self_only{"self"};
    auto abstract = [&](const char *name) {
        // The bodies return None and serve only as placeholders for the mark. A property takes
        // over the abstract mark of its getter, so stdout and stderr count as abstract just like
        // the plain method.
        py::object fn = cls.function(name, &self_only, [](py::object) { return py::none(); });
        kelvane::core::mark_abstract(fn);
        return fn;
    };
    cls.attr("get_parsing_info", abstract("get_parsing_info"));
    cls.attr("stdout", property(abstract("stdout")));
    cls.attr("stderr", property(abstract("stderr")));

    cls.def("reset_parsing", [](py::object self) { self.attr("_parsed") = py::none(); }, py::arg("self"));
    // Feeds stdout line by line to a new parser and returns what it collected, without storing it;
    // _lazy_parse does the storing. A get_parsing_info that gives None means there is nothing to
    // parse, and the result is None. Empty output feeds no lines at all.
    cls.def("parse_output",
            [](py::object self) -> py::object {
                py::object info = self.attr("get_parsing_info")();
                if (info.is_none()) return py::none();
                py::object general_parser = py::module_::import("kelvane.internalutils").attr("GeneralParser");
                py::object parser = general_parser(info, py::none());
                py::object process_line = parser.attr("process_line");
                py::object lines = self.attr("stdout").attr("splitlines")();
                for (py::handle line : lines) process_line(line);
                return parser.attr("parsed");
            },
            py::arg("self"));
    // Because None is also the mark for not parsed, a parse_output that returns None is called
    // again on each use. Any other result is kept until reset_parsing.
    cls.def("_lazy_parse",
            [](py::object self) {
                if (py::object(self.attr("_parsed")).is_none()) self.attr("_parsed") = self.attr("parse_output")();
            },
            py::arg("self"));
    // Python calls this only after the normal lookup has failed, or when a property getter raised
    // AttributeError, which is how SatexBlackBox's sat and model get here. Names that are not tags
    // end in AttributeError without parsing anything, so hasattr works before a run; only a tag
    // can lead to the RuntimeError.
    cls.def("__getattr__",
            [](py::object self, py::object key) -> py::object {
                // The object's dict is read through the C API because an attribute read could come
                // back into this method. This call returns a new reference, hence the steal, while
                // the item lookup below returns a borrowed one and signals a missing key and an
                // error both by null, hence the check of PyErr_Occurred.
                PyObject *own = PyObject_GenericGetDict(self.ptr(), nullptr);
                if (own == nullptr) throw py::error_already_set();
                py::object own_dict = py::reinterpret_steal<py::object>(own);
                PyObject *found = PyDict_GetItemWithError(own_dict.ptr(), key.ptr());
                if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
                if (PyErr_Occurred()) throw py::error_already_set();
                std::string name = text_of(key);
                bool dunder = name.size() >= 2 && name.compare(0, 2, "__") == 0 && name.size() >= 2 &&
                              name.compare(name.size() - 2, 2, "__") == 0;
                // Protocols such as copy and pickle probe for names like __deepcopy__, possibly on
                // an object whose constructor has not run, and the base constructor probes for
                // config. These names are refused before get_parsing_info, which a subclass may
                // implement with attributes that are not set yet.
                if (dunder || name == "config") {
                    PyErr_SetNone(PyExc_AttributeError);
                    throw py::error_already_set();
                }
                py::object info = self.attr("get_parsing_info")();
                if (info.is_none() || !contains(info.attr("tags"), key)) {
                    PyErr_SetNone(PyExc_AttributeError);
                    throw py::error_already_set();
                }
                try {
                    self.attr("_lazy_parse")();
                } catch (py::error_already_set &error) {
                    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass
                    // unchanged and are not reported as a missing run.
                    if (!error.matches(PyExc_Exception)) throw;
                    py::object cause = error.value();
                    py::object runtime = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("BlackBox has not been run.");
                    // Both setters take over the reference they are given, so each gets one of its
                    // own. Setting cause and context together gives the same links as "raise ...
                    // from" in Python and keeps the original error visible in the traceback.
                    PyException_SetCause(runtime.ptr(), cause.release().ptr());
                    PyException_SetContext(runtime.ptr(), py::object(error.value()).release().ptr());
                    kelvane::core::raise_instance(runtime);
                }
                return self.attr("_parsed")[key];
            },
            py::arg("self"), py::arg("key"));
    // Only discards the old values; running something is the subclass's part. An override that
    // skips this call would keep answering with the values parsed from the previous run.
    cls.def("run", [](py::object self) { self.attr("reset_parsing")(); }, py::arg("self"));
    py::object parsed = cls.function("parsed", nullptr,
                                     [](py::object self) -> py::object {
                                         // Errors from reading stdout or from the parser are not
                                         // converted here; the change to RuntimeError belongs to
                                         // __getattr__. A ValueError from stdout, for instance,
                                         // reaches the caller as it is.
                                         self.attr("_lazy_parse")();
                                         return self.attr("_parsed");
                                     },
                                     py::arg("self"));
    parsed.attr("__doc__") = py::str(
        "Dictionary with all the parsed elements from the execution.\n"
        "Accessible after the execution has finished.");
    cls.attr("parsed", property(parsed));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

}  // namespace kelvane::blackbox
