#include "kelvane/formulas/fastcall.hpp"

#include <memory>
#include <vector>

namespace kelvane::formulas {

namespace {

struct Spec {
    std::string qualname;
    std::vector<std::string> names;
    std::vector<PyObject *> interned;      // names as interned str
    std::vector<py::object> defaults;      // null: required
    std::vector<core::Param::Kind> kinds;
    Py_ssize_t positional = 0;             // parameters that positional arguments fill
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    Body body;
};

void capsule_free(PyObject *capsule) { delete static_cast<Spec *>(PyCapsule_GetPointer(capsule, nullptr)); }

[[noreturn]] void type_error(const std::string &text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

std::string quoted_list(const std::vector<std::string> &items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += items.size() == 2 ? " and " : (i + 1 == items.size() ? ", and " : ", ");
        text += "'" + items[i] + "'";
    }
    return text;
}

void bind(const Spec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, std::vector<PyObject *> &slots,
          py::object &star_args, py::object &star_kwargs) {
    const std::size_t count = spec.names.size();
    slots.assign(count, nullptr);
    Py_ssize_t taken = nargs < spec.positional ? nargs : spec.positional;
    for (Py_ssize_t i = 0; i < taken; ++i) slots[i] = args[i];
    if (nargs > spec.positional) {
        if (spec.var_positional < 0) {
            Py_ssize_t required = 0;
            for (Py_ssize_t i = 0; i < spec.positional; ++i)
                if (!spec.defaults[i]) ++required;
            std::string expected = required == spec.positional
                                       ? std::to_string(spec.positional)
                                       : "from " + std::to_string(required) + " to " + std::to_string(spec.positional);
            type_error(spec.qualname + "() takes " + expected + " positional argument" +
                       (spec.positional == 1 && required == spec.positional ? "" : "s") + " but " +
                       std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        star_args = py::reinterpret_steal<py::object>(PyTuple_New(nargs - spec.positional));
        for (Py_ssize_t i = spec.positional; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(star_args.ptr(), i - spec.positional, args[i]);
        }
    }
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            std::size_t found = count;
            for (std::size_t i = 0; i < count; ++i) {
                if (spec.kinds[i] == core::Param::var_positional || spec.kinds[i] == core::Param::var_keyword) continue;
                if (key == spec.interned[i] || PyUnicode_Compare(key, spec.interned[i]) == 0) {
                    found = i;
                    break;
                }
            }
            if (found == count) {
                if (spec.var_keyword < 0)
                    type_error(spec.qualname + "() got an unexpected keyword argument '" +
                               py::str(key).cast<std::string>() + "'");
                if (!star_kwargs) star_kwargs = py::dict();
                if (PyDict_SetItem(star_kwargs.ptr(), key, value) < 0) throw py::error_already_set();
                continue;
            }
            if (slots[found] != nullptr)
                type_error(spec.qualname + "() got multiple values for argument '" + spec.names[found] + "'");
            slots[found] = value;
        }
    }
    std::vector<std::string> missing_positional, missing_keyword;
    for (std::size_t i = 0; i < count; ++i) {
        if (spec.kinds[i] == core::Param::var_positional || spec.kinds[i] == core::Param::var_keyword) continue;
        if (slots[i] != nullptr) continue;
        if (spec.defaults[i]) {
            slots[i] = spec.defaults[i].ptr();
            continue;
        }
        (spec.kinds[i] == core::Param::keyword_only ? missing_keyword : missing_positional).push_back(spec.names[i]);
    }
    for (auto *missing : {&missing_positional, &missing_keyword}) {
        if (missing->empty()) continue;
        const char *kind = missing == &missing_positional ? "positional" : "keyword-only";
        type_error(spec.qualname + "() missing " + std::to_string(missing->size()) + " required " + kind +
                   " argument" + (missing->size() == 1 ? "" : "s") + ": " + quoted_list(*missing));
    }
    if (spec.var_positional >= 0) {
        if (!star_args) star_args = py::reinterpret_steal<py::object>(PyTuple_New(0));
        slots[spec.var_positional] = star_args.ptr();
    }
    if (spec.var_keyword >= 0) {
        if (!star_kwargs) star_kwargs = py::dict();
        slots[spec.var_keyword] = star_kwargs.ptr();
    }
}

PyObject *trampoline(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    const Spec &spec = *static_cast<Spec *>(PyCapsule_GetPointer(capsule, nullptr));
    Py_ssize_t nargs = PyVectorcall_NARGS(static_cast<size_t>(nargsf));
    try {
        PyObject *small[6];
        std::vector<PyObject *> slots;
        py::object star_args, star_kwargs;
        // Common case: positional arguments only, no defaults needed.
        if (kwnames == nullptr && nargs == spec.positional && spec.var_positional < 0 && spec.var_keyword < 0 &&
            nargs == static_cast<Py_ssize_t>(spec.names.size()) && nargs <= 6) {
            for (Py_ssize_t i = 0; i < nargs; ++i) small[i] = args[i];
            return spec.body(small).release().ptr();
        }
        bind(spec, args, nargs, kwnames, slots, star_args, star_kwargs);
        return spec.body(slots.data()).release().ptr();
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

PyMethodDef trampoline_def = {"fast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

py::object fast_function(const std::string &qualname, const std::string &module, const core::Params &params,
                         Body body, const char *doc) {
    auto spec = std::make_unique<Spec>();
    spec->qualname = qualname;
    spec->body = std::move(body);
    bool positional_open = true;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const core::Param &p = params[i];
        spec->names.push_back(p.name);
        spec->interned.push_back(PyUnicode_InternFromString(p.name.c_str()));
        spec->defaults.push_back(p.default_value);
        spec->kinds.push_back(p.kind);
        switch (p.kind) {
            case core::Param::positional_or_keyword:
                if (positional_open) spec->positional = static_cast<Py_ssize_t>(i) + 1;
                break;
            case core::Param::var_positional:
                spec->var_positional = static_cast<Py_ssize_t>(i);
                positional_open = false;
                break;
            case core::Param::keyword_only: positional_open = false; break;
            case core::Param::var_keyword: spec->var_keyword = static_cast<Py_ssize_t>(i); break;
        }
    }
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(spec.get(), nullptr, capsule_free));
    if (!capsule) throw py::error_already_set();
    spec.release();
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
    cls.attr(name, py::module_::import("builtins").attr("staticmethod")(fn));
    return fn;
}

void annotate(py::handle fn, std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict annotations;
    for (const auto &[name, value] : items) annotations[name] = value;
    py::setattr(fn, "__annotations__", annotations);
}

}  // namespace kelvane::formulas
