// Runs one DIMACS CNF file on one engine and prints one line:
//   <result> <solve seconds> <conflicts> [<decisions> <propagations> <restarts>
//   <blocked restarts> <reductions> <removed learnts>]
// result is SAT, UNSAT or UNKNOWN; the time is the CPU time of solving only,
// not reading (CPU time is steadier than wall time on a busy machine).
// Usage: sat_bench_runner kelvane|cadical FILE.cnf [BUDGET [NAME=VALUE...]]
// BUDGET > 0 stops kelvane at that many conflicts (checked at every conflict);
// NAME=VALUE sets a kelvane parameter. The bracketed counters are kelvane's.
// For cadical, conflicts are counted as learnt clauses (its learner hook).

#include <cadical.hpp>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sat/solver.hpp"

namespace {

std::vector<std::vector<int>> read_dimacs(const char *path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<std::vector<int>> clauses;
  std::vector<int> clause;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == 'c' || line[0] == 'p')
      continue;
    std::istringstream words(line);
    int lit;
    while (words >> lit) {
      if (lit == 0) {
        clauses.push_back(clause);
        clause.clear();
      } else {
        clause.push_back(lit);
      }
    }
  }
  return clauses;
}

struct CountLearnt : CaDiCaL::Learner {
  uint64_t count = 0;
  bool learning(int) override {
    count++;
    return false;
  }
  void learn(int) override {}
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: sat_bench_runner kelvane|cadical FILE.cnf [BUDGET [NAME=VALUE...]]\n";
    return 2;
  }
  const auto clauses = read_dimacs(argv[2]);
  const std::string engine = argv[1];
  if (engine == "kelvane") {
    kelvane::sat::Solver s;
    const long long budget = argc > 3 ? std::atoll(argv[3]) : 0;
    for (int i = 4; i < argc; i++) {
      const char *eq = std::strchr(argv[i], '=');
      if (!eq) {
        std::cerr << "expected NAME=VALUE: " << argv[i] << "\n";
        return 2;
      }
      const std::string name(argv[i], size_t(eq - argv[i]));
      const std::string text(eq + 1);
      if (text == "true" || text == "false")
        s.set_option(name, kelvane::sat::OptionValue(text == "true"));
      else if (text.find_first_of(".e") != std::string::npos)
        s.set_option(name, kelvane::sat::OptionValue(std::atof(text.c_str())));
      else
        s.set_option(name, kelvane::sat::OptionValue(int64_t(std::atoll(text.c_str()))));
    }
    s.add_clauses(clauses);
    if (budget > 0)
      s.set_conf_budget(budget);
    const std::clock_t start = std::clock();
    const auto r = budget > 0 ? s.solve_hard_limited() : s.solve();
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    const char *name = r == kelvane::sat::Result::sat ? "SAT" : r == kelvane::sat::Result::unsat ? "UNSAT" : "UNKNOWN";
    const auto st = s.statistics();
    std::printf("%s %.4f %llu %llu %llu %llu %llu %llu %llu\n", name, seconds, (unsigned long long)st.conflicts,
                (unsigned long long)st.decisions, (unsigned long long)st.propagations, (unsigned long long)st.restarts,
                (unsigned long long)st.blocked_restarts, (unsigned long long)st.reductions,
                (unsigned long long)st.removed_learnts);
  } else if (engine == "cadical") {
    CaDiCaL::Solver s;
    CountLearnt learnt;
    s.connect_learner(&learnt);
    for (const auto &c : clauses) {
      for (int l : c)
        s.add(l);
      s.add(0);
    }
    const std::clock_t start = std::clock();
    const int r = s.solve();
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    s.disconnect_learner();
    std::printf("%s %.4f %llu\n", r == 10 ? "SAT" : r == 20 ? "UNSAT" : "UNKNOWN", seconds,
                (unsigned long long)learnt.count);
  } else {
    std::cerr << "unknown engine " << engine << "\n";
    return 2;
  }
  return 0;
}
