// Weighted constraints that PBLib cannot encode exactly, made smaller first, or refused. The
// smaller constraint is the same one over positive weights (a literal with a negative weight turned
// into its negation, the bound moved), with each weight past the at-most bound cut to the bound
// plus one and each weight past the at-least bound cut to it, and the bounds cut to the sum of the
// weights: it has the same models. Computed with Python ints, so any int is taken.
#pragma once

#include "kelvane/encoders/pb/pblib_calls.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>

namespace kelvane::encoders {

namespace py = pybind11;

enum class Sides { at_most, at_least, both, incremental };

struct Reduced {
    enum Outcome { always, never, constraint } outcome = constraint;
    py::list literals, weights;          // the positive form
    py::object leq, geq = py::none();    // its bounds (geq None but for two sides; at_least: leq only)
    py::object shift = py::none();       // added to a later at-most bound (incremental)
    py::object divisor = py::none();     // the weights' common divisor, taken out (None: 1)
};

// The smaller equivalent of sum(weights * literals) against `leq` (and `geq` for two sides; for
// at_least, `leq` is the at-least bound). For the incremental form the outcome is always a
// constraint, whose later bounds are moved by `shift`. With `tighten`, a one-sided constraint's
// weights are also lowered where the bound leaves them slack (see lower_slack in the source); with
// `divide_first`, the weights' common divisor is taken out before they are cut to the bound (then
// in `divisor`, by which later bounds are divided after the shift).
Reduced reduce(Sides sides, py::handle literals, py::handle weights, py::handle leq, py::handle geq,
               bool tighten = true, bool divide_first = false);

// True when the weights and the bounds (None left out) are all ints: only those are made smaller.
bool int_valued(py::handle weights, std::initializer_list<py::handle> bounds);

// The clause that an at-least constraint is when every weight meets its bound alone (bound 1 over
// positive weights, say), its literals by descending variable as PBLib writes such a clause; nothing
// otherwise. PBLib builds a whole encoding for it past two literals.
std::optional<py::list> at_least_clause(py::handle literals, py::handle weights, py::handle bound);

// The constraint with the weights' greatest common divisor g taken out: sum(g * w * y) <= k holds
// when sum(w * y) <= floor(k / g), >= k when >= ceil(k / g) (an at_least form's `leq` is rounded
// up); a two-sided one whose bounds then cross holds for no assignment. False, and nothing
// changed, when g is 1.
bool take_out_divisor(Reduced &reduced, Sides sides = Sides::incremental);

// The refusal of a constraint that is past the exact range even in its smaller form: ValueError,
// or OverflowError for the 64-bit sum, naming `method`, the encoding and the limit.
[[noreturn]] void refuse_unfit(const std::string &method, py::handle encoding, const pblib_calls::Unfit &unfit,
                               py::handle max_var);

// The method a refusal names: set by the public calls of Encoder around their work.
class CalledMethod {
  public:
    explicit CalledMethod(const char *name);
    ~CalledMethod();
    CalledMethod(const CalledMethod &) = delete;
    CalledMethod &operator=(const CalledMethod &) = delete;
    // The innermost public call, or `fallback` outside one.
    static std::string name(const char *fallback);

  private:
    const char *previous_;
};

}  // namespace kelvane::encoders
