// kelvane.modelling.translators: the module body. Imports first, then the classes in
// their order (the three passes with PBNorm, Clause and InnerCNF), then the two term
// functions. Each pass's `_encode_expression` is a functools.singledispatchmethod over
// the handlers, so Python callers see the standard dispatch; the bodies are in the
// other files of this folder (see translators.hpp).
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/generator.hpp"
#include "kelvane/modelling/translators/translators.hpp"

namespace py = pybind11;

namespace kelvane {

using core::ClassBuilder;
using namespace modelling;
using namespace modelling::translate;

namespace {

// Builds six Python classes and two functions when init_modelling_translators runs, and leaves in
// treg the class objects and attribute names that the C++ passes read later. Each build function
// gathers methods in a ClassBuilder, builds the class and publishes it on the module. Handlers are
// thin lambdas that wrap self in a context and pass the node to a C++ function. The context is
// built around exact, a pointer comparison of types, so an instance of a subclass gives false and
// goes through its Python methods. Builders look classes up on the module, so imports and Clause
// and InnerCNF must precede their users.
bool exact(py::handle self, PyObject *type) { return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(type); }

// Puts a fresh dict on the function, so annotations set earlier are replaced, not merged. The dict
// serves introspection: dispatcher names the class of each handler itself and does not read it.
void annotate(py::handle fn, std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict annotations;
    for (const auto &item : items) annotations[item.first] = item.second;
    py::setattr(fn, "__annotations__", annotations);
}

// Shared input of the build functions during module initialisation. It holds the module by
// reference, so it must not outlive init_modelling_translators, and method bodies that run later
// must not capture it.
struct Context {
    py::module_ &m;
    py::object expression, list_of_expressions;
    // Reads the module at the moment of the call, so the class must already be imported or built;
    // a missing name raises AttributeError and the import of the module fails.
    py::object klass(const char *name) const { return m.attr(name); }
};

// `_encode_expression` as a singledispatchmethod over `fallback`, with `handlers`
// registered in order: (class name, handler).
py::object dispatcher(py::object fallback, const std::vector<std::pair<py::object, py::object>> &handlers) {
    // functools files `fallback` under `object`, so it answers for a value whose class has no
    // registered ancestor.
    py::object method = py::module_::import("functools").attr("singledispatchmethod")(fallback);
    // The nearest registered class along the MRO wins, so the order does not matter between a
    // class and its base. Registering the same class twice would keep only the later handler.
    for (const auto &[cls, handler] : handlers) method.attr("register")(cls, handler);
    return method;
}

// Creates one handler, annotates it, adds it to the class under `name` and returns the same
// function object for dispatcher. The dispatch table keeps that object, so a subclass that
// redefines `_encode_if` by name does not change the dispatch; it has to override
// `_encode_expression` or register anew.
template <typename F>
py::object handler(ClassBuilder &cls, const char *name, py::object annotation, py::object result, F &&body,
                   const char *parameter = "expr") {
    py::object fn = cls.function(name, nullptr, std::forward<F>(body), py::arg("self"), py::arg(parameter));
    annotate(fn, {{parameter, annotation}, {"return", result}});
    cls.attr(name, fn);
    return fn;
}

// ---- Pass 1.

void build_implication(const Context &c) {
    ClassBuilder cls(c.m, "ImplicationTranslator");
    cls.attr("__doc__", py::str("Removes implications and double implications from a list of expressions."));
    // Keeps a reference to the caller's list without walking it, so changes made to the list
    // before encode is called are still seen.
    py::object init = cls.function("__init__", nullptr, [](py::object self, py::object exprs) {
        set_attr(self.ptr(), treg.s_exprs, exprs.ptr());
    }, py::arg("self"), py::arg("exprs"));
    annotate(init, {{"exprs", c.list_of_expressions}});
    cls.attr("__init__", init);
    py::object encode = cls.function("encode", nullptr, [](py::object self) {
        ImplicationContext ctx{self.ptr(), exact(self, treg.implication_type)};
        UntrackedBuilding untracked;
        // The tuple is a snapshot: encoding may run Python code that changes the list, and the
        // tuple keeps the length fixed and owns the items that `e` only borrows.
        py::object exprs = steal(PySequence_Tuple(get_attr(self.ptr(), treg.s_exprs).ptr()));
        py::list out;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exprs.ptr()); ++i) {
            PyObject *e = PyTuple_GET_ITEM(exprs.ptr(), i);
            out.append(ctx.native ? implication_encode(ctx, e) : call_method1(self.ptr(), treg.s_encode_expression, e));
        }
        return out;
    }, py::arg("self"));
    annotate(encode, {{"return", c.list_of_expressions}});
    cls.attr("encode", encode);

