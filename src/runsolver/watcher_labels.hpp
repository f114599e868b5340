// The texts of the report lines that the watcher file carries, and the form
// of a time-stamped output line. Readers of the report match these labels,
// so they are kept here, in one place.
#pragma once

namespace runsolver::labels {

// Always written, once the run has ended.
inline constexpr const char *kChildStatus = "Child status: ";
inline constexpr const char *kRealTime = "Real time (s): ";
inline constexpr const char *kCpuTime = "CPU time (s): ";
inline constexpr const char *kCpuUserTime = "CPU user time (s): ";
inline constexpr const char *kCpuSystemTime = "CPU system time (s): ";
inline constexpr const char *kMaxVSizeSeen = "Peak VSize (KiB): ";
inline constexpr const char *kMaxRssSwapSeen = "Peak RSS+swap (KiB): ";

// Written only when the matching limit fired. The text after the label
// starts with a figure: seconds for the times, KiB for the memory.
inline constexpr const char *kCpuExceeded = "Maximum CPU time exceeded: ";
inline constexpr const char *kWallExceeded = "Maximum wall clock time exceeded: ";
// Both memory limits report under this label, so that a reader that looks
// for one memory line sees either kind of memory-out.
inline constexpr const char *kVSizeExceeded = "Maximum VSize exceeded: ";

// Written when a signal sent to the runner was passed on to the tree: its name, or
// "SIGTERM for " and its name when the tree got SIGTERM in its place.
inline constexpr const char *kSignalForwarded = "Signal forwarded: ";

// Time stamp of one output line under --timestamp: CPU seconds, "/", wall
// seconds, a tab, then the line.
inline constexpr const char *kTimestampFormat = "%.3f/%.3f\t";

}  // namespace runsolver::labels
