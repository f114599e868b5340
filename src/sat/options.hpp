// The engine's parameters: one row per parameter, from which the fields,
// set/get by name and the description table are generated (see 'options.cpp').
// Open real bounds are closed at 0.001 above/below the bound; an infinite
// upper bound is FLT_MAX. The two queue sizes stop at 10^6: each solve-like
// call allocates both queues, so a larger window would cost gigabytes.
#pragma once

// X(field, name, type, default, lowest, highest, help)
#define KELVANE_SAT_OPTIONS(X)                                                                                        \
  X(restart_k, "K", real, 0.8, 0.001, 0.999, "The constant used to force restart")                                   \
  X(restart_r, "R", real, 1.4, 1.001, 4.999, "The constant used to block restart")                                   \
  X(lbd_queue_size, "szLBDQueue", integer, 50, 10, 1000000, "The size of moving average for LBD (restarts)")        \
  X(trail_queue_size, "szTrailQueue", integer, 5000, 10, 1000000,                                                    \
    "The size of moving average for trail (block restarts)")                                                         \
  X(first_reduce_db, "firstReduceDB", integer, 2000, 0, 2147483647, "The number of conflicts before the first reduce DB") \
  X(inc_reduce_db, "incReduceDB", integer, 300, 0, 2147483647, "Increment for reduce DB")                            \
  X(special_inc_reduce_db, "specialIncReduceDB", integer, 1000, 0, 2147483647, "Special increment for reduce DB")    \
  X(lbd_frozen_clause, "minLBDFrozenClause", integer, 30, 0, 2147483647,                                             \
    "Protect clauses if their LBD decrease and is lower than (for one turn)")                                        \
  X(chanseok, "chanseok", boolean, false, 0, 1,                                                                       \
    "Keep all learnt clauses with LBD<=co, and remove half of firstReduceDB other learnt clauses")                   \
  X(chanseok_limit, "co", integer, 5, 2, 2147483647, "With chanseok: all learnt clauses with LBD<=co are permanent")  \
  X(min_size_minimizing_clause, "minSizeMinimizingClause", integer, 30, 3, 2147483647,                               \
    "The min size required to minimize clause")                                                                      \
  X(min_lbd_minimizing_clause, "minLBDMinimizingClause", integer, 6, 3, 2147483647,                                  \
    "The min LBD required to minimize clause")                                                                       \
  X(var_decay, "var-decay", real, 0.8, 0.001, 0.999, "The variable activity decay factor (starting point)")          \
  X(max_var_decay, "max-var-decay", real, 0.95, 0.001, 0.999, "The maximum variable activity decay factor")          \
  X(clause_decay, "cla-decay", real, 0.999, 0.001, 0.999, "The clause activity decay factor")                        \
  X(random_var_freq, "rnd-freq", real, 0.0, 0.0, 1.0,                                                                 \
    "The frequency with which the decision heuristic tries to choose a random variable")                             \
  X(seed, "seed", real, 91648253.0, 0.001, 3.4e+38, "Used by the random variable selection")                         \
  X(ccmin_mode, "ccmin-mode", integer, 2, 0, 2, "Controls conflict clause minimization (0=none, 1=basic, 2=deep)")    \
  X(phase_saving, "phase-saving", integer, 2, 0, 2, "Controls the level of phase saving (0=none, 1=limited, 2=full)")  \
  X(random_init_act, "rnd-init", boolean, false, 0, 1, "Randomize the initial activity")                              \
  X(garbage_frac, "gc-frac", real, 0.2, 0.001, 3.4e+38,                                                               \
    "The fraction of wasted memory allowed before a garbage collection is triggered")                               \
  X(luby_restart, "luby", boolean, false, 0, 1, "Use the Luby restart sequence instead of the dynamic restarts")     \
  X(restart_first, "rfirst", integer, 100, 1, 2147483647, "The base restart interval (Luby restarts)")               \
  X(restart_inc, "rinc", integer, 2, 2, 2147483647, "Restart interval increase factor (Luby restarts)")
