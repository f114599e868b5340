// DRUP proof output: each learnt clause as a line of DIMACS literals ending
// in 0, each removed clause the same after "d ", buffered. Written by the
// learning in 'search.cpp', removals in 'collect.cpp', and root-level
// simplifications in 'internal.cpp'. After Heule, Hunt & Wetzler, FMCAD 2013.

#include <cerrno>
#include <cstdio>

#include "sat/internal.hpp"

namespace kelvane::sat {

namespace {
constexpr size_t FLUSH_AT = 1 << 20;
} // namespace

Proof::Proof(const std::string &path) : path(path), file(std::fopen(path.c_str(), "w")) {
  if (!file)
    throw Error(errno, path, "cannot open the proof file '" + path + "'");
  buffer.reserve(FLUSH_AT + 4096);
}

Proof::~Proof() {
  try {
    flush();
  } catch (...) {
  }
  std::fclose(file);
}

void Proof::put_int(long value) {
  char digits[24];
  int n = 0;
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0)
    buffer.push_back('-');
  while (n)
    buffer.push_back(digits[--n]);
}

void Proof::put_clause(const Lit *lits, size_t size) {
  for (size_t i = 0; i < size; i++) {
    const long dimacs = long(lits[i].var()) + 1;
    put_int(lits[i].negative() ? -dimacs : dimacs);
    buffer.push_back(' ');
  }
  buffer.push_back('0');
  buffer.push_back('\n');
  if (buffer.size() >= FLUSH_AT)
    flush();
}

void Proof::add(const Lit *lits, size_t size) { put_clause(lits, size); }

void Proof::remove(const Lit *lits, size_t size) {
  buffer.push_back('d');
  buffer.push_back(' ');
  put_clause(lits, size);
}

// A write that failed once fails every later flush too: the file has lost lines.
void Proof::flush() {
  if (write_error != 0) {
    buffer.clear();
    throw Error(write_error, path, "cannot write the proof file '" + path + "'");
  }
  if (buffer.empty())
    return;
  errno = 0;
  const size_t written = std::fwrite(buffer.data(), 1, buffer.size(), file);
  const bool failed = written != buffer.size() || std::fflush(file) != 0;
  const int error = errno != 0 ? errno : EIO;
  buffer.clear();
  if (failed) {
    write_error = error;
    throw Error(error, path, "cannot write the proof file '" + path + "'");
  }
}

} // namespace kelvane::sat
