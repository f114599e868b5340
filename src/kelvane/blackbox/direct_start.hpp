// A program's start without kelvane-supervisor: Popen's own __init__ builds the streams, and
// the child it spawns (vfork-style, sharing the caller's memory until its exec) does in C what
// the supervisor's exec mode does: the core-file limit 0, the signal mask and dispositions of
// the start, the signals that reached it before the program existed reported to the caller.
// One process less per start; the Popen object's pid is the program's.
#pragma once

#include "kelvane/blackbox/common.hpp"

namespace kelvane::blackbox {

class ChildStart;

// Reads Popen's form once, when the module is made.
void prepare_direct_start();

// Whether a start with these Popen keywords (the preexec function aside) can be made directly:
// nothing but the streams, their text mode and buffering, and Popen's _execute_child of the
// form this start replaces.
bool can_start_directly(const py::dict &keywords);

// Starts `command` in `process`, a Popen object made by Popen.__new__, with `keywords` less the
// preexec function; `start` gives the program's signal state and takes the signals that came
// early. Raises as Popen does when the program cannot be executed (the child reaped).
void start_directly(py::object process, py::object command, const py::dict &keywords, ChildStart &start);

}  // namespace kelvane::blackbox
