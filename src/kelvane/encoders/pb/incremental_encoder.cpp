// kelvane.encoders.pb.incremental_encoder: `IncrementalEncoder`, one at-most-k
// constraint whose bound is tightened later (through Encoder), and `FullIncrEncoder`,
// which encodes the clause sets of every bound at once through PBLib and hands them out
// for <=, >=, <, >, == and !=.
//
// PBLib's incremental constraint remembers the tightest bounds it was given on both
// sides and answers a bound crossing them with the empty clause, even though the initial
// encoding allows it. So the at-most sets are drawn from one constraint and the
// at-least sets from a second one over the same literals and pool of variables: neither
// constraint is ever tightened on its other side.
//
// FullIncrEncoder's attributes show pypblib's objects, its constraints and encoder made only when
// read; the encodings run in PBLib's own code (pblib_calls.hpp), in the state `_pblib_state` made
// beside them, which is used while the attributes still hold the objects it stands for.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/encoders/pb/checks.hpp"
#include "kelvane/encoders/pb/encoding_size.hpp"
#include "kelvane/encoders/pb/methods.hpp"
#include "kelvane/encoders/pb/pblib_calls.hpp"
#include "kelvane/encoders/pb/weighted_fit.hpp"
#include "kelvane/core/values.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace py = pybind11;
using namespace kelvane::core;
using namespace kelvane::encoders;
using namespace pybind11::literals;

