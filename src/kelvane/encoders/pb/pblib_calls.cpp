// PBLib's encoders called in C++ (see pblib_calls.hpp). The conversions follow the binding's
// argument formats ("i" and "l" of PyArg_ParseTuple) and raise its messages, so that a call
// fails here exactly where and how it failed through the binding.
//
// The encodings hold the GIL, as the binding's do: PBLib keeps process-wide state (the
// configuration of the last clause database made) that two threads must not share.
#include "kelvane/encoders/pb/pblib_calls.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/encoders/pb/bdd_count.hpp"
#include "kelvane/encoders/pb/checks.hpp"
#include "kelvane/encoders/pb/encoding_size.hpp"
#include "kelvane/encoders/pb/weighted_fit.hpp"

#include "VectorClauseDatabase.h"
#include "auxvarmanager.h"
#include "incpbconstraint.h"
#include "pb2cnf.h"
#include "pbconstraint.h"
#include "preencoder.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <new>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::encoders::pblib_calls {

namespace {

constexpr long long kClauseLimit = 2147483647;  // 2^31 - 1
constexpr const char *kWeightedLit = "parameter must be an int and a long.";
constexpr const char *kConstraintOneBound = "parameter must be a WeightedLits list, comparator & long.";
constexpr const char *kConstraintTwoBounds = "parameter must be a WeightedLits list, comparator & two longs.";
constexpr const char *kPoolStart = "parameter must be an integer.";
constexpr const char *kPbEncoder = "parameter must be a PB_Encoder.";
constexpr const char *kEncodeBoth = "Parameter mus be vector<int>, long, vector<vector<int>> and int";
constexpr const char *kIterable = "Literals and Formula must be iterable objects";

// A value as the "l" format takes it (an int or an object with __index__, no float), any
// failure replaced by the binding's TypeError.
long as_long(py::handle value, const char *message) {
    if (!PyFloat_Check(value.ptr())) {
        long result = PyLong_AsLong(value.ptr());
        if (!(result == -1 && PyErr_Occurred())) return result;
        PyErr_Clear();
    }
    core::raise(PyExc_TypeError, message);
}

// An int (or an object with __index__) as a long; false, nothing pending, when it does not fit.
bool small_long(py::handle value, long &out) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// The same for the "i" format, which also refuses what does not fit 32 bits.
int as_int(py::handle value, const char *message) {
    long result = as_long(value, message);
    if (result < INT_MIN || result > INT_MAX) core::raise(PyExc_TypeError, message);
    return static_cast<int>(result);
}

// The first free variable after `biggest`, wrapping past 2^31 - 1 as PBLib's pool does.
int32_t after(int32_t biggest) { return static_cast<int32_t>(static_cast<uint32_t>(biggest) + 1u); }

// The items of an iterable as owned references, in order.
std::vector<py::object> items_of(py::handle iterable) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(iterable)) items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
}

// Weighted literals paired position by position, stopping at the shorter list, each converted
// as the binding's WeightedLit(literal, weight) converts it.
std::vector<PBLib::WeightedLit> weighted_literals(py::handle literals, py::handle weights) {
    std::vector<py::object> lits = items_of(literals), ws = items_of(weights);
    std::size_t count = std::min(lits.size(), ws.size());
    std::vector<PBLib::WeightedLit> result;
    result.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        int literal = as_int(lits[i], kWeightedLit);
        long weight = as_long(ws[i], kWeightedLit);
        result.emplace_back(literal, weight);
    }
    return result;
}

PBConfig fresh_config(py::handle pb_encoder, bool clause_limit) {
    PBConfig config = std::make_shared<PBConfigClass>();
    if (clause_limit) config->MAX_CLAUSES_PER_CONSTRAINT = kClauseLimit;
    config->pb_encoder = static_cast<PB_ENCODER::PB2CNF_PB_Encoder>(as_int(pb_encoder, kPbEncoder));
    return config;
}

py::list to_python(const std::vector<std::vector<int32_t>> &clauses) {
    py::list result(clauses.size());
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        const std::vector<int32_t> &clause = clauses[i];
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(clause.size()));
        if (list == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), list);
        for (std::size_t j = 0; j < clause.size(); ++j) {
            PyObject *literal = PyLong_FromLong(clause[j]);
            if (literal == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(j), literal);
        }
    }
    return result;
}

// A pool of auxiliary variables from max_var + 1 on, started as aux_pool (checks.hpp) starts the
// binding's: from max_var 2^31 - 1 on it starts at the limit and hands that out at once.
std::unique_ptr<AuxVarManager> pool_from(py::handle max_var) {
    py::int_ limit(kClauseLimit);
    int below = PyObject_RichCompareBool(max_var.ptr(), limit.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below == 1) {
        py::object first = py::reinterpret_borrow<py::object>(max_var) + py::int_(1);
        return std::make_unique<AuxVarManager>(as_int(first, kPoolStart));
    }
    auto pool = std::make_unique<AuxVarManager>(static_cast<int32_t>(kClauseLimit));
    pool->getVariable();
    return pool;
}

