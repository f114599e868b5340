/*
 * Serves the modules of a built-in table through Python's import system, running a C++ body for
 * each instead of reading a source file. install_importer sets data_dir first, because the paths
 * of specs and package directories are built from it, then puts an _Importer on sys.meta_path and
 * a hook on sys.path_hooks. The importer finds and executes modules, also under runpy, while the
 * hook gives pkgutil a listing that merges table rows with files on disk. import_from stands apart
 * and mirrors the import statement for C++ callers.
 */
#include "kelvane/core/importer.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/modules.hpp"

#include <dlfcn.h>

namespace kelvane::core {

namespace {

// Set once by install_importer and empty before that; module_file and the path hook build on it.
std::string data_dir;

// Asks the dynamic linker which shared object contains this very function, then takes the
// directory beside it. An extension at /site/kelvane.so gives /site/kelvane, and a bare file name
// gives ./kelvane.
std::string locate_data_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&locate_data_dir), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("cannot locate the kelvane extension file");
    std::string so_path = info.dli_fname;
    auto slash = so_path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : so_path.substr(0, slash);
    return dir + "/kelvane";
}

// kelvane.a.b -> <data>/a/b/__init__.py for a package, <data>/a/b.py otherwise.
std::string module_file(const ModuleEntry &entry, std::string *package_dir) {
    // Cutting off only the root name keeps the leading dot, which turns into the slash after
    // data_dir: .a.b becomes /a/b. For the root itself rel is empty, so its package directory is
    // data_dir.
    std::string rel = std::string(entry.name).substr(std::string("kelvane").size());
    for (char &c : rel)
        if (c == '.') c = '/';
    // package_dir is written only for a package; for a plain module the caller's string stays as
    // it was.
    if (entry.is_package) {
        *package_dir = data_dir + rel;
        return *package_dir + "/__init__.py";
    }
    return data_dir + rel + ".py";
}

