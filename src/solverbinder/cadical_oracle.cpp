#include "solverbinder/cadical_oracle.hpp"

#include "sat/room.hpp"

#include <cadical.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvane::solverbinder {

// The proof file: a stdio stream over our own descriptor, so that the errno of the first
// failed write is kept (CaDiCaL writes with putc and checks nothing).
struct ProofSink {
    int fd = -1;
    int write_error = 0;
};

namespace {

std::vector<ParamSpec> cadical_rows() {
    std::vector<ParamSpec> rows;
#define CADICAL_OPTION(name, is_bool, def, lowest, highest, help)                                                  \
    rows.push_back(is_bool ? ParamSpec{#name, ParamKind::boolean, ParamValue(bool(def)), 0, 1, {}, help}           \
                           : ParamSpec{#name, ParamKind::integer, ParamValue((long long)(def)), double(lowest),     \
                                       double(highest), {}, help});
#include "solverbinder/cadical_options.inc"
#undef CADICAL_OPTION
    // CaDiCaL writes its messages to the C stdout, past sys.stdout: the binder keeps it quiet.
    for (ParamSpec &row : rows)
        if (row.name == "quiet") row.default_value = true;
    // Two options exist to make CaDiCaL abort: "check" turns on its internal checkers (the
    // other check* options act only with it), which stop the process on a mismatch, and
    // "checkfrozen" aborts when a clause names an eliminated variable that was not frozen
    // (the oracle has no freezing). A Python process must not abort: they are not offered.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const ParamSpec &row) { return row.name == "check" || row.name == "checkfrozen"; }),
               rows.end());
    return rows;
}

ssize_t sink_write(void *cookie, const char *data, size_t size) {
    auto *sink = static_cast<ProofSink *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(sink->fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (sink->write_error == 0) sink->write_error = n < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

int sink_close(void *cookie) {
    auto *sink = static_cast<ProofSink *>(cookie);
    int result = ::close(sink->fd);
    delete sink;
    return result;
}

// A stream writing to `path`, or nullptr with errno set.
FILE *open_proof_stream(const std::string &path, ProofSink *&sink) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    sink = new ProofSink{fd, 0};
    cookie_io_functions_t functions{nullptr, sink_write, nullptr, sink_close};
    FILE *file = fopencookie(sink, "w", functions);
    if (file == nullptr) {
        int error = errno;
        ::close(fd);
        delete sink;
        errno = error;
    }
    return file;
}

int option_int(const ParamValue &value) {
    if (const bool *b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    return static_cast<int>(std::get<long long>(value));
}

}  // namespace

// CaDiCaL's two callbacks: the terminator asks whether to stop, the learner counts conflicts.
class CadicalOracle::Hooks final : public CaDiCaL::Terminator, public CaDiCaL::Learner {
public:
    explicit Hooks(CadicalOracle &owner) : owner_(owner) {}
    bool terminate() override { return owner_.should_stop(); }
    bool learning(int) override {
        ++owner_.conflicts_;
        return false;  // count only: no literals are exported
    }
    void learn(int) override {}

private:
    CadicalOracle &owner_;
};

const ParamTable &CadicalOracle::param_table() {
    static const ParamTable table(cadical_rows());
    return table;
}

CadicalOracle::CadicalOracle() : solver_(std::make_unique<CaDiCaL::Solver>()), hooks_(std::make_unique<Hooks>(*this)) {
    solver_->set("quiet", 1);
    solver_->connect_terminator(hooks_.get());
    solver_->connect_learner(hooks_.get());
}

CadicalOracle::~CadicalOracle() {
    if (!broken_) {
        solver_->disconnect_terminator();
        solver_->disconnect_learner();
    }
    solver_.reset();  // CaDiCaL flushes the proof into the file before it is closed
    if (proof_file_ != nullptr) std::fclose(proof_file_);
}

namespace {

using State = CadicalOracle::State;
using Call = CadicalOracle::Call;

struct CallRule {
    Call call;
    unsigned allowed;     // the states that take the call
    const char *refusal;  // the message otherwise
};

constexpr unsigned any_working = State::configuring | State::tracing | State::ready;
constexpr const char *broken_text =
    "Cadical ran out of memory inside CaDiCaL in an earlier call and cannot be used any more";

// The one table of what each state allows. It mirrors CaDiCaL's own requirements: options
// and proofs only while configuring, one proof only, nothing at all after CaDiCaL threw.
const CallRule call_rules[] = {
    {Call::reserve_var, any_working, broken_text},
    {Call::add, any_working, broken_text},
    {Call::count, any_working, broken_text},
    {Call::budget, any_working, broken_text},
    {Call::solve, any_working, broken_text},
    {Call::result, any_working, broken_text},
    {Call::phase, any_working, broken_text},
    {Call::trace_proof, State::configuring,
     "Cadical can trace a proof only once, and only when asked before its first clause and its first solve"},
    {Call::set_param, State::configuring | State::tracing,
     "Cadical takes parameters only before its first clause and its first solve"},
    {Call::get_param, any_working, broken_text},
    {Call::copy, any_working, broken_text},
};

}  // namespace

CadicalOracle::State CadicalOracle::state() const {
    if (broken_) return State::broken;
    if (solver_->state() != CaDiCaL::CONFIGURING) return State::ready;
    return proof_file_ != nullptr ? State::tracing : State::configuring;
}

void CadicalOracle::require(Call call) const {
    const State now = state();
    for (const CallRule &rule : call_rules) {
        if (rule.call != call) continue;
        if ((rule.allowed & now) == 0) throw WrongState(now == State::broken ? broken_text : rule.refusal);
        return;
    }
    throw WrongState("Cadical has no rule for this call");
}

template <typename F>
auto CadicalOracle::guarded(F &&work) -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        broken_ = true;
        throw;
    }
}

