// kelvane.abstractscenario.abstractscenario: the scenario base object, its directory
// (description, pickle, entry-point script), loading it back, and the scenario command line.
#include "kelvane/abstractscenario/loading.hpp"
#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/abstractscenario/writing.hpp"
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/held_stops.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::def_function;
using kelvane::core::raise;

namespace kelvane::scenario {

namespace {

// generate_abstract_scenario copies the template to this name, and run_main_template and
// _get_entrypoint_path look for it there, so directories generated earlier depend on it staying
// the same.
const char *const ENTRYPOINT_NAME = "python_entrypoint.py";
const char *const TEMPLATE_NAME = "python_entrypoint_template.template";

const char *const PICKLE_MESSAGE =
    "Scenario generation with Kelvane requires pickling of objects.\n"
    "There was an error trying to serialize your objects and dumping them into the scenario.\n"
    "Please reformat your code so it is compatible with pickle";

// Begins with a space because generate_abstract_scenario puts it straight after the resolved path:
// "You have tried to create a new scenario in /tmp/exp where one exists already."
const char *const REGENERATION_MESSAGE =
    " where one exists already.\n"
    "Moreover, you are trying to do that while executing an scenario.\n"
    "This error probably happened because you are creating your scenario in the same file that is imported at "
    "runtime by Kelvane without using if __name__ == \"__main__\"\n"
    "You can fix this by either defining the scenario generation in a separate file or adding if __name__ == "
    "\"__main__\" before calling generate_scenario()";

py::object blackbox(const char *name) { return module("kelvane.blackbox").attr(name); }

// Makes the exception without raising it; callers hand it to raise_instance. The message stays a
// Python str, so a path with surrogate escapes can be part of it.
py::object value_error(py::handle message) { return module("builtins").attr("ValueError")(message); }

// The scenario pickled in memory, so that a failure leaves nothing on disk.
py::bytes pickled(py::handle scenario) {
    try {
        return module("pickle").attr("dumps")(scenario);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through as
        // they are instead of being reported as a pickling problem.
        if (!e.matches(PyExc_Exception)) throw;
        raise_from(PyExc_ValueError, PICKLE_MESSAGE, e.value());
    }
}

void write_bytes(py::handle path, py::handle data) {
    py::object file = module("builtins").attr("open")(path, "wb");
    try {
        file.attr("write")(data);
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    // Buffered bytes may reach the disk only at this close, so it stands outside the try: a full
    // disk noticed here is raised to the caller, and generate_abstract_scenario then removes its
    // new directory.
    file.attr("close")();
}

// Opens the file in the default text encoding. The JSON written here comes from json.dumps with
// its default escaping, which is plain ASCII, so a script path with other characters does not
// depend on that encoding.
void write_text(py::handle path, py::handle text) {
    py::object file = module("builtins").attr("open")(path, "w");
    try {
        file.attr("write")(text);
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// Opens `name` in the scenario directory `dir`; a missing one means that `dir` holds no
// scenario, which the command line reports in one line.
py::object open_scenario_file(py::handle dir, py::handle name, const char *mode) {
    py::object path = path_of(dir).attr("__truediv__")(name);
    try {
        return module("builtins").attr("open")(path, mode);
    } catch (py::error_already_set &e) {
        // Other failures, such as a permission error or a directory in place of the file, are
        // rethrown without the "holds no scenario" text, since they do not show that the file is
        // missing.
        if (e.matches(PyExc_FileNotFoundError))
            mark_user_error(e.value(), py::str("{} holds no scenario: {} not found")
                                           .format(module("os").attr("path").attr("abspath")(dir), name));
        throw;
    }
}

// A scenario file that is empty or cannot be read back (a write cut short by a full disk, a
// copy that stopped): the directory holds no scenario either.
void mark_damaged(py::error_already_set &e, py::handle dir, py::handle name, py::handle file) {
    py::module_ os = module("os");
    bool empty = false;
    try {
        // The size is read from the open descriptor, so callers must mark the error before they
        // close the file. If this query fails itself, `empty` stays false and the message says "is
        // damaged" with the original error, which remains the one reported.
        empty = py::int_(os.attr("fstat")(file.attr("fileno")()).attr("st_size")).cast<long long>() == 0;
    } catch (py::error_already_set &) {
    }
    py::str what = empty ? py::str("is empty") : py::str("is damaged ({})").format(e.value());
    py::object shown = os.attr("path").attr("abspath")(dir);
    mark_user_error(e.value(), py::str("{} holds no scenario: {} {}").format(shown, name, what));
}

// Two nested tries keep the order right: the inner one marks the error while the file is still
// open, as mark_damaged needs, and the outer one closes the file for marked and unmarked errors
// alike. Both JSONDecodeError and UnicodeDecodeError are ValueErrors, so one test covers broken
// JSON and broken text.
py::object read_description(py::handle dir, py::handle name) {
    py::object file = open_scenario_file(dir, name, "r");
    py::object data;
    try {
        try {
            data = module("json").attr("load")(file);
        } catch (py::error_already_set &e) {
            // Undecodable JSON or text: json.load runs no code of the user's.
            if (e.matches(PyExc_ValueError)) mark_damaged(e, dir, name, file);
            throw;
        }
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

// As a str, which may hold surrogate escapes: a path need not be UTF-8.
py::str realpath(py::handle path) { return module("os").attr("path").attr("realpath")(path); }

// The creating scripts whose scenarios are being loaded (their import and the unpickling,
// which may import them again under their module names) in this process or in one of its
// ancestors, as a JSON list in the environment: a process started meanwhile inherits the list.
const char *const LOADING_VARIABLE = "KELVANE_LOADING_SCRIPTS";

// Parses the variable anew on each call, so a caller may append to the result without touching the
// environment. An unset variable, text that is not JSON and JSON that is not a list all count as
// an empty list.
py::list scripts_being_loaded(py::handle environ) {
    py::object text = environ.attr("get")(LOADING_VARIABLE);
    if (!text.is_none()) {
        try {
            py::object value = module("json").attr("loads")(text);
            if (PyList_Check(value.ptr())) return value;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return py::list();
}

const char *const PUT_UNDER_MAIN =
    " Put the code that generates, submits or runs the experiment under if __name__ == \"__main__\":";

// `why` has to end as a full sentence, because PUT_UNDER_MAIN follows it directly and starts with
// a space.
[[noreturn]] void raise_runs_at_import(py::handle script, const std::string &why) {
    raise_user_error(PyExc_RuntimeError, py::str("The script {} runs its experiment when it is imported: {}{}")
                                             .format(script, why, PUT_UNDER_MAIN));
}

// Runs `body` with `path` added to the loading list, which is restored afterwards.
template <class Body>
void while_loading(const py::str &path, Body &&body) {
    py::object environ = module("os").attr("environ");
    py::list loading = scripts_being_loaded(environ);
    // The raw text is kept, not the parsed list, so that restoring puts back exactly what was
    // there, even if it was not valid JSON. None means the variable was unset, and restoring then
    // removes it.
    py::object previous = environ.attr("get")(LOADING_VARIABLE);
    loading.append(path);
    // Assigning through os.environ also changes the environment that child processes inherit,
    // which is how a process started by `body` learns of this load. Loads nest: inside a load of
    // A, loading B makes the list [A, B], and the end of B brings back [A]. json.dumps escapes
    // surrogates, so a path that is not UTF-8 survives the round trip.
    environ[LOADING_VARIABLE] = module("json").attr("dumps")(loading);
    auto restore = [&]() {
        if (previous.is_none())
            environ.attr("pop")(LOADING_VARIABLE, py::none());
        else
            environ[LOADING_VARIABLE] = previous;
    };
    try {
        body();
    } catch (py::error_already_set &) {
        restore();
        throw;
    }
    restore();
}

// The creating script, imported from its own file once per resolved path. A module of the
// same name imported from elsewhere (a `test` package, another script with that stem) is
// never taken in its place. `outer_loads` is the loading list from before this load began: a
// script in it started this process while it was being loaded, and running it once more here
// would never end.
py::object import_script(py::dict loaded, py::object script_path, const py::list &outer_loads) {
    // The resolved path is the key, so two links to one script share a module, while two scripts
    // with the same stem in different folders stay apart.
    py::str key = realpath(script_path);
    if (loaded.contains(key)) return loaded[key];
    py::dict modules = module("sys").attr("modules");
    py::str name(script_path.attr("stem"));
    // The script may have been imported already under its stem by ordinary code. Taking that
    // module when its file is the same avoids running the script twice and having two copies of
    // its classes. Some modules have no __file__, or None there; those are passed over.
    if (modules.contains(name)) {
        py::object existing = modules[name];
        py::object file = py::getattr(existing, "__file__", py::none());
        if (!file.is_none() && equal(realpath(file), key)) {
            loaded[key] = existing;
            return existing;
        }
    }
    if (!truth(module("os").attr("path").attr("isfile")(key))) {
        py::object error = module("builtins").attr("ImportError")(
            py::str("Cannot import the script that created the scenario: {} not found").format(script_path),
            py::arg("name") = name, py::arg("path") = key);
        mark_user_error(error);
        core::raise_instance(error);
    }
    // The culprit is the innermost script of the outer load, whose top-level code started this
    // process: the script recorded here may be a guarded one that only imported it.
    if (outer_loads.contains(key))
        raise_runs_at_import(outer_loads[py::len(outer_loads) - 1],
                             "every load of the experiment imports that script, whose top-level code started this "
                             "process, which would load it again, without end.");
    // The loader is given explicitly because spec_from_file_location otherwise picks one by file
    // suffix, and returns None for a script whose name does not end in a suffix it knows.
    py::module_ util = module("importlib.util");
    py::object loader = module("importlib.machinery").attr("SourceFileLoader")(name, key);
    py::object script_location = util.attr("spec_from_file_location")(name, key, py::arg("loader") = loader);
    py::object script = util.attr("module_from_spec")(script_location);
    // The module is registered before it runs, as Python's import does, so that code which imports
    // it by name meanwhile finds this one. When the name is already taken by a module from another
    // file, that one keeps its place and the script runs unregistered, reachable through `loaded`
    // alone.
    bool registered = !modules.contains(name);
    if (registered) modules[name] = script;
    try {
        loader.attr("exec_module")(script);
    } catch (py::error_already_set &) {
        // Undoes the registration after a failed run, so that a half-initialised module is not
        // picked up by a later import. The entry is removed only if it is still this module: the
        // script may have deleted or replaced it while running.
        if (registered && modules.contains(name) && py::object(modules[name]).is(script)) PyDict_DelItem(modules.ptr(), name.ptr());
        throw;
    }
    // Stored only after the script has run to its end, so a failed import is tried again by the
    // next load.
    loaded[key] = script;
    return script;
}

// State shared by the methods and functions built here. It is created before the classes are: the
// lambdas of build_abstract_scenario capture the shared pointer while `scenario` and `annotation`
// are still empty and read them at call time, after the init function has filled them in.
// `loaded_scripts` maps a resolved script path to its module, and is the same dict that Python
// sees as _loaded_scripts.
struct Classes {
    py::object scenario;
    py::object annotation;  // the process-wide GlobalAbstractScenarioAnnotation
    py::object execution_constraints;
    py::dict loaded_scripts;
};

// The resolved source file of a top-level module that the unpickler is about to import for the
// first time (the creating script under its module name, when its folder is on the search
// path), so that the loading list names it while it runs; None for anything else.
py::object first_import_source(py::handle module_name) {
    if (!PyUnicode_Check(module_name.ptr())) return py::none();
    py::str name = py::reinterpret_borrow<py::str>(module_name);
    // A dotted name belongs to a package, and a module in sys.modules will not run again, so
    // neither needs an entry in the loading list.
    if (truth(name.attr("__contains__")(".")) || module("sys").attr("modules").contains(name)) return py::none();
    py::object origin = py::none();
    try {
        py::object module_spec = module("importlib.util").attr("find_spec")(name);
        if (!module_spec.is_none()) origin = module_spec.attr("origin");
    } catch (py::error_already_set &e) {
        // An ordinary failure to find the module is not reported here: with None the caller goes
        // on to the base find_class, whose own import raises the error in its usual form.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    // The origin can be None, as for a namespace package, or a word such as "built-in" that is no
    // path; isfile rules out the latter.
    if (!PyUnicode_Check(origin.ptr()) || !truth(module("os").attr("path").attr("isfile")(origin))) return py::none();
    return realpath(origin);
}

// The scenario pickled in `scenario_path`, with `__main__` references resolved against `script`.
py::object unpickle(const std::shared_ptr<Classes> &classes, py::handle m, py::object script,
                    py::object scenario_path) {
    // A new Unpickler subclass is built on each call, because its find_class has this load's
    // script bound into it. The base is pickle.Unpickler, whose load calls find_class for the
    // globals that the pickle names.
    py::object base = module("pickle").attr("Unpickler");
    ClassBuilder unpickler(m, "CustomUnpickler", py::make_tuple(base));
    unpickler.nested_in("AbstractScenario.load_pickle.<locals>");
    unpickler.def("find_class",
                  [script, base](py::object self, py::object module_name, py::object name) -> py::object {
                      // What the creating script defined was pickled under "__main__", the name it
                      // had when it was run. In a job __main__ is another program, so the name is
                      // looked up in the imported script instead: a recorded __main__.solve
                      // becomes script.solve.
                      if (equal(module_name, py::str("__main__"))) return script.attr(name);
                      py::object source = first_import_source(module_name);
                      if (source.is_none()) return base.attr("find_class")(self, module_name, name);
                      py::object found;
                      // The first import runs the module's top-level code. Naming its file in the
                      // loading list for that time lets refuse_while_loading notice a generate
                      // call made by that code.
                      while_loading(source, [&]() { found = base.attr("find_class")(self, module_name, name); });
                      return found;
                  },
                  py::arg("self"), py::arg("module"), py::arg("name"));
    py::object custom = unpickler.build();

    py::object name = classes->scenario.attr("PKL_NAME");
    py::object file = open_scenario_file(scenario_path, name, "rb");
    py::object loaded;
    try {
        try {
            loaded = custom(file).attr("load")();
        } catch (py::error_already_set &e) {
            // Only the errors that a cut or corrupt stream typically gives are marked as damage.
            // Others, such as an ImportError or an AttributeError, may come from the user's
            // modules or classes and are passed on unmarked.
            if (e.matches(PyExc_EOFError) || e.matches(module("pickle").attr("UnpicklingError")))
                mark_damaged(e, scenario_path, name, file);
            throw;
        }
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return loaded;
}

bool is_bb_cls(py::handle value) {
    // issubclass raises TypeError for something that is not a class, so functions and BlackBox
    // objects are answered here with false.
    if (!truth(module("inspect").attr("isclass")(value))) return false;
    return is_subclass(value, blackbox("BlackBox"));
}

py::object build_abstract_scenario(py::module_ &m, std::shared_ptr<Classes> classes) {
    ClassBuilder cls(m, "AbstractScenario");
    cls.attr("PKL_NAME", py::str("abstract_scenario.pkl"));
    cls.attr("JSON_NAME", py::str("abstract_scenario.json"));

    cls.def("__init__",
            [](py::object self, py::object runnables, py::object constraints, py::object scenario_entrypoint) {
                // None stands for "not generated yet"; the scenario_dir property turns it into a
                // ValueError, and generate_abstract_scenario replaces it.
                self.attr("_scenario_dir") = py::none();
                // A shallow copy: entries added to or removed from the caller's dict later do not
                // change the scenario, but the runnables themselves are shared. The check then
                // works on the copy.
                self.attr("runnables") = runnables.attr("copy")();
                self.attr("_check_runnables")();
                self.attr("scenario_entrypoint") = scenario_entrypoint;
                // Recorded as an attribute, so it is pickled along with the scenario and still
                // tells the creating process's directory after a load in a job.
                self.attr("at_creation_cwd") = module("os").attr("getcwd")();
                self.attr("constraints") = py::none();
                self.attr("_init_contraints")(constraints);
            },
            py::arg("self"), py::arg("runnables"), py::arg("constraints"), py::arg("scenario_entrypoint"));

    // Accepts three kinds of value: a Python function, a BlackBox subclass and a BlackBox
    // instance. FunctionType covers def and lambda but not built-ins such as len, nor a
    // functools.partial, which are refused. An empty dict passes, as there is nothing to check.
    cls.def("_check_runnables",
            [](py::object self) {
                py::object runnables = self.attr("runnables");
                if (!PyDict_Check(runnables.ptr())) raise(PyExc_ValueError, "Expected runnables as dictionary");
                py::object function_type = module("types").attr("FunctionType");
                py::object isclass = module("inspect").attr("isclass");
                py::object black_box = blackbox("BlackBox");
                py::handle type_type = reinterpret_cast<PyObject *>(&PyType_Type);
                py::list values = py::list(runnables.attr("values")());
                for (py::handle value : values) {
                    bool is_fn = is_instance(value, function_type);
                    bool is_cls = truth(isclass(value));
                    bool is_obj = !is_instance(value, type_type);
                    bool is_obj_bb = is_obj && is_instance(value, black_box);
                    // The is_cls test has to come first, because issubclass raises for a value
                    // that is not a class.
                    bool is_blackbox_cls = is_cls && is_subclass(value, black_box);
                    if (!(is_blackbox_cls || is_fn || is_obj_bb)) {
                        // Instances often have no __name__, so their repr is shown instead: the
                        // value 3 is reported as "Runnable 3", the built-in len as "Runnable len".
                        py::object name = py::getattr(value, "__name__", py::none());
                        std::string shown = name.is_none() ? text_of(py::repr(value)) : text_of(name);
                        raise(PyExc_TypeError,
                              "Runnable " + shown + " is neither of [a function OR a blackbox (class OR object)]");
                    }
                }
            },
            py::arg("self"));

    // Assigns only after the type check, so a refused value leaves `constraints` as it was, None
    // during construction. The message shows the type as Python prints it, for example <class
    // 'dict'>.
    cls.def("_init_contraints",
            [classes](py::object self, py::object constraints) {
                if (!is_instance(constraints, classes->execution_constraints))
                    raise(PyExc_TypeError, "Expected constraints to be ExecutionConstraints, found " +
                                               text_of(py::str(py::type::handle_of(constraints))));
                self.attr("constraints") = constraints;
            },
            py::arg("self"), py::arg("constraints"));

    cls.def_static("_is_bb_cls", [](py::object val) { return is_bb_cls(val); }, py::arg("val"));

    // Returns a stored object unchanged but makes a new instance from a BlackBox class on each
    // call, so state kept on such an instance does not carry over from one run to the next.
    // run_raw and get_command both get their runnable here.
    cls.def("_get_insance_bb",
            [](py::object self, py::object runnable_id) {
                py::object bb = get_item(self.attr("runnables"), runnable_id);
                if (!truth(self.attr("_is_bb_cls")(bb))) return bb;
                try {
                    return bb();
                } catch (py::error_already_set &e) {
                    // A constructor that fails with an ordinary exception becomes a TypeError with
                    // that exception as its cause; an interrupt or exit during construction is
                    // left alone.
                    if (!e.matches(PyExc_Exception)) throw;
                    raise_from(PyExc_TypeError,
                               "Exeception while trying to instantiate the BlackBox class: <" +
                                   text_of(bb.attr("__name__")) +
                                   "> in running\nMake sure your BlackBox class can be instantiated without "
                                   "parameters and does not raise exceptions\nIf necessary, consider using a "
                                   "BlackBox object instead",
                               e.value());
                }
            },
            py::arg("self"), py::arg("runnable_id"));

    cls.def("run_raw",
            [](py::object self, py::object runnable_id, py::args args, py::kwargs kwargs) {
                py::object bb = self.attr("_get_insance_bb")(runnable_id);
                py::dict options;
                options.attr("update")(kwargs);
                py::object system_black_box = blackbox("SystemBlackBox");
                if (is_instance(bb, system_black_box)) {
                    py::object process = blackbox("BlackBoxRedirection").attr("Process");
                    // These assignments follow the update with kwargs, so for a SystemBlackBox
                    // they replace any stdout, stderr or constraints the caller passed. Other
                    // black boxes get the caller's keywords unchanged.
                    options["stdout"] = process;
                    options["stderr"] = process;
                    options["constraints"] = system_black_box.attr("_DISABLE_CONSTRAINTS");
                }
                return bb.attr("run")(*args, **options);
            },
            py::arg("self"), py::arg("runnable_id"));

    cls.def("get_command",
            [](py::object self, py::object runnable_id, py::object instance, py::object seed) {
                py::object bb = self.attr("_get_insance_bb")(runnable_id);
                if (!is_instance(bb, blackbox("SystemBlackBox")))
                    raise(PyExc_TypeError,
                          "Can only extract commands from SystemBlackBox.\nFailed to extract command from " +
                              text_of(py::type::handle_of(bb).attr("__name__")));
                // The three steps work on each other's results: the instance and seed are put in
                // first, then the configuration is formatted, and the finished arguments are
                // verified. The return value of _verify_args is not used, so it can stop the
                // command only by raising.
                py::object args = bb.attr("_substitute_args")(instance, seed, bb.attr("constraints"));
                args = bb.attr("format_config")(args);
                bb.attr("_verify_args")(args);
                return args;
            },
            py::arg("self"), py::arg("runnable_id"), py::arg("instance"), py::arg("seed") = py::none());

    cls.def_property("scenario_dir", [](py::object self) {
        py::object dir = self.attr("_scenario_dir");
        if (dir.is_none()) raise(PyExc_ValueError, "Scenario directory not yet defined for this scenario");
        return dir;
    });

    cls.def("generate_abstract_scenario",
            [classes](py::object self, py::object path) {
                py::object target = path_of(path);
                py::object resolved = target.attr("resolve")();
                // Set before the scenario is pickled, so the directory is part of the pickled
                // attributes and a loaded scenario can answer scenario_dir without having been
                // generated in that process.
                self.attr("_scenario_dir") = resolved;
                // Fetched before anything is created: inspect.getfile raises when __main__ has no
                // file, as in an interactive session, and the failure then leaves no directory
                // behind.
                py::object module_path = self.attr("_get_module_path")();
                // lexists on the unresolved target also counts a link that points nowhere as
                // existing, where a test that follows links would report nothing there.
                if (truth(module("os").attr("path").attr("lexists")(target))) {
                    // In a job the usual cause is the creating script calling generate again as it
                    // is imported, so the longer message explains the __main__ guard. Elsewhere
                    // the short one is enough.
                    if (truth(classes->annotation.attr("execution")))
                        core::raise_instance(value_error(py::str("You have tried to create a new scenario in {}{}")
                                                             .format(resolved, REGENERATION_MESSAGE)));
                    core::raise_instance(value_error(py::str("Directory or File {} already exists").format(resolved)));
                }
                // Reached when the path is free. A script that picks a new directory name on each
                // run would pass the existence check above every time it is imported, so the
                // loading list has to stop it here.
                refuse_while_loading("generate_scenario was called");
                py::bytes data = pickled(self);
                // Constructed before any directory is made, because it notes now which parents are
                // missing; afterwards they could not be told from those that were there before.
                NewDirectory directory(target);
                try {
                    directory.create();
                    py::dict description;
                    description["module_path"] = module_path;
                    write_text(target.attr("__truediv__")(self.attr("JSON_NAME")),
                               module("json").attr("dumps")(description, py::arg("indent") = 4));
                    py::object entrypoint = target.attr("__truediv__")(ENTRYPOINT_NAME);
                    module("shutil").attr("copyfile")(
                        self.attr("_get_abstract_template_folder")().attr("__truediv__")(TEMPLATE_NAME), entrypoint);
                    py::module_ os = module("os");
                    py::object mode = os.attr("stat")(entrypoint).attr("st_mode");
                    // copyfile copies the content but not the permission bits, so the execute bit
                    // is added here. S_IEXEC is the owner's bit alone: a mode of 0644 becomes
                    // 0744.
                    os.attr("chmod")(entrypoint, mode | module("stat").attr("S_IEXEC"));
                    write_bytes(target.attr("__truediv__")(self.attr("PKL_NAME")), data);
                } catch (py::error_already_set &) {
                    // Takes back the target with whatever was written into it, and the parents
                    // made for it, so that a retry with the same path does not run into "already
                    // exists".
                    directory.remove_quietly();
                    throw;
                }
            },
            py::arg("self"), py::arg("path"));

    cls.def("save_pickle",
            [](py::object self, py::object path) {
                // Pickling comes before the file is opened, since mode "wb" empties it at once:
                // when pickling fails, a pickle saved earlier is still intact.
                py::bytes data = pickled(self);
                write_bytes(path_of(path).attr("__truediv__")(self.attr("PKL_NAME")), data);
            },
            py::arg("self"), py::arg("path"));

    // The path of the program being run, absolute and with links resolved, so that a job started
    // in another directory can find the script. Its value becomes module_path in the JSON file and
    // is what load_pickle imports.
    cls.def_static("_get_module_path", []() {
        py::object main = module("sys").attr("modules")["__main__"];
        py::object file = module("inspect").attr("getfile")(main);
        return path_of(file).attr("resolve")().attr("as_posix")();
    });

    cls.def("_get_entrypoint_path",
            [](py::object self) { return self.attr("scenario_dir").attr("__truediv__")(ENTRYPOINT_NAME); },
            py::arg("self"));

    cls.def("_get_abstract_template_folder",
            [m](py::object) {
                return path_of(m.attr("__file__")).attr("resolve")().attr("parent").attr("__truediv__")("templates");
            },
            py::arg("self"));

    cls.def_static("load_from_path",
                   [classes](py::object path) {
                       // Appended at the end, so modules found through earlier entries of the
                       // search path keep precedence over files in the scenario directory.
                       module("sys").attr("path").attr("append")(py::str(path));
                       py::object scenario_path = path_of(path);
                       py::object name = classes->scenario.attr("JSON_NAME");
                       py::object description = read_description(scenario_path, name);
                       py::object module_path;
                       try {
                           module_path = get_item(description, py::str("module_path"));
                       } catch (py::error_already_set &e) {
                           py::object shown = module("os").attr("path").attr("abspath")(scenario_path);
                           // KeyError means an object without that entry; TypeError means valid
                           // JSON of another shape, such as a list, which cannot be indexed by a
                           // string.
                           if (e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError))
                               mark_user_error(e.value(),
                                               py::str("{} holds no scenario: {} names no module_path").format(shown, name));
                           throw;
                       }
                       return classes->scenario.attr("load_pickle")(module_path, scenario_path);
                   },
                   py::arg("path"));

    // Built as a plain function first, so that the return annotation can be set on it before it is
    // wrapped in staticmethod and attached to the class.
    py::object load_pickle = cls.function(
        "load_pickle", nullptr,
        [classes, m](py::object module_path, py::object scenario_path) {
            py::object script_path = path_of(module_path);
            // Lets the script import the modules that lie beside it, as it could when it was run
            // directly and Python put its folder on the search path.
            module("sys").attr("path").attr("append")(py::str(script_path.attr("parent")));
            // Must be read before while_loading adds this script. Read afterwards, the list would
            // contain the script itself, and import_script would take this very load for an outer
            // one and refuse it.
            py::list outer_loads = scripts_being_loaded(module("os").attr("environ"));
            py::object loaded;
            // The whole load counts as loading: the unpickler may import the script once more
            // under its module name, when its folder is on the module search path.
            while_loading(py::str(realpath(script_path)), [&]() {
                // The script is imported while the arguments are evaluated, so it has run
                // completely before unpickle opens the pickle and resolves __main__ names in it.
                loaded = unpickle(classes, m, import_script(classes->loaded_scripts, script_path, outer_loads),
                                  scenario_path);
            });
            return loaded;
        },
        py::arg("module_path"), py::arg("scenario_path"));
    py::dict annotations;
    annotations["return"] = py::str("AbstractScenario");
    load_pickle.attr("__annotations__") = annotations;
    cls.attr("load_pickle", module("builtins").attr("staticmethod")(load_pickle));

    cls.def_static("run_main_template",
                   [](py::object scenario_path) {
                       py::str script(path_of(scenario_path).attr("__truediv__")(ENTRYPOINT_NAME).attr("resolve")());
                       py::module_ util = module("importlib.util");
                       // The module gets the file name as its __name__, not "__main__", so a block
                       // guarded by that test does not run while it is executed; main() is called
                       // explicitly below instead.
                       py::object entry_location = util.attr("spec_from_file_location")(ENTRYPOINT_NAME, script);
                       py::object entry = util.attr("module_from_spec")(entry_location);
                       try {
                           entry_location.attr("loader").attr("exec_module")(entry);
                       } catch (py::error_already_set &e) {
                           // The entry script can raise FileNotFoundError from its own code. Only
                           // when the script itself is absent does the error mean that the
                           // directory holds no scenario.
                           if (e.matches(PyExc_FileNotFoundError) && !truth(module("os").attr("path").attr("lexists")(script)))
                               mark_user_error(e.value(), py::str("{} holds no scenario: {} not found")
                                                              .format(module("os").attr("path").attr("abspath")(py::str(scenario_path)), ENTRYPOINT_NAME));
                           throw;
                       }
                       // Called outside the try, so a FileNotFoundError raised by the job itself
                       // is not examined as a possibly missing entry script.
                       entry.attr("main")();
                   },
                   py::arg("scenario_path"));
    return cls.build();
}

py::object build_context(py::module_ &m) {
    ClassBuilder cls(m, "AbstractScenarioContext");
    cls.def("__init__",
            [](py::object self, py::object original_wd, py::object scenario_path, py::kwargs kwargs) {
                self.attr("original_wd") = original_wd;
                self.attr("scenario_path") = scenario_path;
                // The remaining keywords are copied into one dict under `kwargs`; they do not
                // become attributes of the context.
                py::dict extra;
                extra.attr("update")(kwargs);
                self.attr("kwargs") = extra;
            },
            py::arg("self"), py::arg("original_wd"), py::arg("scenario_path"));
    return cls.build();
}

// The flag starts false and the class has a method to set it but none to clear it. The init
// function makes one instance, shared through Classes, which generate_abstract_scenario consults
// to choose its message.
py::object build_annotation(py::module_ &m) {
    ClassBuilder cls(m, "GlobalAbstractScenarioAnnotation");
    cls.def("__init__", [](py::object self) { self.attr("execution") = false; }, py::arg("self"));
    cls.def("set_execution_flag", [](py::object self) { self.attr("execution") = true; }, py::arg("self"));
    return cls.build();
}

py::object build_cli(py::module_ &m) {
    ClassBuilder cls(m, "CliAbstractScenario");
    cls.def("parse_args",
            [](py::object) -> py::object {
                py::module_ utils = module("kelvane.internalutils.utils");
                py::object parser = utils.attr("ErrorHandlerParser")(py::arg("description") = "Kelvane Scenario CLI");
                parser.attr("add_argument")("scenario_path", py::arg("type") = utils.attr("path_or_err"),
                                            py::arg("help") = "Path to the scenario");
                // parse_known_args returns the namespace and the arguments it did not recognise.
                // The latter are dropped here, but sys.argv is not changed, so the scenario's own
                // parser can still read them.
                py::tuple parsed = parser.attr("parse_known_args")();
                py::object namespace_ = parsed[0];
                return namespace_;
            },
            py::arg("self"));
    return cls.build();
}

// The file of the innermost module whose top-level code is running while it is imported (not
// the program itself): the module whose import made the call, directly or through its
// helpers. None when no such module is on the stack (a program started during a load).
py::object importing_module_file() {
    py::object frame = py::none();
    // PyEval_GetFrame gives a borrowed reference, hence the borrow, and null when no Python code
    // is running; the loop is then skipped and the result is None.
    if (PyFrameObject *current = PyEval_GetFrame())
        frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(current));
    py::object isfile = module("os").attr("path").attr("isfile");
    for (; !frame.is_none(); frame = frame.attr("f_back")) {
        py::object code = frame.attr("f_code");
        // Function frames are passed over, so a call made in a helper is traced to the module that
        // called it: if a.py calls helpers.submit() at its top level, the answer is a.py and not
        // the helper's file.
        if (text_of(code.attr("co_name")) != "<module>") continue;
        py::object name = frame.attr("f_globals").attr("get")("__name__");
        py::object file = code.attr("co_filename");
        if (PyUnicode_Check(name.ptr()) && text_of(name) == "__main__") continue;
        // Code run by exec from a string can also be named <module>, with a file name such as
        // "<string>". The isfile test skips it, and the walk goes on outwards.
        if (PyUnicode_Check(file.ptr()) && truth(isfile(file))) return realpath(file);
    }
    return py::none();
}

}  // namespace

namespace {

// os.fsencode turns surrogate escapes back into the original bytes, so the system calls below get
// the right name even when it is not UTF-8.
std::string fs_bytes(py::handle path) { return py::bytes(module("os").attr("fsencode")(path)).cast<std::string>(); }

// mkdir(2) of `path`, as os.mkdir: false when it exists already and that may be, an OSError
// naming it on any other failure.
bool make_directory(const std::string &path, bool may_exist) {
    // The process's umask reduces 0777, giving 0755 under a umask of 022.
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST && may_exist) return false;
    py::bytes name(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, module("os").attr("fsdecode")(name).ptr());
    throw py::error_already_set();
}

// Removes `path` and all it holds, without following links; errors are ignored.
void remove_tree_natively(const std::string &path) {
    // FTW_DEPTH visits a directory after its contents, with the type FTW_DP, so it is empty when
    // rmdir reaches it. The 16 limits how many directories nftw holds open at once.
    nftw(
        path.c_str(),
        [](const char *file, const struct stat *, int type, struct FTW *) {
            if (type == FTW_DP)
                ::rmdir(file);
            else
                ::unlink(file);
            // Zero tells nftw to go on, so one entry that cannot be removed does not keep the
            // others from being removed.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

// Looks for "execute" as the third element of sys.argv, after the program and one more argument.
// With a shorter argv, another command or no argv list at all, it does nothing. The entry point
// calls it before its slow steps, so that stops are held during the load as well.
void hold_stops_of_a_job() {
    py::object argv = py::getattr(module("sys"), "argv", py::none());
    if (!PyList_Check(argv.ptr()) || py::len(argv) < 3) return;
    py::object command = argv[py::int_(2)];
    if (PyUnicode_Check(command.ptr()) && text_of(command) == "execute") core::hold_stops();
}

NewDirectory::NewDirectory(py::handle target) : target_(path_of(target)) {
    py::object lexists = module("os").attr("path").attr("lexists");
    if (truth(lexists(target_))) return;
    target_bytes_ = fs_bytes(target_);
    // Walks up to the nearest existing ancestor and inserts at the front, so the list runs from
    // the outermost parent inwards, the order in which mkdir needs them. For a/b/c/d where only a
    // exists it holds a/b, a/b/c.
    for (py::object parent = target_.attr("parent"); !truth(lexists(parent)); parent = parent.attr("parent")) {
        missing_parents_.insert(missing_parents_.begin(), fs_bytes(parent));
        // The topmost path is its own parent; without this test the walk would not end if even
        // that were reported as missing.
        if (equal(parent, parent.attr("parent"))) break;
    }
    // Room for all of them is reserved now, so that the vector need not grow in create() between
    // making a parent and recording it for removal.
    made_parents_.reserve(missing_parents_.size());
    was_missing_ = true;
}

void NewDirectory::create() {
    // A parent made meanwhile by someone else is not ours to remove.
    for (const std::string &parent : missing_parents_)
        if (make_directory(parent, true)) made_parents_.push_back(parent);
    // Unlike a parent, the target may not exist: if another process made it after the constructor
    // looked, mkdir fails with EEXIST. target_made_ is set only after success, so remove_quietly
    // then leaves the other process's directory alone.
    make_directory(target_bytes_, false);
    target_made_ = true;
}

// For a target that other code has made instead of create(). It records the target and the parents
// found missing as made here, so that remove_quietly takes them back too. A target that existed at
// construction is not recorded and so stays.
void NewDirectory::made() {
    if (!was_missing_) return;
    target_made_ = true;
    made_parents_ = missing_parents_;
}

void NewDirectory::remove_quietly() {
    if (target_made_) {
        struct stat info {};
        // lstat does not follow links, so if the target has since been replaced by a link it is
        // not a directory here and is left alone.
        if (::lstat(target_bytes_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) remove_tree_natively(target_bytes_);
    }
    // Innermost first, since a directory must be empty before rmdir can remove it. rmdir fails on
    // one that holds something else by now, so a parent that others have started to use stays.
    for (auto parent = made_parents_.rbegin(); parent != made_parents_.rend(); ++parent) ::rmdir(parent->c_str());
    // Clearing the record makes a second call do nothing, even if someone has made the same
    // directories again by then.
    made_parents_.clear();
    target_made_ = false;
}

// `what` opens the explanation, as in "generate_scenario was called while a load of an experiment
// imported that script". Does nothing when the loading list is empty, that is, outside any load.
void refuse_while_loading(const std::string &what) {
    py::list loading = scripts_being_loaded(module("os").attr("environ"));
    std::size_t count = py::len(loading);
    if (count == 0) return;
    py::object culprit = importing_module_file();
    // The stack names the module whose import made the call. In a process started during a load no
    // such module is found, and the last entry of the list, the innermost load, is named instead.
    raise_runs_at_import(culprit.is_none() ? py::object(loading[count - 1]) : culprit,
                         what + " while a load of an experiment imported that script (in this process or in "
                                "one that started it); every job loads its experiment and imports the script again, "
                                "so each would start one more experiment, without end.");
}

}  // namespace kelvane::scenario

namespace kelvane {

using namespace kelvane::scenario;

void init_abstractscenario_abstractscenario(py::module_ &m) {
    auto classes = std::make_shared<Classes>();
    classes->execution_constraints = module("kelvane.blackbox").attr("ExecutionConstraints");
    m.attr("ExecutionConstraints") = classes->execution_constraints;
    m.attr("SCENARIO_ENTRYPOINT_NAME") = py::str(ENTRYPOINT_NAME);
    m.attr("_loaded_scripts") = classes->loaded_scripts;

    // The class can be stored only once it is built, so code that runs during the build must not
    // use classes->scenario; the lambdas do so when they are called.
    classes->scenario = build_abstract_scenario(m, classes);
    m.attr("AbstractScenario") = classes->scenario;
    m.attr("AbstractScenarioContext") = build_context(m);
    py::object annotation_type = build_annotation(m);
    m.attr("GlobalAbstractScenarioAnnotation") = annotation_type;
    classes->annotation = annotation_type();
    m.attr("abstract_scenario_annotation") = classes->annotation;
    py::object cli = build_cli(m);
    m.attr("CliAbstractScenario") = cli;

    def_function(m, "abstract_scenario_cli", [classes, cli]() {
        py::object args = cli().attr("parse_args")();
        classes->scenario.attr("run_main_template")(path_of(args.attr("scenario_path")));
    });
    def_function(m, "abstract_scenario_entrypoint",
                 [classes](py::object context) {
                     // Comes first, so that the stops of a job are held before the load starts,
                     // which may take long because it runs the creating script.
                     hold_stops_of_a_job();
                     // Has to precede the load, which is given "." as the directory.
                     module("os").attr("chdir")(py::str(context.attr("scenario_path")));
                     // Set before the load, because the load imports the creating script: if that
                     // script generates a scenario where one exists, the message can then explain
                     // the missing __main__ guard.
                     classes->annotation.attr("set_execution_flag")();
                     py::object scenario = classes->scenario.attr("load_from_path")(".");
                     // Loaded: Ctrl-C is the scenario's to handle from here on.
                     core::resume_interrupts();
                     // The entry point is an attribute of the instance, not of its class, so
                     // Python does not bind it and the scenario is passed explicitly.
                     scenario.attr("scenario_entrypoint")(scenario, context);
                 },
                 py::arg("context"));
    core::set_docs(m, {
        {"AbstractScenario",
         "AbstractScenario(runnables, constraints, scenario_entrypoint): the base of scenario\n"
         "directories (experiments, configurator scenarios).\n\n"
         "runnables: a dict from name to a function, a BlackBox object or a BlackBox class (made\n"
         "without arguments when run); constraints: the ExecutionConstraints of every run;\n"
         "scenario_entrypoint: the function that a load of the directory calls with the scenario\n"
         "and an AbstractScenarioContext. Raises ValueError when runnables is not a dict and\n"
         "TypeError for another runnable or for constraints of another type."},
        {"AbstractScenario.run_raw",
         "Runs the runnable runnable_id with args and kwargs, as its run method takes them; a\n"
         "SystemBlackBox runs without constraints, its output to this process's."},
        {"AbstractScenario.get_command",
         "The command line of the SystemBlackBox runnable_id for instance and seed, configuration\n"
         "included. Raises TypeError for any other runnable."},
        {"AbstractScenario.scenario_dir",
         "The resolved directory the scenario was generated in; ValueError before that."},
        {"AbstractScenario.generate_abstract_scenario",
         "Writes the scenario directory at path: the pickled scenario, the name of the script\n"
         "that made it, and the executable python_entrypoint.py. The scenario is pickled before\n"
         "anything is written. Raises ValueError when path exists, and RuntimeError when called\n"
         "while a load of a scenario imports the script."},
        {"AbstractScenario.save_pickle", "Writes the pickled scenario into the directory path."},
        {"AbstractScenario.load_from_path",
         "Loads the scenario of the directory path: imports the script that made it again and\n"
         "unpickles the scenario. Loading runs that script: load only directories you trust."},
        {"AbstractScenario.load_pickle",
         "Loads the scenario pickled in scenario_path, importing the script module_path first."},
        {"AbstractScenario.run_main_template",
         "Runs the main() of the python_entrypoint.py in scenario_path."},
        {"AbstractScenarioContext",
         "What a scenario's entry point receives: the caller's working directory (original_wd),\n"
         "the scenario directory (scenario_path) and the other keyword arguments (kwargs)."},
        {"GlobalAbstractScenarioAnnotation",
         "The process-wide mark that this process runs a job of a scenario (execution)."},
        {"GlobalAbstractScenarioAnnotation.set_execution_flag", "Marks this process as running a job of a scenario."},
        {"CliAbstractScenario", "The command line of a scenario directory: its path, then the scenario's own arguments."},
        {"CliAbstractScenario.parse_args",
         "Reads the scenario path from sys.argv (it must be a directory), leaving the rest; exits\n"
         "with status 2 on a usage error."},
        {"abstract_scenario_cli",
         "The command line of a scenario directory: runs the main() of its python_entrypoint.py."},
        {"abstract_scenario_entrypoint",
         "Runs a job in the scenario directory of context: changes to it, marks the process as a\n"
         "job, loads the scenario and calls its scenario_entrypoint with it and context."},
    });
}

}  // namespace kelvane
