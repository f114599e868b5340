// Pass 3: CNF+ to the clauses of a CNF. Literals and conjunctions give clauses directly;
// a disjunction distributes its first conjunctive operand and half-reifies the others;
// a pseudo-Boolean constraint reduces each term to one literal and goes to
// Encoder.at_most_k (kelvane.encoders.pb).
//
// A term of a sum < k only ever needs "term implies its literal": a literal that may be
// true when the term is false only makes the sum larger. A term whose clauses use no
// auxiliary variable is reified exactly (_full_reify). One whose clauses would use
// auxiliaries (a nested comparison, a disjunction half-reifying a conjunction) cannot be
// reified from those clauses, since the auxiliaries can be set to falsify them; its
// literal is defined from the clauses of the term's negation instead: lit | ~term.
#include "kelvane/modelling/translators/translators.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

namespace kelvane::modelling::translate {

using core::raise;

namespace {

bool is(PyObject *obj, Kind kind) { return is_instance(obj, kind); }

long long as_literal(PyObject *value) {
    long long lit = PyLong_AsLongLong(value);
    // -1 is both the error value of the conversion and a real literal, the negation of variable 1,
    // so the error indicator decides. An integer too large for long long raises here as well.
    if (lit == -1 && PyErr_Occurred()) throw py::error_already_set();
    return lit;
}

py::object int_of(long long value) { return steal(PyLong_FromLongLong(value)); }

// A new list of the literals of `prefix`, then those of `clause`, then `suffix`.
py::object joined(const std::vector<long long> &prefix, PyObject *clause, const std::vector<long long> &suffix) {
    // A null clause stands for no middle part. Any other value must be a sequence, or a TypeError
    // with this message is raised. For example, an empty prefix, the clause [3, 4] and the suffix
    // {-7} give [3, 4, -7].
    py::object items = clause ? steal(PySequence_Fast(clause, "a clause must be a list of literals")) : py::object();
    Py_ssize_t middle = clause ? PySequence_Fast_GET_SIZE(items.ptr()) : 0;
    // The length must be exact, because PyList_SET_ITEM fills raw slots and each one has to be set
    // before the list is handed out.
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(prefix.size() + suffix.size()) + middle);
    if (list == nullptr) throw py::error_already_set();
    py::object result = steal(list);
    Py_ssize_t at = 0;
    for (long long lit : prefix) PyList_SET_ITEM(list, at++, int_of(lit).release().ptr());
    for (Py_ssize_t i = 0; i < middle; ++i) {
        PyObject *lit = PySequence_Fast_GET_ITEM(items.ptr(), i);
        // PyList_SET_ITEM takes over a reference, while the item read from the sequence is
        // borrowed, so one has to be added.
        Py_INCREF(lit);
        PyList_SET_ITEM(list, at++, lit);
    }
    for (long long lit : suffix) PyList_SET_ITEM(list, at++, int_of(lit).release().ptr());
    return result;
}

py::object list_of(std::initializer_list<long long> lits) { return joined(std::vector<long long>(lits), nullptr, {}); }

// ---- The CNF being filled.

long long new_var(const ClauseContext &ctx) { return as_literal(call_method0(ctx.cnf.ptr(), treg.s_new_var).ptr()); }
void add_clause(const ClauseContext &ctx, py::handle clause) { call_method1(ctx.cnf.ptr(), treg.s_add_clause, clause.ptr()); }
void add_clauses(const ClauseContext &ctx, py::handle clauses) {
    call_method1(ctx.cnf.ptr(), treg.s_add_clauses, clauses.ptr());
}

// ---- Calls that a user subclass of the translator may override.

Encoded encode_via(const ClauseContext &ctx, PyObject *expr) {
    // The native path skips Python method lookup, which is valid when the translator is exactly
    // the built-in class. For a subclass the call goes through the method, and its Python result
    // is converted back to an Encoded. The three functions below follow the same scheme.
    if (ctx.native) return clause_encode(ctx, expr);
    return encoded_from(call_method1(ctx.self, treg.s_encode_expression, expr));
}

long long full_reify_via(const ClauseContext &ctx, const Encoded &value) {
    if (ctx.native) return full_reify(ctx, value);
    return as_literal(call_method1(ctx.self, treg.s_full_reify, encoded_to_python(value).ptr()).ptr());
}

long long half_reify_via(const ClauseContext &ctx, const Encoded &value) {
    if (ctx.native) return half_reify(ctx, value);
    return as_literal(call_method1(ctx.self, treg.s_half_reify, encoded_to_python(value).ptr()).ptr());
}

long long reify_clause_via(const ClauseContext &ctx, py::handle clause) {
    if (ctx.native) return reify_clause(ctx, clause);
    return as_literal(call_method1(ctx.self, treg.s_reify_clause, clause.ptr()).ptr());
}

[[noreturn]] void not_reifiable(const Encoded &value) {
    py::object obj = encoded_to_python(value);
    raise(PyExc_ValueError,
          "Unknown expression of type " + type_text(obj.ptr()) + " to be reified: " + text(obj.ptr()));
}

// ---- Handlers.

Encoded encode_bool(const ClauseContext &ctx, PyObject *expr) {
    Encoded e;
    e.lit = clause_get_lit(ctx, expr);
    return e;
}

Encoded encode_not(const ClauseContext &ctx, PyObject *expr) {
    py::object operand = get_attr(expr, reg.s_operand);
    // Negation is accepted directly on a Bool and nowhere else, so negations have to be pushed
    // down to the variables before this pass.
    if (!is(operand.ptr(), Kind::Bool)) raise(PyExc_ValueError, "Unknown expression for Not: " + text(expr));
    Encoded e;
    e.lit = -clause_get_lit(ctx, operand.ptr());
    return e;
}

// Flattens the operands into one list of clauses: a literal becomes a unit clause, a clause is
// taken as it is, and the clauses of a nested result are spliced in. With a, b, c numbered 1, 2,
// 3, And(a, Or(b, c)) gives [[1], [2, 3]]. No operands give an empty list, which constrains
// nothing and so is true.
Encoded encode_and(const ClauseContext &ctx, PyObject *expr) {
    py::list clauses;
    OperandView view(expr);
    for (PyObject *op : view) {
        Encoded v = encode_via(ctx, op);
        switch (v.kind) {
        case Encoded::Lit: clauses.append(list_of({v.lit})); break;
        case Encoded::Clause: clauses.append(v.list); break;
        case Encoded::Inner: {
            py::object items = steal(PySequence_Fast(v.list.ptr(), "clauses must be a list"));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
                clauses.append(py::handle(PySequence_Fast_GET_ITEM(items.ptr(), i)));
            break;
        }
        case Encoded::Other: break;
        }
    }
    Encoded e;
    e.kind = Encoded::Inner;
    e.list = clauses;
    return e;
}

// With x, a, b, c, d numbered 1 to 5, Or(x, And(a, b), And(c, d)) half-reifies the second
// conjunction to a new literal 6 through [4, -6] and [5, -6]. The literals [1, 6] are then put
// before each clause of the first one: [1, 6, 2] and [1, 6, 3].
Encoded encode_or(const ClauseContext &ctx, PyObject *expr) {
    std::vector<long long> new_ops;
    std::vector<Encoded> parts;  // the conjunctive operands
    OperandView view(expr);
    for (PyObject *op : view) {
        Encoded v = encode_via(ctx, op);
        // An operand that encodes to a plain clause, as a nested disjunction does, is refused, so
        // such disjunctions must already be merged into one.
        if (v.kind == Encoded::Inner)
            parts.push_back(std::move(v));
        else if (v.kind == Encoded::Lit)
            new_ops.push_back(v.lit);
        else
            raise(PyExc_ValueError, "Unknown expression for OR: '" + encoded_text(v) + "'");
    }
    Encoded e;
    // With literals alone the result is a single clause. An Or without operands gives an empty
    // one, which clauses_encode_all turns into the literal of Bool.FALSE.
    if (parts.empty()) {
        e.kind = Encoded::Clause;
        e.list = joined(new_ops, nullptr, {});
        return e;
    }
    // One direction is enough here: the new literal occurs positively, and when it is true its
    // conjunction must hold. The first conjunctive operand needs no variable because its clauses
    // are extended directly, which also keeps the clauses from multiplying with each other.
    for (std::size_t i = 1; i < parts.size(); ++i) new_ops.push_back(half_reify_via(ctx, parts[i]));
    py::list clauses;
    py::object first = steal(PySequence_Fast(parts[0].list.ptr(), "clauses must be a list"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(first.ptr()); ++i)
        clauses.append(joined(new_ops, PySequence_Fast_GET_ITEM(first.ptr(), i), {}));
    e.kind = Encoded::Inner;
    e.list = clauses;
    return e;
}

// Whether the clauses of a CNF+ node would hold auxiliary variables: a comparison (its
// encoding), or a disjunction with two conjunctive operands (half-reification).
bool uses_auxiliaries(PyObject *node) {
    core::RecursionGuard guard(" while translating to CNF");
    if (is(node, Kind::LessThan)) return true;
    bool disjunction = is(node, Kind::Or);
    if (!disjunction && !is(node, Kind::And)) return false;
    int conjunctions = 0;
    OperandView view(node);
    for (PyObject *op : view) {
        if (uses_auxiliaries(op)) return true;
        // Mirrors encode_or, which distributes the first conjunctive operand and needs a new
        // variable from the second one on. The two have to be changed together.
        if (disjunction && is(op, Kind::And) && ++conjunctions >= 2) return true;
    }
    return false;
}

// A literal that the term implies: a fresh variable v with the clauses of v | ~term.
long long implied_literal(const ClauseContext &ctx, PyObject *term) {
    py::object negation = build(Kind::Not, {term});
    PlusContext plus{nullptr, true};
    // The negation is normalised by the second pass again, since encode_not would refuse a Not
    // around anything but a Bool.
    py::object normal = plus_encode(plus, negation.ptr());
    Encoded v = encode_via(ctx, normal.ptr());
    long long aux = new_var(ctx);
    py::list guards;
    // Adds the new variable to each clause of the negated term. If those clauses are [4, -5] and
    // [6] and the variable is 9, the result is [9, 4, -5] and [9, 6]. When the term is true its
    // negation cannot be satisfied, so 9 is forced true; when it is false, 9 is left free.
    switch (v.kind) {
    case Encoded::Lit: guards.append(list_of({aux, v.lit})); break;
    case Encoded::Clause: guards.append(joined({aux}, v.list.ptr(), {})); break;
    case Encoded::Inner: {
        py::object items = steal(PySequence_Fast(v.list.ptr(), "clauses must be a list"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            guards.append(joined({aux}, PySequence_Fast_GET_ITEM(items.ptr(), i), {}));
        break;
    }
    case Encoded::Other: not_reifiable(v);
    }
    add_clauses(ctx, guards);
    return aux;
}

long long term_literal(const ClauseContext &ctx, PyObject *node) {
    // A Bool or its negation already is a literal, so it skips the scan for auxiliaries and
    // full_reify returns it without adding clauses.
    if (!is(node, Kind::Bool) && !is(node, Kind::Not) && uses_auxiliaries(node)) return implied_literal(ctx, node);
    return full_reify_via(ctx, encode_via(ctx, node));
}

// Expects a sum on the left of < and a constant on the right. With a and b numbered 1 and 2, 2*a +
// b < 3 gives the weights [2, 1], the literals [1, 2] and the bound 2.
Encoded encode_pb(const ClauseContext &ctx, PyObject *expr) {
    py::list weights, lits;
    py::object terms = steal(PySequence_Tuple(operands_of(get_attr(expr, reg.s_left).ptr()).ptr()));
    py::object one = int_of(1);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(terms.ptr()); ++i) {
        PyObject *term = PyTuple_GET_ITEM(terms.ptr(), i);
        if (is_plain_term(term)) {
            weights.append(one);
            lits.append(int_of(term_literal(ctx, term)));
        } else if (is(term, Kind::Multiply)) {
            // A product must have exactly two operands, the constant first and the Boolean term
            // second.
            py::tuple parts = core::unpack_exactly(operands_of(term), 2);
            weights.append(get_attr(parts[0].ptr(), reg.s_constant));
            lits.append(int_of(term_literal(ctx, parts[1].ptr())));
        } else {
            raise(PyExc_ValueError, "Unknown expression '" + text(term) + "' when translating '" + text(expr) +
                                        "' to CNF.");
        }
    }
    // The encoder takes an inclusive bound, and over integers sum < k is the same as sum <= k - 1.
    py::object bound = steal(PyNumber_Subtract(get_attr(get_attr(expr, reg.s_right).ptr(), reg.s_constant).ptr(),
                                               one.ptr()));
    // Has to be read after the loop above, because reifying the terms may have created variables
    // that the encoder's own must not collide with.
    py::object max_var = call_method0(ctx.cnf.ptr(), treg.s_max_var);
    py::dict kwargs;
    kwargs[treg.s_literals] = lits;
    kwargs[treg.s_bound] = bound;
    kwargs[treg.s_weights] = weights;
    kwargs[treg.s_max_var_kw] = max_var;
    py::object at_most_k = get_attr(treg.encoder, treg.s_at_most_k);
    py::object result = steal(PyObject_Call(at_most_k.ptr(), reg.empty_tuple, kwargs.ptr()));
    py::tuple parts = core::unpack_exactly(result, 2);
    py::object manager = get_attr(ctx.cnf.ptr(), treg.s_var_manager);
    // Tells the variable manager about the numbers the encoder has used, so that later calls of
    // new_var do not hand them out again.
    call_method1(manager.ptr(), treg.s_set_minimum_vars, parts[0].ptr());
    Encoded e;
    e.kind = Encoded::Inner;
    e.list = parts[1];
    return e;
}

}  // namespace

// ---- Encoded values and Python.

Encoded encoded_from(py::handle value) {
    Encoded e;
    // The original Python object is kept beside the decoded form, so encoded_to_python can give
    // back the same object instead of an equal copy.
    e.other = py::reinterpret_borrow<py::object>(value);
    if (PyLong_Check(value.ptr())) {
        e.kind = Encoded::Lit;
        e.lit = as_literal(value.ptr());
    } else if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(treg.inner_type))) {
        e.kind = Encoded::Inner;
        e.list = get_attr(value.ptr(), treg.s_clauses);
    } else if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(treg.clause_type))) {
        e.kind = Encoded::Clause;
        e.list = get_attr(value.ptr(), treg.s_lits);
    } else {
        e.kind = Encoded::Other;
    }
    return e;
}

