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

  // Its tables, for the reservation of every per-variable table at once ('internal.cpp').
  std::vector<Var> &entries_table() { return heap; }
  std::vector<int> &position_table() { return position; }
  const std::vector<Var> &entries_table() const { return heap; }
  const std::vector<int> &position_table() const { return position; }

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

  // Replaces the content by the variables below 'num_vars' that 'keep' accepts, in place (the
  // heap has room for every variable), and restores the heap order bottom-up.
  template <typename Keep> void build(Var num_vars, Keep &&keep) {
    clear();
    for (Var v = 0; v < num_vars; v++)
      if (keep(v)) {
        position[v] = int(heap.size());
        heap.push_back(v);
      }
    for (int i = int(heap.size()) / 2 - 1; i >= 0; i--)
      sift_down(i);
  }

  // Takes every variable from 'first' on out of the heap and the index. The newest sit last
  // when nothing moved them, so they go from the end and the rest stays as it was.
  void remove_from(Var first) {
    for (size_t i = heap.size(); i-- > 0;)
      while (i < heap.size() && heap[i] >= first) {
        const Var gone = heap[i], last = heap.back();
        heap.pop_back();
        position[gone] = -1;
        if (i < heap.size()) { // 'last' fills the hole; a variable it passes comes to i
          heap[i] = last;
          position[last] = int(i);
          sift_down(int(i));
          sift_up(position[last]);
        }
      }
    if (Var(position.size()) > first)
      position.resize(size_t(first));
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
