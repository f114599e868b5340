// kelvane.encoders.pb.encoder: `Encoder`, cardinality and pseudo-Boolean constraints
// to clauses by encoding name. PySAT's CardEnc and ITotalizer encode the unweighted
// constraints, PBLib the weighted and the incremental ones: PBLib's C++ code is called
// directly (pblib_calls.hpp), and pypblib's objects are made where a context shows them. This
// module validates, picks the route and hands the libraries' clause lists back uncopied.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/encoders/pb/checks.hpp"
#include "kelvane/encoders/pb/encoding_size.hpp"
#include "kelvane/encoders/pb/methods.hpp"
#include "kelvane/encoders/pb/pblib_calls.hpp"
#include "kelvane/encoders/pb/weighted_fit.hpp"
#include "kelvane/core/values.hpp"

#include <algorithm>
#include <csignal>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace kelvane::core;
using namespace kelvane::encoders;
using namespace pybind11::literals;

namespace kelvane {

namespace {

constexpr long long kClauseLimit = 2147483647;  // 2^31 - 1
// Past this many literals a weighted at-least constraint that is one clause is written here; below
// it PBLib's encodings are kept, clause for clause.
constexpr std::size_t kLiteralsPastClause = 64;

const char *const kEncoderDoc =
    "Give access to the most common pseudo-Boolean and cardinality encodings.\n"
    "\n"
    "All methods are static. Supported constraints: at most one, at least one,\n"
    "exactly one, at most k, at least k, exactly k and range k1 to k2.\n"
    "\n"
    "Cardinality encodings (no weights, or every weight 1), through PySAT:\n"
    "    best: sequential counter (the default)\n"
    "    pairwise: pairwise\n"
    "    seqcounter: sequential counter\n"
    "    sortnetwrk: sorting network\n"
    "    cardnetwrk: cardinality network\n"
    "    bitwise: bitwise\n"
    "    ladder: ladder (regular)\n"
    "    totalizer: totalizer\n"
    "    mtotalizer: totalizer modulo\n"
    "    kmtotalizer: totalizer modulo for k-cardinality\n"
    "\n"
    "Pseudo-Boolean encodings (weighted), through PBLib:\n"
    "    best: PBLib's own choice (the default)\n"
    "    bdd: binary decision diagram\n"
    "    seqcounter: sequential weight counter\n"
    "    sortnetwork: sorting networks\n"
    "    adder: adder networks\n"
    "    binarymerge: binary merge\n"
    "\n"
    "Incremental at-most-k encodings: pseudo-Boolean best, seqcounter, adder;\n"
    "at most one best, nested, bdd, bimander, commander, kproduct, binary,\n"
    "pairwise; at most k best, bdd, card; and totalizer for the unweighted ones.";

const char *const kParamsOne =
    ":param literals: list of literals (non-zero int).\n"
    ":param weights: weights of the literals (default all 1).\n"
    ":param max_var: largest variable already in use (default: the largest\n"
    "    variable of the literals); auxiliary variables are numbered above it.\n"
    ":param encoding: encoding name, see card_encodings() and pb_encodings().\n"
    ":returns: (largest variable in use, list of clauses).\n";

const char *const kParamsK =
    ":param literals: list of literals (non-zero int).\n"
    ":param bound: the bound k.\n"
    ":param weights: weights of the literals (default all 1).\n"
    ":param max_var: largest variable already in use (default: the largest\n"
    "    variable of the literals); auxiliary variables are numbered above it.\n"
    ":param encoding: encoding name, see card_encodings() and pb_encodings().\n"
    ":returns: (largest variable in use, list of clauses).\n";

std::string doc_of(const char *head, const char *params, const char *examples) {
    return std::string(head) + "\n\n" + params + "\nExamples:\n" + examples;
}

using core::truth;

bool equals(py::handle a, const char *text) { return py::reinterpret_borrow<py::object>(a).equal(py::str(text)); }

bool less(py::handle a, py::handle b) { return compares(a, b, Py_LT); }

// PySAT's encoders give wrong clauses (or stop the process) for a count that no
// assignment can meet: at most a negative bound, at least more than all the literals.
// Such a constraint needs no encoding: it is the empty clause.
bool count_cannot_meet(py::handle comparator, py::handle bound, py::handle literals) {
    py::int_ zero(0), count(py::len(literals));
    bool at_most = equals(comparator, "<"), at_least = equals(comparator, ">"), exactly = equals(comparator, "=");
    return ((at_most || exactly) && less(bound, zero)) || ((at_least || exactly) && less(count, bound));
}

// PySAT takes a bound as a C int and computes with it and the number of literals (at least k as at
// most n - k of the negations), which overflows near the ends of that range. A bound that far out is
// decided here: at most such a bound holds for every assignment, and so does at least one below it
// (the other sides are refused by count_cannot_meet).
bool fits_c_int(py::handle bound) {
    if (!PyLong_Check(bound.ptr())) return true;  // left to the library's conversion
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value >= INT_MIN && value <= INT_MAX;
}

bool count_always_meets(py::handle comparator, py::handle bound, py::handle literals) {
    if (!PyLong_Check(bound.ptr())) return false;
    py::int_ zero(0), count(py::len(literals));
    py::object k = py::reinterpret_borrow<py::object>(bound);
    if (equals(comparator, "<")) return less(zero, k) && !fits_c_int(k + count);
    if (equals(comparator, ">")) return less(k, zero) && !fits_c_int(count - k);
    return false;
}

// The lower bound of the size of PySAT's encoding `type` (a member of EncType) for `comparator`
// ('<', '>' or '=') over the literals; nothing for a bound that is no int.
EncodingSize card_size_of(py::handle enc_type, py::handle type, char comparator, py::handle literals,
                          py::handle bound) {
    static const std::pair<const char *, CardKind> kinds[] = {
        {"pairwise", CardKind::pairwise},     {"seqcounter", CardKind::seqcounter}, {"sortnetwrk", CardKind::sortnetwrk},
        {"cardnetwrk", CardKind::cardnetwrk}, {"bitwise", CardKind::bitwise},       {"ladder", CardKind::ladder},
        {"totalizer", CardKind::totalizer},   {"mtotalizer", CardKind::mtotalizer}, {"kmtotalizer", CardKind::kmtotalizer}};
    if (!PyLong_Check(bound.ptr())) return {};
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return {};
    for (const auto &[name, kind] : kinds)
        if (py::reinterpret_borrow<py::object>(type).equal(enc_type.attr(name)))
            return card_size(kind, comparator, static_cast<long long>(py::len(literals)), k);
    return {};
}

// PySAT builds at-least-k with these encodings as at most n - k of the negated literals,
// which they encode only for n - k = 1; for k at most 1 it writes one clause or none.
void refuse_broken_at_least(py::handle encoding, py::handle bound, py::handle literals) {
    if (!(equals(encoding, "pairwise") || equals(encoding, "bitwise") || equals(encoding, "ladder"))) return;
    py::int_ one(1), all_but_one(static_cast<Py_ssize_t>(py::len(literals)) - 1);
    if (!less(one, bound) || py::reinterpret_borrow<py::object>(bound).equal(all_but_one)) return;
    raise(PyExc_ValueError, py::str("{} encoding not supported for {}.")
                                .format(encoding, "ALK if bound greater than 1, unless it is the number of "
                                                  "literals minus 1"));
}

// The at-most-one names take only bound 1, but a bound that every assignment meets (at least the
// number of literals, for at most) or none does (below 0; past the number of literals, for exactly)
// needs no encoding: they decide it as the other names do.
bool amo_name_decides(py::handle encoding, py::handle comparator, py::handle bound, py::handle literals) {
    if (!PyLong_Check(bound.ptr()) || !(equals(encoding, "pairwise") || equals(encoding, "bitwise") ||
                                        equals(encoding, "ladder")))
        return false;
    py::int_ zero(0), count(py::len(literals));
    if (less(bound, zero)) return true;
    if (equals(comparator, "<")) return !less(bound, count);
    return equals(comparator, "=") && less(count, bound);
}

// A weighted encoding's name on the cardinality route (no weights, or every weight 1) is refused
// as any other unknown name, and the refusal says which call it was and why.
void refuse_weighted_name_unweighted(py::handle encoder, py::handle encoding, const std::string &method) {
    if (py::object(encoder.attr("cardenc")).contains(encoding) || !py::object(encoder.attr("pbenc")).contains(encoding))
        return;
    raise(PyExc_ValueError,
          std::string(py::str("Not such \"{}\" encoding available for ").format(py::str(encoding))) + method +
              ": with no weights, or every weight 1, the constraint is a cardinality one, encoded by the names of "
              "Encoder.card_encodings().");
}

// The public method a refusal names when the call came by another way than the public ones.
const char *method_of(py::handle comparator) {
    return equals(comparator, "<") ? "Encoder.at_most_k" : equals(comparator, ">") ? "Encoder.at_least_k"
                                                                                  : "Encoder.exactly_k";
}

py::tuple empty_clause(py::object max_var) {
    py::list clauses;
    clauses.append(py::list());
    return py::make_tuple(max_var, clauses);
}

// False when the weights, once made positive, surely share no divisor: small ints over distinct
// variables whose absolute values have none (the common case, told apart without Python ints).
bool may_share_divisor(py::handle literals, py::handle weights) {
    if (!PyList_CheckExact(literals.ptr()) || !PyList_CheckExact(weights.ptr()) ||
        PyList_GET_SIZE(literals.ptr()) != PyList_GET_SIZE(weights.ptr()))
        return true;
    std::vector<long long> variables;
    unsigned long long common = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(weights.ptr()); ++i) {
        long long lit, weight;
        if (!exact_small_int(PyList_GET_ITEM(literals.ptr(), i), lit) ||
            !exact_small_int(PyList_GET_ITEM(weights.ptr(), i), weight) || weight == LLONG_MIN)
            return true;
        variables.push_back(lit < 0 ? -lit : lit);
        common = std::gcd(common, static_cast<unsigned long long>(weight < 0 ? -weight : weight));
    }
    if (common > 1) return true;
    std::sort(variables.begin(), variables.end());
    return std::adjacent_find(variables.begin(), variables.end()) != variables.end();
}

// A one-shot constraint made smaller (weighted_fit.hpp), the weights' common divisor taken out
// first: the result when that decides it, else nothing, the inputs then replaced by the smaller ones.
// `geq` is the lower bound of a two-sided constraint (None: `leq` serves). Without `tighten`
// (weights lowered where the bound leaves them slack) the inputs are left as they are unless the
// weights, once made positive, share a divisor: PBLib normalises the rest alike itself (negative
// weights, weights past the bound, bounds past the sums) before it encodes, and the size checks run
// its normalisation first.
std::optional<py::tuple> reduce_one_shot(Sides sides, py::object &literals, py::object &weights, py::object &leq,
                                         py::object &geq, py::object max_var, bool tighten) {
    if (!tighten && !may_share_divisor(literals, weights)) return std::nullopt;
    Reduced reduced = reduce(sides, literals, weights, leq, geq.is_none() ? leq : geq, tighten, true);
    if (!tighten && reduced.divisor.is_none()) return std::nullopt;
    if (reduced.outcome == Reduced::always) return py::make_tuple(max_var, py::list());
    if (reduced.outcome == Reduced::never) return empty_clause(max_var);
    literals = reduced.literals;
    weights = reduced.weights;
    leq = reduced.leq;
    geq = reduced.geq;
    return std::nullopt;
}

// A new list of pblib.WeightedLit, pairing literals and weights position by position.
py::list weighted_literals(py::handle weighted_lit, py::handle literals, py::handle weights) {
    auto as_list = [](py::handle items) {
        return PyList_CheckExact(items.ptr()) ? py::reinterpret_borrow<py::list>(items)
                                              : py::list(py::reinterpret_borrow<py::object>(items));
    };
    py::list lits = as_list(literals), ws = as_list(weights);
    Py_ssize_t count = std::min(PyList_GET_SIZE(lits.ptr()), PyList_GET_SIZE(ws.ptr()));
    py::list result(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object lit = weighted_lit(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lits.ptr(), i)),
                                      py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ws.ptr(), i)));
        PyList_SET_ITEM(result.ptr(), i, lit.release().ptr());
    }
    return result;
}

