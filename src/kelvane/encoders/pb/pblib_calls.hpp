// PBLib's encoders called in C++, without the pypblib binding in between. The binding hands
// every clause list back with one reference too many and never destroys its C++ objects, so a
// process that encodes through it keeps every clause it was ever given. These calls do what
// the binding's calls do, with its argument conversions and its error messages, and write the
// same clauses; their objects and lists are freed like any other.
//
// Where a pypblib object is shown to the caller (an incremental context, FullIncrEncoder), the
// state that encodes stands beside it: an IncrementalState, held in a capsule, whose pool of
// variables is synchronised with the binding's pool around every call. The binding's constraint
// and encoder objects, which it never frees either, are made only when the caller reads them.
#pragma once

#include "kelvane/core/classbuilder.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace kelvane::encoders::pblib_calls {

namespace py = pybind11;

// A one-shot constraint, as PBConstraint(weighted literals, comparator, bound[, geq]) encoded by
// Pb2cnf(config).encode into a VectorClauseDatabase, its pool started as the encoders start
// theirs from `max_var` (aux_pool in checks.hpp). The configuration is a fresh one with
// `pb_encoder` set and, when `clause_limit`, the clause limit 2^31 - 1.
// Returns (largest variable the pool handed out, the clauses).
std::pair<py::object, py::object> encode(py::handle literals, py::handle weights, py::handle comparator,
                                         py::handle bound, py::handle geq, py::handle max_var, py::handle pb_encoder,
                                         bool clause_limit);

// Pb2cnf(config).encode_both(weights, literals, leqbound, geqbound, [], first), configured as
// encode() is. Returns (its result, the clauses).
std::pair<py::object, py::object> encode_both(py::handle pb_encoder, bool clause_limit, py::handle weights,
                                              py::handle literals, py::handle leqbound, py::handle geqbound,
                                              py::handle first);

// Where PBLib's encoders are exact, measured by brute force (bench/encoder_limits.py). Its
// normalisation and its counters compute in 64 bits: the absolute values of the weights sum to at
// most 2^62, and each bound's absolute value with them to at most 2^63 - 1. The binary merge
// counts the normalised bound in 32 bits and goes wrong from 2^30 on; the sorting networks read
// the normalised bound 2^31 - 1 as no bound at all; the sequential weight counter numbers n * k
// auxiliary variables for n literals and the normalised bound k.
inline constexpr long long kLargestWeightSum = 4611686018427387904;  // 2^62
inline constexpr long long kLargestMergeBound = 1073741823;          // 2^30 - 1
inline constexpr long long kNetworksNoBound = 2147483647;            // 2^31 - 1

// Why PBLib cannot encode a constraint exactly: `value` passes `limit` (for the sorting networks:
// equals it). A `sum` whose value is None has an int past 64 bits.
struct Unfit {
    // memory: value clauses (and `working` bytes beside them); slow_base: value the largest weight
    enum Reason { sum, merge_bound, networks_no_bound, variables, memory, slow_base } reason;
    py::object value, limit;
    py::object weight_sum = py::none();  // for a `sum` that adds a bound: the weights' own sum
    __int128 working = 0;
};

// Why PBLib would not compute with these weights and bounds exactly (past the sums above, or an
// int past 64 bits), or nothing; values that are not ints are left to the conversions.
std::optional<Unfit> arithmetic_unfit(py::handle weights, std::initializer_list<py::handle> bounds);

// For a one-shot constraint PBConstraint(weighted literals, comparator, leq[, geq]) (`geq` None:
// the one-bound form) encoded with the PB encoder constant `pb_encoder` (configured as encode()
// configures it) from `max_var` on: why PBLib would not encode it exactly, or nothing. Weights and
// bounds that are not ints are left to the conversions, which refuse them.
std::optional<Unfit> one_shot_unfit(py::handle literals, py::handle weights, py::handle comparator, py::handle leq,
                                    py::handle geq, py::handle max_var, py::handle pb_encoder, bool clause_limit);

// For the tests that check the count of PBLib's BDD (bdd_count.hpp) against PBLib's own: (that count,
// whether it is exact, PBLib's count) for sum weights_j x_j <= leq over the variables 1, 2, ... (or,
// with `geq`, geq <= sum <= leq) as PBLib preencodes it; nothing when no pseudo-Boolean constraint is
// left to encode.
std::optional<std::tuple<__int128, bool, int64_t>> bdd_counts(const std::vector<int64_t> &weights, int64_t leq,
                                                             std::optional<int64_t> geq);

