// Whether this process can take a given amount of memory now, asked before a table grows
// rather than learnt from a failed allocation halfway through. Used by the engine's variable
// tables ('internal.cpp') and by the binder's Cadical adapter, whose library cannot recover
// from a failed allocation.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace kelvane::sat {

// Maps `bytes` of private memory and unmaps it at once, touching no page: the kernel refuses
// it as it would refuse the allocation itself (an address-space or data limit, or more than
// the machine's memory and swap), so the probe is cheap at any size.
inline bool can_allocate(std::size_t bytes) {
  if (bytes == 0)
    return true;
  void *block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
    return false;
  ::munmap(block, bytes);
  return true;
}

// "309237645312 bytes (288.0 GiB)", for a message.
inline std::string bytes_text(std::size_t bytes) {
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1f", double(bytes) / double(1ULL << 30));
  return std::to_string(bytes) + " bytes (" + gib + " GiB)";
}

} // namespace kelvane::sat
