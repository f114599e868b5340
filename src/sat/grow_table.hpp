// The per-variable and per-literal tables of 'internal.hpp': a vector that grows by realloc.
// Clauses that each name a new variable grow every table one entry at a time; realloc moves a
// big block by remapping its pages, where std::vector copies it into fresh memory at each
// growth. Entries move as bytes, so T holds no pointer into itself: plain values, and the
// std::vector<Watch> of each literal (libstdc++'s vectors are relocated this way by the
// standard library itself).
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

namespace kelvane::sat {

template <class T> class GrowTable {
public:
  using value_type = T;

  GrowTable() = default;
  GrowTable(const GrowTable &other) {
    reserve(other.count);
    for (const T &entry : other)
      push_back(entry);
  }
  GrowTable &operator=(const GrowTable &other) {
    if (this != &other) {
      GrowTable copy(other);
      swap(copy);
    }
    return *this;
  }
  ~GrowTable() {
    clear();
    std::free(entries);
  }

  void swap(GrowTable &other) noexcept {
    std::swap(entries, other.entries);
    std::swap(count, other.count);
    std::swap(room, other.room);
  }

  size_t size() const { return count; }
  size_t capacity() const { return room; }
  T *data() { return entries; }
  const T *data() const { return entries; }
  T &operator[](size_t i) { return entries[i]; }
  const T &operator[](size_t i) const { return entries[i]; }
  T *begin() { return entries; }
  T *end() { return entries + count; }
  const T *begin() const { return entries; }
  const T *end() const { return entries + count; }

  // Throws std::bad_alloc with the table unchanged.
  void reserve(size_t wanted) {
    if (wanted <= room)
      return;
    void *grown = std::realloc(static_cast<void *>(entries), wanted * sizeof(T));
    if (grown == nullptr)
      throw std::bad_alloc();
    entries = static_cast<T *>(grown);
    room = wanted;
  }
  // Gives back the room beyond `wanted` entries (never below the entries held).
  void shrink_room(size_t wanted) {
    wanted = wanted < count ? count : wanted;
    if (wanted >= room)
      return;
    if (wanted == 0) {
      std::free(entries);
      entries = nullptr;
      room = 0;
      return;
    }
    if (void *shrunk = std::realloc(static_cast<void *>(entries), wanted * sizeof(T))) {
      entries = static_cast<T *>(shrunk);
      room = wanted;
    }
  }
  template <typename... Args> void emplace_back(Args &&...args) {
    if (count == room)
      reserve(room < 8 ? 8 : room + room / 2);
    new (entries + count) T(std::forward<Args>(args)...);
    count++;
  }
  void push_back(const T &value) { emplace_back(value); }
  void truncate(size_t n) {
    while (count > n)
      entries[--count].~T();
  }
  void clear() { truncate(0); }
  void assign(size_t n, const T &value) {
    clear();
    reserve(n);
    for (size_t i = 0; i < n; i++)
      emplace_back(value);
  }

private:
  T *entries = nullptr;
  size_t count = 0, room = 0;
};

} // namespace kelvane::sat
