/*
 * Turns a C++ callable plus a parameter list into a Python callable. fast_function condenses the
 * parameters into a CallShape held by a capsule, and that capsule becomes the self object of a C
 * function whose entry point is trampoline. On a call, trampoline either copies the arguments
 * straight into slots or lets bind match them to parameters, then runs the body on the slots and
 * turns C++ exceptions into Python ones. The FastClass methods build such functions under a
 * class-qualified name, and def and def_static also set them as class attributes.
 */
#include "kelvane/formulas/fastcall.hpp"

#include <memory>
#include <vector>

namespace kelvane::formulas {

namespace {

// What one function needs at call time. The vectors run in parallel, one entry per declared
// parameter, so an index found in one is valid in the others and in the slots.
struct CallShape {
    std::string qualname;
    std::vector<std::string> names;
    std::vector<PyObject *> interned;      // names as interned str
    std::vector<py::object> defaults;      // null: required
    std::vector<core::Param::Kind> kinds;
    Py_ssize_t positional = 0;             // parameters that positional arguments fill
    // Index of the *args parameter, or -1 when there is none; var_keyword does the same for
    // **kwargs.
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    Body body;
};

// The capsule is created without a name, so the lookup must pass a null name too or it would fail.
void capsule_free(PyObject *capsule) { delete static_cast<CallShape *>(PyCapsule_GetPointer(capsule, nullptr)); }

[[noreturn]] void type_error(const std::string &text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

// Joins names as CPython's messages do: two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string> &items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += items.size() == 2 ? " and " : (i + 1 == items.size() ? ", and " : ", ");
        text += "'" + items[i] + "'";
    }
    return text;
}

// Fills one slot per parameter with borrowed pointers. star_args and star_kwargs own the collected
// extras and belong to the caller, so they outlive the body that reads the slots.
void bind(const CallShape &shape, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, std::vector<PyObject *> &slots,
          py::object &star_args, py::object &star_kwargs) {
    const std::size_t count = shape.names.size();
    slots.assign(count, nullptr);
    Py_ssize_t taken = nargs < shape.positional ? nargs : shape.positional;
    for (Py_ssize_t i = 0; i < taken; ++i) slots[i] = args[i];
    if (nargs > shape.positional) {
        if (shape.var_positional < 0) {
            // Defaults turn the expected count into a range: three positional parameters, one with
            // a default, give "from 2 to 3 positional arguments".
            Py_ssize_t required = 0;
            for (Py_ssize_t i = 0; i < shape.positional; ++i)
                if (!shape.defaults[i]) ++required;
            std::string expected = required == shape.positional
                                       ? std::to_string(shape.positional)
                                       : "from " + std::to_string(required) + " to " + std::to_string(shape.positional);
            type_error(shape.qualname + "() takes " + expected + " positional argument" +
                       (shape.positional == 1 && required == shape.positional ? "" : "s") + " but " +
                       std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        star_args = py::reinterpret_steal<py::object>(PyTuple_New(nargs - shape.positional));
        for (Py_ssize_t i = shape.positional; i < nargs; ++i) {
            // The tuple steals the reference it is given while args only lends it, hence the
            // increment. With two positional parameters and five arguments, args[2] to args[4]
            // become items 0 to 2.
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(star_args.ptr(), i - shape.positional, args[i]);
        }
    }
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional ones in the same array, in the order of
            // kwnames.
            PyObject *value = args[nargs + k];
            std::size_t found = count;
            for (std::size_t i = 0; i < count; ++i) {
                // The star parameters can't be filled by their own names: a keyword spelled like
                // one goes into **kwargs or is refused as unexpected.
                if (shape.kinds[i] == core::Param::var_positional || shape.kinds[i] == core::Param::var_keyword) continue;
                // Identity settles the usual case of an interned keyword; the text comparison
                // catches equal strings that are separate objects.
                if (key == shape.interned[i] || PyUnicode_Compare(key, shape.interned[i]) == 0) {
                    found = i;
                    break;
                }
            }
            if (found == count) {
                if (shape.var_keyword < 0)
                    type_error(shape.qualname + "() got an unexpected keyword argument '" +
                               py::str(key).cast<std::string>() + "'");
                if (!star_kwargs) star_kwargs = py::dict();
                if (PyDict_SetItem(star_kwargs.ptr(), key, value) < 0) throw py::error_already_set();
                continue;
            }
            // A slot is already taken when a positional argument or an earlier keyword filled it.
            if (slots[found] != nullptr)
                type_error(shape.qualname + "() got multiple values for argument '" + shape.names[found] + "'");
            slots[found] = value;
        }
    }
    std::vector<std::string> missing_positional, missing_keyword;
    for (std::size_t i = 0; i < count; ++i) {
        if (shape.kinds[i] == core::Param::var_positional || shape.kinds[i] == core::Param::var_keyword) continue;
        if (slots[i] != nullptr) continue;
        if (shape.defaults[i]) {
            // Borrowed from the shape, which the function's capsule keeps alive.
            slots[i] = shape.defaults[i].ptr();
            continue;
        }
        (shape.kinds[i] == core::Param::keyword_only ? missing_keyword : missing_positional).push_back(shape.names[i]);
    }
    // Missing positional parameters are reported first; keyword-only ones are named only if no
    // positional one is missing.
    for (auto *missing : {&missing_positional, &missing_keyword}) {
        if (missing->empty()) continue;
        const char *kind = missing == &missing_positional ? "positional" : "keyword-only";
        type_error(shape.qualname + "() missing " + std::to_string(missing->size()) + " required " + kind +
                   " argument" + (missing->size() == 1 ? "" : "s") + ": " + quoted_list(*missing));
    }
    // The loops above skip the star parameters, so their slots are set here, with an empty tuple
    // or dict when nothing was collected.
    if (shape.var_positional >= 0) {
        if (!star_args) star_args = py::reinterpret_steal<py::object>(PyTuple_New(0));
        slots[shape.var_positional] = star_args.ptr();
    }
    if (shape.var_keyword >= 0) {
        if (!star_kwargs) star_kwargs = py::dict();
        slots[shape.var_keyword] = star_kwargs.ptr();
    }
}

PyObject *trampoline(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    const CallShape &shape = *static_cast<CallShape *>(PyCapsule_GetPointer(capsule, nullptr));
    Py_ssize_t nargs = PyVectorcall_NARGS(static_cast<size_t>(nargsf));
    // No C++ exception may cross into the interpreter's C code. The specific handlers come before
    // std::exception, which would otherwise catch them and replace their Python error type with
    // SystemError.
    try {
        PyObject *small[6];
        std::vector<PyObject *> slots;
        py::object star_args, star_kwargs;
        // Common case: positional arguments only, no defaults needed.
        if (kwnames == nullptr && nargs == shape.positional && shape.var_positional < 0 && shape.var_keyword < 0 &&
            nargs == static_cast<Py_ssize_t>(shape.names.size()) && nargs <= 6) {
            // A fixed array spares the heap allocation that the slots vector needs.
            for (Py_ssize_t i = 0; i < nargs; ++i) small[i] = args[i];
            return shape.body(small).release().ptr();
        }
        bind(shape, args, nargs, kwnames, slots, star_args, star_kwargs);
        return shape.body(slots.data()).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// CPython keeps a pointer to this definition in each function made from it, so it must have static
// lifetime. The flags make CPython call trampoline with its real four-argument signature despite
// the cast.
PyMethodDef trampoline_def = {"fast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

py::object fast_function(const std::string &qualname, const std::string &module, const core::Params &params,
                         Body body, const char *doc) {
    auto shape = std::make_unique<CallShape>();
    shape->qualname = qualname;
    shape->body = std::move(body);
    // Stays true until *args or a keyword-only parameter appears. For (self, a, b=1, *args, c),
    // positional ends at 3, var_positional is 3 and c can be filled by keyword only.
    bool positional_open = true;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const core::Param &p = params[i];
        shape->names.push_back(p.name);
        shape->interned.push_back(PyUnicode_InternFromString(p.name.c_str()));
        shape->defaults.push_back(p.default_value);
        shape->kinds.push_back(p.kind);
        switch (p.kind) {
            case core::Param::positional_or_keyword:
                if (positional_open) shape->positional = static_cast<Py_ssize_t>(i) + 1;
                break;
            case core::Param::var_positional:
                shape->var_positional = static_cast<Py_ssize_t>(i);
                positional_open = false;
                break;
            case core::Param::keyword_only: positional_open = false; break;
            case core::Param::var_keyword: shape->var_keyword = static_cast<Py_ssize_t>(i); break;
        }
    }
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(shape.get(), nullptr, capsule_free));
    if (!capsule) throw py::error_already_set();
    // Ownership passes to the capsule only once it exists; until then the unique_ptr frees the
    // shape if anything throws.
    shape.release();
    py::object impl = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&trampoline_def, capsule.ptr(), nullptr));
    if (!impl) throw py::error_already_set();
    return core::make_function(std::move(impl), qualname, module, &params, doc);
}

py::object FastClass::function(const char *name, const core::Params &params, Body body, const char *doc) {
    return fast_function(cls.qualname() + "." + name, module, params, std::move(body), doc);
}

py::object FastClass::def(const char *name, const core::Params &params, Body body, const char *doc) {
    py::object fn = function(name, params, std::move(body), doc);
    cls.attr(name, fn);
    return fn;
}

py::object FastClass::def_static(const char *name, const core::Params &params, Body body, const char *doc) {
    py::object fn = function(name, params, std::move(body), doc);
    // The staticmethod wrapper stops instance access from passing self. The caller gets the bare
    // function back, not the wrapper.
    cls.attr(name, py::module_::import("builtins").attr("staticmethod")(fn));
    return fn;
}

// Replaces the whole annotations dict; a name given twice keeps its last value.
void annotate(py::handle fn, std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict annotations;
    for (const auto &[name, value] : items) annotations[name] = value;
    py::setattr(fn, "__annotations__", annotations);
}

}  // namespace kelvane::formulas