    // A handler can also be called directly from Python, so each call builds its own context. The
    // context borrows self, which the running call keeps alive, and must not be stored.
    auto ctx_of = [](py::object self) { return ImplicationContext{self.ptr(), exact(self, treg.implication_type)}; };
    // Values that are not expressions pass through unchanged here, whereas the fallbacks of the
    // two later passes raise.
    py::object fallback = cls.function("_encode_expression", nullptr, [](py::object, py::object expr) { return expr; },
                                       py::arg("self"), py::arg("expr"));
    annotate(fallback, {{"return", c.expression}});
    py::object general = handler(cls, "_general_encode", c.expression, c.expression, [ctx_of](py::object self, py::object expr) {
        return implication_general(ctx_of(self), expr.ptr());
    });
    // An atom holds no implication to rewrite, so the same object comes back, not a copy.
    py::object base = handler(cls, "_base_encode", c.klass("Atom"), c.expression, [](py::object, py::object expr) {
        return expr;
    });
    py::object if_ = handler(cls, "_encode_if", c.klass("If"), c.expression, [ctx_of](py::object self, py::object expr) {
        return implication_if(ctx_of(self), expr.ptr());
    });
    py::object iff = handler(cls, "_encode_iff", c.klass("Iff"), c.expression, [ctx_of](py::object self, py::object expr) {
        return implication_iff(ctx_of(self), expr.ptr());
    });
    // An If goes to `if_` and an Iff to `iff`; a node whose nearest registered base is Expression
    // goes to `general`, and a value outside that hierarchy goes to `fallback`.
    cls.attr("_encode_expression", dispatcher(fallback, {{c.expression, general}, {c.klass("Atom"), base},
                                                          {c.klass("If"), if_}, {c.klass("Iff"), iff}}));
    py::object klass = cls.build();
    c.m.attr("ImplicationTranslator") = klass;
    // The extra reference is never released, so the pointer stays valid even if the module
    // attribute is deleted. The lambdas above read this field when called, which is why it can be
    // filled after they are created.
    treg.implication_type = klass.inc_ref().ptr();
}

// ---- Pass 2.