// PBLib's sorting networks lose input variables from 2^30 on: their clauses come out over
// other numbers. Such a constraint is handed to PBLib over its variables renumbered 1, 2, ...
// in their order, and the clauses are mapped back. The auxiliary variables, numbered above
// max_var and so above every renumbered input, keep their numbers.
constexpr long long kLargestSortingNetworkInput = 1073741823;  // 2^30 - 1

class InputRenumbering {
  public:
    // Active for the sorting-network encoder when an input variable lies between 2^30 and
    // 2^31 - 1 and none above (those PBLib does not take at all).
    InputRenumbering(py::handle literals, bool sorting_network) {
        if (!sorting_network) return;
        py::list lits = PyList_CheckExact(literals.ptr()) ? py::reinterpret_borrow<py::list>(literals)
                                                          : py::list(py::reinterpret_borrow<py::object>(literals));
        long long largest = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lits.ptr()); ++i) {
            long long value;
            if (!exact_small_int(PyList_GET_ITEM(lits.ptr(), i), value)) return;
            long long var = value < 0 ? -value : value;
            largest = std::max(largest, var);
            originals_.push_back(var);
        }
        if (largest <= kLargestSortingNetworkInput || largest > kLargestVariable) {
            originals_.clear();
            return;
        }
        std::sort(originals_.begin(), originals_.end());
        originals_.erase(std::unique(originals_.begin(), originals_.end()), originals_.end());
        py::list renumbered(PyList_GET_SIZE(lits.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lits.ptr()); ++i) {
            long long value;
            core::small_int(PyList_GET_ITEM(lits.ptr(), i), value);
            long long var = value < 0 ? -value : value;
            long long rank = std::lower_bound(originals_.begin(), originals_.end(), var) - originals_.begin() + 1;
            PyList_SET_ITEM(renumbered.ptr(), i, py::int_(value < 0 ? -rank : rank).release().ptr());
        }
        literals_ = renumbered;
    }

    bool active() const { return literals_.ptr() != nullptr; }

    // The literals to hand PBLib: the renumbered list, or `literals` itself.
    py::object literals(py::object literals) const { return active() ? literals_ : literals; }

    // The clauses over the caller's variables: a new list when renumbered, else `clauses` itself.
    py::object clauses(py::object clauses) const {
        if (!active()) return clauses;
        long long count = static_cast<long long>(originals_.size());
        py::list result;
        for (py::handle clause : py::iter(clauses)) {
            py::list mapped;
            for (py::handle item : py::iter(clause)) {
                long long value;
                if (!core::small_int(item.ptr(), value)) {
                    mapped.append(item);
                    continue;
                }
                long long var = value < 0 ? -value : value;
                if (var < 1 || var > count) {
                    mapped.append(item);
                    continue;
                }
                long long original = originals_[static_cast<std::size_t>(var - 1)];
                mapped.append(py::int_(value < 0 ? -original : original));
            }
            result.append(mapped);
        }
        return result;
    }

  private:
    std::vector<long long> originals_;  // the input variables, sorted, each once
    py::object literals_;
};

// PySAT's native encoders (its module pycard, C++) throw std::bad_alloc when memory runs out. Thrown
// under CardEnc's Python frames, the exception would unwind through the interpreter's own C frames
// and leave its frame stack pointing at freed memory (the next call fails with "unknown opcode" or
// crashes). So the original CardEnc.atmost and atleast, and ITotalizer's constructor, are run here
// step for step as PySAT's wrappers run them, with pycard's function called from this C++ frame: its
// exception is caught at once, the SIGINT handler pycard had put in place is taken back, and the
// caller gets a MemoryError.
class PySatCalls {
  public:
    explicit PySatCalls(py::object card_enc) {
        py::module_ native = py::module_::import("pycard");
        encode_atmost_ = native.attr("encode_atmost");
        encode_atleast_ = native.attr("encode_atleast");
        itot_new_ = native.attr("itot_new");
        atmost_ = card_enc.attr("atmost");
        atleast_ = card_enc.attr("atleast");
        main_thread_ = py::module_::import("pysat._utils").attr("MainThread");
    }

