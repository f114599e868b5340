// The start of kelvane-supervisor before the C library's own (fast_start.cpp): what it did, for
// main() to go on with.
#pragma once

#include <sys/types.h>

struct FastStart {
    bool ran = false;          // the early start ran: the signals are blocked, entry_mask is theirs
    unsigned long long entry_mask = 0;  // the mask this process was started with, bit n-1 for n
    bool supervising = false;  // the program ran below this process, and has ended
    pid_t program = 0;
    pid_t caller = 0;
    bool signalled = false;    // a forwarded signal came: main() ends what is left below
    int program_status = 0;    // the program's wait status, once it has ended
};

extern FastStart fast_start_state;