// The settings a binding PBConfig carries, read from the text its repr gives: every setting the
// binding can change is there. Nothing when the text is not the one this code knows.
std::optional<PBConfig> read_config(py::handle binding_config) {
    py::str text = py::repr(binding_config);
    std::istringstream lines{std::string(text)};
    std::string line;
    auto next = [&](std::string &out) { return static_cast<bool>(std::getline(lines, out)); };
    if (!next(line) || !line.empty() || !next(line) || line != "PBConfig:" || !next(line) || line != "========")
        return std::nullopt;
    PBConfig config = std::make_shared<PBConfigClass>();
    auto value_of = [&](const char *key, std::string &value) {
        std::string prefix = std::string(key) + " = ";
        if (!next(line) || line.compare(0, prefix.size(), prefix) != 0) return false;
        value = line.substr(prefix.size());
        return true;
    };
    auto name_in = [](const std::string &value, std::initializer_list<const char *> names, int &index) {
        int position = 0;
        for (const char *name : names) {
            if (value == name) {
                index = position;
                return true;
            }
            ++position;
        }
        return false;
    };
    auto number = [](const std::string &value, long long &out) {
        if (value.empty()) return false;
        std::size_t used = 0;
        try {
            out = std::stoll(value, &used);
        } catch (const std::exception &) {
            return false;
        }
        return used == value.size();
    };
    auto flag = [](const std::string &value, bool &out) {
        if (value != "TRUE" && value != "FALSE") return false;
        out = value == "TRUE";
        return true;
    };
    std::string value;
    int index = 0;
    long long count = 0;
    if (!value_of("PB_Encoder", value) ||
        !name_in(value, {"BEST", "BDD", "SWC", "SORTINGNETWORKS", "ADDER", "BINARY MERGE"}, index))
        return std::nullopt;
    config->pb_encoder = static_cast<PB_ENCODER::PB2CNF_PB_Encoder>(index);
    if (!value_of("AMK_Encoder", value) || !name_in(value, {"BEST", "BDD", "CARD"}, index)) return std::nullopt;
    config->amk_encoder = static_cast<AMK_ENCODER::PB2CNF_AMK_Encoder>(index);
    if (!value_of("AMO_Encoder", value) ||
        !name_in(value, {"BEST", "NESTED", "BDD", "BIMANDER", "COMMANDER", "KPRODUCT", "BINARY", "PAIRWISE"}, index))
        return std::nullopt;
    config->amo_encoder = static_cast<AMO_ENCODER::PB2CNF_AMO_Encoder>(index);
    if (!value_of("BIMANDER_M_IS", value) || !name_in(value, {"N_HALF", "N_SQRT", "FIXED"}, index))
        return std::nullopt;
    config->bimander_m_is = static_cast<BIMANDER_M_IS::BIMANDER_M_IS>(index);
    struct IntSetting {
        const char *key;
        int PBConfigClass::*field;
    };
    for (const IntSetting &setting : {IntSetting{"bimander", &PBConfigClass::bimander_m},
                                      IntSetting{"k product min lit cnt for splitting",
                                                 &PBConfigClass::k_product_minimum_lit_count_for_splitting},
                                      IntSetting{"K product k", &PBConfigClass::k_product_k},
                                      IntSetting{"Commander encoding k", &PBConfigClass::commander_encoding_k}}) {
        if (!value_of(setting.key, value) || !number(value, count) || count < INT_MIN || count > INT_MAX)
            return std::nullopt;
        (*config).*setting.field = static_cast<int>(count);
    }
    if (!value_of("Max clause per constraint", value) || !number(value, count)) return std::nullopt;
    config->MAX_CLAUSES_PER_CONSTRAINT = count;
    struct FlagSetting {
        const char *key;
        bool PBConfigClass::*field;
    };
    for (const FlagSetting &setting :
         {FlagSetting{"Use formula cache", &PBConfigClass::use_formula_cache},
          FlagSetting{"Print used encoding", &PBConfigClass::print_used_encodings},
          FlagSetting{"Check for duplicate literals", &PBConfigClass::check_for_dup_literals},
          FlagSetting{"Use gac Binary Merge", &PBConfigClass::use_gac_binary_merge},
          FlagSetting{"Binary merge no support for single bits", &PBConfigClass::binary_merge_no_support_for_single_bits},
          FlagSetting{"Use recursive BDD test", &PBConfigClass::use_recursive_bdd_test},
          FlagSetting{"Use real robdds", &PBConfigClass::use_real_robdds},
          FlagSetting{"Use watch dog encoding in Binary Merger",
                      &PBConfigClass::use_watch_dog_encoding_in_binary_merger}}) {
        bool on = false;
        if (!value_of(setting.key, value) || !flag(value, on)) return std::nullopt;
        (*config).*setting.field = on;
    }
    if (next(line)) return std::nullopt;  // nothing after the last setting
    return config;
}

// A weight or bound as a 64-bit value. False, with nothing pending, for a value the binding's
// conversions refuse anyway (a float, no int at all) and for one past 64 bits (`past` true).
bool as_int64(py::handle value, long long &out, bool &past) {
    past = false;
    if (PyFloat_Check(value.ptr())) return false;
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    past = overflow != 0;
    return !past;
}

// The sum of the weights' absolute values and the largest absolute value of the bounds, in 128
// bits, when each is a 64-bit int; else nothing (left to the conversions), or `past` for a value
// past 64 bits.
std::optional<std::pair<__int128, __int128>> absolute_sums(py::handle weights,
                                                           std::initializer_list<py::handle> bounds, bool &past) {
    __int128 total = 0, largest_bound = 0, one = 0;
    long long value = 0;
    auto magnitude = [&](py::handle item) {
        if (!as_int64(item, value, past)) return false;
        one = value < 0 ? -static_cast<__int128>(value) : static_cast<__int128>(value);
        return true;
    };
    for (py::handle item : py::iter(weights)) {
        if (!magnitude(item)) return std::nullopt;
        total += one;
    }
    for (py::handle bound : bounds) {
        if (bound.is_none()) continue;
        if (!magnitude(bound)) return std::nullopt;
        largest_bound = std::max(largest_bound, one);
    }
    return std::make_pair(total, largest_bound);
}