void build_cnf_plus(const Context &c) {
    ClassBuilder cls(c.m, "CNFPlusTranslator");
    cls.attr("__doc__", py::str("Translates a list of expressions without implications into CNF+: conjunctions and "
                                "disjunctions of literals and of normalised pseudo-Boolean constraints."));
    py::object init = cls.function("__init__", nullptr, [](py::object self, py::object exprs) {
        set_attr(self.ptr(), treg.s_exprs, exprs.ptr());
        py::object defaultdict = py::module_::import("collections").attr("defaultdict");
        py::object zero = py::module_::import("builtins").attr("int");
        // With `int` as the factory a missing key reads as 0, so a counter can be raised without a
        // prior test. Both registries are created here per translator, and encode does not replace
        // them, so a second encode continues with the same ones.
        set_attr(self.ptr(), treg.s_to_reify, defaultdict(zero).ptr());
        set_attr(self.ptr(), treg.s_pb_expressions, defaultdict(zero).ptr());
    }, py::arg("self"), py::arg("exprs"));
    annotate(init, {{"exprs", c.list_of_expressions}, {"return", py::none()}});
    cls.attr("__init__", init);
    py::object encode = cls.function("encode", nullptr, [](py::object self) {
        PlusContext ctx{self.ptr(), exact(self, treg.plus_type)};
        UntrackedBuilding untracked;
        // Fixes the items before the loop, as in the first pass, because an overridden
        // `_encode_expression` may alter the list.
        py::object exprs = steal(PySequence_Tuple(get_attr(self.ptr(), treg.s_exprs).ptr()));
        py::list out;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exprs.ptr()); ++i) {
            PyObject *e = PyTuple_GET_ITEM(exprs.ptr(), i);
            out.append(ctx.native ? plus_encode(ctx, e) : call_method1(self.ptr(), treg.s_encode_expression, e));
        }
        return out;
    }, py::arg("self"));
    annotate(encode, {{"return", c.list_of_expressions}});
    cls.attr("encode", encode);
    // Copies into a plain dict, which drops the default factory: reading an absent key of the copy
    // raises KeyError and does not insert a 0. Adding or removing keys in the copy leaves the
    // registry alone, though keys and values are shared.
    auto plain_copy = [](PyObject *self, PyObject *field) {
        py::object copy = steal(PyDict_New());
        if (PyDict_Update(copy.ptr(), get_attr(self, field).ptr()) < 0) throw py::error_already_set();
        return copy;
    };
    cls.def("get_reify_registry", [plain_copy](py::object self) { return plain_copy(self.ptr(), treg.s_to_reify); },
            py::arg("self"));
    cls.def("get_pb_registry", [plain_copy](py::object self) { return plain_copy(self.ptr(), treg.s_pb_expressions); },
            py::arg("self"));
    for (const char *name : {"_register_reify", "_register_pb"})
        cls.def(name, [](py::object, py::object) -> py::object {
            core::raise(PyExc_NotImplementedError, "Not implemented yet");
        }, py::arg("self"), py::arg("expr"));

    // The explicit return type is needed because the body has no return statement: not_supported
    // always throws, and the type would otherwise be deduced as void.
    py::object fallback = cls.function("_encode_expression", nullptr, [](py::object, py::object expr) -> py::object {
        not_supported(expr.ptr());
    }, py::arg("self"), py::arg("expr"));
    annotate(fallback, {{"expr", c.expression}, {"return", c.expression}});
    // One method of the class. A null `cls` marks a method that is callable by name but takes no
    // part in the dispatch; `which` is not read for such a row.
    struct Row {
        const char *name, *cls;
        PlusHandler which;
    };
    const Row rows[] = {
        {"_encode_and", "And", PlusHandler::And},
        {"_encode_or", "Or", PlusHandler::Or},
        {"_encode_not", "Not", PlusHandler::Not},
        {"_encode_equality", "Equality", PlusHandler::Equality},
        {"_encode_pb", "PseudoBooleanExpression", PlusHandler::Pb},
        {"_process_pb", nullptr, PlusHandler::Default},
        {"_pb_normalization", nullptr, PlusHandler::Default},
        {"_encode_add", "Add", PlusHandler::Add},
        {"_encode_substract", "Substract", PlusHandler::Substract},
        {"_encode_multiply", "Multiply", PlusHandler::Multiply},
        {"_encode_minus", "Minus", PlusHandler::Minus},
        {"_encode_as_is", "Atom", PlusHandler::AsIs},
    };
    std::vector<std::pair<py::object, py::object>> handlers;
    for (const Row &row : rows) {
        std::string name = row.name;
        if (row.cls == nullptr) {  // the two plain methods of the comparison intake
            // Settled now and captured by value, because `row` and `name` are gone by the time
            // Python calls the method.
            bool process = name == "_process_pb";
            py::object comparison = c.klass("PseudoBooleanExpression");
            handler(cls, row.name, comparison, comparison, [process](py::object self, py::object pb_expr) {
                PlusContext ctx{self.ptr(), exact(self, treg.plus_type)};
                return process ? plus_process_pb(ctx, pb_expr.ptr()) : plus_pb_normalization(ctx, pb_expr.ptr());
            }, "pb_expr");
            // Skips the registration below. These methods take the same class as `_encode_pb`, and
            // since a later registration replaces an earlier one, registering them would take
            // comparisons away from it.
            continue;
        }
        py::object target = c.klass(row.cls);
        // An atom is returned as it came, so its own class is the result type; the other handlers
        // may return a different kind of node and promise only Expression.
        py::object result = row.which == PlusHandler::AsIs ? target : c.expression;
        // A copy for the lambda to capture, since `rows` is local to this function and the handler
        // outlives it.
        PlusHandler which = row.which;
        py::object fn = handler(cls, row.name, target, result, [which](py::object self, py::object expr) {
            PlusContext ctx{self.ptr(), exact(self, treg.plus_type)};
            return plus_run(ctx, which, expr.ptr());
        });
        handlers.emplace_back(target, fn);
    }
    cls.attr("_encode_expression", dispatcher(fallback, handlers));
    py::object klass = cls.build();
    c.m.attr("CNFPlusTranslator") = klass;
    treg.plus_type = klass.inc_ref().ptr();
}

