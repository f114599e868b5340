// What this process can still allocate, for the size checks that refuse an allocation at once
// instead of failing partway through it.
#pragma once

namespace kelvane::core {

// Bytes this process can still get: the least room under its address-space limit, its
// cgroup's memory limit and the system's available memory and swap; -1 when none is known.
long long memory_room();

// Bytes of stack the calling thread has left below its current frame; -1 when unknown.
long long stack_room();

}  // namespace kelvane::core