// A 128-bit value as a Python int.
py::object big(__int128 value) {
    bool negative = value < 0;
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits.insert(digits.begin(), '-');
    PyObject *result = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

std::optional<Unfit> sum_unfit(py::handle weights, std::initializer_list<py::handle> bounds, bool &left) {
    bool past = false;
    left = false;
    std::optional<std::pair<__int128, __int128>> sums = absolute_sums(weights, bounds, past);
    if (past) return Unfit{Unfit::sum, py::none(), py::int_(kLargestWeightSum)};
    if (!sums) {
        left = true;
        return std::nullopt;
    }
    auto [weight_sum, largest_bound] = *sums;
    if (weight_sum > kLargestWeightSum) return Unfit{Unfit::sum, big(weight_sum), py::int_(kLargestWeightSum)};
    if (weight_sum + largest_bound > LLONG_MAX)
        return Unfit{Unfit::sum, big(weight_sum + largest_bound), py::int_(LLONG_MAX), big(weight_sum)};
    return std::nullopt;
}

// The normalised bounds PBLib's counters see for a preencoded pseudo-Boolean constraint: the
// at-most bound, and for two bounds the at-most bound of the at-least side, which the binary
// merge encodes on its own.
std::vector<int64_t> normalised_bounds(const PBLib::PBConstraint &view, int64_t max_sum) {
    std::vector<int64_t> bounds{view.getLeq()};
    if (view.getComparator() == PBLib::BOTH) bounds.push_back(max_sum - view.getGeq());
    return bounds;
}

std::optional<Unfit> merge_unfit(const std::vector<int64_t> &bounds) {
    for (int64_t bound : bounds)
        if (bound > kLargestMergeBound) return Unfit{Unfit::merge_bound, py::int_(bound), py::int_(kLargestMergeBound)};
    return std::nullopt;
}

// The sorting networks take the at-most bound 2^31 - 1 for "no upper bound".
std::optional<Unfit> networks_unfit(const PBLib::PBConstraint &view) {
    if (view.getLeq() != kNetworksNoBound) return std::nullopt;
    return Unfit{Unfit::networks_no_bound, py::int_(view.getLeq()), py::int_(kNetworksNoBound)};
}

// PBLib's sorting networks first search a mixed-radix base for the weights (the search of
// SortingNetworks::optimizeBase, run here over each weight value once with its multiplicity), then
// build one odd-even sorter per digit. The search grows fast with the weights' size, without end
// for a few literals past 2^28: past a budget of steps and weight values visited, far above what
// the searches of 64 literals of up to 2^20 take, it is not run.
constexpr long long kBaseSearchBudget = 100000000;

struct BaseSearch {
    std::vector<int> base, best;
    long long spent = 0;
    int64_t best_cost = INT_MAX;
    bool over = false;

    void run(const std::vector<std::pair<int64_t, int64_t>> &seq, int64_t carry_ins, int64_t cost) {
        spent += 1 + static_cast<long long>(seq.size());
        if (spent > kBaseSearchBudget) over = true;
        if (over || cost >= best_cost) return;
        __int128 final_cost = 0;
        for (const auto &[value, times] : seq) final_cost += static_cast<__int128>(value) * times;
        if (final_cost <= INT64_MAX && cost + final_cost < best_cost) {
            best = base;
            best_cost = static_cast<int64_t>(cost + final_cost);
        }
        static const int primes[] = {2, 3, 5, 7, 11, 13, 17};
        std::vector<std::pair<int64_t, int64_t>> next;
        for (int p : primes) {
            int64_t rest = carry_ins;
            next.clear();
            spent += static_cast<long long>(seq.size());
            for (const auto &[value, times] : seq) {
                rest += (value % p) * times;
                int64_t div = value / p;
                if (div == 0) continue;
                if (!next.empty() && next.back().first == div)
                    next.back().second += times;
                else
                    next.emplace_back(div, times);
            }
            base.push_back(p);
            run(next, rest / p, cost + rest);
            base.pop_back();
            if (over) return;
        }
    }
};

// Batcher's odd-even merge sort over m inputs, padded to the next power of two 2^p.
__int128 sorter_comparators(__int128 m) {
    if (m < 2) return 0;
    __int128 p = 0;
    while ((static_cast<__int128>(1) << p) < m) ++p;
    return (p * p - p + 4) * (static_cast<__int128>(1) << (p - 2 < 0 ? 0 : p - 2)) / (p < 2 ? 2 : 1) - 1;
}

// Measured against the pinned PBLib over 250 to 4,000 literals (weights 1 to 100): 1.8 to 3.5
// clauses and at most 1,163 bytes at the peak per comparator of the digit sorters.
constexpr long long kNetworkBytesPerComparator = 1200;

std::optional<Unfit> network_plan_unfit(const SimplePBConstraint &view) {
    // The weights in the order PBLib hands them to the search (descending), each value once.
    std::vector<std::pair<int64_t, int64_t>> seq;
    int64_t largest = 0;
    for (const PBLib::WeightedLit &lit : view.getWeightedLiterals()) {
        largest = std::max<int64_t>(largest, lit.weight);
        if (!seq.empty() && seq.back().first == lit.weight)
            ++seq.back().second;
        else
            seq.emplace_back(lit.weight, 1);
    }
    std::sort(seq.begin(), seq.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto &item : seq) {
        if (!merged.empty() && merged.back().first == item.first)
            merged.back().second += item.second;
        else
            merged.push_back(item);
    }
    BaseSearch search;
    search.run(merged, 0, 0);
    if (search.over) return Unfit{Unfit::slow_base, py::int_(largest), py::none()};
    // The inputs of each digit's sorter: the digits of the weights, and the carries from below.
    __int128 comparators = 0, carry = 0;
    std::vector<std::pair<int64_t, int64_t>> rest = merged;
    for (int b : search.best) {
        __int128 inputs = carry;
        std::vector<std::pair<int64_t, int64_t>> next;
        for (const auto &[value, times] : rest) {
            inputs += static_cast<__int128>(value % b) * times;
            if (value / b > 0) next.emplace_back(value / b, times);
        }
        comparators += sorter_comparators(inputs);
        carry = inputs / b;
        rest = std::move(next);
    }
    __int128 last = carry;
    for (const auto &[value, times] : rest) last += static_cast<__int128>(value) * times;
    comparators += sorter_comparators(last);
    __int128 working = comparators * (kNetworkBytesPerComparator - kClauseBytes);
    if (!fits_memory(comparators, working)) {
        Unfit unfit{Unfit::memory, big(comparators), py::none()};
        unfit.working = working;
        return unfit;
    }
    return std::nullopt;
}

// The clauses of PBLib's BDD of a preencoded constraint (bdd_count.hpp), the count stopped once it
// passes `enough`.
bdd_count::Count bdd_clauses(const SimplePBConstraint &view, __int128 enough) {
    std::vector<int64_t> weights;
    weights.reserve(view.getWeightedLiterals().size());
    for (const PBLib::WeightedLit &lit : view.getWeightedLiterals()) weights.push_back(lit.weight);
    int64_t geq = view.getComparator() == PBLib::BOTH ? view.getGeq() : -1;
    return bdd_count::clauses(std::move(weights), view.getLeq(), geq, enough);
}

// PBLib's choice for "best" (PB2CNF::encodeWithBestEncoder over the sorting networks, the adder,
// the BDD and the binary merge, the first of the lowest values kept): the networks value
// MAX_CLAUSES_PER_CONSTRAINT - 1 and the adder ties with them; the BDD's value is its clause count
// (-1 once its count passes that limit), the binary merge's an estimate (-1 for two bounds).
struct BestChoice {
    PB_ENCODER::PB2CNF_PB_Encoder encoder = PB_ENCODER::SORTINGNETWORKS;
    __int128 clauses = 0;  // the BDD's, when it is the choice
};

BestChoice choose_best(const SimplePBConstraint &view, PBConfig config) {
    int64_t networks = config->MAX_CLAUSES_PER_CONSTRAINT - 1;
    int64_t merge = BinaryMerge(config).encodingValue(view);
    // The BDD is kept when its count is below both (at the merge's value the BDD, met first, stays).
    int64_t threshold = merge >= 0 ? std::min(networks, merge + 1) : networks;
    BestChoice choice;
    bdd_count::Count count = bdd_clauses(view, threshold - 1);
    bool bdd = count.clauses < threshold;
    if (bdd && !count.exact) {
        // Not counted here (bounds past what the bitsets hold): PBLib's own count, stopped where the
        // BDD would lose (it wins when its clauses but the two unit ones number at most threshold - 3).
        PBConfig capped = std::make_shared<PBConfigClass>(*config);
        capped->MAX_CLAUSES_PER_CONSTRAINT = threshold - 3;
        int64_t value = threshold >= 3 ? BDD_Encoder(capped).encodingValue(view) : -1;
        bdd = value >= 0 && value < threshold;
        count.clauses = value;
    }
    if (bdd) {
        choice.encoder = PB_ENCODER::BDD;
        choice.clauses = count.clauses;
    } else if (merge >= 0 && merge < networks) {
        choice.encoder = PB_ENCODER::BINARY_MERGE;
    }
    return choice;
}

// The choice made for the last constraint checked, kept for its encoding, which follows (and takes
// it): PBLib's own encoding would make it again, counting the BDD once more.
struct RememberedChoice {
    std::vector<int64_t> weights;
    int64_t leq = 0, geq = 0, limit = 0;
    int comparator = -1;
    BestChoice choice;

    bool holds(const SimplePBConstraint &view, const PBConfig &config) const {
        const std::vector<PBLib::WeightedLit> &lits = view.getWeightedLiterals();
        if (comparator != static_cast<int>(view.getComparator()) || leq != view.getLeq() ||
            geq != view.getGeq() || limit != config->MAX_CLAUSES_PER_CONSTRAINT || lits.size() != weights.size())
            return false;
        for (std::size_t i = 0; i < lits.size(); ++i)
            if (lits[i].weight != weights[i]) return false;
        return true;
    }
};

RememberedChoice remembered;

BestChoice best_choice(const SimplePBConstraint &view, PBConfig config) {
    if (remembered.holds(view, config)) return remembered.choice;
    remembered.comparator = -1;  // nothing held while it is being made
    BestChoice choice = choose_best(view, config);
    remembered.weights.clear();
    for (const PBLib::WeightedLit &lit : view.getWeightedLiterals()) remembered.weights.push_back(lit.weight);
    remembered.leq = view.getLeq();
    remembered.geq = view.getGeq();
    remembered.limit = config->MAX_CLAUSES_PER_CONSTRAINT;
    remembered.choice = choice;
    remembered.comparator = static_cast<int>(view.getComparator());
    return choice;
}

// A configuration of PB_BEST set to the encoder PBLib would choose for `constraint`, so that its
// encoding does not make the choice (and count the BDD) again; other constraints keep PB_BEST.
void settle_best(const PBLib::PBConstraint &constraint, PBConfig &config) {
    if (config->pb_encoder != PB_ENCODER::BEST) return;
    PreEncoder pre_encoder(config);
    CountingClauseDatabase scratch(config);
    SimplePBConstraint view = pre_encoder.preEncodePBConstraint(constraint, scratch);
    if (view.getType() != PB) return;
    config->pb_encoder = best_choice(view, config).encoder;
    remembered.comparator = -1;
}

// The clauses PBLib's sequential weight counter (SWC_Encoder::encode_intern) writes for a preencoded
// constraint: n literals of weights w_1, ..., w_n (each at most the bound k, PBLib's preencoding
// removes the others), the table s[i][j] of n * k auxiliary variables, "sum of the first i is at
// least j". Its incremental and two-sided forms also write the way back from each s[i][j]. Exact:
// tests/encoders/test_sizes_and_bounds.py checks it against the clauses PBLib writes.
__int128 counter_clauses(const SimplePBConstraint &view, bool incremental) {
    const std::vector<PBLib::WeightedLit> &lits = view.getWeightedLiterals();
    if (lits.empty()) return 0;
    __int128 n = static_cast<__int128>(lits.size()), k = view.getLeq();
    bool both = view.getComparator() == PBLib::BOTH;
    bool complete = incremental || both;
    auto weight = [&](std::size_t i) { return std::min<__int128>(lits[i].weight, k); };
    __int128 below_bound = 0;  // sum over i >= 2 of k - w_i: the carries s[i-1][j] & x_i -> s[i][j + w_i]
    __int128 weights = 0;
    for (std::size_t i = 0; i < lits.size(); ++i) {
        weights += weight(i);
        if (i > 0) below_bound += std::max<__int128>(k - weight(i), 0);
    }
    __int128 clauses = (n - 1) * k + weights + below_bound;  // s[i-1][j] -> s[i][j], x_i -> s[i][1..w_i], carries
    if (complete) clauses += (n - 1) * k + below_bound + weight(0);
    clauses += std::max<__int128>(k - weight(0), 0);  // s[1][j] false past w_1
    clauses += n - 1;                                   // the bound itself, at each step
    if (both) clauses += std::max<__int128>(view.getGeq(), 0);
    return clauses;
}

// Bytes the counter holds beside its clauses while it writes them: its table of (n + 1) rows of k + 1
// ints (each row a vector with its header and the allocator's), and the k outputs an incremental
// one keeps.
__int128 counter_working_bytes(const SimplePBConstraint &view) {
    __int128 n = static_cast<__int128>(view.getN()), k = view.getLeq();
    return (n + 1) * ((k + 1) * 4 + 48) + k * 4;
}

// The sequential weight counter numbers n * k auxiliary variables from max_var + 1 on, and its
// clauses, counted before it is built with the `preencoded` ones PBLib's preencoding writes first,
// must be held.
std::optional<Unfit> counter_unfit(const SimplePBConstraint &view, bool incremental, py::handle max_var,
                                   int64_t preencoded) {
    __int128 top = static_cast<__int128>(view.getN()) * view.getLeq();
    long long start = 0;
    bool past = false;
    if (as_int64(max_var, start, past)) top += start;
    if (past || top > kClauseLimit) return Unfit{Unfit::variables, big(top), py::int_(kClauseLimit)};
    __int128 clauses = counter_clauses(view, incremental) + preencoded, working = counter_working_bytes(view);
    if (!fits_memory(clauses, working)) {
        Unfit unfit{Unfit::memory, big(clauses), py::none()};
        unfit.working = working;
        return unfit;
    }
    return std::nullopt;
}

// The name a caller gives the encoder that `config` selects for a constraint of `type`.
const char *encoder_name(const PBConfig &config, PBTYPE type) {
    static const char *const pb[] = {"best", "bdd", "seqcounter", "sortnetwork", "adder", "binarymerge"};
    static const char *const amk[] = {"best", "bdd", "card"};
    static const char *const amo[] = {"best", "nested", "bdd", "bimander", "commander", "kproduct", "binary", "pairwise"};
    auto pick = [](const char *const *names, int count, int index) { return index >= 0 && index < count ? names[index] : "best"; };
    switch (type) {
        case AMO:
            return pick(amo, 8, static_cast<int>(config->amo_encoder));
        case AMK:
            return pick(amk, 3, static_cast<int>(config->amk_encoder));
        default:
            return pick(pb, 6, static_cast<int>(config->pb_encoder));
    }
}

// What an encoding that ran out of memory was: its encoder's name, its literals and bounds as PBLib
// was given them, and the clauses written by then.
struct Attempt {
    std::string encoding;
    std::size_t literals = 0;
    int64_t bound = 0;
    std::optional<int64_t> geq;
    std::size_t written = 0;
};

[[noreturn]] void refuse_exhausted(const Attempt &attempt) {
    std::string method = CalledMethod::name("");
    std::string bounds = attempt.geq ? "bounds " + std::to_string(*attempt.geq) + " to " + std::to_string(attempt.bound)
                                     : "bound " + std::to_string(attempt.bound);
    core::raise(PyExc_MemoryError, (method.empty() ? std::string() : method + ": ") +
                                       "PBLib ran out of memory building the \"" + attempt.encoding +
                                       "\" encoding of " + std::to_string(attempt.literals) + " literals with " +
                                       bounds + ", after " + std::to_string(attempt.written) +
                                       (attempt.written == 1 ? " clause." : " clauses."));
}

// Runs `build`, PBLib's code and the lists made of its clauses. An allocation that fails there (a
// std::bad_alloc, a vector past its size, or the MemoryError of a list not made) is a MemoryError
// naming what `describe` says was built; everything `build` made is freed by then.
template <class Build, class Describe>
auto naming_exhaustion(Build &&build, Describe &&describe) -> decltype(build()) {
    try {
        return build();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError)) throw;
    }
    Attempt attempt;
    try {
        attempt = describe();
    } catch (const std::exception &) {
        attempt.encoding = "?";
    }
    refuse_exhausted(attempt);
}