    // method(lits=literals, bound=bound, top_id=top_id, encoding=type): (nv, clauses).
    std::pair<py::object, py::object> encode(py::handle method, py::handle literals, py::handle bound,
                                             py::handle top_id, py::handle type) const {
        py::object native;
        if (py::reinterpret_borrow<py::object>(method).equal(atmost_))
            native = encode_atmost_;
        else if (py::reinterpret_borrow<py::object>(method).equal(atleast_))
            native = encode_atleast_;
        long long enc = -1;
        if (!native || !PyLong_CheckExact(type.ptr()) || !core::small_int(type.ptr(), enc) || enc < 0 || enc > 8 ||
            !PyLong_CheckExact(top_id.ptr()) || py::len(literals) == 0) {
            py::object ret = py::reinterpret_borrow<py::object>(method)(
                "lits"_a = literals, "bound"_a = bound, "top_id"_a = top_id, "encoding"_a = type);
            return {ret.attr("nv"), ret.attr("clauses")};
        }
        py::list lits(py::reinterpret_borrow<py::object>(literals));
        py::object top = py::reinterpret_borrow<py::object>(top_id);
        for (py::handle lit : lits) {
            py::object var = py::reinterpret_steal<py::object>(PyNumber_Absolute(lit.ptr()));
            if (!var) throw py::error_already_set();
            if (compares(var, top, Py_GT)) top = var;
        }
        py::object res = call(native, py::make_tuple(lits, bound, top, type, main_thread()));
        if (!truth(res)) return {py::int_(0), py::list()};
        py::tuple pair = res;
        return {pair[1], pair[0]};
    }

    // ITotalizer(literals, ubound, top_id).
    py::object totalizer(py::handle totalizer_type, py::handle literals, py::handle ubound, py::handle top_id) const {
        py::object made = py::reinterpret_borrow<py::object>(totalizer_type)();
        if (!truth(literals)) return made;
        py::list lits(py::reinterpret_borrow<py::object>(literals));
        py::object top = top_id.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(top_id);
        for (py::handle lit : lits) {
            py::object var = py::reinterpret_steal<py::object>(PyNumber_Absolute(lit.ptr()));
            if (!var) throw py::error_already_set();
            if (compares(var, top, Py_GT)) top = var;
        }
        made.attr("lits") = lits;
        made.attr("ubound") = ubound;
        made.attr("top_id") = top;
        py::tuple res = call(itot_new_, py::make_tuple(lits, ubound, top, main_thread()));
        if (py::len(res) != 4) raise(PyExc_ValueError, "pycard.itot_new gave no totalizer");
        made.attr("tobj") = res[0];
        made.attr("rhs") = res[2];
        made.attr("top_id") = res[3];
        py::object cnf = made.attr("cnf");
        cnf.attr("clauses") = res[1];
        cnf.attr("nv") = res[3];
        made.attr("nof_new") = py::int_(py::len(res[1]));
        return made;
    }

  private:
    py::object main_thread() const { return py::int_(truth(main_thread_.attr("check")()) ? 1 : 0); }

    static py::object call(py::handle function, py::tuple args) {
        if (!PyCFunction_Check(function.ptr()) || !(PyCFunction_GET_FLAGS(function.ptr()) & METH_VARARGS) ||
            (PyCFunction_GET_FLAGS(function.ptr()) & METH_KEYWORDS))
            return py::reinterpret_borrow<py::object>(function)(*args);
        PyCFunction native = PyCFunction_GET_FUNCTION(function.ptr());
        PyObject *self = PyCFunction_GET_SELF(function.ptr());
        PyOS_sighandler_t interrupt = PyOS_getsig(SIGINT);
        PyObject *result = nullptr;
        const char *failure = nullptr;
        bool memory = false;
        try {
            result = native(self, args.ptr());
        } catch (const std::bad_alloc &) {
            memory = true;
        } catch (const std::length_error &) {
            memory = true;
        } catch (const std::exception &error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown C++ exception";
        }
        if (memory || failure != nullptr) {
            PyOS_setsig(SIGINT, interrupt);
            if (memory)
                raise(PyExc_MemoryError, "PySAT's cardinality encoder ran out of memory.");
            raise(PyExc_RuntimeError, std::string("PySAT's cardinality encoder failed: ") + failure);
        }
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }

    py::object encode_atmost_, encode_atleast_, itot_new_, atmost_, atleast_, main_thread_;
};