py::object encoded_to_python(const Encoded &value) {
    // Values that came from Python are returned as they were. Those built natively have no such
    // object and are wrapped in the matching Python type here.
    if (value.other) return value.other;
    switch (value.kind) {
    case Encoded::Lit: return int_of(value.lit);
    case Encoded::Clause: return steal(PyObject_CallOneArg(treg.clause_type, value.list.ptr()));
    case Encoded::Inner: return steal(PyObject_CallOneArg(treg.inner_type, value.list.ptr()));
    default: return py::none();
    }
}

std::string encoded_text(const Encoded &value) { return text(encoded_to_python(value).ptr()); }

// ---- The translator.

ClauseContext clause_context(PyObject *self) {
    // Compares the exact type: for a subclass native is false, and the calls made through this
    // context then reach its overrides.
    return ClauseContext{self, Py_TYPE(self) == reinterpret_cast<PyTypeObject *>(treg.clauses_type),
                         get_attr(self, treg.s_cnf)};
}

// Numbers the variable if it has no literal yet, as insert is passed as True. An overridden
// get-literal method of a subclass takes precedence.
long long clause_get_lit(const ClauseContext &ctx, PyObject *var) {
    if (!ctx.native) return as_literal(call_method1(ctx.self, treg.s_get_lit_method, var).ptr());
    py::object manager = get_attr(ctx.cnf.ptr(), treg.s_var_manager);
    py::object method = get_attr(manager.ptr(), treg.s_get_lit);
    // Created once and kept for the life of the process. In the vectorcall convention the
    // keyword's value follows the positional arguments in args, which is why the argument count
    // below is 1 although the array has two entries.
    static PyObject *kwnames = PyTuple_Pack(1, PyUnicode_InternFromString("insert"));
    PyObject *args[2] = {var, Py_True};
    return as_literal(steal(PyObject_Vectorcall(method.ptr(), args, 1, kwnames)).ptr());
}