// True when `constant` is one of PBLib's encoder constants for `kind` ("PB", "AMO" or "AMK").
bool known_encoder(const char *kind, py::handle constant);

// Native incremental constraints standing for binding objects.
class IncrementalState;

// A capsule holding the state of `count` incremental constraints over the weighted literals,
// each built as IncPBConstraint(weighted literals, comparator, leq[, geq]) (`geq` None: the
// one-bound form). `owners` are the binding objects the state stands for.
py::capsule new_incremental_state(py::handle literals, py::handle weights, py::handle comparator, py::handle leq,
                                  py::handle geq, std::size_t count, py::tuple owners);

// The state in `capsule` when its first owners are exactly the binding objects `owners` (compared
// by identity), else nullptr: a state whose binding objects were replaced is not used. An owner
// not made yet is None on both sides.
IncrementalState *incremental_state(py::handle capsule, py::tuple owners);

// A property `name` of `cls` over a binding object that is made by `make(self)` the first time it
// is read, then kept in the instance dict under the same name, as a plain attribute would be; it
// is owner `owner` of the state in `_pblib_state`, which stands for it from then on. Setting the
// attribute replaces it (and leaves the state to the binding objects, as for any replacement).
void def_lazy_owner(core::ClassBuilder &cls, const char *name, std::size_t owner,
                    std::function<py::object(py::handle)> make);

// The owners of the state as the instance holds them now: its dict entry for each name, None for
// one not made yet.
py::tuple owners_of(py::handle self, std::initializer_list<const char *> names);

// pblib.IncPBConstraint(weighted literals, comparator, upper[, lower]) over `inputs`, the tuple
// (literals, weights, comparator, upper, lower or None) that an encoder keeps to make it.
py::object binding_constraint(py::handle pblib, py::handle inputs);

// Starts the initial encodings with a PB2CNF on the settings `binding_config` carries. False,
// and nothing started, when those settings cannot be read.
bool begin_initial(IncrementalState &state, py::handle binding_config);

// The same with the configuration _setup_inc_config(name, kind) gives the binding: a fresh one
// with the clause limit 2^31 - 1 when `clause_limit` and `constant`, the table's constant for
// the name, as the encoder of `kind` ("PB", "AMO" or "AMK").
void begin_initial(IncrementalState &state, const char *kind, py::handle constant, bool clause_limit);

// Pb2cnf.encode_inc_initial of constraint `index` into the pending clause sink, the variables
// taken from `binding_pool` onwards and the pool left where the encoding left it.
void encode_initial(IncrementalState &state, std::size_t index, py::handle binding_pool);

// Why PBLib would not encode exactly the initial encoding of IncPBConstraint(weighted literals, LEQ, bound) with the
// configuration of `state`'s initial encodings (begin_initial), from `max_var` on.
std::optional<Unfit> incremental_unfit(IncrementalState &state, py::handle literals, py::handle weights,
                                       py::handle bound, py::handle max_var);

// Later bounds of constraint `index` are moved by `shift` before PBLib sees them (the constraint
// was handed to PBLib normalised), and kept within [`lowest`, `highest`], where PBLib answers
// every bound alike, so that its 64-bit arithmetic never wraps. None: no shift. A `divisor` taken
// out of the weights divides the moved bound first (at most: rounded down, at least: up).
void set_bound_window(IncrementalState &state, std::size_t index, py::object shift, py::object lowest,
                      py::object highest, py::object divisor = py::none());

// The clauses of the initial encodings; ends them (the encoder and the sink are freed).
py::list take_initial_clauses(IncrementalState &state);

// encode_new_leq (or encode_new_geq) of constraint `index` into a new clause sink, with `bound`
// converted as the binding converts it. The sink has the settings of the initial encodings while
// they are open (before take_initial_clauses), else those of `binding_config`. `caller` names the
// method in the error for a constraint not encoded yet.
py::list encode_new(IncrementalState &state, std::size_t index, bool leq, py::handle bound,
                    py::handle binding_config, py::handle binding_pool, const char *caller);

}  // namespace kelvane::encoders::pblib_calls