// The type PBLib's preencoding gives `constraint`, computed again after a failure; PB when that fails too.
PBTYPE type_of(const PBLib::PBConstraint &constraint, const PBConfig &config) {
    try {
        PreEncoder pre_encoder(config);
        CountingClauseDatabase scratch(config);
        return pre_encoder.preEncodePBConstraint(constraint, scratch).getType();
    } catch (const std::exception &) {
        return PB;
    }
}

int32_t binding_pool_top(py::handle binding_pool) {
    py::object top = binding_pool.attr("get_biggest_returned_auxvar")();
    return as_int(top, kPoolStart);
}

}  // namespace

std::pair<py::object, py::object> encode(py::handle literals, py::handle weights, py::handle comparator,
                                         py::handle bound, py::handle geq, py::handle max_var, py::handle pb_encoder,
                                         bool clause_limit) {
    std::vector<PBLib::WeightedLit> wlits = weighted_literals(literals, weights);
    auto compare = static_cast<PBLib::Comparator>(as_int(comparator, kConstraintOneBound));
    long limit = as_long(bound, kConstraintOneBound);
    PBLib::PBConstraint constraint = geq.is_none()
                                         ? PBLib::PBConstraint(wlits, compare, limit)
                                         : PBLib::PBConstraint(wlits, compare, limit, as_long(geq, kConstraintTwoBounds));
    std::unique_ptr<AuxVarManager> pool = pool_from(max_var);
    PBConfig config = fresh_config(pb_encoder, clause_limit);
    settle_best(constraint, config);
    VectorClauseDatabase formula(config);
    PB2CNF pb2cnf(config);
    py::list clauses = naming_exhaustion(
        [&]() {
            pb2cnf.encode(constraint, formula, *pool);
            return to_python(formula.getClauses());
        },
        [&]() {
            std::size_t written = formula.getClauses().size();
            formula.clearDatabase();
            return Attempt{encoder_name(config, type_of(constraint, config)), wlits.size(), constraint.getLeq(),
                           geq.is_none() ? std::nullopt : std::optional<int64_t>(constraint.getGeq()), written};
        });
    return {py::int_(pool->getBiggestReturnedAuxVar()), clauses};
}