py::object negated(py::object value) {
    PyObject *result = PyNumber_Negative(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// At least `geqbound`, then at most `leqbound` numbered above it, through PySAT. Each half's
// top is checked on its own: the larger of the two would hide a wrap of the other. A refusal
// names the caller's max_var.
// A half whose bound holds for every assignment (count_always_meets) is left out.
py::tuple encode_in_halves(const PySatCalls &pysat, py::handle at_least, py::handle at_most, py::handle literals,
                           py::handle geqbound, py::handle leqbound, py::handle type, py::object max_var) {
    py::object top_id = library_top(max_var);
    py::list clauses;
    py::object geq_top = top_id;
    py::int_ zero(0), count(py::len(literals));
    // A half that holds for every assignment is left out: PySAT writes nothing for it.
    if (!count_always_meets(py::str(">"), geqbound, literals) && !(PyLong_Check(geqbound.ptr()) && !less(zero, geqbound))) {
        auto [nv, geq_clauses] = pysat.encode(at_least, literals, geqbound, top_id, type);
        // A trivial lower bound gives nv 0, which PySAT would read as "no top_id given".
        geq_top = top_in_use(nv, top_id, max_var);
        clauses = py::list(geq_clauses);
    }
    py::object leq_top = geq_top;
    if (!count_always_meets(py::str("<"), leqbound, literals) && !(PyLong_Check(leqbound.ptr()) && !less(leqbound, count))) {
        auto [nv, leq_clauses] = pysat.encode(at_most, literals, leqbound, geq_top, type);
        leq_top = top_in_use(nv, geq_top, max_var);
        for (py::handle clause : py::iter(leq_clauses)) clauses.append(clause);
    }
    return py::make_tuple(top_in_use(leq_top, max_var), clauses);
}

const char *const kContextDoc =
    "The incremental context of a PBLib constraint, as Encoder.init_inc_at_most_k returns it:\n"
    "pass it to Encoder.extend_inc_at_most_k to tighten the bound.\n"
    "\n"
    "Attributes: incr_constraint (the constraint, a pypblib IncPBConstraint), aux_var (the pypblib\n"
    "AuxVarManager its auxiliary variables come from), config (its pypblib PBConfig), init_bound\n"
    "(the initial bound) and max_var (the largest variable before the encoding).";

const char *const kIncrementalListingDoc =
    "Incremental at-most-one encodings (unweighted, bound 1):\n"
    "['best', 'nested', 'bdd', 'bimander', 'commander', 'kproduct', 'binary', 'pairwise', 'totalizer']";

const char *const kIncrementalAmkDoc =
    "Incremental at-most-k encodings (unweighted, any other bound):\n['best', 'bdd', 'card', 'totalizer']";

const char *const kMaxVarDoc =
    "The largest variable of the literals: the largest absolute value among them.\n"
    "\n"
    ":param literals: list of literals.\n"
    ":returns: int.\n"
    ":raises ValueError: for an empty list.";

const char *const kInitIncDoc =
    "Encode: sum of (weighted) literals <= bound, as a constraint whose bound can be tightened\n"
    "later with extend_inc_at_most_k.\n"
    "\n"
    ":param literals: list of literals (non-zero int).\n"
    ":param bound: the initial bound (default 1).\n"
    ":param weights: weights of the literals (default all 1).\n"
    ":param max_var: largest variable already in use (default: the largest\n"
    "    variable of the literals); auxiliary variables are numbered above it.\n"
    ":param encoding: 'totalizer', or a name of get_incremental_pb_encodings() (weighted),\n"
    "    get_incremental_amo_encodings() (bound 1) or get_incremental_amk_encodings().\n"
    ":returns: (largest variable in use, list of clauses, incremental context): the context is\n"
    "    PySAT's ITotalizer for 'totalizer', a PBIncrementalContext otherwise.\n"
    "\n"
    "Example:\n"
    ">>> Encoder.init_inc_at_most_k([1, 2, 3], 3)[:2]\n"
    "(6, [[-3, 4], [-2, 4], [-3, -2, 5], [-1, 4], [-3, -1, 5], [-2, -1, 5], [-3, -2, -1, 6]])\n";

const char *const kExtendIncDoc =
    "Tighten an incremental constraint: sum of (weighted) literals <= newbound.\n"
    "\n"
    ":param context: the incremental context init_inc_at_most_k returned.\n"
    ":param newbound: the new bound, below the earlier ones.\n"
    ":returns: (largest variable in use, list of the new clauses only).\n"
    ":raises TypeError: when context is no incremental context.\n"
    ":raises ValueError: for a totalizer, a bound outside 0 .. initial bound - 1.";

py::object build_context_class(py::module_ &m, py::module_ pblib) {
    ClassBuilder cls(m, "PBIncrementalContext");
    // Made from the inputs the encoding kept, when it is first read.
    pblib_calls::def_lazy_owner(cls, "incr_constraint", 0, [pblib](py::handle self) {
        return pblib_calls::binding_constraint(pblib, self.attr("_constraint_inputs"));
    });
    cls.attr("__doc__", py::str(kContextDoc));
    cls.def("__init__",
            [](py::object self, py::object incr_constraint, py::object aux_var, py::object config, py::object bound,
               py::object max_var) {
                self.attr("incr_constraint") = incr_constraint;
                self.attr("aux_var") = aux_var;
                self.attr("config") = config;
                self.attr("init_bound") = bound;
                // The max_var the encoding started from: no extension answers below it.
                self.attr("max_var") = max_var;
            },
            py::arg("self"), py::arg("incr_constraint"), py::arg("aux_var"), py::arg("config"), py::arg("bound"),
            py::arg("max_var") = py::none());
    return cls.build();
}

[[gnu::noinline]] void throw_bad_alloc() { throw std::bad_alloc(); }

void warm_up_exceptions() {
    try {
        throw_bad_alloc();
    } catch (const std::bad_alloc &) {
    }
}

}  // namespace

void init_encoders_pb_encoder(py::module_ &m) {
    // The C++ runtime's per-thread exception state and the unwinder's tables are made on the first
    // throw: made here, a std::bad_alloc thrown later when memory runs out finds them and becomes
    // a MemoryError, where making them then would abort the process.
    warm_up_exceptions();
    (void)CalledMethod::name("");
    py::module_ pblib = py::module_::import("pypblib.pblib");
    m.attr("pblib") = pblib;
    py::module_ card = py::module_::import("pysat.card");
    py::object enc_type = card.attr("EncType");
    py::object card_enc = card.attr("CardEnc");
    py::object totalizer_type = card.attr("ITotalizer");
    m.attr("EncType") = enc_type;
    m.attr("CardEnc") = card_enc;
    m.attr("ITotalizer") = totalizer_type;

    py::object card_equals = card_enc.attr("equals");
    auto pysat = std::make_shared<PySatCalls>(card_enc);
    py::object context_type = build_context_class(m, pblib);
    m.attr("PBIncrementalContext") = context_type;

    py::module_ typing = py::module_::import("typing");
    py::object int_t = py::module_::import("builtins").attr("int");
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object list_of = typing.attr("List"), optional = typing.attr("Optional"), tuple_of = typing.attr("Tuple");
    py::object int_list = list_of[int_t];
    py::object str_list = list_of[str_t];
    py::object clauses_t = list_of[int_list];
    py::object result_t = tuple_of[py::make_tuple(int_t, clauses_t)];
    py::object opt_weights = optional[int_list];
    py::object opt_int = optional[int_t];
    py::object inc_result_t = tuple_of[py::make_tuple(int_t, clauses_t, context_type)];
    py::object context_t = typing.attr("Union")[py::make_tuple(totalizer_type, context_type)];

    auto E = std::make_shared<py::object>();  // the Encoder class, once built
    auto own_setup = std::make_shared<py::object>();  // its _setup_inc_config, once built
    ClassBuilder cls(m, "Encoder");
    cls.attr("__doc__", py::str(kEncoderDoc));

    // The tables, in this order; every call reads them through the class.
    py::dict cardenc;
    cardenc["best"] = enc_type.attr("seqcounter");
    for (const char *name : {"pairwise", "seqcounter", "sortnetwrk", "cardnetwrk", "bitwise", "ladder", "totalizer",
                             "mtotalizer", "kmtotalizer"})
        cardenc[name] = enc_type.attr(name);
    cls.attr("cardenc", cardenc);
    py::dict pbenc;
    pbenc["best"] = pblib.attr("PB_BEST");
    pbenc["bdd"] = pblib.attr("PB_BDD");
    pbenc["seqcounter"] = pblib.attr("PB_SWC");
    pbenc["sortnetwork"] = pblib.attr("PB_SORTINGNETWORKS");
    pbenc["adder"] = pblib.attr("PB_ADDER");
    pbenc["binarymerge"] = pblib.attr("PB_BINARY_MERGE");
    cls.attr("pbenc", pbenc);
    py::dict inc_pbenc;
    inc_pbenc["best"] = pblib.attr("PB_BEST");
    inc_pbenc["seqcounter"] = pblib.attr("PB_SWC");
    inc_pbenc["adder"] = pblib.attr("PB_ADDER");
    cls.attr("inc_pbenc", inc_pbenc);
    py::dict amoenc;
    amoenc["best"] = pblib.attr("AMO_BEST");
    amoenc["nested"] = pblib.attr("AMO_NESTED");
    amoenc["bdd"] = pblib.attr("AMO_BDD");
    amoenc["bimander"] = pblib.attr("AMO_BIMANDER");
    amoenc["commander"] = pblib.attr("AMO_COMMANDER");
    amoenc["kproduct"] = pblib.attr("AMO_KPRODUCT");
    amoenc["binary"] = pblib.attr("AMO_BINARY");
    amoenc["pairwise"] = pblib.attr("AMO_PAIRWISE");
    cls.attr("amoenc", amoenc);
    py::dict amkenc;
    amkenc["best"] = pblib.attr("AMK_BEST");
    amkenc["bdd"] = pblib.attr("AMK_BDD");
    amkenc["card"] = pblib.attr("AMK_CARD");
    cls.attr("amkenc", amkenc);
    py::dict pbcomp;
    pbcomp["<"] = pblib.attr("LEQ");
    pbcomp[">"] = pblib.attr("GEQ");
    pbcomp["="] = pblib.attr("BOTH");
    cls.attr("pbcomp", pbcomp);
    py::dict card_at_k_method;
    card_at_k_method["<"] = card_enc.attr("atmost");
    card_at_k_method[">"] = card_enc.attr("atleast");
    card_at_k_method["="] = card_enc.attr("equals");
    cls.attr("card_at_k_method", card_at_k_method);
    py::dict error_not_supported;
    error_not_supported["<"] = "AMK";
    error_not_supported["="] = "EQUAL if bound greater than 1";
    error_not_supported["<>"] = "RANGE if leq bound greater than 1";
    cls.attr("error_not_supported", error_not_supported);

    auto table = [E](const char *name) { return py::object(E->attr(name)); };
    py::dict no_annotations;

    // Listings: a new list each call.
    std::string pb_doc = "Pseudo-Boolean encodings:\n['best', 'bdd', 'seqcounter', 'sortnetwork', 'adder', 'binarymerge']";
    add_static(cls, "pb_encodings", pb_doc.c_str(), py::dict("return"_a = str_list), [table]() { return py::list(table("pbenc")); });
    std::string card_doc =
        "Cardinality encodings:\n['best', 'pairwise', 'seqcounter', 'sortnetwrk', 'cardnetwrk', 'bitwise', 'ladder', "
        "'totalizer', 'mtotalizer', 'kmtotalizer']";
    add_static(cls, "card_encodings", card_doc.c_str(), py::dict("return"_a = str_list),
               [table]() { return py::list(table("cardenc")); });
    std::string inc_pb_doc = "Incremental pseudo-Boolean encodings:\n['best', 'seqcounter', 'adder']";
    add_static(cls, "get_incremental_pb_encodings", inc_pb_doc.c_str(), py::dict("return"_a = str_list),
               [table]() { return py::list(table("inc_pbenc")); });
    add_static(cls, "get_incremental_amo_encodings", kIncrementalListingDoc, py::dict("return"_a = str_list), [table]() {
        py::list names(table("amoenc"));
        names.append("totalizer");
        return names;
    });
    add_static(cls, "get_incremental_amk_encodings", kIncrementalAmkDoc, py::dict("return"_a = str_list), [table]() {
        py::list names(table("amkenc"));
        names.append("totalizer");
        return names;
    });
    add_static(cls, "get_max_var", kMaxVarDoc, py::dict("literals"_a = int_list, "return"_a = int_t),
               [](py::object literals) { return largest_variable(literals); }, py::arg("literals"));

    // The seven public constraint calls.
    py::dict one_annotations("literals"_a = int_list, "weights"_a = opt_weights, "max_var"_a = opt_int,
                             "encoding"_a = str_t, "return"_a = result_t);
    py::dict k_annotations("literals"_a = int_list, "bound"_a = int_t, "weights"_a = opt_weights,
                           "max_var"_a = opt_int, "encoding"_a = str_t, "return"_a = result_t);
    struct OneCall {
        const char *name, *comparator, *head, *examples;
    };
    const OneCall one_calls[] = {
        {"at_most_one", "<", "Encode: sum of (weighted) literals <= 1.",
         ">>> Encoder.at_most_one([1, 2, 3])\n(5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]])\n"
         ">>> Encoder.at_most_one([1, 2, 3], weights=[1, 2, 1])\n(3, [[-2], [-3, -1]])\n"},
        {"at_least_one", ">", "Encode: sum of (weighted) literals >= 1.",
         ">>> Encoder.at_least_one([1, 2, 3])\n(3, [[1, 2, 3]])\n"
         ">>> Encoder.at_least_one([1, 2], weights=[2, 1])\n(2, [[2, 1]])\n"},
        {"exactly_one", "=", "Encode: sum of (weighted) literals == 1.",
         ">>> Encoder.exactly_one([1, 2], encoding='pairwise')\n(2, [[1, 2], [-1, -2]])\n"
         ">>> Encoder.exactly_one([1, 2, 3], weights=[2, 1, 1])\n(3, [[-1], [3, 2], [-3, -2]])\n"},
    };
    for (const OneCall &call : one_calls) {
        std::string doc = doc_of(call.head, kParamsOne, call.examples);
        std::string comparator = call.comparator;
        add_static(cls, call.name, doc.c_str(), one_annotations,
                   [E, comparator, method = "Encoder." + std::string(call.name)](
                       py::object literals, py::object weights, py::object max_var, py::object encoding) {
                       CalledMethod called(method.c_str());
                       return py::object(E->attr("_at_K")(comparator, literals, weights, 1, max_var, encoding));
                   },
                   py::arg("literals"), py::arg("weights") = py::none(), py::arg("max_var") = py::none(),
                   py::arg("encoding") = "best");
    }
    const OneCall k_calls[] = {
        {"at_most_k", "<", "Encode: sum of (weighted) literals <= bound.",
         ">>> Encoder.at_most_k([1, 2, 3], 2)\n(3, [[-1, -2, -3]])\n"
         ">>> Encoder.at_most_k([1, 2, 3], 1, weights=[1, 2, 1])\n(3, [[-2], [-3, -1]])\n"},
        {"at_least_k", ">", "Encode: sum of (weighted) literals >= bound.",
         ">>> Encoder.at_least_k([1, 2, 3], 1)\n(3, [[1, 2, 3]])\n"
         ">>> Encoder.at_least_k([1, 2, 3], 3, weights=[2, 1, 1])\n(3, [[1], [3, 2]])\n"},
        {"exactly_k", "=", "Encode: sum of (weighted) literals == bound.",
         ">>> Encoder.exactly_k([1, 2], 1, encoding='pairwise')\n(2, [[1, 2], [-1, -2]])\n"
         ">>> Encoder.exactly_k([1, 2, 3], 1, weights=[2, 1, 1])\n(3, [[-1], [3, 2], [-3, -2]])\n"},
    };
    for (const OneCall &call : k_calls) {
        std::string doc = doc_of(call.head, kParamsK, call.examples);
        std::string comparator = call.comparator;
        add_static(cls, call.name, doc.c_str(), k_annotations,
                   [E, comparator, method = "Encoder." + std::string(call.name)](
                       py::object literals, py::object bound, py::object weights, py::object max_var,
                       py::object encoding) {
                       CalledMethod called(method.c_str());
                       return py::object(E->attr("_at_K")(comparator, literals, weights, bound, max_var, encoding));
                   },
                   py::arg("literals"), py::arg("bound"), py::arg("weights") = py::none(),
                   py::arg("max_var") = py::none(), py::arg("encoding") = "best");
    }

    py::object weighted_lit = pblib.attr("WeightedLit");
    py::object pb_config = pblib.attr("PBConfig");
    py::object sorting_networks = pblib.attr("PB_SORTINGNETWORKS");
    // A name the table lacks is refused later, where the configuration is built.
    auto is_sorting_network = [E, sorting_networks](py::object encoding) {
        py::object table = E->attr("pbenc");
        PyObject *constant = PyObject_GetItem(table.ptr(), encoding.ptr());
        if (constant == nullptr) {
            PyErr_Clear();
            return false;
        }
        return py::reinterpret_steal<py::object>(constant).equal(sorting_networks);
    };
    // The configuration of a weighted one-shot encoding: PBLib's encoder constant for the name,
    // and the clause limit 2^31 - 1 for every name but "best".
    auto pb_encoder_of = [E](py::object encoding) { return py::object(E->attr("pbenc")[encoding]); };

    std::string range_doc = doc_of(
        "Encode: geqbound <= sum of (weighted) literals <= leqbound.",
        ":param literals: list of literals (non-zero int).\n"
        ":param leqbound: the upper bound k1.\n"
        ":param geqbound: the lower bound k2.\n"
        ":param weights: weights of the literals (default all 1).\n"
        ":param max_var: largest variable already in use (default: the largest\n"
        "    variable of the literals); auxiliary variables are numbered above it.\n"
        ":param encoding: encoding name, see card_encodings() and pb_encodings().\n"
        ":returns: (largest variable in use, list of clauses), the at-least clauses first.\n",
        ">>> Encoder.range_k1_k2([1, 2, 3], 2, 1)\n(3, [[1, 2, 3], [-1, -2, -3]])\n"
        ">>> Encoder.range_k1_k2([1, 2], 2, 2, weights=[1, 2])\n(2, [[2], [-1]])\n");
    add_static(
        cls, "range_k1_k2", range_doc.c_str(),
        py::dict("literals"_a = int_list, "leqbound"_a = int_t, "geqbound"_a = int_t, "weights"_a = opt_weights,
                 "max_var"_a = opt_int, "encoding"_a = str_t, "return"_a = result_t),
        [E, pb_encoder_of, is_sorting_network, enc_type, pysat](py::object literals, py::object leqbound,
                                                         py::object geqbound, py::object weights, py::object max_var,
                                                         py::object encoding) -> py::object {
            literals = checked_literals(literals);
            weights = checked_weights(weights);
            max_var = checked_max_var(max_var);
            bool given = truth(max_var);
            if (!given) max_var = E->attr("get_max_var")(literals);
            leqbound = bound_as_int(leqbound);
            geqbound = bound_as_int(geqbound);
            if (unweighted(weights)) {
                refuse_weighted_name_unweighted(*E, encoding, "Encoder.range_k1_k2");
                if (amo_name_decides(encoding, py::str("<"), leqbound, literals))
                    E->attr("_check_card_encoding")(encoding);
                else
                    E->attr("_check_card_encoding_type")(encoding, "<", leqbound, "<>");
                refuse_weight_count(weights, literals);
                refuse_zero_literal(literals);
                if (given) refuse_small_max_var(max_var, literals);
                if (count_cannot_meet(py::str("<"), leqbound, literals) ||
                    count_cannot_meet(py::str(">"), geqbound, literals))
                    return empty_clause(max_var);
                refuse_broken_at_least(encoding, geqbound, literals);
                py::object type = E->attr("cardenc")[encoding];
                EncodingSize size;
                if (!count_always_meets(py::str(">"), geqbound, literals))
                    size += card_size_of(enc_type, type, '>', literals, geqbound);
                if (!count_always_meets(py::str("<"), leqbound, literals))
                    size += card_size_of(enc_type, type, '<', literals, leqbound);
                refuse_oversized(size, max_var, max_var);
                py::dict methods = E->attr("card_at_k_method");
                return encode_in_halves(*pysat, methods[">"], methods["<"], literals, geqbound, leqbound, type,
                                        max_var);
            }
            E->attr("_check_pb_encoding")(encoding);
            E->attr("_check_literals")(literals);
            E->attr("_check_weights")(weights, literals);
            refuse_small_max_var(max_var, literals);
            py::object pb_encoder = pb_encoder_of(encoding);
            // encode_both takes a first variable, not a pool: from max_var 2^31 - 1 on it starts
            // at 2^31 - 1, and a variable handed out there is the caller's own.
            py::int_ limit(kLargestVariable);
            bool at_limit = !compares(max_var, limit, Py_LT);
            py::object first = at_limit ? py::object(limit) : py::object(max_var + py::int_(1));
            bool clause_limit = !equals(encoding, "best");
            py::object both = E->attr("pbcomp")["="];
            // Made smaller before anything is sized or built, so that a call gives the same clauses
            // whatever memory is free.
            bool ints = int_valued(weights, {leqbound, geqbound});
            if (ints)
                if (std::optional<py::tuple> decided =
                        reduce_one_shot(Sides::both, literals, weights, leqbound, geqbound, max_var, false))
                    return *decided;
            if (std::optional<pblib_calls::Unfit> unfit = pblib_calls::one_shot_unfit(
                    literals, weights, both, leqbound, geqbound, max_var, pb_encoder, clause_limit)) {
                if (ints && unfit->reason != pblib_calls::Unfit::memory) {
                    if (std::optional<py::tuple> decided =
                            reduce_one_shot(Sides::both, literals, weights, leqbound, geqbound, max_var, true))
                        return *decided;
                    unfit = pblib_calls::one_shot_unfit(literals, weights, both, leqbound, geqbound, max_var,
                                                        pb_encoder, clause_limit);
                }
                if (unfit) refuse_unfit("Encoder.range_k1_k2", encoding, *unfit, max_var);
            }
            InputRenumbering inputs(literals, is_sorting_network(encoding));
            auto [largest, formula] = pblib_calls::encode_both(pb_encoder, clause_limit, weights,
                                                               inputs.literals(literals), leqbound, geqbound, first);
            if (at_limit && !compares(largest, limit, Py_LT)) refuse_beyond_limit(max_var);
            return py::make_tuple(top_in_use(largest, max_var), inputs.clauses(formula));
        },
        py::arg("literals"), py::arg("leqbound"), py::arg("geqbound"), py::arg("weights") = py::none(),
        py::arg("max_var") = py::none(), py::arg("encoding") = "best");

    add_static(
        cls, "_at_K", nullptr, no_annotations,
        [E, card_enc, card_equals, enc_type, pysat](py::object comparator, py::object literals, py::object weights,
                                             py::object bound, py::object max_var,
                                             py::object encoding) -> py::object {
            literals = checked_literals(literals);
            weights = checked_weights(weights);
            max_var = checked_max_var(max_var);
            bool given = truth(max_var);
            if (!given) max_var = E->attr("get_max_var")(literals);
            bound = bound_as_int(bound);
            if (unweighted(weights)) {
                refuse_weighted_name_unweighted(*E, encoding, CalledMethod::name(method_of(comparator)));
                bool decided = amo_name_decides(encoding, comparator, bound, literals);
                if (decided)
                    E->attr("_check_card_encoding")(encoding);
                else
                    E->attr("_check_card_encoding_type")(encoding, comparator, bound, comparator);
                refuse_weight_count(weights, literals);
                refuse_zero_literal(literals);
                if (given) refuse_small_max_var(max_var, literals);
                if (count_cannot_meet(comparator, bound, literals)) return empty_clause(max_var);
                if (count_always_meets(comparator, bound, literals) || decided)
                    return py::make_tuple(max_var, py::list());
                if (equals(comparator, ">")) refuse_broken_at_least(encoding, bound, literals);
                py::object method = E->attr("card_at_k_method")[comparator];
                py::object type = E->attr("cardenc")[encoding];
                char op = equals(comparator, "<") ? '<' : equals(comparator, ">") ? '>' : '=';
                refuse_oversized(card_size_of(enc_type, type, op, literals, bound), max_var, max_var);
                // CardEnc.equals reports only the larger top of its two halves: they are run here.
                if (method.equal(card_equals))
                    return encode_in_halves(*pysat, card_enc.attr("atleast"), card_enc.attr("atmost"), literals, bound,
                                            bound, type, max_var);
                auto [nv, clauses] = pysat->encode(method, literals, bound, library_top(max_var), type);
                return py::make_tuple(top_in_use(nv, max_var), clauses);
            }
            E->attr("_check_pb_encoding")(encoding);
            return E->attr("_encode_pb")(comparator, "bound"_a = bound, "literals"_a = literals,
                                         "weights"_a = weights, "max_var"_a = max_var, "encoding"_a = encoding);
        },
        py::arg("comparator"), py::arg("literals"), py::arg("weights"), py::arg("bound"), py::arg("max_var"),
        py::arg("encoding"));

    add_static(
        cls, "_encode_pb", nullptr, no_annotations,
        [E, pb_encoder_of, is_sorting_network](py::object comparator, py::object literals, py::object weights,
                                               py::object bound, py::object max_var, py::object encoding) {
            literals = checked_literals(literals);
            weights = checked_weights(weights);
            max_var = checked_max_var(max_var);
            bound = bound_as_int(bound);
            E->attr("_check_literals")(literals);
            E->attr("_check_weights")(weights, literals);
            refuse_small_max_var(max_var, literals);
            // One clause over many literals (at least 1 over positive weights): answered here, where
            // PBLib would build a whole encoding for it.
            if (equals(comparator, ">") && py::len(literals) > kLiteralsPastClause)
                if (std::optional<py::list> clause = at_least_clause(literals, weights, bound)) {
                    py::list clauses;
                    clauses.append(*clause);
                    return py::make_tuple(max_var, clauses);
                }
            py::object comparator_constant = E->attr("pbcomp")[comparator];
            py::object pb_encoder = pb_encoder_of(encoding), geq = py::none();
            bool clause_limit = !equals(encoding, "best");
            Sides sides = equals(comparator, "<") ? Sides::at_most : equals(comparator, ">") ? Sides::at_least
                                                                                           : Sides::both;
            // Made smaller before anything is sized or built, so that a call gives the same clauses
            // whatever memory is free (an exactly-k constraint then has its two bounds in bound, geq).
            bool ints = int_valued(weights, {bound});
            if (ints)
                if (std::optional<py::tuple> decided =
                        reduce_one_shot(sides, literals, weights, bound, geq, max_var, false))
                    return *decided;
            if (std::optional<pblib_calls::Unfit> unfit = pblib_calls::one_shot_unfit(
                    literals, weights, comparator_constant, bound, geq, max_var, pb_encoder, clause_limit)) {
                // Past PBLib's exact range (not for want of memory): smaller yet, each weight lowered
                // where the bound leaves it slack, if that is inside it.
                if (ints && unfit->reason != pblib_calls::Unfit::memory) {
                    if (std::optional<py::tuple> decided =
                            reduce_one_shot(sides, literals, weights, bound, geq, max_var, true))
                        return *decided;
                    unfit = pblib_calls::one_shot_unfit(literals, weights, comparator_constant, bound, geq, max_var,
                                                        pb_encoder, clause_limit);
                }
                // What PBLib cannot build but is one clause is answered with it.
                if (unfit && equals(comparator, ">"))
                    if (std::optional<py::list> clause = at_least_clause(literals, weights, bound)) {
                        py::list clauses;
                        clauses.append(*clause);
                        return py::make_tuple(max_var, clauses);
                    }
                if (unfit) refuse_unfit(CalledMethod::name(method_of(comparator)), encoding, *unfit, max_var);
            }
            InputRenumbering inputs(literals, is_sorting_network(encoding));
            auto [top, clauses] = pblib_calls::encode(inputs.literals(literals), weights, comparator_constant, bound,
                                                      geq, max_var, pb_encoder, clause_limit);
            return py::make_tuple(top_in_use(top, max_var), inputs.clauses(clauses));
        },
        py::arg("comparator"), py::arg("literals"), py::arg("weights"), py::arg("bound"), py::arg("max_var"),
        py::arg("encoding"));

    // Incremental at-most-k.
    add_static(
        cls, "init_inc_at_most_k", kInitIncDoc, py::dict("return"_a = inc_result_t),
        [E, own_setup, pblib, weighted_lit, context_type](py::object literals, py::object bound, py::object weights,
                                                          py::object max_var, py::object encoding) -> py::object {
            literals = checked_literals(literals);
            weights = checked_weights(weights);
            max_var = checked_max_var(max_var);
            // The context keeps the bound as given; everything else reads the int it stands for, so
            // that a numpy bound is moved, divided and cut as that int is.
            py::object given_bound = bound;
            bound = bound_as_int(bound);
            if (!truth(max_var)) max_var = E->attr("get_max_var")(literals);
            E->attr("_check_literals")(literals);
            refuse_small_max_var(max_var, literals);
            if (equals(encoding, "totalizer")) {
                if (!unweighted(weights))
                    raise(PyExc_ValueError, "Incremental Totalizer not supported for pseudo boolean encodings.");
                refuse_weight_count(weights, literals);
                return E->attr("_init_inc_totalizer")(literals, bound, max_var);
            }
            const char *clause_type = "PB", *table = "inc_pbenc";
            if (unweighted(weights)) {
                refuse_weight_count(weights, literals);
                py::list ones(py::len(literals));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ones.ptr()); ++i)
                    PyList_SET_ITEM(ones.ptr(), i, py::int_(1).release().ptr());
                weights = ones;
                if (bound.equal(py::int_(1))) {
                    clause_type = "AMO";
                    table = "amoenc";
                    E->attr("_check_inc_amo_encoding")(encoding);
                } else {
                    clause_type = "AMK";
                    table = "amkenc";
                    E->attr("_check_inc_amk_encoding")(encoding);
                }
            } else {
                E->attr("_check_weights")(weights, literals);
                E->attr("_check_inc_pb_encoding")(encoding);
            }
            py::object config = E->attr("_setup_inc_config")(encoding, clause_type);
            py::object leq = pblib.attr("LEQ");
            py::object aux_var = aux_pool(pblib.attr("AuxVarManager"), max_var);
            // The context shows the binding's objects; the encoding runs in PBLib's own code, in a
            // state kept beside them, on the settings of `config`: those _setup_inc_config gives
            // for the name, or else those the binding reports. A configuration whose report would
            // name an encoder constant PBLib lacks is not read (the binding cannot print it): the
            // binding encodes then.
            py::object constant = E->attr(table)[encoding];
            bool own = py::object(E->attr("_setup_inc_config")).is(*own_setup);
            if (own || pblib_calls::known_encoder(clause_type, constant)) {
                py::tuple owners = py::make_tuple(py::none());  // the binding's constraint, made when read
                py::capsule held;
                pblib_calls::IncrementalState *state = nullptr;
                auto start = [&]() {
                    held = pblib_calls::new_incremental_state(literals, weights, leq, bound, py::none(), 1, owners);
                    state = pblib_calls::incremental_state(held, owners);
                    if (own) {
                        pblib_calls::begin_initial(*state, clause_type, constant, !equals(encoding, "best"));
                        return true;
                    }
                    return pblib_calls::begin_initial(*state, config);
                };
                // A weighted constraint of ints, and one past PBLib's exact range (ints past 64 bits
                // included), is first made smaller, its weights' common divisor taken out too, and
                // its later bounds are moved alike: before anything is sized or built, so that a call
                // gives the same clauses whatever memory is free. Else later bounds are only kept
                // where PBLib answers every bound alike: below -1 - shift none holds, from the
                // initial bound on nothing is new; so PBLib's sums never wrap.
                bool reduce_first = pblib_calls::arithmetic_unfit(weights, {bound}).has_value() ||
                                    (std::string(clause_type) == "PB" && int_valued(weights, {bound}));
                bool started = reduce_first || start();
                if (started && !reduce_first) {
                    std::optional<pblib_calls::Unfit> unfit =
                        pblib_calls::incremental_unfit(*state, literals, weights, bound, max_var);
                    if (unfit && unfit->reason == pblib_calls::Unfit::memory)
                        refuse_unfit(CalledMethod::name("Encoder.init_inc_at_most_k"), encoding, *unfit, max_var);
                    reduce_first = unfit.has_value();
                }
                py::object shift = py::none(), lowest, highest, divisor = py::none();
                if (started) {
                    Reduced reduced = reduce(Sides::incremental, literals, weights, bound, py::none(), true, true);
                    lowest = py::int_(-1) - reduced.shift;
                    highest = bound;
                    if (reduce_first) {
                        auto take = [&]() {
                            literals = reduced.literals;
                            weights = reduced.weights;
                            bound = reduced.leq;
                            shift = reduced.shift;
                            divisor = reduced.divisor;
                            lowest = py::int_(-1);
                            highest = bound;
                        };
                        auto unfit_now = [&]() -> std::optional<pblib_calls::Unfit> {
                            if (std::optional<pblib_calls::Unfit> unfit = pblib_calls::arithmetic_unfit(weights, {bound}))
                                return unfit;
                            started = start();
                            return started ? pblib_calls::incremental_unfit(*state, literals, weights, bound, max_var)
                                           : std::nullopt;
                        };
                        take_out_divisor(reduced);
                        take();
                        std::optional<pblib_calls::Unfit> unfit = unfit_now();
                        if (unfit)
                            refuse_unfit(CalledMethod::name("Encoder.init_inc_at_most_k"), encoding, *unfit, max_var);
                    }
                }
                if (started) {
                    pblib_calls::set_bound_window(*state, 0, shift, lowest, highest, divisor);
                    pblib_calls::encode_initial(*state, 0, aux_var);
                    py::list clauses = pblib_calls::take_initial_clauses(*state);
                    py::object context = context_type(py::none(), aux_var, config, given_bound, max_var);
                    py::dict held_attributes = context.attr("__dict__");
                    PyDict_DelItemString(held_attributes.ptr(), "incr_constraint");
                    held_attributes["_constraint_inputs"] = py::make_tuple(
                        py::tuple(literals), py::tuple(weights), leq, bound, py::none());
                    held_attributes["_pblib_state"] = held;
                    return py::make_tuple(top_in_use(aux_var.attr("get_biggest_returned_auxvar")(), max_var),
                                          clauses, context);
                }
            }
            py::list wls = weighted_literals(weighted_lit, literals, weights);
            py::object i_const = pblib.attr("IncPBConstraint")(wls, leq, bound);
            py::object pb2cnf = pblib.attr("Pb2cnf")(config);
            py::object formula = pblib.attr("VectorClauseDatabase")(config);
            pb2cnf.attr("encode_inc_initial")(i_const, formula, aux_var);
            py::object context = context_type(i_const, aux_var, config, given_bound, max_var);
            return py::make_tuple(top_in_use(aux_var.attr("get_biggest_returned_auxvar")(), max_var),
                                  formula.attr("get_clauses")(), context);
        },
        py::arg("literals"), py::arg("bound") = 1, py::arg("weights") = py::none(), py::arg("max_var") = py::none(),
        py::arg("encoding") = "best");

    add_static(
        cls, "extend_inc_at_most_k", kExtendIncDoc, py::dict("context"_a = context_t, "newbound"_a = int_t),
        [E, pblib, totalizer_type, context_type](py::object context, py::object newbound) -> py::object {
            newbound = bound_as_int(newbound);
            if (py::isinstance(context, totalizer_type))
                return E->attr("_extend_inc_totalizer_at_most_k")(context, newbound);
            if (py::isinstance(context, context_type)) {
                py::object config = context.attr("config");
                py::object aux_var = context.attr("aux_var");
                py::object clauses;
                // The state made beside the binding's constraint, while that is still the context's;
                // its variables come from the context's pool of the moment.
                if (pblib_calls::IncrementalState *state = pblib_calls::incremental_state(
                        py::getattr(context, "_pblib_state", py::none()),
                        pblib_calls::owners_of(context, {"incr_constraint"}))) {
                    std::string method = CalledMethod::name("Encoder.extend_inc_at_most_k");
                    clauses = pblib_calls::encode_new(*state, 0, true, newbound, config, aux_var, method.c_str());
                } else {
                    py::object constraint = context.attr("incr_constraint");
                    py::object formula = pblib.attr("VectorClauseDatabase")(config);
                    constraint.attr("encode_new_leq")(newbound, formula, aux_var);
                    clauses = formula.attr("get_clauses")();
                }
                // Past 2^31 - 1 the pool reports the limit, below the max_var the encoding started from.
                py::object start = py::getattr(context, "max_var", py::none());
                return py::make_tuple(top_in_use(aux_var.attr("get_biggest_returned_auxvar")(), start, py::none()),
                                      clauses);
            }
            raise(PyExc_TypeError, std::string(py::str(context)) + " is not an incremental context.");
        },
        py::arg("context"), py::arg("newbound"));

    add_static(
        cls, "_setup_inc_config", nullptr, no_annotations,
        [E, pb_config](py::object encoding, py::object cl_type) {
            py::object config = pb_config();
            if (!equals(encoding, "best")) config.attr("set_max_clause_per_constraint")(kClauseLimit);
            if (PyDict_Check(encoding.ptr())) {
                E->attr("_setup_all_types")(config, encoding);
            } else if (equals(cl_type, "PB")) {
                config.attr("set_PB_Encoder")(E->attr("inc_pbenc")[encoding]);
            } else if (equals(cl_type, "AMO")) {
                config.attr("set_AMO_Encoder")(E->attr("amoenc")[encoding]);
            } else if (equals(cl_type, "AMK")) {
                config.attr("set_AMK_Encoder")(E->attr("amkenc")[encoding]);
            }
            return config;
        },
        py::arg("encoding"), py::arg("cl_type"));

    add_static(
        cls, "_setup_all_types", nullptr, no_annotations,
        [E](py::object config, py::object encoding) {
            struct Kind {
                const char *key, *table, *setter;
            };
            for (const Kind &kind : {Kind{"PB", "inc_pbenc", "set_PB_Encoder"}, Kind{"AMO", "amoenc", "set_AMO_Encoder"},
                                     Kind{"AMK", "amkenc", "set_AMK_Encoder"}}) {
                py::object name = encoding[kind.key];
                py::object names = E->attr(kind.table);
                if (names.contains(name)) config.attr(kind.setter)(names[name]);
            }
        },
        py::arg("config"), py::arg("encoding"));

    add_static(
        cls, "_init_inc_totalizer", nullptr, no_annotations,
        [totalizer_type, pysat](py::object literals, py::object bound, py::object max_var) {
            literals = checked_literals(literals);
            max_var = checked_max_var(max_var);
            bound = bound_as_int(bound);
            // Past a C int the totalizer is built for the bound that answers alike (every sum, or
            // none), and then shows the bound given.
            py::int_ count(py::len(literals));
            bool beyond = PyLong_Check(bound.ptr()) && (!fits_c_int(bound + count) || !fits_c_int(bound - count));
            py::object library_bound = !beyond ? bound
                                       : less(py::int_(0), bound) ? py::object(py::int_(py::len(literals)))
                                                                  : py::object(py::int_(-1));
            if (PyLong_Check(library_bound.ptr())) {
                EncodingSize size = incremental_totalizer_size(static_cast<long long>(py::len(literals)),
                                                               py::cast<long long>(library_bound));
                // A bound below the number of literals adds one clause to the tree's (below).
                if (less(bound, count)) size.clauses += 1;
                refuse_oversized(size, max_var, max_var);
            }
            py::object totalizer = pysat->totalizer(totalizer_type, literals, library_bound, library_top(max_var));
            if (beyond) totalizer.attr("ubound") = bound;
            py::object cnf = totalizer.attr("cnf");
            py::object new_max_var = top_in_use(cnf.attr("nv"), max_var);
            // Past 2^31 - 1 the totalizer counts from the limit: its nv, which the extensions
            // answer, becomes the max_var given.
            if (!py::reinterpret_borrow<py::object>(cnf.attr("nv")).equal(new_max_var)) cnf.attr("nv") = new_max_var;
            py::object new_clauses = cnf.attr("clauses");
            if (py::int_(0) <= bound && bound < count) {
                py::list unit;
                unit.append(negated(totalizer.attr("rhs")[bound]));
                new_clauses.attr("append")(unit);
            } else if (bound < py::int_(0)) {
                // No sum is below 0: the totalizer has no output to bound, the constraint is unsatisfiable.
                new_clauses.attr("append")(py::list());
            }
            return py::make_tuple(new_max_var, new_clauses, totalizer);
        },
        py::arg("literals"), py::arg("bound"), py::arg("max_var"));

    add_static(
        cls, "_extend_inc_totalizer_at_most_k", nullptr, no_annotations,
        [](py::object context, py::object newbound) {
            refuse_non_int_bound(CalledMethod::name("Encoder.extend_inc_at_most_k"), newbound, "new bound");
            newbound = bound_as_int(newbound);
            py::object new_max_var = context.attr("cnf").attr("nv");
            py::object ubound = context.attr("ubound");
            if (newbound < py::int_(0) || newbound >= ubound)
                raise(PyExc_ValueError, py::str("Wrong bound: '{}'. Supported bounds are within '0' and '{}'.")
                                            .format(newbound, py::object(ubound - py::int_(1))));
            py::list unit, clauses;
            // A bound at or past the number of literals holds for every sum: the totalizer has no
            // output for it, and nothing is new.
            py::object outputs = context.attr("rhs");
            if (!(newbound < py::int_(py::len(outputs)))) return py::make_tuple(new_max_var, clauses);
            unit.append(negated(outputs[newbound]));
            clauses.append(unit);
            return py::make_tuple(new_max_var, clauses);
        },
        py::arg("context"), py::arg("newbound"));

    // Validators.
    add_static(
        cls, "_check_literals", nullptr, no_annotations,
        [](py::object literals) {
            if (!truth(literals)) raise(PyExc_ValueError, "No literals are provided");
            for (py::handle item : py::iter(literals))
                if (!PyLong_CheckExact(item.ptr())) raise(PyExc_ValueError, "Literals must be an integers list.");
            refuse_zero_literal(literals);
        },
        py::arg("literals"));
    add_static(
        cls, "_check_weights", nullptr, no_annotations,
        [](py::object weights, py::object literals) {
            if (!truth(weights)) raise(PyExc_ValueError, "No weights are provided");
            for (py::handle item : py::iter(weights))
                if (!PyLong_CheckExact(item.ptr()) && !PyFloat_CheckExact(item.ptr()))
                    raise(PyExc_TypeError, "Weights must be an integers list.");
            if (py::len(weights) != py::len(literals)) raise(PyExc_ValueError, kWeightCount);
        },
        py::arg("weights"), py::arg("literals"));

    // Name validators: membership in one table, in source order around the type check.
    auto add_name_check = [&](const char *name, const char *table, const char *message) {
        std::string table_name = table, text = message;
        add_static(
            cls, name, nullptr, no_annotations,
            [E, table_name, text](py::object encoding) {
                if (!E->attr(table_name.c_str()).contains(encoding))
                    raise(PyExc_ValueError, py::str(text).format(py::str(encoding)));
            },
            py::arg("encoding"));
    };
    add_name_check("_check_card_encoding", "cardenc", "Not such \"{}\" encoding available for at most one.");
    add_static(
        cls, "_check_card_encoding_type", nullptr, no_annotations,
        [E](py::object encoding, py::object comparator, py::object bound, py::object operation) {
            E->attr("_check_card_encoding")(encoding);
            if (bound.equal(py::int_(1)) || equals(comparator, ">")) return;
            if (equals(encoding, "pairwise") || equals(encoding, "bitwise") || equals(encoding, "ladder"))
                raise(PyExc_ValueError, py::str("{} encoding not supported for {}.")
                                            .format(encoding, E->attr("error_not_supported")[operation]));
        },
        py::arg("encoding"), py::arg("comparator"), py::arg("bound"), py::arg("operation"));
    add_name_check("_check_pb_encoding", "pbenc",
                   "Not such \"{}\" pseudo-boolean encoding available for at most one.");
    add_name_check("_check_inc_amo_encoding", "amoenc", "Not such \"{}\" AMO incremental encoding available.");
    add_name_check("_check_inc_amk_encoding", "amkenc", "Not such \"{}\" AMK incremental encoding available.");
    add_name_check("_check_inc_pb_encoding", "inc_pbenc",
                   "Not such \"{}\" pseudo-boolean incremental encoding available.");

    // The lower bounds of PySAT's encoding sizes, for the tests that check them against its counts:
    // (auxiliary variables, clauses, working bytes, recursion depth).
    cls.attr("_card_size", py::cpp_function(
        [enc_type, cardenc](py::object encoding, py::object comparator, py::object n, py::object k) {
            char op = equals(comparator, "<") ? '<' : equals(comparator, ">") ? '>' : '=';
            py::list literals(py::cast<Py_ssize_t>(n));
            EncodingSize size = card_size_of(enc_type, cardenc[encoding], op, literals, k);
            auto text = [](__int128 value) { return py::int_(py::str(decimal(value))); };
            return py::make_tuple(text(size.variables), text(size.clauses), text(size.working), text(size.depth));
        },
        py::arg("encoding"), py::arg("comparator"), py::arg("n"), py::arg("k")));

    // The size of PySAT's ITotalizer over n literals for ubound k, for the tests: (variables, clauses).
    cls.attr("_incremental_totalizer_size", py::cpp_function(
        [](long long n, long long k) {
            EncodingSize size = incremental_totalizer_size(n, k);
            return py::make_tuple(py::int_(py::str(decimal(size.variables))), py::int_(py::str(decimal(size.clauses))));
        },
        py::arg("n"), py::arg("k")));

    // The count of PBLib's BDD taken before building it, for the tests that check it against PBLib's:
    // (that count, whether it is exact, PBLib's count), or None when PBLib's preencoding leaves no
    // pseudo-Boolean constraint.
    cls.attr("_bdd_counts", py::cpp_function(
        [](py::iterable items, int64_t leq, py::object geq) -> py::object {
            std::vector<int64_t> weights;
            for (py::handle item : items) weights.push_back(py::cast<int64_t>(item));
            std::optional<int64_t> lower;
            if (!geq.is_none()) lower = py::cast<int64_t>(geq);
            auto counts = pblib_calls::bdd_counts(weights, leq, lower);
            if (!counts) return py::none();
            auto [clauses, exact, pblib] = *counts;
            return py::make_tuple(py::int_(py::str(decimal(clauses))), exact, pblib);
        },
        py::arg("weights"), py::arg("leq"), py::arg("geq") = py::none()));

    py::object klass = cls.build();
    *E = klass;
    *own_setup = klass.attr("_setup_inc_config");
    m.attr("Encoder") = klass;
}

}  // namespace kelvane
