// Internal header of kelvane.modelling.expressions: the registry of the library's node
// classes and the native walks over trees of them. Each group names the file that
// implements it. Walks take a fast path over the library's own exact node types and
// go through attribute lookup for everything else (user subclasses, plain values).
//
// Glossary: node = instance of Expression; exact kind = the node's type is one of the
// library's classes itself; view = the direct operands of a node (list_operands).
#pragma once

#include "kelvane/core/values.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kelvane::modelling {

namespace py = pybind11;

enum class Kind : std::uint8_t {
    Foreign,  // not a library node class: a user subclass or a plain value
    Expression,
    Operation,
    AbelianSemiGroup,
    Add,
    And,
    Xor,
    Or,
    Iff,
    Multiply,
    UnitaryExpression,
    Not,
    Minus,
    BiExpression,
    Substract,
    If,
    Power,
    PseudoBooleanExpression,
    Equality,
    LessThan,
    LessOrEqual,
    GreaterThan,
    GreaterOrEqual,
    Atom,
    AtomVariable,
    Bool,
    Int,
    IntConstant,
    Count
};

constexpr int kind_count = static_cast<int>(Kind::Count);

// Filled once while the module body runs; the objects live as long as the process.
struct Registry {
    PyObject *types[kind_count] = {};
    Py_hash_t type_hashes[kind_count] = {};
    struct Slot {
        PyTypeObject *type = nullptr;
        Kind kind = Kind::Foreign;
    } slots[64];

    PyObject *module = nullptr;
    PyObject *properties_type = nullptr;  // ExpressionProperties
    PyObject *comparator_type = nullptr;  // ExactDictionaryComparator
    PyObject *representor = nullptr;
    PyObject *distributive = nullptr;     // DistributiveCNF
    PyObject *true_ = nullptr;            // Bool.TRUE
    PyObject *false_ = nullptr;           // Bool.FALSE
    PyObject *expression_init = nullptr;  // Expression.__init__, for its own argument errors
    PyObject *first_step = nullptr;       // the functions of DistributiveCNF's steps
    PyObject *second_step = nullptr;
    PyObject *third_step = nullptr;
    PyObject *empty_tuple = nullptr;
    PyObject *operands_descr = nullptr;   // AbelianSemiGroup's `operands` attribute

    // Interned attribute names.
    PyObject *s_properties, *s_operands, *s_operand, *s_left, *s_right, *s_name, *s_constant,
        *s_force_parenthesis, *s_obj, *s_symbol, *s_evaluate, *s_list_operands, *s_is_fully_boolean,
        *s_is_literal, *s_is_unitary, *s_exactly_equals, *s_exactly_equal_operands, *s_find_exactly_equals,
        *s_map_tree, *s_unify, *s_is_primary, *s_can_unify, *s_can_unify_not_expression, *s_unify_props,
        *s_unify_not_expression, *s_unpack_args, *s_assert_boolean_operands, *s_check_name,
        *s_rec_list_operands, *s_priorities, *s_operate;
};

extern Registry reg;

void register_kind(Kind kind, py::handle type);
void init_names();

inline Kind kind_of_type(PyObject *type_object) {
    auto *type = reinterpret_cast<PyTypeObject *>(type_object);
    std::size_t h = (reinterpret_cast<std::uintptr_t>(type) >> 4) & 63;
    while (reg.slots[h].type != nullptr) {
        if (reg.slots[h].type == type) return reg.slots[h].kind;
        h = (h + 1) & 63;
    }
    return Kind::Foreign;
}
inline Kind kind_of(PyObject *obj) { return kind_of_type(reinterpret_cast<PyObject *>(Py_TYPE(obj))); }

inline PyObject *type_of(Kind kind) { return reg.types[static_cast<int>(kind)]; }

inline bool is_nary(Kind k) { return k >= Kind::AbelianSemiGroup && k <= Kind::Multiply; }
inline bool is_unary(Kind k) { return k >= Kind::UnitaryExpression && k <= Kind::Minus; }
inline bool is_binary(Kind k) { return k >= Kind::BiExpression && k <= Kind::GreaterOrEqual; }
inline bool is_comparison(Kind k) { return k >= Kind::PseudoBooleanExpression && k <= Kind::GreaterOrEqual; }
inline bool is_variable(Kind k) { return k >= Kind::AtomVariable && k <= Kind::Int; }
inline bool is_leaf(Kind k) { return k >= Kind::AtomVariable && k <= Kind::IntConstant; }
inline bool is_atom(Kind k) { return k >= Kind::Atom && k <= Kind::IntConstant; }