std::pair<py::object, py::object> encode_both(py::handle pb_encoder, bool clause_limit, py::handle weights,
                                              py::handle literals, py::handle leqbound, py::handle geqbound,
                                              py::handle first) {
    PBConfig config = fresh_config(pb_encoder, clause_limit);
    PB2CNF pb2cnf(config);
    long leq = as_long(leqbound, kEncodeBoth), geq = as_long(geqbound, kEncodeBoth);
    int first_aux_var = as_int(first, kEncodeBoth);
    auto iterable = [](py::handle items) {
        PyObject *iterator = PyObject_GetIter(items.ptr());
        if (iterator == nullptr) core::raise(PyExc_TypeError, kIterable);
        Py_DECREF(iterator);
    };
    iterable(literals);
    std::vector<int32_t> lits;
    for (py::handle item : py::iter(literals)) {
        if (!PyLong_Check(item.ptr())) core::raise(PyExc_TypeError, "Literals must be integers");
        // The binding keeps the low 32 bits; the encoders refuse larger literals before this.
        lits.push_back(static_cast<int32_t>(PyLong_AsLong(item.ptr())));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    iterable(weights);
    std::vector<int64_t> ws;
    for (py::handle item : py::iter(weights)) {
        if (!PyLong_Check(item.ptr())) core::raise(PyExc_TypeError, "weights must be long");
        long weight = PyLong_AsLong(item.ptr());
        if (weight == -1 && PyErr_Occurred()) throw py::error_already_set();
        ws.push_back(weight);
    }
    if (config->pb_encoder == PB_ENCODER::BEST && ws.size() == lits.size()) {
        std::vector<PBLib::WeightedLit> wlits;
        for (std::size_t i = 0; i < ws.size(); ++i) wlits.emplace_back(lits[i], ws[i]);
        settle_best(PBLib::PBConstraint(wlits, PBLib::BOTH, leq, geq), config);
    }
    std::vector<std::vector<int32_t>> formula;
    int32_t largest = 0;
    py::list clauses = naming_exhaustion(
        [&]() {
            largest = pb2cnf.encodeBoth(ws, lits, leq, geq, formula, first_aux_var);
            return to_python(formula);
        },
        [&]() {
            std::size_t written = formula.size();
            std::vector<std::vector<int32_t>>().swap(formula);
            std::vector<PBLib::WeightedLit> wlits;
            for (std::size_t i = 0; i < std::min(ws.size(), lits.size()); ++i) wlits.emplace_back(lits[i], ws[i]);
            PBLib::PBConstraint constraint(wlits, PBLib::BOTH, leq, geq);
            return Attempt{encoder_name(config, type_of(constraint, config)), lits.size(), leq, geq, written};
        });
    return {py::int_(largest), clauses};
}

std::optional<Unfit> arithmetic_unfit(py::handle weights, std::initializer_list<py::handle> bounds) {
    bool left = false;
    return sum_unfit(weights, bounds, left);
}

std::optional<Unfit> one_shot_unfit(py::handle literals, py::handle weights, py::handle comparator, py::handle leq,
                                    py::handle geq, py::handle max_var, py::handle pb_encoder, bool clause_limit) {
    bool left = false;
    if (std::optional<Unfit> unfit = sum_unfit(weights, {leq, geq}, left)) return unfit;
    if (left) return std::nullopt;
    std::vector<PBLib::WeightedLit> wlits = weighted_literals(literals, weights);
    auto compare = static_cast<PBLib::Comparator>(as_int(comparator, kConstraintOneBound));
    long upper = as_long(leq, kConstraintOneBound);
    PBConfig config = fresh_config(pb_encoder, clause_limit);
    std::optional<PBLib::PBConstraint> constraint;
    if (geq.is_none())
        constraint.emplace(wlits, compare, upper);
    else
        constraint.emplace(wlits, compare, upper, as_long(geq, kConstraintTwoBounds));
    // PBLib's own normalisation, into a sink that is dropped: the bounds its encoders count.
    PreEncoder pre_encoder(config);
    CountingClauseDatabase scratch(config);
    SimplePBConstraint view = pre_encoder.preEncodePBConstraint(*constraint, scratch);
    if (view.getType() != PB) return std::nullopt;  // at most one or k, or no encoding at all
    std::vector<int64_t> bounds = normalised_bounds(view, view.getMaxSum());
    switch (config->pb_encoder) {
        case PB_ENCODER::SORTINGNETWORKS:
            if (std::optional<Unfit> unfit = networks_unfit(view)) return unfit;
            return network_plan_unfit(view);
        case PB_ENCODER::BINARY_MERGE:
            return merge_unfit(bounds);
        case PB_ENCODER::SWC:
            return counter_unfit(view, false, max_var, scratch.getNumberOfClauses());
        case PB_ENCODER::BDD: {
            // The diagram's clauses, counted first against what fits without reading the memory
            // files, then against what can be held.
            if (bdd_clauses(view, unchecked_bytes() / kClauseBytes).exact) return std::nullopt;
            __int128 room = allocatable_bytes() / kClauseBytes;
            if (room >= config->MAX_CLAUSES_PER_CONSTRAINT) return std::nullopt;
            bdd_count::Count count = bdd_clauses(view, room);
            if (count.clauses > room) return Unfit{Unfit::memory, big(count.clauses), py::none()};
            if (count.exact) return std::nullopt;
            // Not counted exactly here: PBLib's own count, stopped at what can be held.
            PBConfig capped = std::make_shared<PBConfigClass>(*config);
            capped->MAX_CLAUSES_PER_CONSTRAINT = static_cast<int64_t>(room);
            if (BDD_Encoder(capped).encodingValue(view) < 0) return Unfit{Unfit::memory, big(room), py::none()};
            return std::nullopt;
        }
        case PB_ENCODER::BEST: {
            BestChoice choice = best_choice(view, config);
            if (choice.encoder == PB_ENCODER::BINARY_MERGE) return merge_unfit(bounds);
            if (choice.encoder == PB_ENCODER::BDD)
                return fits_memory(choice.clauses) ? std::nullopt
                                                   : std::optional<Unfit>(Unfit{Unfit::memory, big(choice.clauses), py::none()});
            if (std::optional<Unfit> unfit = networks_unfit(view)) return unfit;
            return network_plan_unfit(view);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::tuple<__int128, bool, int64_t>> bdd_counts(const std::vector<int64_t> &weights, int64_t leq,
                                                             std::optional<int64_t> geq) {
    std::vector<PBLib::WeightedLit> wlits;
    for (std::size_t i = 0; i < weights.size(); ++i) wlits.emplace_back(static_cast<int32_t>(i + 1), weights[i]);
    PBLib::PBConstraint constraint = geq ? PBLib::PBConstraint(wlits, PBLib::BOTH, leq, *geq)
                                         : PBLib::PBConstraint(wlits, PBLib::LEQ, leq);
    PBConfig config = std::make_shared<PBConfigClass>();
    config->MAX_CLAUSES_PER_CONSTRAINT = kClauseLimit;
    config->pb_encoder = PB_ENCODER::BDD;
    PreEncoder pre_encoder(config);
    CountingClauseDatabase scratch(config);
    SimplePBConstraint view = pre_encoder.preEncodePBConstraint(constraint, scratch);
    if (view.getType() != PB) return std::nullopt;
    bdd_count::Count count = bdd_clauses(view, static_cast<__int128>(1) << 100);
    return std::make_tuple(count.clauses, count.exact, BDD_Encoder(config).encodingValue(view));
}

bool known_encoder(const char *kind, py::handle constant) {
    long long value;
    if (!PyLong_Check(constant.ptr())) return false;
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(constant.ptr(), &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    long long count = std::string(kind) == "PB" ? 6 : std::string(kind) == "AMO" ? 8 : 3;
    return value >= 0 && value < count;
}

class IncrementalState {
  public:
    IncrementalState(std::vector<IncPBConstraint> constraints, py::tuple owners)
        : constraints(std::move(constraints)), encoded(this->constraints.size(), false), owners(std::move(owners)) {}

    std::vector<IncPBConstraint> constraints;
    std::vector<bool> encoded;
    py::tuple owners;  // the binding objects this state stands for
    PBConfig config;   // the settings of the initial encodings
    std::unique_ptr<PB2CNF> encoder;
    std::unique_ptr<VectorClauseDatabase> pending;
    AuxVarManager pool{1};
    // Later bounds of each constraint: moved by `shift` (None: not moved), then kept within
    // [lowest, highest] (None: not kept).
    struct Window {
        py::object shift = py::none(), lowest = py::none(), highest = py::none();
        py::object divisor = py::none();  // then divided by it, rounded towards the bound's side
    };
    std::vector<Window> windows{constraints.size()};

    // The pool continued from the binding's pool, and the binding's moved on after a call.
    void take_pool(py::handle binding_pool) { pool.resetAuxVarsTo(after(binding_pool_top(binding_pool))); }
    void give_pool(py::handle binding_pool) {
        binding_pool.attr("reset_aux_var_to")(py::int_(after(pool.getBiggestReturnedAuxVar())));
    }
};

namespace {

constexpr const char *kCapsuleName = "kelvane.encoders.pb.IncrementalState";

py::dict instance_dict(py::handle self) { return py::reinterpret_borrow<py::dict>(self.attr("__dict__")); }

void delete_state(PyObject *capsule) {
    delete static_cast<IncrementalState *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Owner `owner`, not made until now, is `made`.
void adopt_owner(IncrementalState &state, std::size_t owner, py::handle made) {
    py::tuple owners(py::len(state.owners));
    for (std::size_t i = 0; i < py::len(owners); ++i)
        owners[i] = i == owner ? py::reinterpret_borrow<py::object>(made) : py::object(state.owners[i]);
    state.owners = owners;
}

}  // namespace


py::capsule new_incremental_state(py::handle literals, py::handle weights, py::handle comparator, py::handle leq,
                                  py::handle geq, std::size_t count, py::tuple owners) {
    std::vector<PBLib::WeightedLit> wlits = weighted_literals(literals, weights);
    const char *message = geq.is_none() ? kConstraintOneBound : kConstraintTwoBounds;
    auto compare = static_cast<PBLib::Comparator>(as_int(comparator, message));
    long upper = as_long(leq, message);
    long lower = geq.is_none() ? 0 : as_long(geq, message);
    std::vector<IncPBConstraint> constraints;
    constraints.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (geq.is_none())
            constraints.emplace_back(wlits, compare, upper);
        else
            constraints.emplace_back(wlits, compare, upper, lower);
    }
    auto state = std::make_unique<IncrementalState>(std::move(constraints), std::move(owners));
    PyObject *capsule = PyCapsule_New(state.get(), kCapsuleName, delete_state);
    if (capsule == nullptr) throw py::error_already_set();
    state.release();
    return py::reinterpret_steal<py::capsule>(capsule);
}

IncrementalState *incremental_state(py::handle capsule, py::tuple owners) {
    if (!PyCapsule_IsValid(capsule.ptr(), kCapsuleName)) return nullptr;
    auto *state = static_cast<IncrementalState *>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
    if (py::len(state->owners) < py::len(owners)) return nullptr;
    for (std::size_t i = 0; i < py::len(owners); ++i)
        if (state->owners[i].ptr() != owners[i].ptr()) return nullptr;
    return state;
}

py::tuple owners_of(py::handle self, std::initializer_list<const char *> names) {
    py::dict held = instance_dict(self);
    py::tuple owners(names.size());
    std::size_t i = 0;
    for (const char *name : names) {
        PyObject *found = PyDict_GetItemString(held.ptr(), name);
        owners[i++] = found != nullptr ? py::reinterpret_borrow<py::object>(found) : py::none();
    }
    return owners;
}

void def_lazy_owner(core::ClassBuilder &cls, const char *name, std::size_t owner,
                    std::function<py::object(py::handle)> make) {
    std::string key = name;
    cls.def_property(
        name,
        [key, owner, make](py::object self) -> py::object {
            py::dict held = instance_dict(self);
            if (PyObject *found = PyDict_GetItemString(held.ptr(), key.c_str()))
                return py::reinterpret_borrow<py::object>(found);
            py::object made = make(self);
            PyObject *capsule = PyDict_GetItemString(held.ptr(), "_pblib_state");
            if (capsule != nullptr && PyCapsule_IsValid(capsule, kCapsuleName)) {
                auto *state = static_cast<IncrementalState *>(PyCapsule_GetPointer(capsule, kCapsuleName));
                if (owner < py::len(state->owners) && state->owners[owner].is_none()) adopt_owner(*state, owner, made);
            }
            held[key.c_str()] = made;
            return made;
        },
        [key](py::object self, py::object value) { instance_dict(self)[key.c_str()] = value; });
}

py::object binding_constraint(py::handle pblib, py::handle inputs) {
    py::tuple held = py::reinterpret_borrow<py::tuple>(inputs);
    py::object weighted_lit = pblib.attr("WeightedLit");
    py::list wlits;
    py::iterator weight = py::iter(held[1]);
    for (py::handle literal : py::iter(held[0])) {
        if (weight == py::iterator::sentinel()) break;
        wlits.append(weighted_lit(literal, *weight));
        ++weight;
    }
    py::object constraint = pblib.attr("IncPBConstraint");
    if (held[4].is_none()) return constraint(wlits, held[2], held[3]);
    return constraint(wlits, held[2], held[3], held[4]);
}

bool begin_initial(IncrementalState &state, py::handle binding_config) {
    std::optional<PBConfig> config = read_config(binding_config);
    if (!config) return false;
    state.config = *config;
    state.encoder = std::make_unique<PB2CNF>(state.config);
    state.pending = std::make_unique<VectorClauseDatabase>(state.config);
    return true;
}

void begin_initial(IncrementalState &state, const char *kind, py::handle constant, bool clause_limit) {
    PBConfig config = std::make_shared<PBConfigClass>();
    if (clause_limit) config->MAX_CLAUSES_PER_CONSTRAINT = kClauseLimit;
    std::string name = kind;
    if (name == "PB")
        config->pb_encoder = static_cast<PB_ENCODER::PB2CNF_PB_Encoder>(as_int(constant, kPbEncoder));
    else if (name == "AMO")
        config->amo_encoder = static_cast<AMO_ENCODER::PB2CNF_AMO_Encoder>(as_int(constant, "parameter must be a AMO_Encoder."));
    else
        config->amk_encoder = static_cast<AMK_ENCODER::PB2CNF_AMK_Encoder>(as_int(constant, "parameter must be a AMK_Encoder."));
    state.config = config;
    state.encoder = std::make_unique<PB2CNF>(state.config);
    state.pending = std::make_unique<VectorClauseDatabase>(state.config);
}

// What constraint `index` of `state` was when its encoding ran out of memory, `written` clauses in.
Attempt incremental_attempt(IncrementalState &state, std::size_t index, std::size_t written,
                            std::optional<int64_t> new_bound = std::nullopt) {
    IncPBConstraint &constraint = state.constraints.at(index);
    std::shared_ptr<IncSimplePBConstraint> simple = constraint.getIncSimplePBConstraint();
    PBTYPE type = simple ? simple->getType() : PB;
    std::optional<int64_t> geq;
    if (!new_bound && constraint.getComparator() == PBLib::BOTH) geq = constraint.getGeq();
    return Attempt{encoder_name(state.config, type), static_cast<std::size_t>(constraint.getN()),
                   new_bound ? *new_bound : constraint.getLeq(), geq, written};
}

void encode_initial(IncrementalState &state, std::size_t index, py::handle binding_pool) {
    state.take_pool(binding_pool);
    naming_exhaustion(
        [&]() {
            state.encoder->encodeIncInital(state.constraints.at(index), *state.pending, state.pool);
            return 0;
        },
        [&]() {
            std::size_t written = state.pending->getClauses().size();
            state.pending = std::make_unique<VectorClauseDatabase>(state.config);  // what was written is freed
            return incremental_attempt(state, index, written);
        });
    state.encoded.at(index) = true;
    state.give_pool(binding_pool);
}

py::list take_initial_clauses(IncrementalState &state) {
    py::list clauses = naming_exhaustion([&]() { return to_python(state.pending->getClauses()); },
                                         [&]() {
                                             std::size_t written = state.pending->getClauses().size();
                                             state.pending.reset();
                                             state.encoder.reset();
                                             return incremental_attempt(state, 0, written);
                                         });
    // The constraints keep what their extensions need; the encoder and the sink go.
    state.pending.reset();
    state.encoder.reset();
    return clauses;
}

py::list encode_new(IncrementalState &state, std::size_t index, bool leq, py::handle bound,
                    py::handle binding_config, py::handle binding_pool, const char *caller) {
    refuse_non_int_bound(caller, bound, "new bound");
    // A numpy integer is moved and divided as the int it stands for.
    PyObject *index_value = PyNumber_Index(bound.ptr());
    if (index_value == nullptr) throw py::error_already_set();
    py::object moved = py::reinterpret_steal<py::object>(index_value);
    const IncrementalState::Window &window = state.windows.at(index);
    if (!window.lowest.is_none()) {
        if (!window.shift.is_none()) moved = moved + window.shift;
        if (!window.divisor.is_none())
            moved = leq ? py::object(moved.attr("__floordiv__")(window.divisor))
                        : py::object(-py::object((-moved).attr("__floordiv__")(window.divisor)));
        if (moved < window.lowest) moved = window.lowest;
        if (moved > window.highest) moved = window.highest;
    }
    long new_bound = 0;
    if (!small_long(moved, new_bound))
        core::raise(PyExc_ValueError, std::string(caller) + ": the new bound " + std::string(py::str(moved)) +
                                          " is past 64 bits.");
    if (!state.encoded.at(index))
        core::raise(PyExc_RuntimeError, std::string(caller) + " needs the initial encoding: call get_init_clauses first.");
    // The sink's settings matter too (duplicate literals). While the initial encodings are open
    // they are theirs; later they are read from the binding's configuration of the moment, and
    // one that cannot be read leaves those of the initial encodings.
    std::optional<PBConfig> config;
    if (!state.pending) config = read_config(binding_config);
    VectorClauseDatabase formula(config ? *config : state.config);
    state.take_pool(binding_pool);
    py::list clauses = naming_exhaustion(
        [&]() {
            if (leq)
                state.constraints.at(index).encodeNewLeq(new_bound, formula, state.pool);
            else
                state.constraints.at(index).encodeNewGeq(new_bound, formula, state.pool);
            return to_python(formula.getClauses());
        },
        [&]() {
            std::size_t written = formula.getClauses().size();
            formula.clearDatabase();
            return incremental_attempt(state, index, written, new_bound);
        });
    state.give_pool(binding_pool);
    return clauses;
}

std::optional<Unfit> incremental_unfit(IncrementalState &state, py::handle literals, py::handle weights,
                                       py::handle bound, py::handle max_var) {
    bool left = false;
    if (std::optional<Unfit> unfit = sum_unfit(weights, {bound}, left)) return unfit;
    if (left) return std::nullopt;
    IncPBConstraint constraint(weighted_literals(literals, weights), PBLib::LEQ, as_long(bound, kConstraintOneBound));
    PreEncoder pre_encoder(state.config);
    CountingClauseDatabase scratch(state.config);
    std::shared_ptr<IncSimplePBConstraint> view = pre_encoder.preEncodeIncPBConstraint(constraint, scratch);
    if (view->getType() != PB) return std::nullopt;
    // encode_inc_pb's choice: the adder, the counter, or for the others the counter when its
    // estimate stays below the clause limit.
    PB_ENCODER::PB2CNF_PB_Encoder encoder = state.config->pb_encoder;
    bool counter = encoder == PB_ENCODER::SWC ||
                   (encoder != PB_ENCODER::ADDER &&
                    SWC_Encoder(state.config).encodingValue(view) < state.config->MAX_CLAUSES_PER_CONSTRAINT);
    if (counter) return counter_unfit(*view, true, max_var, scratch.getNumberOfClauses());
    return std::nullopt;
}

void set_bound_window(IncrementalState &state, std::size_t index, py::object shift, py::object lowest,
                      py::object highest, py::object divisor) {
    IncrementalState::Window &window = state.windows.at(index);
    window.divisor = std::move(divisor);
    window.shift = std::move(shift);
    window.lowest = std::move(lowest);
    window.highest = std::move(highest);
}

}  // namespace kelvane::encoders::pblib_calls