// The strict lookup, for loader methods that must have a row: an unknown name raises ImportError
// with its name attribute set. The finder calls find_module directly instead, since there a miss
// is normal.
const ModuleEntry &entry_of(py::handle name) {
    const ModuleEntry *entry = find_module(py::str(name).cast<std::string>());
    if (entry == nullptr) {
        py::object error = py::module_::import("builtins").attr("ImportError")(
            py::str("kelvane does not serve module {!r}").format(name), py::arg("name") = name);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return *entry;
}

void set_description(const ModuleEntry &entry, py::handle namespace_dict) {
    // Without a description any __doc__ already in the namespace is left alone.
    if (entry.description == nullptr) return;
    py::reinterpret_borrow<py::dict>(namespace_dict)["__doc__"] = py::str(entry.description);
}

// Runs a module body in the namespace `globals` (runpy's __main__).
void run_body_in(const ModuleEntry &entry, py::dict globals) {
    set_description(entry, globals);
    py::dict modules = py::module_::import("sys").attr("modules");
    py::object main = modules.attr("get")("__main__");
    // When globals is the dictionary of the real __main__ module, the body can work on that module
    // directly and its names land in globals by themselves.
    if (!main.is_none() && py::getattr(main, "__dict__", py::none()).is(globals)) {
        py::module_ m = py::reinterpret_borrow<py::module_>(main);
        entry.body(m);
        return;
    }
    // Otherwise globals belongs to no module that can be reached here, and a body needs a module
    // object. A temporary one starts with a copy of globals, and its names are copied back
    // afterwards. If the body throws, the copying back is skipped and globals gets none of its
    // names.
    PyObject *scratch_module = PyModule_New("__main__");
    if (scratch_module == nullptr) throw py::error_already_set();
    py::module_ scratch = py::reinterpret_steal<py::module_>(scratch_module);
    py::dict scratch_dict = scratch.attr("__dict__");
    scratch_dict.attr("update")(globals);
    entry.body(scratch);
    globals.attr("update")(scratch_dict);
}

py::object build_importer_class(py::module_ &root) {
    ClassBuilder cls(root, "_Importer");
    cls.def("find_spec",
            [](py::object self, py::str fullname, py::object, py::object) -> py::object {
                const ModuleEntry *entry = find_module(fullname.cast<std::string>());
                // None tells the import system to go on to the next finder, so names outside the
                // table can still be found elsewhere.
                if (entry == nullptr) return py::none();
                std::string package_dir;
                std::string origin = module_file(*entry, &package_dir);
                py::object module_spec = py::module_::import("importlib.machinery")
                                      .attr("ModuleSpec")(fullname, self, py::arg("origin") = origin,
                                                          py::arg("is_package") = entry->is_package);
                // With has_location set, the import machinery gives the module a __file__ taken
                // from origin.
                module_spec.attr("has_location") = true;
                if (entry->is_package) {
                    py::list locations;
                    // This list becomes the package's __path__. Its entry must be the same text
                    // that add_package_dirs uses as a key, or the path hook would not recognise
                    // the directory; both get it from module_file.
                    locations.append(package_dir);
                    module_spec.attr("submodule_search_locations") = locations;
                }
                return module_spec;
            },
            py::arg("self"), py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    // Returning None asks the import machinery to create an ordinary module object.
    cls.def("create_module", [](py::object, py::object) { return py::none(); }, py::arg("self"), py::arg("module_spec"));
    cls.def("exec_module",
            [](py::object, py::module_ module) {
                const ModuleEntry &entry = entry_of(module.attr("__spec__").attr("name"));
                // The description goes in before the body runs, so a body that sets __doc__ itself
                // has the last word.
                set_description(entry, module.attr("__dict__"));
                entry.body(module);
            },
            py::arg("self"), py::arg("module"));
    cls.def("is_package", [](py::object, py::str fullname) { return entry_of(fullname).is_package; },
            py::arg("self"), py::arg("fullname"));
    cls.def("get_source", [](py::object, py::str fullname) {
        // Called for its ImportError on an unknown name; for a known one, None says that there is
        // no source text.
        entry_of(fullname);
        return py::none();
    }, py::arg("self"), py::arg("fullname"));
    // runpy executes a code object in __main__: this one hands control back to the body.
    cls.def("get_code",
            [](py::object, py::str fullname) {
                entry_of(fullname);
                // The compiled line finds __loader__ in the globals that runpy prepares, which
                // leads to _run_main with that same dictionary.
                return py::module_::import("builtins")
                    .attr("compile")("__loader__._run_main(globals())", py::str("<{}>").format(fullname), "exec");
            },
            py::arg("self"), py::arg("fullname"));
    cls.def("_run_main",
            [](py::object, py::dict globals) {
                // The name comes from __spec__ because __name__ is __main__ under runpy and has no
                // row of its own.
                run_body_in(entry_of(globals["__spec__"].attr("name")), globals);
            },
            py::arg("self"), py::arg("globals"));
    return cls.build();
}

// Directory -> dotted name of every package the table serves, the root included.
void add_package_dirs(const std::string &package, const std::string &dir, py::dict &dirs) {
    dirs[py::str(dir)] = py::str(package);
    // Recurses through packages only, since a plain module has no directory to list.
    for (const ModuleEntry *entry : submodules_of(package)) {
        if (!entry->is_package) continue;
        std::string sub_dir;
        module_file(*entry, &sub_dir);
        add_package_dirs(entry->name, sub_dir, dirs);
    }
}

// pkgutil (and so help() and walk_packages) lists a package's modules by asking the path
// entry finder of each directory of its __path__ for iter_modules. The finder of a package
// directory lists the package's rows of the table, then what the standard finder of the
// directory finds there (the solver binder); finding specs is left to that standard finder.
py::object build_package_contents_class(py::module_ &scope) {
    ClassBuilder cls(scope, "_PackageContents");
    cls.def("__init__",
            [](py::object self, py::object path, py::object package, py::object files) {
                self.attr("path") = path;
                self.attr("package") = package;
                self.attr("files") = files;
            },
            py::arg("self"), py::arg("path"), py::arg("package"), py::arg("files"));
    cls.def("find_spec",
            [](py::object self, py::object fullname, py::object target) -> py::object {
                py::object files = self.attr("files");
                // files is None when no other path hook accepted the directory, for example
                // because it does not exist on disk.
                if (files.is_none()) return py::none();
                return files.attr("find_spec")(fullname, target);
            },
            py::arg("self"), py::arg("fullname"), py::arg("target") = py::none());
    cls.def("invalidate_caches",
            [](py::object self) {
                py::object files = self.attr("files");
                if (py::hasattr(files, "invalidate_caches")) files.attr("invalidate_caches")();
            },
            py::arg("self"));
    cls.def("iter_modules",
            [](py::object self, py::str prefix) {
                py::list found;
                py::set names;
                std::string package = py::str(self.attr("package"));
                for (const ModuleEntry *entry : submodules_of(package)) {
                    // Drops the package name and the dot after it: for package kelvane.a, the row
                    // kelvane.a.b is listed as b.
                    py::str name = py::str(std::string(entry->name).substr(package.size() + 1));
                    names.add(name);
                    found.append(py::make_tuple(prefix + name, py::bool_(entry->is_package)));
                }
                py::object files = self.attr("files");
                if (files.is_none()) return found;
                py::object listed = py::module_::import("pkgutil").attr("iter_importer_modules")(files, prefix);
                // The names from pkgutil already carry the prefix, while the set holds bare names,
                // so the prefix is cut before comparing. With prefix kelvane. the skip is 8, and
                // kelvane.x is looked up as x. A name already listed from the table is not listed
                // twice.
                Py_ssize_t skip = PyUnicode_GET_LENGTH(prefix.ptr());
                for (py::handle item : listed) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    py::object name = py::reinterpret_steal<py::object>(
                        PyUnicode_Substring(pair[0].ptr(), skip, PY_SSIZE_T_MAX));
                    if (!name) throw py::error_already_set();
                    if (!names.contains(name)) found.append(pair);
                }
                return found;
            },
            py::arg("self"), py::arg("prefix") = "");
    return cls.build();
}

// The path hook that makes a _PackageContents for each package directory of the table; any
// other path is left to the next hooks.
void install_package_contents_hook(py::module_ &scope) {
    py::dict dirs;
    add_package_dirs("kelvane", data_dir, dirs);
    py::object contents_class = build_package_contents_class(scope);
    // On the heap because the lambda keeps this pointer, which is filled in only after the capture
    // and must stay valid once this function has returned.
    auto *hook = new py::object();  // kept for the life of the interpreter
    *hook = py::cpp_function(
        [dirs, contents_class, hook](py::object path) -> py::object {
            bool is_text = PyUnicode_Check(path.ptr()), is_bytes = PyBytes_Check(path.ptr());
            // The keys of dirs are text, so a bytes path is decoded first; a path of another type
            // is refused without a lookup.
            py::object text = is_bytes ? py::module_::import("os").attr("fsdecode")(path) : path;
            PyObject *package = is_text || is_bytes ? PyDict_GetItemWithError(dirs.ptr(), text.ptr()) : nullptr;
            if (package == nullptr) {
                // A null result means either a missing key or a failed lookup, and only the error
                // indicator tells them apart.
                if (PyErr_Occurred()) throw py::error_already_set();
                PyErr_SetString(PyExc_ImportError, "not a package directory of kelvane");
                throw py::error_already_set();
            }
            py::object files = py::none();
            for (py::handle other : py::list(py::module_::import("sys").attr("path_hooks"))) {
                // Without this skip the hook would call itself for the same path without end.
                if (other.is(*hook)) continue;
                try {
                    files = py::reinterpret_borrow<py::object>(other)(text);
                    break;
                } catch (py::error_already_set &error) {
                    // ImportError is how a path hook declines a path, so the search goes on; other
                    // errors reach the caller.
                    if (!error.matches(PyExc_ImportError)) throw;
                }
            }
            return contents_class(text, py::reinterpret_borrow<py::object>(package), files);
        },
        py::name("_package_contents_hook"), py::arg("path"));
    py::list hooks = py::module_::import("sys").attr("path_hooks");
    // The first hook that accepts a path wins, so this one has to stand before the standard
    // directory hook.
    hooks.insert(0, *hook);
}

}  // namespace

