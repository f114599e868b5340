// Internal header of kelvane.modelling.translators: the three passes from a list of
// constraints to clauses, and the pseudo-Boolean normalisation between them. Each group
// names the file that implements it.
//
// Every pass dispatches on the class of a node along its method resolution order, like
// functools.singledispatch, so user subclasses of node classes land on their base's
// handler. A translator of the library's own exact class recurses natively; a user
// subclass of a translator recurses through attribute lookup (`self._encode_expression`),
// so its overrides are honoured.
//
// Glossary: pass 1 = implication removal, pass 2 = CNF+ (flat connectives, negations
// on variables, normalised pseudo-Boolean constraints), pass 3 = clauses; term = one
// summand of a pseudo-Boolean side; encoded value = int literal, Clause or InnerCNF.
#pragma once

#include "kelvane/modelling/expressions/nodes.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kelvane::modelling::translate {

namespace py = pybind11;

// Filled once by the module body; the objects live as long as the process.
struct Registry {
    PyObject *implication_type = nullptr;  // ImplicationTranslator
    PyObject *plus_type = nullptr;         // CNFPlusTranslator
    PyObject *clauses_type = nullptr;      // CNFPlusToCNFTranslator
    PyObject *clause_type = nullptr;       // Clause
    PyObject *inner_type = nullptr;        // InnerCNF
    PyObject *encoder = nullptr;           // Encoder (kelvane.encoders.pb)
    PyObject *s_encode_expression, *s_exprs, *s_cnf, *s_lits, *s_clauses, *s_var_manager, *s_get_lit, *s_insert,
        *s_new_var, *s_max_var, *s_add_clause, *s_add_clauses, *s_set_minimum_vars, *s_at_most_k, *s_literals,
        *s_bound, *s_weights, *s_max_var_kw, *s_process_pb, *s_pb_normalization, *s_get_lit_method, *s_full_reify,
        *s_half_reify, *s_reify_clause, *s_negate, *s_to_less_than, *s_is_negative, *s_to_reify, *s_pb_expressions;
};
extern Registry treg;
void init_translator_names();

// ---- Shared helpers, in 'common.cpp'.

// The registered kind nearest to type(obj) along its MRO; Kind::Foreign when none is
// (also for values that are not expressions).
Kind dispatch_kind(PyObject *obj, std::initializer_list<Kind> registered);
// list_operands() of a node as a sequence object (the library's own accessor for exact
// kinds, the method otherwise).
py::object operands_of(PyObject *node);
py::object build(Kind kind, std::initializer_list<PyObject *> args);
py::object build(Kind kind, const std::vector<py::object> &args);
py::object int_constant(py::handle value);
std::string text(PyObject *obj);  // str(obj)
[[noreturn]] void not_supported(PyObject *expr);  // "Expression <class ...> not supported"

// An unbounded integer: int64 while the value fits, a Python int beyond; in 'integer.cpp'.
class Integer {
public:
    Integer(long long value = 0) : small_(value) {}  // NOLINT: implicit on purpose
    static Integer of(PyObject *value);               // a Python int (bool included)
    static Integer of_object(py::object value);
    py::object object() const;
    bool big() const { return static_cast<bool>(big_); }

    Integer operator+(const Integer &o) const;
    Integer operator-(const Integer &o) const;
    Integer operator*(const Integer &o) const;
    Integer operator-() const;
    Integer abs() const;
    Integer floordiv(const Integer &o) const;
    static Integer gcd(const Integer &a, const Integer &b);
    int compare(const Integer &o) const;
    bool operator<(const Integer &o) const { return compare(o) < 0; }
    bool operator>(const Integer &o) const { return compare(o) > 0; }
    bool operator<=(const Integer &o) const { return compare(o) <= 0; }
    bool operator==(const Integer &o) const { return compare(o) == 0; }

private:
    long long small_ = 0;
    py::object big_;
};

// ---- Pass 1, implication removal, in 'implication.cpp'.
struct ImplicationContext {
    PyObject *self;  // the translator; nullptr for a native run without one
    bool native;
};
py::object implication_encode(const ImplicationContext &ctx, PyObject *expr);
py::object implication_general(const ImplicationContext &ctx, PyObject *expr);
py::object implication_if(const ImplicationContext &ctx, PyObject *expr);
py::object implication_iff(const ImplicationContext &ctx, PyObject *expr);

// ---- Pass 2, CNF+, in 'cnfplus.cpp'.
struct PlusContext {
    PyObject *self;
    bool native;
};
enum class PlusHandler { And, Or, Not, Equality, Pb, Add, Substract, Multiply, Minus, AsIs, Default };
PlusHandler plus_handler(PyObject *expr);
py::object plus_encode(const PlusContext &ctx, PyObject *expr);
py::object plus_run(const PlusContext &ctx, PlusHandler handler, PyObject *expr);
py::object plus_process_pb(const PlusContext &ctx, PyObject *pb_expr);
py::object plus_pb_normalization(const PlusContext &ctx, PyObject *pb_expr);

// ---- Pseudo-Boolean normalisation steps and term listing, in 'pbnorm.cpp'.
std::vector<py::object> pb_terms(PyObject *side);  // _list_pb_operands
std::vector<Integer> pb_weights(PyObject *pb_expr);  // _get_weights
py::object order_sides(PyObject *pb_expr);
py::object remove_neg_coeffs(PyObject *pb_expr);
py::object group_coeffs(PyObject *pb_expr);
py::object sort_coeffs(PyObject *pb_expr);
py::object trim_coeffs(PyObject *pb_expr);
py::object simplify_coeffs(PyObject *pb_expr);
bool is_trivially_false(PyObject *pb_expr);
bool is_trivially_true(PyObject *pb_expr);
bool is_plain_term(PyObject *term);  // Bool, Not, And, Or or a comparison

// ---- Pass 3, clauses, in 'clauses.cpp'.

// An encoded value. `lits` (a list of int) for a Clause, `clauses` (a list of lists of
// int) for an InnerCNF; `other` holds a value a user handler returned that is neither.
struct Encoded {
    enum Kind { Lit, Clause, Inner, Other } kind = Lit;
    long long lit = 0;
    py::object list;   // lits or clauses
    py::object other;  // the Python value, for Other (and the int of a Lit, when it came from Python)
};
Encoded encoded_from(py::handle value);
py::object encoded_to_python(const Encoded &value);
std::string encoded_text(const Encoded &value);

struct ClauseContext {
    PyObject *self;
    bool native;
    py::object cnf;
};
ClauseContext clause_context(PyObject *self);
enum class ClauseHandler { And, Or, Not, Bool, Pb, Default };
ClauseHandler clause_handler(PyObject *expr);
Encoded clause_encode(const ClauseContext &ctx, PyObject *expr);
Encoded clause_run(const ClauseContext &ctx, ClauseHandler handler, PyObject *expr);
long long clause_get_lit(const ClauseContext &ctx, PyObject *var);
long long half_reify(const ClauseContext &ctx, const Encoded &sub_cnf);
long long reify_clause(const ClauseContext &ctx, py::handle clause);
long long full_reify(const ClauseContext &ctx, const Encoded &value);
py::object clauses_encode_all(PyObject *self);

}  // namespace kelvane::modelling::translate