bool CadicalOracle::should_stop() const {
    if (interrupted()) return true;
    if (active_limit_ >= 0 && conflicts_ >= active_limit_) return true;
    return poll();
}

void CadicalOracle::grow(int var) {
    if (var > max_var_) max_var_ = var;
}

namespace {

// The address space CaDiCaL 1.5.3 takes for each variable as its tables grow, with a margin:
// measured over a clause and a solve on 2^16 to 2^24 variables, from 142 bytes a variable (one
// more variable past a power of two) to 260 (from a hundred variables to just past 2^24, where
// its tables double to 2^25), plus the adapter's own 5 (a model's values, the model itself).
constexpr std::size_t kCadicalBytesPerVariable = 288;

}  // namespace

void CadicalOracle::make_room(int var) {
    if (var <= room_for_) return;
    auto bytes_for = [](long long vars) { return static_cast<std::size_t>(vars) * kCadicalBytesPerVariable; };
    // Asked for twice the variables at once, so that one variable at a time costs a probe
    // only at each doubling.
    long long ahead = std::min<long long>(max_literal(), std::max<long long>(var, 2LL * room_for_));
    if (ahead > var && sat::can_allocate(bytes_for(ahead))) {
        room_for_ = static_cast<int>(ahead);
        return;
    }
    if (!sat::can_allocate(bytes_for(var)))
        throw CannotHold("Cadical cannot hold variable " + std::to_string(var) + ": CaDiCaL's tables for " +
                         std::to_string(var) + " variables need " + sat::bytes_text(bytes_for(var)) +
                         ", which this process cannot allocate");
    room_for_ = var;
}

int CadicalOracle::new_var() {
    require(Call::reserve_var);
    // CaDiCaL creates variables as literals name them; the binder only reserves the number.
    if (max_var_ == max_literal()) throw BadParameterValue("Cadical holds 2147483647 variables: no more can be made");
    make_room(max_var_ + 1);
    return ++max_var_;
}

void CadicalOracle::fetch_model() const {
    if (!has_model_ || model_fetched_) return;
    // Variables only reserved (new_var, set_decision_var) are in no clause: CaDiCaL never saw
    // them and gives them false without being asked.
    const int known = std::min(model_vars_, solver_->vars());
    model_values_.assign(known + 1, 0);
    for (int var = 1; var <= known; ++var) model_values_[var] = solver_->val(var) > 0 ? 1 : -1;
    model_fetched_ = true;
}