// Publishes the free functions of the normalisation as static methods, so a single step can be
// called from Python without a translator. No pointer goes into treg, as no code here tests for
// this class.
void build_pbnorm(const Context &c) {
    ClassBuilder cls(c.m, "PBNorm");
    cls.attr("__doc__", py::str("Normalisation steps of a pseudo-Boolean constraint sum < k: each takes a LessThan "
                                "and returns a new one (or its input, when nothing changes)."));
    using Step = py::object (*)(PyObject *);
    using Test = bool (*)(PyObject *);
    const std::pair<const char *, Step> steps[] = {
        {"order_sides", order_sides},   {"remove_neg_coeffs", remove_neg_coeffs}, {"group_coeffs", group_coeffs},
        {"sort_coeffs", sort_coeffs},   {"trim_coeffs", trim_coeffs},             {"simplify_coeffs", simplify_coeffs},
    };
    // The function pointer is captured by value, so the method does not depend on the local
    // `steps` array once this function has returned.
    for (const auto &[name, step] : steps)
        cls.def_static(name, [step](py::object pb_expr) { return step(pb_expr.ptr()); }, py::arg("pb_expr"));
    const std::pair<const char *, Test> tests[] = {{"is_trivially_false", is_trivially_false},
                                                   {"is_trivially_true", is_trivially_true}};
    for (const auto &[name, test] : tests)
        cls.def_static(name, [test](py::object pb_expr) { return test(pb_expr.ptr()); }, py::arg("pb_expr"));
    c.m.attr("PBNorm") = cls.build();
}

// Defines the two value classes that carry clauses between C++ and Python. It has to run before
// build_cnf_translator, which looks both up for its annotations.
void build_values(const Context &c) {
    py::object typing = py::module_::import("typing");
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object int_list = typing.attr("List")[int_type];
    {
        ClassBuilder cls(c.m, "Clause");
        cls.attr("__doc__", py::str("A disjunction of literals."));
        // A class-level annotation only declares the attribute; it gives no default, so an
        // instance has no `lits` until `__init__` sets it.
        cls.attr("__annotations__", py::dict(py::arg("lits") = int_list));
        // Stores the list it is given, without a copy or a check of the items, so the clause and
        // its creator share it.
        cls.def("__init__", [](py::object self, py::object lits) { set_attr(self.ptr(), treg.s_lits, lits.ptr()); },
                py::arg("self"), py::arg("lits"));
        py::object klass = cls.build();
        c.m.attr("Clause") = klass;
        treg.clause_type = klass.inc_ref().ptr();
    }
    {
        ClassBuilder cls(c.m, "InnerCNF");
        cls.attr("__doc__", py::str("A conjunction of clauses."));
        cls.attr("__annotations__", py::dict(py::arg("clauses") = typing.attr("List")[int_list]));
        cls.def("__init__", [](py::object self, py::object clauses) {
            set_attr(self.ptr(), treg.s_clauses, clauses.ptr());
        }, py::arg("self"), py::arg("clauses"));
        py::object klass = cls.build();
        c.m.attr("InnerCNF") = klass;
        // Like the other types in treg, this one keeps a reference for the life of the process, so
        // C++ code can use the class without a module lookup.
        treg.inner_type = klass.inc_ref().ptr();
    }
}

// ---- Pass 3.