const std::string &package_data_dir() { return data_dir; }

py::object import_from(const char *module, const char *name) {
    py::module_ source = py::module_::import(module);
    // The null default marks a missing attribute, so one whose value is None still counts as
    // found.
    py::object found = py::getattr(source, name, py::object());
    if (found) return found;
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str submodule = py::str("{}.{}").format(module, name);
    // During a circular import a submodule can be in sys.modules before it is bound as an
    // attribute of its package.
    if (modules.contains(submodule)) return modules[submodule];
    PyObject *file = PyModule_GetFilenameObject(source.ptr());
    // A module without a file name makes the call above set an error; it is cleared, and the
    // message says unknown location instead.
    if (file == nullptr) PyErr_Clear();
    py::object path = py::reinterpret_steal<py::object>(file);
    py::str message = path ? py::str("cannot import name {!r} from {!r} ({})").format(name, module, path)
                           : py::str("cannot import name {!r} from {!r} (unknown location)").format(name, module);
    py::object error = py::module_::import("builtins")
                           .attr("ImportError")(message, py::arg("name") = module,
                                                py::arg("path") = path ? path : py::none());
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

void install_importer(py::module_ &root) {
    data_dir = locate_data_dir();
    py::list path;
    path.append(data_dir);
    root.attr("__path__") = path;

    // This module only gives the two helper classes a scope to be built in; PyModule_New does not
    // enter it in sys.modules.
    PyObject *scope_module = PyModule_New("kelvane._bootstrap");
    if (scope_module == nullptr) throw py::error_already_set();
    py::module_ scope = py::reinterpret_steal<py::module_>(scope_module);
    py::object importer = build_importer_class(scope)();
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    // In first place, the table is asked before the standard path finder, so its rows win over
    // files of the same name under __path__.
    meta_path.insert(0, importer);
    install_package_contents_hook(scope);
}

}  // namespace kelvane::core