ClauseHandler clause_handler(PyObject *expr) {
    switch (dispatch_kind(expr, {Kind::And, Kind::Or, Kind::Not, Kind::Bool, Kind::LessThan})) {
    case Kind::And: return ClauseHandler::And;
    case Kind::Or: return ClauseHandler::Or;
    case Kind::Not: return ClauseHandler::Not;
    case Kind::Bool: return ClauseHandler::Bool;
    case Kind::LessThan: return ClauseHandler::Pb;
    default: return ClauseHandler::Default;
    }
}

Encoded clause_run(const ClauseContext &ctx, ClauseHandler handler, PyObject *expr) {
    switch (handler) {
    case ClauseHandler::And: return encode_and(ctx, expr);
    case ClauseHandler::Or: return encode_or(ctx, expr);
    case ClauseHandler::Not: return encode_not(ctx, expr);
    case ClauseHandler::Bool: return encode_bool(ctx, expr);
    case ClauseHandler::Pb: return encode_pb(ctx, expr);
    default: not_supported(expr);
    }
}

// The handlers come back here for their operands, so each level of nesting passes the recursion
// guard and very deep expressions raise an error instead of exhausting the stack.
Encoded clause_encode(const ClauseContext &ctx, PyObject *expr) {
    core::RecursionGuard guard(" while translating to CNF");
    return clause_run(ctx, clause_handler(expr), expr);
}

