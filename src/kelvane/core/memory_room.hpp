// What this process can still allocate, for the size checks that refuse an allocation at once
// instead of failing partway through it.
#pragma once

namespace kelvane::core {

// Bytes this process can still get: the least room under its address-space and data-segment
// limits, the memory limits of its cgroup and of the cgroups above it (cgroup v2 or v1), and the
// system's available memory and swap; -1 when none is known.
long long memory_room();

// True when an address-space or data-segment limit is set: only these make an allocation fail
// (a cgroup's limit and the system's memory end the process instead).
bool allocation_limited();

// Bytes of stack the calling thread has left below its current frame; -1 when unknown.
long long stack_room();

}  // namespace kelvane::core