// isinstance(obj, <class of kind>), with the exact-kind shortcut.
bool is_instance(PyObject *obj, Kind kind);
inline bool is_expression(PyObject *obj) { return kind_of(obj) != Kind::Foreign || is_instance(obj, Kind::Expression); }

// Small helpers over the C API that throw py::error_already_set.
inline py::object steal(PyObject *obj) {
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}
inline py::object borrow(PyObject *obj) { return py::reinterpret_borrow<py::object>(obj); }
inline py::object get_attr(PyObject *obj, PyObject *name) { return steal(PyObject_GetAttr(obj, name)); }
inline void set_attr(PyObject *obj, PyObject *name, PyObject *value) {
    if (PyObject_SetAttr(obj, name, value) < 0) throw py::error_already_set();
}
using core::truth;
py::object call_method0(PyObject *obj, PyObject *name);
py::object call_method1(PyObject *obj, PyObject *name, PyObject *arg);
std::string type_text(PyObject *obj);  // str(type(obj))
[[noreturn]] void raise_on_type(PyObject *obj);  // NotImplementedError "On type <class ...>"

// The direct operands of a node (its list_operands()), without building tuples for the
// library's own one- and two-operand nodes.
class OperandView {
public:
    explicit OperandView(PyObject *node);
    ~OperandView();
    OperandView(const OperandView &) = delete;
    OperandView &operator=(const OperandView &) = delete;
    Py_ssize_t size() const { return size_; }
    PyObject *operator[](Py_ssize_t i) const { return items_[i]; }
    PyObject *const *begin() const { return items_; }
    PyObject *const *end() const { return items_ + size_; }

private:
    py::object seq_;
    py::object pair_[2];
    PyObject *inline_[2] = {nullptr, nullptr};
    PyObject *const *items_ = nullptr;
    Py_ssize_t size_ = 0;
    bool pinned_ = false;  // seq_ is a chain whose buffer this view reads in place
};
// Python-visible list_operands of a library class (fresh tuples and lists as documented).
py::object list_operands_as(Kind owner, PyObject *self);

// ---- Operand storage of the n-ary nodes (tuples and shared chains), in 'storage.cpp'.
void init_storage();
py::object operands_descriptor();          // the `operands` attribute of AbelianSemiGroup
void install_dict_descriptor(py::handle cls);  // its `__dict__`, which shows `operands` by name
py::object nary_getstate(PyObject *node);
// What a node keeps under the private key (a tuple, a chain, a value the user set), or
// null when the key is absent. Runs no Python code on the library's own classes.
py::object stored_operands(PyObject *node);
void store_operands(PyObject *node, PyObject *value);
py::object operands_attribute(PyObject *node);  // node.operands through the descriptor
py::object visible_dict(PyObject *node);
bool is_chain_of(PyObject *stored, Kind kind);
struct ChainItems {
    PyObject *const *items = nullptr;
    Py_ssize_t size = -1;  // -1: not a chain
};
ChainItems chain_items(PyObject *stored);
void pin_chain(PyObject *stored, int delta);
py::object chain_from_tuple(Kind kind, PyObject *tuple);
// A chain of the stored chain's items followed by `added` (checked by the caller).
py::object extend_chain(PyObject *stored, const std::vector<py::object> &added);

