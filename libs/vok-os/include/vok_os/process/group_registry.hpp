// The process-wide registry of process groups that are still owned by a Tree. When the
// program ends, every group still held is killed with SIGKILL, so no child outlives the
// program through an exit path that skips destructors (exit(), quick_exit(), a fatal
// signal whose handler calls kill_registered_groups()).
//
// Invariants: a group id is registered exactly while a Tree holding it is armed. The
// registry is a set of lock-free slots that are allocated once and never freed, so
// kill_registered_groups() only reads atomics and calls killpg: it is async-signal-safe
// and may run in a signal handler or concurrently with registrations.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vok_os::process {

// Adds a group; the first call also installs the atexit and at_quick_exit hooks.
void register_group(pid_t pgid);
// Removes one registration of the group (no-op when it is not registered).
void unregister_group(pid_t pgid);
// Sends SIGKILL to every registered group. Async-signal-safe; leaves the registrations.
void kill_registered_groups() noexcept;
// How many groups are registered now.
std::size_t registered_group_count() noexcept;

}  // namespace vok_os::process