void build_cnf_translator(const Context &c) {
    ClassBuilder cls(c.m, "CNFPlusToCNFTranslator");
    cls.attr("__doc__", py::str("Translates a set of expressions in CNF+ to a single CNF."));
    // Stores the CNF object itself, not a copy, so the clauses produced by encode end up in the
    // object the caller already holds.
    py::object init = cls.function("__init__", nullptr, [](py::object self, py::object cnf, py::object exprs) {
        set_attr(self.ptr(), treg.s_cnf, cnf.ptr());
        set_attr(self.ptr(), treg.s_exprs, exprs.ptr());
    }, py::arg("self"), py::arg("cnf"), py::arg("exprs"));
    annotate(init, {{"cnf", c.klass("CNF")}, {"exprs", c.list_of_expressions}});
    cls.attr("__init__", init);
    // Hands the whole loop to clauses_encode_all. Unlike the first two passes, the result is one
    // CNF and not a list with an entry per expression.
    py::object encode = cls.function("encode", nullptr, [](py::object self) {
        UntrackedBuilding untracked;
        return clauses_encode_all(self.ptr());
    },
                                     py::arg("self"));
    annotate(encode, {{"return", c.klass("CNF")}});
    cls.attr("encode", encode);
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object get_lit = cls.function("_get_lit", nullptr, [](py::object self, py::object var) {
        // The manager is reached through the CNF on each call, so nothing is cached here and a
        // replaced `cnf` or `var_manager` takes effect at the next call.
        py::object manager = get_attr(get_attr(self.ptr(), treg.s_cnf).ptr(), treg.s_var_manager);
        return manager.attr("get_lit")(var, py::arg("insert") = true);
    }, py::arg("self"), py::arg("var"));
    annotate(get_lit, {{"var", c.klass("Bool")}, {"return", int_type}});
    cls.attr("_get_lit", get_lit);

    py::object inner = c.klass("InnerCNF");
    py::object fallback = cls.function("_encode_expression", nullptr, [](py::object, py::object expr) -> py::object {
        not_supported(expr.ptr());
    }, py::arg("self"), py::arg("expr"));
    annotate(fallback, {{"expr", c.expression}, {"return", inner}});
    // Makes the Python method for one handler: the inner lambda captures `which` by value, builds
    // a fresh context per call and turns the Encoded result back into an int, a Clause or an
    // InnerCNF, or returns a user's own value.
    auto run = [](ClauseHandler which) {
        return [which](py::object self, py::object expr) {
            return encoded_to_python(clause_run(clause_context(self.ptr()), which, expr.ptr()));
        };
    };
    // A disjunction can come back in two shapes, so its annotation names both; the tuple is what
    // `Union[Clause, InnerCNF]` passes as its subscript.
    py::object union_type = py::module_::import("typing").attr("Union")[py::make_tuple(c.klass("Clause"), inner)];
    py::object on_bool = handler(cls, "_encode_bool", c.klass("Bool"), int_type, run(ClauseHandler::Bool));
    py::object on_not = handler(cls, "_encode_not", c.klass("Not"), int_type, run(ClauseHandler::Not));
    py::object on_and = handler(cls, "_encode_and", c.klass("And"), inner, run(ClauseHandler::And));
    py::object on_or = handler(cls, "_encode_or", c.klass("Or"), union_type, run(ClauseHandler::Or));
    // The three reification methods take values that are already encoded, not expressions, so they
    // are left out of the dispatch table. Their result is a literal, which pybind11 returns as an
    // int.
    cls.def("_half_reify", [](py::object self, py::object sub_cnf) {
        return half_reify(clause_context(self.ptr()), encoded_from(sub_cnf));
    }, py::arg("self"), py::arg("sub_cnf"));
    cls.def("_reify_clause", [](py::object self, py::object clause) {
        return reify_clause(clause_context(self.ptr()), clause);
    }, py::arg("self"), py::arg("clause"));
    cls.def("_full_reify", [](py::object self, py::object expr) {
        return full_reify(clause_context(self.ptr()), encoded_from(expr));
    }, py::arg("self"), py::arg("expr"));
    py::object on_pb = handler(cls, "_encode_pb", c.klass("LessThan"), inner, run(ClauseHandler::Pb));
    // LessThan is the one comparison class registered, so a comparison of another class with no
    // registered base ends in not_supported. The normalising pass therefore has to come first.
    cls.attr("_encode_expression", dispatcher(fallback, {{c.klass("And"), on_and}, {c.klass("Or"), on_or},
                                                          {c.klass("Not"), on_not}, {c.klass("Bool"), on_bool},
                                                          {c.klass("LessThan"), on_pb}}));
    py::object klass = cls.build();
    c.m.attr("CNFPlusToCNFTranslator") = klass;
    treg.clauses_type = klass.inc_ref().ptr();
}