// ---- Building: conversion, constructors, merging, flattening, in 'building.cpp'.
py::object dispatch_element(PyObject *value);
py::object new_properties(PyObject *force_parenthesis = Py_False);
py::object unpack_args(PyObject *args);  // a tuple
// The constructors' steps, run on `self` (also a subclass instance); `args` is a tuple,
// `kwargs` a dict or nullptr.
void init_base(PyObject *self, PyObject *args, PyObject *kwargs);
void init_nary(Kind owner, PyObject *self, PyObject *args);
void init_unary(Kind owner, PyObject *self, PyObject *operand);
void init_binary(PyObject *self, PyObject *left, PyObject *right, PyObject *args, PyObject *kwargs);
void init_if(PyObject *self, PyObject *args, PyObject *kwargs);
void init_atom_variable(PyObject *self, PyObject *name, PyObject *args, PyObject *kwargs);
void init_int_constant(PyObject *self, PyObject *constant, PyObject *args, PyObject *kwargs);
// Calls `cls(*args)`: natively for the library's own classes, through the class otherwise.
// `properties`, when given, replaces the new node's record (merging rule).
py::object build_node(PyObject *cls, PyObject *const *args, Py_ssize_t count, PyObject *properties = nullptr);
py::object build_kind(Kind kind, PyObject *const *args, Py_ssize_t count, PyObject *properties = nullptr);
// While positive on this thread, build_kind takes the nodes it makes out of the cyclic
// collector (the clausal conversion and the translation passes make many, all acyclic).
extern thread_local int untracked_building;
// A scope in which this thread's build_kind makes untracked nodes. Passes that build many
// nodes use it instead of switching the collector off: the collector stays as the process
// set it, for other threads and for Python code the pass calls.
class UntrackedBuilding {
public:
    UntrackedBuilding() { ++untracked_building; }
    ~UntrackedBuilding() { --untracked_building; }
    UntrackedBuilding(const UntrackedBuilding &) = delete;
    UntrackedBuilding &operator=(const UntrackedBuilding &) = delete;
};
py::object unify_or_instantiate(PyObject *a, PyObject *b, PyObject *cls);
py::object abelian_unify(PyObject *self, PyObject *o, PyObject *cls, bool is_primary);
py::object flatten(PyObject *self);
bool is_fully_boolean(PyObject *node);
void assert_boolean_operands(PyObject *node);
py::object check_name(PyObject *name);
bool is_literal(PyObject *node);
bool not_is_literal(PyObject *self);
bool or_is_clause(PyObject *self);

// ---- Evaluation, operate, folding and the comparison rewritings, in 'evaluation.cpp'.
py::object evaluate_as(Kind owner, PyObject *self, PyObject *interpretation);
py::object value_of(PyObject *operand, PyObject *interpretation);
py::object operate(Kind owner, PyObject *args);
py::object try_simplify_constants(Kind owner, PyObject *self);
py::object negate(Kind owner, PyObject *self);
py::object to_less_than(Kind owner, PyObject *self);

// ---- Structural equality, hashing, search, copies, in 'equality.cpp'.
bool exactly_equals(PyObject *a, PyObject *b);  // a is a node
bool exactly_equals_as(Kind owner, PyObject *self, PyObject *o);
bool exactly_equal_operands(PyObject *self, PyObject *o);
bool exactly_equal_constant(PyObject *a, PyObject *b);
Py_hash_t hash_as(Kind owner, PyObject *self);
py::object find_exactly_equals(PyObject *self, PyObject *o);
py::object with_properties(PyObject *self, PyObject *properties);
py::object bool_reduce(PyObject *self, PyObject *protocol);

// ---- Traversal: map_tree, convergence loops, rec_list_operands, in 'traversal.cpp'.
using NativeStep = py::object (*)(PyObject *);
py::object map_tree_as(Kind owner, PyObject *self, PyObject *fn);
py::object map_pass(PyObject *node, PyObject *fn, NativeStep step);
// A pass of a library step over a tree that an earlier pass has rebuilt: a node whose
// operands all come back unchanged is kept instead of being built again, and a node
// object met twice (shared sub-trees) is mapped once. The steps are pure, so the result
// is structurally the same as a full rebuild (the nodes already carry default
// properties), without copying unchanged parts; the fixed-point test then stops at
// identical objects. `stable` collects the nodes that map to themselves (whole sub-tree
// included) and is handed to the next pass of the same step, which skips them; it holds
// references so that their addresses stay theirs.
using StableNodes = std::unordered_map<PyObject *, py::object>;
py::object map_pass_reusing(PyObject *node, PyObject *fn, NativeStep step, StableNodes &stable);
py::object map_tree_convergence(PyObject *self, PyObject *fn);
py::object map_convergence(PyObject *self, PyObject *fn);
py::object rec_list_operands(PyObject *self);

// ---- Printing (Representor), in 'printing.cpp'.
py::object represent(PyObject *root, PyObject *father, bool is_primary, PyObject *parenthesis, bool latex);
py::object clean_parenthesis_param(PyObject *parenthesis);
bool should_have_parens(PyObject *father, PyObject *son, bool is_primary, PyObject *parenthesis);
int get_priority(PyObject *op);
py::object to_latex(PyObject *text);
py::object represent_by_step(PyObject *root);
py::object generate_str(PyObject *root, PyObject *operands, PyObject *parenthesis);
py::object expression_str(PyObject *self);

// ---- Distributive conversion to clausal form (DistributiveCNF), in 'cnf.cpp'.
py::object first_step(PyObject *c);
py::object second_step(PyObject *c);
py::object third_step(PyObject *c);
py::object to_cnf(PyObject *c, PyObject *debug);
py::object distributive_cnf(PyObject *self, PyObject *debug);

}  // namespace kelvane::modelling
