// The incremental SAT oracle contract that the binder exposes, in plain C++ (no Python).
// Each engine adapter (cadical_oracle.cpp, glucose_oracle.cpp) derives from Oracle; the one
// binding in bind_oracle.cpp turns every method into its Python form, once for all engines.
//
// Literals are DIMACS ints here: non-zero, |lit| <= max_literal(). Clauses travel as one flat
// vector, each clause closed by a 0.
#pragma once

#include "solverbinder/errors.hpp"
#include "solverbinder/params.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::solverbinder {

// True, False, None, None: partial means every decision variable got a value, some other did not.
enum class Outcome { sat, unsat, unknown, partial };
enum class Limits { none, at_restarts, hard };

class Oracle {
public:
    virtual ~Oracle() = default;
    virtual const char *name() const = 0;
    // Largest absolute literal the engine takes.
    virtual int max_literal() const { return 2147483647; }

    // Clauses and variables.
    virtual int new_var() = 0;
    virtual void add_clauses(const std::vector<int> &flat) = 0;
    virtual int max_var() const = 0;
    virtual long long num_clauses() const = 0;

    // Solving. Budgets count from the moment they are set; 0 or 1 removes one.
    virtual void set_conf_budget(long long budget) = 0;
    virtual void set_prop_budget(long long budget) = 0;
    virtual Outcome solve(const std::vector<int> &assumptions, Limits limits) = 0;
    // False on a conflict; otherwise `out` receives the assigned literals.
    virtual bool propagate(const std::vector<int> &assumptions, bool remove_assumptions,
                           std::vector<int> &out) {
        not_offered("propagate");
    }

    // Results of the last solve-like call.
    virtual bool has_model() const = 0;
    // One literal per variable from 1 to max_var(); an unassigned one gets its negative literal.
    virtual std::vector<int> model() const = 0;
    virtual bool is_full_model() const = 0;
    virtual bool has_core() const = 0;
    virtual std::vector<int> core() const = 0;
    // 1 true, -1 false, 0 unassigned.
    virtual int value(int var) const = 0;
    virtual bool unsat_state() const = 0;
    virtual long long num_conflicts() const = 0;

    // Heuristics.
    virtual bool get_polarity(int var) const { not_offered("get_polarity"); }
    virtual void set_polarity(int var, bool polarity) { not_offered("set_polarity"); }
    virtual void unset_polarity(int var) { not_offered("unset_polarity"); }
    virtual void set_decision_var(int var, bool decision) { not_offered("set_decision_var"); }
    virtual void set_static_heuristic(const std::vector<int> &literals) { not_offered("set_static_heuristic"); }
    virtual void enable_static_heuristic(bool enable) { not_offered("enable_static_heuristic"); }
    virtual void set_incremental() { not_offered("set_incremental"); }

    // Inspection and copies.
    virtual void trace_proof(const std::string &path) { not_offered("trace_proof"); }
    virtual std::vector<std::vector<int>> learnt_clauses() const { not_offered("learnt_clauses"); }
    virtual std::vector<int> trail(int level) const { not_offered("get_trail"); }
    virtual std::unique_ptr<Oracle> clone() const { not_offered("clone"); }

    // Parameters, checked against the engine's table.
    virtual const ParamTable &params() const = 0;
    virtual void set_param(const std::string &key, const ParamValue &value) = 0;
    virtual ParamValue get_param(const std::string &key) const = 0;

    // Interruption: a flag that stays set until cleared; safe from any thread.
    virtual void interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
    virtual void clear_interrupt() { interrupted_.store(false, std::memory_order_relaxed); }
    virtual bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

    // A callback polled during long calls (the binding checks Python signals in it);
    // returning true stops the call as an interruption does, for that call only.
    void set_poll(std::function<bool()> poll) { poll_ = std::move(poll); }
    // How many polls go by between two looks at the clock: engines that poll often say more.
    virtual unsigned poll_stride() const { return 1; }

    // Set while a solve-like or loading call runs, so that other calls are refused.
    std::atomic<bool> busy{false};

protected:
    [[noreturn]] void not_offered(const char *method) const {
        throw NotOffered(std::string(name()) + " does not offer " + method + "()");
    }
    bool poll() const { return poll_ && poll_(); }

private:
    std::atomic<bool> interrupted_{false};
    std::function<bool()> poll_;
};

// Holds an oracle for the length of one call; refuses while a call of another thread holds it.
class Exclusive {
public:
    explicit Exclusive(Oracle &oracle) : oracle_(oracle) {
        bool expected = false;
        if (!oracle_.busy.compare_exchange_strong(expected, true))
            throw WrongState(std::string(oracle_.name()) + " is busy with a call in another thread");
    }
    ~Exclusive() { oracle_.busy.store(false); }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    Oracle &oracle_;
};

}  // namespace kelvane::solverbinder