void build_term_functions(py::module_ &m) {
    core::def_function(m, "_list_pb_operands", [](py::object expr) {
        // The inner function holds its own reference to `expr`, because it may run after this call
        // has returned. Once it runs, it collects all terms in one go.
        return core::deferred_generator(py::cpp_function([expr]() {
            py::list terms;
            for (py::object &term : pb_terms(expr.ptr())) terms.append(term);
            return terms;
        }));
    }, py::arg("expr"));
    // Returns a finished list, unlike `_list_pb_operands`. Each Integer is converted to a Python
    // int, so weights beyond 64 bits keep their value.
    core::def_function(m, "_get_weights", [](py::object pb_expr) {
        py::list weights;
        for (const Integer &w : pb_weights(pb_expr.ptr())) weights.append(w.object());
        return weights;
    }, py::arg("pb_expr"));
}

}  // namespace

void init_modelling_translators(py::module_ &m) {
    // Fills the attribute names in treg. It must come before any translator is created, since even
    // `__init__` stores its arguments through them.
    init_translator_names();
    m.attr("collections") = py::module_::import("collections");
    py::module_ typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Union") = typing.attr("Union");
    // build_cnf_translator looks CNF up on this module for its annotations, so the name has to be
    // set before the builders run.
    m.attr("CNF") = py::module_::import("kelvane.formulas").attr("CNF");
    py::object encoder = py::module_::import("kelvane.encoders.pb").attr("Encoder");
    m.attr("Encoder") = encoder;
    // Takes a reference of its own, so replacing the module attribute `Encoder` later does not
    // change the class that treg points to.
    treg.encoder = encoder.inc_ref().ptr();
    m.attr("singledispatchmethod") = py::module_::import("functools").attr("singledispatchmethod");
    py::module_ expressions = py::module_::import("kelvane.modelling.expressions");
    py::dict names = expressions.attr("__dict__");
    for (auto item : names) {
        std::string name = py::str(item.first);
        // Skipping names with a leading underscore keeps this module's own `__name__`, `__doc__`
        // and the like from being overwritten. The remaining names supply And, Or, Bool and the
        // other node classes that Context::klass looks up; a name set above is replaced if
        // expressions defines it too.
        if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
    }

    py::object expression = m.attr("Expression");
    // Expression arrives with the copied names, so the context can only be made after the loop.
    Context c{m, expression, typing.attr("List")[expression]};
    build_implication(c);
    build_cnf_plus(c);
    build_pbnorm(c);
    build_values(c);
    build_cnf_translator(c);
    build_term_functions(m);
    // The keys name a class and its method, so this call follows the builders that create them.
    core::set_docs(m, {
        {"ImplicationTranslator.encode",
         "The list of the expressions with each implication and equivalence rewritten with And, Or\n"
         "and Not."},
        {"CNFPlusTranslator.encode",
         "The list of the expressions in CNF+; sub-expressions that need a variable of their own are\n"
         "kept in the registries."},
        {"CNFPlusTranslator.get_reify_registry", "A copy of the registry of the sub-expressions to reify."},
        {"CNFPlusTranslator.get_pb_registry", "A copy of the registry of the pseudo-Boolean constraints met."},
        {"PBNorm.order_sides", "The constraint with every variable on the left side and the constant on the right."},
        {"PBNorm.remove_neg_coeffs", "The constraint with negative coefficients turned positive over negated literals."},
        {"PBNorm.group_coeffs", "The constraint with the terms of one literal added into one term."},
        {"PBNorm.sort_coeffs", "The constraint with its terms sorted by coefficient."},
        {"PBNorm.trim_coeffs", "The constraint with coefficients above the bound lowered to it."},
        {"PBNorm.simplify_coeffs", "The constraint with its coefficients and bound divided by their common divisor."},
        {"PBNorm.is_trivially_false", "True when no assignment satisfies the normalised constraint."},
        {"PBNorm.is_trivially_true", "True when every assignment satisfies the normalised constraint."},
        {"CNFPlusToCNFTranslator.encode",
         "Adds the clauses of the CNF+ expressions to the CNF given, numbering new variables with its\n"
         "var_manager, and returns that CNF."},
    });
}

}  // namespace kelvane
