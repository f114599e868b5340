// The per-literal watch lists ('internal.hpp'): a table of std::vector<Watch> that grows by
// realloc. Clauses that each name a new variable grow it one literal pair at a time; realloc
// moves a big block by remapping its pages, where std::vector would copy every list into
// fresh memory at each growth. A std::vector holds no pointer into itself, so its bytes move
// with it (libstdc++'s vectors are relocated this way by the standard library itself).
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "sat/types.hpp"

namespace kelvane::sat {

class WatchTable {
public:
  using value_type = std::vector<Watch>;

  WatchTable() = default;
  WatchTable(const WatchTable &other) {
    reserve(other.count);
    for (const value_type &list : other)
      emplace_back(list);
  }
  WatchTable &operator=(const WatchTable &other) {
    if (this != &other) {
      WatchTable copy(other);
      swap(copy);
    }
    return *this;
  }
  ~WatchTable() {
    for (size_t i = 0; i < count; i++)
      lists[i].~vector();
    std::free(lists);
  }

  void swap(WatchTable &other) noexcept {
    std::swap(lists, other.lists);
    std::swap(count, other.count);
    std::swap(room, other.room);
  }

  size_t size() const { return count; }
  size_t capacity() const { return room; }
  value_type &operator[](size_t i) { return lists[i]; }
  const value_type &operator[](size_t i) const { return lists[i]; }
  value_type *begin() { return lists; }
  value_type *end() { return lists + count; }
  const value_type *begin() const { return lists; }
  const value_type *end() const { return lists + count; }

  // Throws std::bad_alloc with the table unchanged.
  void reserve(size_t wanted) {
    if (wanted <= room)
      return;
    void *grown = std::realloc(static_cast<void *>(lists), wanted * sizeof(value_type));
    if (grown == nullptr)
      throw std::bad_alloc();
    lists = static_cast<value_type *>(grown);
    room = wanted;
  }
  template <typename... Args> void emplace_back(Args &&...args) {
    if (count == room)
      reserve(room < 8 ? 8 : 2 * room);
    new (lists + count) value_type(std::forward<Args>(args)...);
    count++;
  }

private:
  value_type *lists = nullptr;
  size_t count = 0, room = 0;
};

} // namespace kelvane::sat
