// Pauses Python's cyclic garbage collector for a scope. Passes that allocate many
// acyclic objects (expression nodes, clause lists) would otherwise have the collector
// run over the growing heap again and again, which makes them superlinear.
#pragma once

#include <Python.h>

namespace kelvane::core {

class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_;
};

}  // namespace kelvane::core