namespace kelvane {

namespace {

constexpr long long kClauseLimit = 2147483647;  // 2^31 - 1

using core::truth;

py::list unsatisfiable() {
    py::list clauses;
    clauses.append(py::list());
    return clauses;
}

// The clause list stored under `bound`, or nullptr.
PyObject *stored(py::handle dict, py::handle bound) {
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), bound.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

bool compare(py::handle a, long long b, int op) {
    py::int_ other(b);
    int result = PyObject_RichCompareBool(a.ptr(), other.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// True when some weight is an int below 0 or past the bound, or the sums pass PBLib's range; only
// int weights and bounds are made smaller.
// Also when the bound is below 0 or past the sum of the weights, or the weights share a divisor.
bool needs_reduction(py::handle weights, py::handle bound) {
    if (!PyLong_Check(bound.ptr()) || PyBool_Check(bound.ptr())) return false;
    bool outside = false;
    py::object total = py::int_(0), divisor = py::int_(0);
    py::object gcd = py::module_::import("math").attr("gcd");
    for (py::handle w : py::iter(weights)) {
        if (!PyLong_Check(w.ptr()) || PyBool_Check(w.ptr())) return false;
        outside = outside || compare(w, 0, Py_LT) || compares(w, bound, Py_GT);
        total = total + py::reinterpret_borrow<py::object>(w);
        divisor = gcd(divisor, w);
    }
    return outside || compare(bound, 0, Py_LT) || compares(bound, total, Py_GT) || compare(divisor, 1, Py_GT) ||
           pblib_calls::arithmetic_unfit(weights, {bound}).has_value();
}

// Every query bound of a reduced encoder lies within [geq, leq] of its positive form. A weight whose
// literal, when false, leaves every other sum below the lowest of them is lowered by that slack
// (less one), and the bounds and the shift with it: every query is answered alike, by smaller numbers.
// The weights and bounds are in units of the divisor already taken out; the shift, which moves a query
// bound before it is divided, is not.
void lower_below_queries(Reduced &reduced) {
    py::object zero = py::int_(0), one = py::int_(1), sum = zero;
    py::object divisor = reduced.divisor.is_none() ? one : reduced.divisor;
    for (py::handle w : reduced.weights) sum = sum + py::reinterpret_borrow<py::object>(w);
    if (compares(reduced.leq, reduced.geq, Py_LT)) return;
    py::list weights;
    for (py::handle item : reduced.weights) {
        py::object w = py::reinterpret_borrow<py::object>(item);
        py::object slack = reduced.geq - (sum - w) - one;
        if (compares(slack, w, Py_GE)) slack = w - one;
        if (compares(slack, zero, Py_GT)) {
            w = w - slack;
            sum = sum - slack;
            reduced.leq = reduced.leq - slack;
            reduced.geq = reduced.geq - slack;
            reduced.shift = reduced.shift - slack * divisor;
        }
        weights.append(w);
    }
    reduced.weights = weights;
}

// The bound windows of a reduced encoder (self._bound_windows: shift, divisor, upper, lower): the
// reduced bound PBLib answers a query bound k by, for at most (floor) or at least (ceil).
py::object reduced_bound(py::handle windows, bool leq, py::object k) {
    py::tuple w = py::reinterpret_borrow<py::tuple>(windows);
    py::object moved = k + py::object(w[0]);
    py::object g = w[1];
    moved = leq ? py::object(moved.attr("__floordiv__")(g)) : py::object(-py::object((-moved).attr("__floordiv__")(g)));
    py::object low = leq ? py::object(py::int_(-1)) : py::object(w[3]);
    py::object high = leq ? py::object(w[2]) : py::object(py::object(w[2]) + py::int_(1));
    if (compares(moved, low, Py_LT)) moved = low;
    if (compares(moved, high, Py_GT)) moved = high;
    return moved;
}

// The smallest query bound from 0 on that a reduced bound answers: the key it is stored under.
py::object first_bound_of(py::handle windows, bool leq, py::object value) {
    py::tuple w = py::reinterpret_borrow<py::tuple>(windows);
    py::object g = w[1], shift = w[0];
    py::object low = leq ? py::object(py::int_(-1)) : py::object(w[3]);
    if (compares(value, low, Py_LE)) return py::int_(0);
    py::object first = leq ? py::object(g * value - shift) : py::object(g * (value - py::int_(1)) - shift + py::int_(1));
    return compare(first, 0, Py_LT) ? py::object(py::int_(0)) : first;
}

// The largest variable the encoder's pool has handed out, checked after each encoding into
// it, so that clauses over wrapped numbers are never kept.
py::object pool_top(py::handle self) {
    return top_in_use(self.attr("aux_var").attr("get_biggest_returned_auxvar")(), self.attr("max_var"));
}

// For a reduced encoder, the clause list a query bound from 0 to `bound` shares with the first bound
// of its reduced bound; nullptr otherwise.
PyObject *stored_between(py::handle self, bool leq, py::handle new_bound) {
    py::object windows = py::getattr(self, "_bound_windows", py::none());
    if (windows.is_none() || !PyLong_Check(new_bound.ptr()) || !truth(self.attr("already_init"))) return nullptr;
    py::object k = py::reinterpret_borrow<py::object>(new_bound);
    if (compare(k, 0, Py_LT) || compares(k, self.attr("bound"), Py_GT)) return nullptr;
    py::object key = first_bound_of(windows, leq, reduced_bound(windows, leq, k));
    return stored(self.attr(leq ? "leq_clauses_dict" : "geq_clauses_dict"), key);
}

// The native state of a FullIncrEncoder, while its attributes hold the binding objects it
// stands for (for the initial encoding its encoder too); nullptr otherwise. Its pool and its
// configuration are read from the attributes at every call.
pblib_calls::IncrementalState *full_state(py::handle self, bool initial) {
    py::tuple owners = initial ? pblib_calls::owners_of(self, {"i_const", "geq_i_const", "Pb2cnf"})
                               : pblib_calls::owners_of(self, {"i_const", "geq_i_const"});
    return pblib_calls::incremental_state(py::getattr(self, "_pblib_state", py::none()), owners);
}

const char *const kFullDoc =
    "Full incremental encoder.\n"
    "This encoder can be used to enforce bounds to a set of variables.\n"
    "Changes in variables' values are also reflected into out vars.";

const char *const kFullInitDoc =
    ":param literals: list of literals.\n"
    ":param bound: bound to be enforced (normally the number of literals).\n"
    ":param weights: weights of the literals (default all 1).\n"
    ":param max_var: largest variable already used in the formula.";

const char *const kIncrementalInitDoc =
    "Describe the constraint: sum of (weighted) literals <= bound. Nothing is encoded yet.\n"
    "\n"
    ":param literals: list of literals (non-zero int).\n"
    ":param bound: the initial bound (default 1).\n"
    ":param weights: weights of the literals (default all 1).\n"
    ":param max_var: largest variable already in use (default: the largest\n"
    "    variable of the literals); auxiliary variables are numbered above it.\n"
    ":param encoding: encoding name (default 'best'), see pb_encodings() (weighted),\n"
    "    get_amo_encodings() (bound 1) and card_encodings().";

const char *const kIncrementalGetInitDoc =
    "Encode the constraint with its initial bound, and keep its incremental context for extend.\n"
    "\n"
    ":returns: (largest variable in use, list of clauses).\n"
    ":raises ValueError: for refused literals, weights or encoding names.";

const char *const kIncrementalStaticInitDoc =
    "Make an IncrementalEncoder and encode it at once.\n"
    "\n"
    "Arguments as for IncrementalEncoder(...).\n"
    ":returns: (the encoder, largest variable in use, list of clauses).";

const char *const kIncrementalExtendDoc =
    "Tighten the bound: sum of (weighted) literals <= new_bound.\n"
    "\n"
    ":param new_bound: the new bound, below the earlier ones.\n"
    ":returns: (largest variable in use, list of the new clauses only).\n"
    ":raises TypeError: before get_init_clauses.";

const char *const kIncrementalDoc =
    "Give access to the most common incremental pseudo-Boolean and cardinality encodings.\n"
    "\n"
    "Once the constraint is encoded, its bound can be refined with extend.\n"
    "Only at-most-k constraints are supported.\n"
    "Pseudo-Boolean encodings: adder networks and sequential weight counters.\n"
    "Cardinality encodings: BDD, cardinality network and totalizer.";

// The annotation types.
struct Types {
    py::object int_t, str_t, tuple_of, int_list, str_list, clauses, result, opt_weights, opt_int, out_vars;
};

py::object build_full_incr_encoder(py::module_ &m, py::module_ pblib, const Types &types) {
    ClassBuilder cls(m, "FullIncrEncoder");
    cls.attr("__doc__", py::str(kFullDoc));
    // The binding's objects, made when first read.
    for (auto [name, owner] : {std::pair<const char *, std::size_t>{"i_const", 0}, {"geq_i_const", 1}})
        pblib_calls::def_lazy_owner(cls, name, owner, [pblib](py::handle self) {
            return pblib_calls::binding_constraint(pblib, self.attr("_constraint_inputs"));
        });
    pblib_calls::def_lazy_owner(cls, "Pb2cnf", 2,
                                [pblib](py::handle self) { return pblib.attr("Pb2cnf")(self.attr("config")); });

    add_method(
        cls, "__init__", kFullInitDoc,
        py::dict("literals"_a = types.int_list, "bound"_a = types.int_t, "weights"_a = types.opt_weights,
                 "max_var"_a = types.opt_int),
        [pblib](py::object self, py::object literals, py::object bound, py::object weights, py::object max_var) {
            literals = checked_literals(literals);
            weights = checked_weights(weights);
            max_var = checked_max_var(max_var);
            // numpy's uint64 plus an int is a float: the bound is taken as the int it stands for.
            bound = bound_as_int(bound);
            refuse_weight_count(weights, literals);
            if (!truth(weights)) {
                py::list ones(py::len(literals));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ones.ptr()); ++i)
                    PyList_SET_ITEM(ones.ptr(), i, py::int_(1).release().ptr());
                weights = ones;
            }
            bool given = truth(max_var);
            if (!given) max_var = largest_variable(literals);
            refuse_zero_literal(literals);
            if (given) refuse_small_max_var(max_var, literals);

            py::object both = pblib.attr("BOTH");
            py::object config = pblib.attr("PBConfig")();
            config.attr("set_max_clause_per_constraint")(kClauseLimit);
            if (unweighted(weights))
                config.attr("set_AMK_Encoder")(pblib.attr("AMK_CARD"));
            else
                config.attr("set_PB_Encoder")(pblib.attr("PB_SORTINGNETWORKS"));

            // A weighted constraint with a negative weight, a weight past the bound or sums past PBLib's
            // range is made smaller first (weighted_fit.hpp): 0 <= S <= bound over the positive form,
            // whose later bounds are moved alike.
            py::object upper = bound, lower = py::int_(0);
            std::optional<Reduced> reduced;
            if (needs_reduction(weights, bound)) {
                // The weights' common divisor first, as on every route: cut to the bound, they would
                // share it no more. The lower bound 0 of the sum, moved as the queries are, is rounded up.
                reduced = reduce(Sides::incremental, literals, weights, bound, py::none(), true, true);
                py::object divisor = reduced->divisor.is_none() ? py::object(py::int_(1)) : reduced->divisor;
                reduced->geq = -py::object((-reduced->shift).attr("__floordiv__")(divisor));
                lower_below_queries(*reduced);
                take_out_divisor(*reduced);
                literals = reduced->literals;
                weights = reduced->weights;
                upper = reduced->leq;
                lower = reduced->geq;
            }
            // Ints past 64 bits reach no PBLib constraint: refused with the limit PBLib computes to.
            if (std::optional<pblib_calls::Unfit> unfit = pblib_calls::arithmetic_unfit(weights, {upper, lower}))
                if (unfit->value.is_none() || reduced)
                    refuse_unfit("FullIncrEncoder", py::str("sortnetwork"), *unfit, max_var);
            py::object aux_var = aux_pool(pblib.attr("AuxVarManager"), max_var);
            // The binding's constraints and encoder are made when read (i_const, geq_i_const, Pb2cnf).
            py::capsule state = pblib_calls::new_incremental_state(literals, weights, both, upper, lower, 2,
                                                                   py::make_tuple(py::none(), py::none(), py::none()));
            if (reduced) {
                pblib_calls::IncrementalState *held = pblib_calls::incremental_state(
                    state, py::make_tuple(py::none(), py::none(), py::none()));
                // At most: below no sum holds, from the upper bound on nothing is new; at least: up
                // to the lower bound nothing is new, past the upper none holds.
                pblib_calls::set_bound_window(*held, 0, reduced->shift, py::int_(-1), upper, reduced->divisor);
                pblib_calls::set_bound_window(*held, 1, reduced->shift, lower, upper + py::int_(1), reduced->divisor);
            }
            self.attr("max_var") = max_var;
            self.attr("_constraint_inputs") =
                py::make_tuple(py::tuple(literals), py::tuple(weights), both, upper, lower);
            self.attr("config") = config;
            self.attr("bound") = bound;
            self.attr("aux_var") = aux_var;
            self.attr("leq_clauses_dict") = py::dict();
            self.attr("geq_clauses_dict") = py::dict();
            self.attr("already_init") = false;
            self.attr("_pblib_state") = state;
            if (reduced) {
                py::object divisor = reduced->divisor.is_none() ? py::object(py::int_(1)) : reduced->divisor;
                self.attr("_bound_windows") = py::make_tuple(reduced->shift, divisor, upper, lower);
            }
        },
        py::arg("self"), py::arg("literals"), py::arg("bound") = 1, py::arg("weights") = py::none(),
        py::arg("max_var") = py::none());

    add_method(
        cls, "get_init_clauses",
        "Get initial clauses.\n:raises RuntimeError: when called twice.\n"
        ":returns: maximum variable used and set of initial clauses.",
        py::dict("return"_a = types.result),
        [pblib](py::object self) {
            if (truth(self.attr("already_init")))
                raise(PyExc_RuntimeError, "Cannot call get_init_clauses twice in IncrEncoder class");
            py::object aux_var = self.attr("aux_var");
            py::object formula;
            py::object held = py::getattr(self, "_pblib_state", py::none());  // alive until the end
            pblib_calls::IncrementalState *state = full_state(self, true);
            if (state != nullptr && pblib_calls::begin_initial(*state, self.attr("config"))) {
                // Refused, before anything is encoded, where PBLib's counters would not be exact.
                py::tuple inputs = self.attr("_constraint_inputs");
                if (std::optional<pblib_calls::Unfit> unfit =
                        pblib_calls::incremental_unfit(*state, inputs[0], inputs[1], inputs[3], self.attr("max_var")))
                    refuse_unfit("FullIncrEncoder.get_init_clauses", py::str("sortnetwork"), *unfit, self.attr("max_var"));
                pblib_calls::encode_initial(*state, 0, aux_var);
                pool_top(self);
                pblib_calls::encode_initial(*state, 1, aux_var);
                pool_top(self);
            } else {
                state = nullptr;
                // The binding encodes, and its constraints are the ones to extend from now on.
                self.attr("_pblib_state") = py::none();
                formula = pblib.attr("VectorClauseDatabase")(self.attr("config"));
                py::object encoder = self.attr("Pb2cnf");
                encoder.attr("encode_inc_initial")(self.attr("i_const"), formula, aux_var);
                pool_top(self);
                encoder.attr("encode_inc_initial")(self.attr("geq_i_const"), formula, aux_var);
                pool_top(self);
            }
            py::object last = py::object(self.attr("bound")) + py::int_(1);
            py::object windows = py::getattr(self, "_bound_windows", py::none());
            if (!windows.is_none()) {
                // Reduced: only the bounds from which the reduced bound changes are encoded and kept;
                // the queries of the bounds between them look up the first one.
                py::tuple w = windows;
                // Two clause lists at most per reduced bound, of at most as many bounds as were given.
                py::object reduced_count = py::object(w[2]) + py::int_(2) + (py::object(w[2]) + py::int_(2) - w[3]);
                py::object count = compares(reduced_count, last * py::int_(2), Py_LT) ? reduced_count
                                                                                      : py::object(last * py::int_(2));
                if (compare(count, 0, Py_GT)) {
                    int overflow = 0;
                    long long held = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
                    if (overflow != 0 || !fits_memory(static_cast<__int128>(held))) refuse_memory(count);
                }
                for (bool leq : {true, false}) {
                    py::object k = py::int_(0);
                    py::object dict = self.attr(leq ? "leq_clauses_dict" : "geq_clauses_dict");
                    py::object top = leq ? py::object(w[2]) : py::object(py::object(w[2]) + py::int_(1));
                    while (compares(k, last, Py_LT)) {
                        py::object clauses = self.attr(leq ? "_extend_inc_leq" : "_extend_inc_geq")(k);
                        PyDict_SetItem(dict.ptr(), k.ptr(), clauses.ptr());
                        py::object value = reduced_bound(windows, leq, k);
                        if (!compares(value, top, Py_LT)) break;
                        py::object next = first_bound_of(windows, leq, value + py::int_(1));
                        k = compares(next, k, Py_GT) ? next : py::object(k + py::int_(1));
                    }
                }
            } else {
                // Two clause lists are kept per bound.
                if (PyLong_Check(last.ptr()) && compare(last, 0, Py_GT)) {
                    int overflow = 0;
                    long long count = PyLong_AsLongLongAndOverflow(last.ptr(), &overflow);
                    if (overflow != 0 || !fits_memory(static_cast<__int128>(count) * 2))
                        refuse_memory(py::object(last * py::int_(2)));
                }
                py::object bounds = py::module_::import("builtins").attr("range")(0, last);
                for (py::handle k : py::iter(bounds)) {
                    py::object leq = self.attr("_extend_inc_leq")(k);
                    PyDict_SetItem(py::object(self.attr("leq_clauses_dict")).ptr(), k.ptr(), leq.ptr());
                    py::object geq = self.attr("_extend_inc_geq")(k);
                    PyDict_SetItem(py::object(self.attr("geq_clauses_dict")).ptr(), k.ptr(), geq.ptr());
                }
            }
            py::object top = pool_top(self);
            py::object clauses =
                state != nullptr ? py::object(pblib_calls::take_initial_clauses(*state)) : formula.attr("get_clauses")();
            self.attr("already_init") = true;
            return py::make_tuple(top, clauses);
        },
        py::arg("self"));

    py::dict query_annotations("new_bound"_a = types.int_t, "return"_a = types.clauses);
    add_method(
        cls, "leq", "Encode (<= new_bound)\n:param new_bound: new_bound to be encoded\n:returns: list of clauses.",
        query_annotations,
        [](py::object self, py::object new_bound) -> py::object {
            new_bound = bound_as_int(new_bound);
            if (PyObject *found = stored(self.attr("leq_clauses_dict"), new_bound))
                return py::reinterpret_borrow<py::object>(found);
            if (PyObject *found = stored_between(self, true, new_bound)) return py::reinterpret_borrow<py::object>(found);
            // The initial encoding keeps the sum at 0 or above.
            if (compare(new_bound, 0, Py_LT)) return unsatisfiable();
            return py::list();
        },
        py::arg("self"), py::arg("new_bound"));
    add_method(
        cls, "geq", "Encode (>= new_bound)\n:param new_bound: new_bound to be encoded\n:returns: list of clauses.",
        query_annotations,
        [](py::object self, py::object new_bound) -> py::object {
            new_bound = bound_as_int(new_bound);
            if (PyObject *found = stored(self.attr("geq_clauses_dict"), new_bound))
                return py::reinterpret_borrow<py::object>(found);
            if (PyObject *found = stored_between(self, false, new_bound)) return py::reinterpret_borrow<py::object>(found);
            if (compare(new_bound, 0, Py_LE)) return py::list();
            return unsatisfiable();
        },
        py::arg("self"), py::arg("new_bound"));
    add_method(
        cls, "lt", "Encode (< new_bound)\n:param new_bound: new_bound to be encoded\n:returns: list of clauses.",
        query_annotations,
        [](py::object self, py::object new_bound) {
            return py::object(self.attr("leq")(py::object(bound_as_int(new_bound) - py::int_(1))));
        },
        py::arg("self"), py::arg("new_bound"));
    add_method(
        cls, "gt", "Encode (> new_bound)\n:param new_bound: new_bound to be encoded\n:returns: list of clauses.",
        query_annotations,
        [](py::object self, py::object new_bound) {
            return py::object(self.attr("geq")(py::object(bound_as_int(new_bound) + py::int_(1))));
        },
        py::arg("self"), py::arg("new_bound"));
    add_method(
        cls, "eq", "Encode (== new_bound)\n:param new_bound: new_bound to be encoded\nreturns list of clauses.",
        query_annotations,
        [](py::object self, py::object new_bound) {
            py::object leq = self.attr("leq")(new_bound);
            py::object geq = self.attr("geq")(new_bound);
            py::list clauses;
            for (py::handle clause : py::iter(leq)) clauses.append(clause);
            for (py::handle clause : py::iter(geq)) clauses.append(clause);
            return clauses;
        },
        py::arg("self"), py::arg("new_bound"));
    add_method(
        cls, "diff", "Encode (!= new_bound)\n:param new_bound: new_bound to be encoded\nreturns list of clauses.",
        query_annotations,
        [](py::object self, py::object new_bound) {
            py::object gt_clauses = self.attr("gt")(new_bound);
            std::size_t count = py::len(gt_clauses);
            if (count > 1) raise(PyExc_ValueError, "Diff not implemented for more than 1 GT clauses");
            py::list clauses;
            // No GT clause: the sum is always above the bound, so it always differs.
            if (count == 0) return clauses;
            py::object gt_clause = gt_clauses[py::int_(0)];
            for (py::handle lt_clause : py::iter(self.attr("lt")(new_bound))) {
                py::list clause;
                for (py::handle literal : py::iter(lt_clause)) clause.append(literal);
                for (py::handle literal : py::iter(gt_clause)) clause.append(literal);
                clauses.append(clause);
            }
            return clauses;
        },
        py::arg("self"), py::arg("new_bound"));

    py::object by_bound = py::module_::import("operator").attr("itemgetter")(0);
    auto out_vars = [by_bound](const char *dict_name) {
        return [by_bound, dict_name](py::object self) {
            py::list pairs(py::object(self.attr(dict_name)).attr("items")());
            pairs.attr("sort")("key"_a = by_bound);
            return pairs;
        };
    };
    py::dict out_annotations("return"_a = types.out_vars);
    add_method(cls, "leq_out_vars",
               "Return all out vars/clauses related with leq encoding.\nLower level function.\n"
               "returns list of (bound, clauses)",
               out_annotations, out_vars("leq_clauses_dict"), py::arg("self"));
    add_method(cls, "geq_out_vars",
               "Return all out vars/clauses related with geq encoding.\nLower level function.\n"
               ":returns: list of (bound, clauses)",
               out_annotations, out_vars("geq_clauses_dict"), py::arg("self"));

    auto extend = [pblib](const char *constraint, const char *method, std::size_t index, bool leq,
                          const char *name) {
        return [pblib, constraint, method, index, leq, name](py::object self, py::object new_bound) {
            if (pblib_calls::IncrementalState *state = full_state(self, false)) {
                py::list clauses = pblib_calls::encode_new(*state, index, leq, new_bound, self.attr("config"),
                                                           self.attr("aux_var"), name);
                pool_top(self);
                return py::object(clauses);
            }
            py::object formula = pblib.attr("VectorClauseDatabase")(self.attr("config"));
            self.attr(constraint).attr(method)(new_bound, formula, self.attr("aux_var"));
            pool_top(self);
            return py::object(formula.attr("get_clauses")());
        };
    };
    add_method(cls, "_extend_inc_leq",
               "Private low level function to encode leq. Used internally, DO NOT USE DIRECTLY!", py::dict(),
               extend("i_const", "encode_new_leq", 0, true, "FullIncrEncoder._extend_inc_leq"), py::arg("self"),
               py::arg("new_bound"));
    add_method(cls, "_extend_inc_geq",
               "Private low level function to encode geq. Used internally, DO NOT USE DIRECTLY!", py::dict(),
               extend("geq_i_const", "encode_new_geq", 1, false, "FullIncrEncoder._extend_inc_geq"), py::arg("self"),
               py::arg("new_bound"));
    return cls.build();
}

py::object build_incremental_encoder(py::module_ &m, py::object encoder, const Types &types) {
    auto self_type = std::make_shared<py::object>();
    ClassBuilder cls(m, "IncrementalEncoder");
    cls.attr("__doc__", py::str(kIncrementalDoc));
    py::dict init_annotations("literals"_a = types.int_list, "bound"_a = types.int_t,
                              "weights"_a = types.opt_weights, "max_var"_a = types.opt_int,
                              "encoding"_a = types.str_t);
    add_method(
        cls, "__init__", kIncrementalInitDoc, init_annotations,
        [](py::object self, py::object literals, py::object bound, py::object weights, py::object max_var,
           py::object encoding) {
            self.attr("literals") = literals;
            self.attr("bound") = bound;
            self.attr("weights") = weights;
            self.attr("max_var") = max_var;
            self.attr("encoding") = encoding;
            self.attr("_context") = py::none();
        },
        py::arg("self"), py::arg("literals"), py::arg("bound") = 1, py::arg("weights") = py::none(),
        py::arg("max_var") = py::none(), py::arg("encoding") = "best");
    add_method(
        cls, "get_init_clauses", kIncrementalGetInitDoc, py::dict("return"_a = types.result),
        [encoder](py::object self) {
            CalledMethod called("IncrementalEncoder.get_init_clauses");
            py::object literals = self.attr("literals"), bound = self.attr("bound"), weights = self.attr("weights"),
                       max_var = self.attr("max_var"), encoding = self.attr("encoding");
            py::tuple result = unpack_exactly(encoder.attr("init_inc_at_most_k")("literals"_a = literals,
                                                                                 "bound"_a = bound, "weights"_a = weights,
                                                                                 "max_var"_a = max_var,
                                                                                 "encoding"_a = encoding),
                                              3);
            self.attr("_context") = result[2];
            return py::make_tuple(result[0], result[1]);
        },
        py::arg("self"));
    py::dict static_init_annotations = init_annotations.attr("copy")();
    static_init_annotations["return"] =
        types.tuple_of[py::make_tuple("IncrementalEncoder", types.int_t, types.clauses)];
    add_static(
        cls, "init", kIncrementalStaticInitDoc, static_init_annotations,
        [self_type](py::object literals, py::object bound, py::object weights, py::object max_var,
                    py::object encoding) {
            py::object made = (*self_type)("literals"_a = literals, "bound"_a = bound, "weights"_a = weights,
                                           "max_var"_a = max_var, "encoding"_a = encoding);
            py::tuple result = unpack_exactly(made.attr("get_init_clauses")(), 2);
            return py::make_tuple(made, result[0], result[1]);
        },
        py::arg("literals"), py::arg("bound") = 1, py::arg("weights") = py::none(), py::arg("max_var") = py::none(),
        py::arg("encoding") = "best");
    add_method(
        cls, "extend", kIncrementalExtendDoc, py::dict("new_bound"_a = types.int_t, "return"_a = types.result),
        [encoder](py::object self, py::object new_bound) {
            CalledMethod called("IncrementalEncoder.extend");
            return py::object(encoder.attr("extend_inc_at_most_k")(self.attr("_context"), "newbound"_a = new_bound));
        },
        py::arg("self"), py::arg("new_bound"));
    struct Listing {
        const char *name, *target, *doc;
    };
    for (const Listing &listing :
         {Listing{"pb_encodings", "get_incremental_pb_encodings",
                  "Incremental pseudo-Boolean encodings (weighted constraints):\n['best', 'seqcounter', 'adder']"},
          Listing{"get_amo_encodings", "get_incremental_amo_encodings",
                  "Incremental at-most-one encodings (unweighted, bound 1):\n['best', 'nested', 'bdd', "
                  "'bimander', 'commander', 'kproduct', 'binary', 'pairwise', 'totalizer']"},
          Listing{"card_encodings", "get_incremental_amk_encodings",
                  "Incremental at-most-k encodings (unweighted, any other bound):\n['best', 'bdd', 'card', "
                  "'totalizer']"}}) {
        std::string target = listing.target;
        add_static(cls, listing.name, listing.doc, py::dict("return"_a = types.str_list),
                   [encoder, target]() { return py::object(encoder.attr(target.c_str())()); });
    }
    py::object klass = cls.build();
    *self_type = klass;
    return klass;
}

}  // namespace

void init_encoders_pb_incremental_encoder(py::module_ &m) {
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    py::module_ pblib = py::module_::import("pypblib.pblib");
    m.attr("pblib") = pblib;
    py::object encoder = py::module_::import("kelvane.encoders.pb.encoder").attr("Encoder");
    m.attr("Encoder") = encoder;

    py::module_ builtins = py::module_::import("builtins");
    py::object list_of = typing.attr("List"), tuple_of = typing.attr("Tuple"), optional = typing.attr("Optional");
    Types types;
    types.int_t = builtins.attr("int");
    types.str_t = builtins.attr("str");
    types.tuple_of = tuple_of;
    types.int_list = list_of[types.int_t];
    types.str_list = list_of[types.str_t];
    types.clauses = list_of[types.int_list];
    types.result = tuple_of[py::make_tuple(types.int_t, types.clauses)];
    types.opt_weights = optional[types.int_list];
    types.opt_int = optional[types.int_t];
    types.out_vars = list_of[types.result];

    m.attr("FullIncrEncoder") = build_full_incr_encoder(m, pblib, types);
    m.attr("IncrementalEncoder") = build_incremental_encoder(m, encoder, types);
}

}  // namespace kelvane
