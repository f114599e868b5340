// Literals, truth values and the clause arena of the engine.
// Lit is 2*var+sign as in MiniSat (var 0-based, sign 1 = negative).
// Clauses live in one vector of 32-bit words and are named by their offset (CRef).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace kelvane::sat {

using Var = int;
constexpr Var VAR_NONE = -1;

struct Lit {
  uint32_t code;
  Var var() const { return Var(code >> 1); }
  bool negative() const { return code & 1; }
  Lit operator~() const { return Lit{code ^ 1u}; }
  bool operator==(Lit other) const { return code == other.code; }
  bool operator!=(Lit other) const { return code != other.code; }
  bool operator<(Lit other) const { return code < other.code; }
};

inline Lit make_lit(Var var, bool negative) { return Lit{uint32_t(var) * 2u + (negative ? 1u : 0u)}; }
constexpr Lit LIT_NONE{UINT32_MAX};

// Per-literal value: 1 true, -1 false, 0 unassigned.
using Value = int8_t;
constexpr Value TRUE_VALUE = 1;
constexpr Value FALSE_VALUE = -1;
constexpr Value UNASSIGNED = 0;

using CRef = uint32_t;
constexpr CRef CREF_NONE = UINT32_MAX;

// Header of 3 words followed by the literals.
struct Clause {
  uint32_t size;
  uint32_t learnt : 1;
  uint32_t deleted : 1;
  uint32_t moved : 1;      // relocated during collection; lits()[0] holds the new CRef
  uint32_t can_be_del : 1; // false: spared by the next reduction
  uint32_t lbd : 28;
  float activity;

  Lit *lits() { return reinterpret_cast<Lit *>(this + 1); }
  const Lit *lits() const { return reinterpret_cast<const Lit *>(this + 1); }
  Lit &operator[](uint32_t i) { return lits()[i]; }
  Lit operator[](uint32_t i) const { return lits()[i]; }
  Lit *begin() { return lits(); }
  Lit *end() { return lits() + size; }
  const Lit *begin() const { return lits(); }
  const Lit *end() const { return lits() + size; }
};
static_assert(sizeof(Clause) == 12, "clause header is three words");

constexpr uint32_t CLAUSE_HEADER_WORDS = sizeof(Clause) / sizeof(uint32_t);

class ClauseArena {
public:
  // Offsets are 32 bits and CREF_NONE is taken: an arena that would pass it refuses the
  // clause with std::bad_alloc and stays as it was.
  CRef alloc(const Lit *lits, uint32_t size, bool learnt) {
    const size_t at = memory.size();
    if (size_t(size) + CLAUSE_HEADER_WORDS > size_t(CREF_NONE) - at)
      throw std::bad_alloc();
    memory.resize(at + CLAUSE_HEADER_WORDS + size);
    Clause &c = (*this)[CRef(at)];
    c.size = size;
    c.learnt = learnt;
    c.deleted = 0;
    c.moved = 0;
    c.can_be_del = 1;
    c.lbd = 0;
    c.activity = 0;
    std::memcpy(c.lits(), lits, size * sizeof(Lit));
    return CRef(at);
  }
  Clause &operator[](CRef ref) { return *reinterpret_cast<Clause *>(memory.data() + ref); }
  const Clause &operator[](CRef ref) const { return *reinterpret_cast<const Clause *>(memory.data() + ref); }
  size_t words() const { return memory.size(); }
  uint32_t *data() { return memory.data(); } // stable until the next alloc
  static Clause &at(uint32_t *base, CRef ref) { return *reinterpret_cast<Clause *>(base + ref); }
  static size_t words_of(const Clause &c) { return CLAUSE_HEADER_WORDS + c.size; }
  void reserve(size_t words) { memory.reserve(words); }
  void swap(ClauseArena &other) { memory.swap(other.memory); }

private:
  std::vector<uint32_t> memory;
};

// A watch: the clause, and a literal of it whose truth makes a visit needless.
struct Watch {
  CRef cref;
  Lit blocker;
};

} // namespace kelvane::sat
