// Binary max-heap of variables keyed by their VSIDS activity, with a
// position index per variable so that bumping a variable moves it up in place.
// Ties keep insertion order (a variable only moves past a strictly better one).
#pragma once

#include <algorithm>
#include <vector>

#include "sat/grow_table.hpp"
#include "sat/types.hpp"

namespace kelvane::sat {

class VarHeap {
public:
  explicit VarHeap(const GrowTable<double> &activity) : activity(&activity) {}
  VarHeap(const VarHeap &) = default;
  VarHeap &operator=(const VarHeap &) = default;
  void rebind(const GrowTable<double> &act) { activity = &act; }

  bool empty() const { return heap.empty(); }
  size_t size() const { return heap.size(); }
  bool contains(Var v) const { return v < Var(position.size()) && position[v] >= 0; }
  Var top() const { return heap[0]; }
  Var at(size_t i) const { return heap[i]; }

  void grow(Var num_vars) { position.resize(num_vars, -1); }
  void reserve(size_t num_vars) {
    for (auto *table : {&heap, &position})
      if (num_vars > table->capacity())
        table->reserve(std::max(num_vars, table->capacity() + table->capacity() / 2));
  }
  // The bytes that reserve(num_vars) allocates.
  size_t growth_bytes(size_t num_vars) const {
    size_t bytes = 0;
    for (const auto *table : {&heap, &position})
      if (num_vars > table->capacity())
        bytes += std::max(num_vars, table->capacity() + table->capacity() / 2) * sizeof(table->front());
    return bytes;
  }

  void insert(Var v) {
    if (v >= Var(position.size()))
      position.resize(v + 1, -1);
    if (position[v] >= 0)
      return;
    position[v] = int(heap.size());
    heap.push_back(v);
    sift_up(position[v]);
  }

  // Called after the activity of 'v' went up.
  void increased(Var v) {
    if (contains(v))
      sift_up(position[v]);
  }

  Var pop() {
    const Var best = heap[0];
    const Var last = heap.back();
    heap.pop_back();
    position[best] = -1;
    if (!heap.empty()) {
      heap[0] = last;
      position[last] = 0;
      sift_down(0);
    }
    return best;
  }

  // Replaces the content by 'vars' and restores the heap order bottom-up.
  void build(const std::vector<Var> &vars) {
    for (Var v : heap)
      position[v] = -1;
    heap = vars;
    for (size_t i = 0; i < heap.size(); i++)
      position[heap[i]] = int(i);
    for (int i = int(heap.size()) / 2 - 1; i >= 0; i--)
      sift_down(i);
  }

  void clear() {
    for (Var v : heap)
      position[v] = -1;
    heap.clear();
  }

private:
  bool better(Var a, Var b) const { return (*activity)[a] > (*activity)[b]; }

  void sift_up(int i) {
    const Var v = heap[i];
    while (i > 0) {
      const int parent = (i - 1) >> 1;
      if (!better(v, heap[parent]))
        break;
      heap[i] = heap[parent];
      position[heap[i]] = i;
      i = parent;
    }
    heap[i] = v;
    position[v] = i;
  }

  void sift_down(int i) {
    const Var v = heap[i];
    const int n = int(heap.size());
    for (;;) {
      int child = 2 * i + 1;
      if (child >= n)
        break;
      if (child + 1 < n && better(heap[child + 1], heap[child]))
        child++;
      if (!better(heap[child], v))
        break;
      heap[i] = heap[child];
      position[heap[i]] = i;
      i = child;
    }
    heap[i] = v;
    position[v] = i;
  }

  const GrowTable<double> *activity;
  std::vector<Var> heap;
  std::vector<int> position;
};

} // namespace kelvane::sat