void CadicalOracle::add_clauses(const std::vector<int> &flat) {
    require(Call::add);
    if (flat.empty()) return;
    int largest = 0;
    for (int lit : flat) largest = std::max(largest, std::abs(lit));
    make_room(largest);
    guarded([&] {
        fetch_model();
        // Growing CaDiCaL's variable tables once is much cheaper than literal by literal.
        if (largest > solver_->vars()) solver_->reserve(largest);
        bool clause_open = false;
        for (int lit : flat) {
            if (lit == 0) {
                if (!clause_open) unsat_state_ = true;  // the empty clause
                clause_open = false;
            } else {
                clause_open = true;
                grow(std::abs(lit));
            }
            solver_->add(lit);
        }
    });
}

long long CadicalOracle::num_clauses() const {
    require(Call::count);
    return solver_->irredundant();
}

void CadicalOracle::set_conf_budget(long long budget) {
    require(Call::budget);
    // conflicts_ + budget, saturated: a budget near 2^63 means no limit in practice.
    conf_limit_ = budget <= 1 ? -1 : budget > LLONG_MAX - conflicts_ ? LLONG_MAX : conflicts_ + budget;
}

void CadicalOracle::set_prop_budget(long long budget) {
    require(Call::budget);
    if (budget > 1) throw NotOffered("Cadical cannot count propagations: set_prop_budget() takes only 0 or 1");
}

// CaDiCaL does not check its writes: a proof that lost lines is reported here, after each
// solve, with the errno of the failed write. The error stays: the proof is incomplete.
void CadicalOracle::check_proof_file() {
    if (proof_file_ == nullptr) return;
    if (std::fflush(proof_file_) == 0 && !std::ferror(proof_file_)) return;
    throw FileError(proof_sink_->write_error != 0 ? proof_sink_->write_error : EIO, proof_path_);
}

void CadicalOracle::apply_phases() {
    for (int var : phase_changes_) {
        int8_t phase = var < static_cast<int>(forced_phase_.size()) ? forced_phase_[var] : 0;
        if (phase == 0)
            solver_->unphase(var);
        else
            solver_->phase(phase > 0 ? var : -var);
    }
    phase_changes_.clear();
}

Outcome CadicalOracle::solve(const std::vector<int> &assumptions, Limits limits) {
    require(Call::solve);
    // Before the last result is dropped: a refused call leaves the solver as it was.
    int largest = 0;
    for (int lit : assumptions) largest = std::max(largest, std::abs(lit));
    for (int var : phase_changes_) largest = std::max(largest, var);
    make_room(largest);
    has_model_ = false;
    has_core_ = false;
    core_.clear();
    if (limits == Limits::none) conf_limit_ = -1;
    active_limit_ = limits == Limits::none ? -1 : conf_limit_;
    if (active_limit_ >= 0 && conflicts_ >= active_limit_) return Outcome::unknown;
    if (interrupted()) return Outcome::unknown;

    int status = guarded([&] {
        apply_phases();
        // CaDiCaL polls its terminator only now and then; its own conflict limit is exact.
        if (active_limit_ >= 0)
            solver_->limit("conflicts", static_cast<int>(std::min<long long>(active_limit_ - conflicts_, INT_MAX)));
        for (int lit : assumptions) {
            grow(std::abs(lit));
            solver_->assume(lit);
        }
        int answer = solver_->solve();
        active_limit_ = -1;
        if (proof_file_ != nullptr) solver_->flush_proof_trace();
        return answer;
    });
    check_proof_file();

    if (status == 10) {
        has_model_ = true;
        model_vars_ = max_var_;
        model_fetched_ = false;
        return Outcome::sat;
    }
    if (status == 20) {
        has_core_ = true;
        for (int lit : assumptions)
            if (solver_->failed(lit) && std::find(core_.begin(), core_.end(), lit) == core_.end())
                core_.push_back(lit);
        if (core_.empty()) unsat_state_ = true;
        return Outcome::unsat;
    }
    return Outcome::unknown;
}

std::vector<int> CadicalOracle::model() const {
    require(Call::result);
    std::vector<int> literals;
    if (!has_model_) return literals;
    fetch_model();
    literals.reserve(static_cast<std::size_t>(max_var_));
    for (int var = 1; var <= max_var_; ++var)
        literals.push_back(model_value(var) > 0 ? var : -var);
    return literals;
}

