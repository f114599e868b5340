// The one Python binding of the oracle contract. `_Oracle` carries every method, once for
// all engines; each solver class adds only its constructor and its get_config().
#pragma once

#include "solverbinder/convert.hpp"
#include "solverbinder/oracle.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>

namespace kelvane::solverbinder {

namespace py = pybind11;

// TypeError when `instance` is a solver whose __init__ never ran (made by __new__ alone).
void require_engine(py::handle instance);

}  // namespace kelvane::solverbinder

namespace pybind11::detail {

// Every method and property takes its solver through this caster. pybind11 itself would hand an
// instance that has no engine a fresh block of unconstructed memory, and the call would crash.
// Seen by each translation unit that binds the solver classes.
template <typename T>
class type_caster<T, enable_if_t<std::is_base_of<kelvane::solverbinder::Oracle, T>::value>>
    : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        kelvane::solverbinder::require_engine(src);
        return type_caster_base<T>::load(src, convert);
    }
};

}  // namespace pybind11::detail

namespace kelvane::solverbinder {

using OracleClass = py::class_<Oracle>;

OracleClass bind_oracle_base(py::module_ &m);
// Binds again, on the Cadical class, the methods whose Cadical form differs from the shared
// one, so that its help() says what Cadical does.
void bind_cadical_methods(py::handle cls);

ParamValue param_value_of(py::handle value);
// A parameter name as UTF-8; KeyError(key) for a str that has none (a lone surrogate).
std::string param_name(py::handle key);
py::dict config_description(const ParamTable &table);

constexpr const char *kAddClauseDoc = "Adds one clause (a list of non-zero int literals).";

// add_clause, on the oracle class that the instance is made of (its own type is then found by
// pybind11 without a search through the base classes: encoders add clauses one at a time).
template <class Engine>
void add_clause_call(Engine &o, py::handle clause) {
    std::vector<int> flat;
    append_clause(clause, flat, o.max_literal(), o.name());
    Exclusive hold(o);
    o.add_clauses(flat);
}

// add_clause as a raw vectorcall method in front of the pybind11 one: encoders add clauses one at
// a time, and the generic dispatcher's argument tuple and type search cost as much as the engine's
// work. The call (self, clause) or (self, clause=...) on a constructed instance is served here;
// any other call goes to the pybind11 function, which gives its own errors and help text.
template <class Engine>
struct FastAddClause {
    PyObject *bound = nullptr;  // the pybind11 function, which takes self first
    const py::detail::type_info *type = nullptr;
    std::string doc;

    static PyObject *call(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        auto *self = static_cast<FastAddClause *>(PyCapsule_GetPointer(capsule, nullptr));
        if (!self) return nullptr;
        Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        bool plain = (nargs == 2 && keywords == 0) ||
                     (nargs == 1 && keywords == 1 &&
                      PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "clause") == 0);
        Engine *engine = plain ? self->engine_of(args[0]) : nullptr;
        if (!engine) return PyObject_Vectorcall(self->bound, args, nargs, kwnames);
        try {
            add_clause_call<Engine>(*engine, args[1]);
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
        Py_RETURN_NONE;
    }

    Engine *engine_of(PyObject *instance) const {
        if (!PyObject_TypeCheck(instance, type->type)) return nullptr;
        auto holder = reinterpret_cast<py::detail::instance *>(instance)->get_value_and_holder(type, false);
        if (!holder || !holder.holder_constructed()) return nullptr;
        return holder.template value_ptr<Engine>();
    }
};

template <class Engine>
void bind_fast_add_clause(py::handle cls) {
    static PyMethodDef def = {"add_clause", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                &FastAddClause<Engine>::call)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
    static FastAddClause<Engine> state;
    py::object bound = cls.attr("__dict__")["add_clause"].attr("__func__");
    state.bound = bound.inc_ref().ptr();  // lives as long as the class
    state.type = py::detail::get_type_info(typeid(Engine));
    state.doc = py::str(bound.attr("__doc__"));
    def.ml_doc = state.doc.c_str();
    py::capsule capsule(static_cast<void *>(&state));
    py::object function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&def, capsule.ptr(), py::str(cls.attr("__module__")).ptr()));
    if (!function) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, "add_clause", method);
}

// Engine: an Oracle with a default constructor and a static param_table().
template <class Engine>
py::class_<Engine, Oracle> bind_engine(py::module_ &m, const char *name, const char *doc) {
    py::class_<Engine, Oracle> cls(m, name, doc);
    cls.def(py::init([](py::kwargs config) {
                auto engine = std::make_unique<Engine>();
                for (auto item : config)
                    engine->set_param(param_name(item.first), param_value_of(item.second));
                return engine;
            }),
            "A new empty solver; each keyword argument sets the parameter of that name.");
    cls.def("add_clause", add_clause_call<Engine>, py::arg("clause"), kAddClauseDoc);
    bind_fast_add_clause<Engine>(cls);
    cls.def_static("get_config", [] { return config_description(Engine::param_table()); },
                   "The solver's parameters: {'params': {name: {'type', 'domain', 'default'}}}.");
    return cls;
}

}  // namespace kelvane::solverbinder
