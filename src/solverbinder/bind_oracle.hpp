// The one Python binding of the oracle contract. `_Oracle` carries every method, once for
// all engines; each solver class adds only its constructor and its get_config().
#pragma once

#include "solverbinder/convert.hpp"
#include "solverbinder/oracle.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace kelvane::solverbinder {

namespace py = pybind11;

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
    cls.def_static("get_config", [] { return config_description(Engine::param_table()); },
                   "The solver's parameters: {'params': {name: {'type', 'domain', 'default'}}}.");
    return cls;
}

}  // namespace kelvane::solverbinder