// Returns a new literal that implies the sub-formula, but not the reverse. For the clauses [2, 3]
// and [4] and the new variable 7 it adds [2, 3, -7] and [4, -7]: with 7 true both must hold, with
// 7 false both are satisfied.
long long half_reify(const ClauseContext &ctx, const Encoded &sub_cnf) {
    long long aux = new_var(ctx);
    // A value without a list is replaced by None, so that it ends in the TypeError of
    // PySequence_Fast instead of passing a null pointer.
    py::object clauses = steal(PySequence_Fast(sub_cnf.list ? sub_cnf.list.ptr() : Py_None, "clauses must be a list"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(clauses.ptr()); ++i)
        add_clause(ctx, joined({}, PySequence_Fast_GET_ITEM(clauses.ptr(), i), {-aux}));
    return aux;
}

// Makes the new literal equivalent to the clause. For [2, -3] and the new variable 7, [2, -3, -7]
// says that 7 implies the clause, while [7, -2] and [7, 3] say that each of its literals implies
// 7. An empty clause leaves just [-7], so the literal is false.
long long reify_clause(const ClauseContext &ctx, py::handle clause) {
    long long aux = new_var(ctx);
    add_clause(ctx, joined({}, clause.ptr(), {-aux}));
    py::object lits = steal(PySequence_Fast(clause.ptr(), "a clause must be a list of literals"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(lits.ptr()); ++i) {
        py::object negated = steal(PyNumber_Negative(PySequence_Fast_GET_ITEM(lits.ptr(), i)));
        PyObject *list = PyList_New(2);
        if (list == nullptr) throw py::error_already_set();
        py::object pair = steal(list);
        PyList_SET_ITEM(list, 0, int_of(aux).release().ptr());
        PyList_SET_ITEM(list, 1, negated.release().ptr());
        add_clause(ctx, pair);
    }
    return aux;
}

// Returns a literal equivalent to the value in both directions. A literal stands for itself, a
// clause gets one new variable, and a list of clauses gets one per clause plus one for their
// conjunction.
long long full_reify(const ClauseContext &ctx, const Encoded &value) {
    switch (value.kind) {
    case Encoded::Lit: return value.lit;
    case Encoded::Clause: return reify_clause_via(ctx, value.list);
    case Encoded::Inner: {
        py::object clauses = steal(PySequence_Fast(value.list.ptr(), "clauses must be a list"));
        std::vector<long long> aux_vars;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(clauses.ptr()); ++i)
            aux_vars.push_back(reify_clause_via(ctx, PySequence_Fast_GET_ITEM(clauses.ptr(), i)));
        long long aux = new_var(ctx);
        py::list implied;
        // With the clause variables 7 and 8 and the new variable 9, this adds [-9, 7] and [-9, 8],
        // so 9 implies each clause. The clause [9, -7, -8] added below gives the reverse. Without
        // any clauses that last one is just [9], which makes the literal true.
        for (long long v : aux_vars) implied.append(list_of({-aux, v}));
        add_clauses(ctx, implied);
        std::vector<long long> negated;
        for (long long v : aux_vars) negated.push_back(-v);
        add_clause(ctx, joined({aux}, nullptr, negated));
        return aux;
    }
    default: not_reifiable(value);
    }
}

// Encodes the top-level expressions in order and adds their clauses to the translator's CNF.
// Auxiliary clauses from reification are added while an expression is being encoded, so they come
// before its own clauses.
py::object clauses_encode_all(PyObject *self) {
    ClauseContext ctx = clause_context(self);
    py::object exprs = steal(PySequence_Tuple(get_attr(self, treg.s_exprs).ptr()));
    // Evaluated when an empty clause turns up and not beforehand, because asking for the literal
    // of Bool.FALSE gives it a number in the CNF.
    auto false_literal = [&ctx]() {
        Encoded f = encode_via(ctx, reg.false_);
        return f.other ? f.other : int_of(f.lit);
    };
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exprs.ptr()); ++i) {
        PyObject *expr = PyTuple_GET_ITEM(exprs.ptr(), i);
        Encoded v = encode_via(ctx, expr);
        switch (v.kind) {
        case Encoded::Inner: {
            py::object clauses = steal(PySequence_Fast(v.list.ptr(), "clauses must be a list"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(clauses.ptr());
            PyObject *list = PyList_New(n);
            if (list == nullptr) throw py::error_already_set();
            py::object kept = steal(list);
            for (Py_ssize_t j = 0; j < n; ++j) {
                PyObject *clause = PySequence_Fast_GET_ITEM(clauses.ptr(), j);
                Py_ssize_t size = PyObject_Length(clause);
                if (size < 0) throw py::error_already_set();
                py::object item = borrow(clause);
                // An empty clause can never be satisfied. It is replaced by a unit clause with the
                // literal of Bool.FALSE, which Problem's to_cnf_dimacs forces to be false, so the
                // formula stays unsatisfiable without an empty clause in it.
                if (size == 0) {
                    py::list unit;
                    unit.append(false_literal());
                    item = unit;
                }
                PyList_SET_ITEM(list, j, item.release().ptr());
            }
            add_clauses(ctx, kept);
            break;
        }
        case Encoded::Clause: {
            // An empty disjunction is false: the clause of Bool.FALSE, which the driver then fixes.
            Py_ssize_t size = PyObject_Length(v.list.ptr());
            if (size < 0) throw py::error_already_set();
            if (size == 0) {
                py::list unit;
                unit.append(false_literal());
                add_clause(ctx, unit);
            } else {
                add_clause(ctx, v.list);
            }
            break;
        }
        case Encoded::Lit: {
            py::list unit;
            // Prefers the object returned by an overridden encode method, so that it reaches the
            // CNF unchanged.
            unit.append(v.other ? v.other : int_of(v.lit));
            add_clause(ctx, unit);
            break;
        }
        default:
            raise(PyExc_ValueError, "Unknown expression '" + text(expr) + "' translated into '" + text(v.other.ptr()) + "'");
        }
    }
    // The same CNF object that the translator was given, filled in place.
    return ctx.cnf;
}

}  // namespace kelvane::modelling::translate
