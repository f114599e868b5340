// The formula model's one construction entry point for code outside the extension: a table
// of C functions, published as the capsule `_construction` of kelvane.formulas.absformula.
// The solver binder's readers build CNF and WCNF objects through it from flat literal
// arrays, without one Python call per clause and without touching the classes' fields.
//
//     PyObject *module = PyImport_ImportModule("kelvane.formulas.absformula");
//     PyObject *capsule = PyObject_GetAttrString(module, "_construction");
//     auto *api = static_cast<const KelvaneFormulaConstruction *>(
//         PyCapsule_GetPointer(capsule, KELVANE_FORMULA_CONSTRUCTION));
//
// Flat clauses: `size` ints holding `count` clauses, each closed by a 0. Every function
// needs the GIL and returns a new reference, or NULL with a Python exception set; the
// formula is then not made. Only Python.h types cross, so both extensions agree on it.
#pragma once

#include <Python.h>

#include <cstddef>

#define KELVANE_FORMULA_CONSTRUCTION "kelvane.formulas.absformula._construction"

extern "C" {

struct KelvaneFormulaConstruction {
    unsigned version;  // 3
    // A new CNF of the clauses. Its largest variable is the larger of `num_vars` and the
    // largest variable used; `comments` (a list of str, or NULL) becomes its header.
    // Refuses an empty clause (CNFException, as add_clause does).
    PyObject *(*new_cnf)(const int *literals, std::size_t size, std::size_t count, long long num_vars,
                         PyObject *comments);
    // A new WCNF: hard clauses (`hard` may be NULL for none) and soft clauses, the i-th
    // taking the i-th item of `weights` (a list of ints or floats, each > 0). The sum of
    // the soft weights is the formula model's own (exact, never wrapped).
    PyObject *(*new_wcnf)(const int *hard, std::size_t hard_size, std::size_t hard_count, const int *soft,
                          std::size_t soft_size, PyObject *weights, long long num_vars, PyObject *comments);
    // Version 2: the same with literals beyond the range of a C int. Each INT_MIN in flat
    // clauses takes, in turn, the next item of the list beside them (`big`, `hard_big`,
    // `soft_big`: lists of ints, or NULL when there is no such literal); `num_vars` is an int.
    PyObject *(*new_cnf_big)(const int *literals, std::size_t size, std::size_t count, PyObject *big,
                             PyObject *num_vars, PyObject *comments);
    PyObject *(*new_wcnf_big)(const int *hard, std::size_t hard_size, std::size_t hard_count, PyObject *hard_big,
                              const int *soft, std::size_t soft_size, PyObject *soft_big, PyObject *weights,
                              PyObject *num_vars, PyObject *comments);
    // Version 3: clauses handed over in pieces, so that a reader can build while it reads. A
    // builder keeps the clause lists made so far; `expected_count`, `largest` (the largest
    // variable) and `expected_literals` are hints (0: none). add_to_builder takes one piece of
    // flat clauses (with its own big literals) and returns 0, or -1 with an exception set (the
    // builder must then be freed). The formula functions make the formula as new_cnf_big and
    // new_wcnf_big do (the largest variable used counts too) and free the builders either way;
    // `hard` may be NULL for no hard clauses, and `weights` holds one weight per soft clause.
    void *(*new_builder)(std::size_t expected_count, long long largest, std::size_t expected_literals);
    int (*add_to_builder)(void *builder, const int *literals, std::size_t size, std::size_t count, PyObject *big);
    void (*free_builder)(void *builder);
    PyObject *(*cnf_from_builder)(void *builder, PyObject *num_vars, PyObject *comments);
    PyObject *(*wcnf_from_builders)(void *hard, void *soft, PyObject *weights, PyObject *num_vars,
                                    PyObject *comments);
};

}  // extern "C"

#ifdef KELVANE_FORMULAS_INTERNAL
#include <pybind11/pybind11.h>

namespace kelvane::formulas {

// The table itself, for the module body that publishes it and for the library's own readers.
const KelvaneFormulaConstruction &construction();

// Flat clauses as a list of new clause lists (exact ints, shared literal objects);
// each INT_MIN takes the next item of `big` (NULL: none).
pybind11::list clause_lists(const int *literals, std::size_t size, std::size_t count, PyObject *big = nullptr);

// The largest variable of flat clauses and of the big literals beside them, as an int.
pybind11::object largest_variable_object(const int *literals, std::size_t size, PyObject *big);

}  // namespace kelvane::formulas
#endif