bool CadicalOracle::is_full_model() const { return has_model_ && model_vars_ == max_var_; }

int CadicalOracle::value(int var) const {
    require(Call::result);
    if (!has_model_ || var > model_vars_) return 0;
    fetch_model();
    return model_value(var);
}

bool CadicalOracle::get_polarity(int var) const {
    require(Call::phase);
    if (var < static_cast<int>(forced_phase_.size()) && forced_phase_[var] != 0) return forced_phase_[var] > 0;
    throw NotOffered("Cadical cannot report the phase it saved: get_polarity() answers only for a variable "
                     "whose polarity set_polarity() forced");
}

void CadicalOracle::set_polarity(int var, bool polarity) {
    require(Call::phase);
    make_room(var);  // CaDiCaL makes the variable at the next solve
    if (var >= static_cast<int>(forced_phase_.size())) forced_phase_.resize(var + 1, 0);
    forced_phase_[var] = polarity ? 1 : -1;
    phase_changes_.push_back(var);
}

void CadicalOracle::unset_polarity(int var) {
    require(Call::phase);
    if (var < static_cast<int>(forced_phase_.size()) && forced_phase_[var] != 0) {
        forced_phase_[var] = 0;
        phase_changes_.push_back(var);
    }
}

// CaDiCaL has no non-decision variables: it decides them all, so the call only reserves
// the variable, as new_var would, and a model still holds a value for it.
void CadicalOracle::set_decision_var(int var, bool) {
    require(Call::reserve_var);
    make_room(var);
    grow(var);
}

void CadicalOracle::trace_proof(const std::string &path) {
    require(Call::trace_proof);
    // The file is opened here, so that a failed open or a failed write is seen with its errno.
    ProofSink *sink = nullptr;
    FILE *file = open_proof_stream(path, sink);
    if (file == nullptr) throw FileError(errno, path);
    bool traced = false;
    try {
        traced = guarded([&] { return solver_->trace_proof(file, path.c_str()); });
    } catch (...) {
        std::fclose(file);
        throw;
    }
    if (!traced) {
        std::fclose(file);
        throw FileError(EIO, path);
    }
    proof_file_ = file;
    proof_sink_ = sink;  // owned by the stream: freed when it closes
    proof_path_ = path;
}

std::unique_ptr<Oracle> CadicalOracle::clone() const {
    require(Call::copy);
    fetch_model();
    auto copy = std::make_unique<CadicalOracle>();
    // copy() carries over the clauses, the options and CaDiCaL's own variable state, but not
    // the empty clause, which CaDiCaL may also have derived when a clause was added: a
    // preprocessing call without rounds tells, and the copy is given the empty clause.
    bool unsat = unsat_state_ || (state() == State::ready && solver_->simplify(0) == 20);
    solver_->copy(*copy->solver_);
    if (unsat) copy->solver_->add(0);
    copy->max_var_ = max_var_;
    copy->conflicts_ = conflicts_;
    copy->conf_limit_ = conf_limit_;
    copy->forced_phase_ = forced_phase_;
    for (int var = 1; var < static_cast<int>(forced_phase_.size()); ++var)
        if (forced_phase_[var] != 0) copy->phase_changes_.push_back(var);
    copy->has_model_ = has_model_;
    copy->model_vars_ = model_vars_;
    copy->model_fetched_ = model_fetched_;
    copy->model_values_ = model_values_;
    copy->has_core_ = has_core_;
    copy->core_ = core_;
    copy->unsat_state_ = unsat;
    if (interrupted()) copy->interrupt();
    return copy;
}

void CadicalOracle::set_param(const std::string &key, const ParamValue &value) {
    ParamValue checked = param_table().checked(key, value);
    require(Call::set_param);
    guarded([&] { solver_->set(key.c_str(), option_int(checked)); });
}

ParamValue CadicalOracle::get_param(const std::string &key) const {
    const ParamSpec &row = param_table().at(key);
    require(Call::get_param);
    int raw = solver_->get(key.c_str());  // the library's own value: the table is checked against it
    if (row.kind == ParamKind::boolean) return raw != 0;
    return static_cast<long long>(raw);
}

}  // namespace kelvane::solverbinder
