// vok_runtime::process: whether the process that stamped a record still runs.
//
// A record a running process owns (a running call, a begun turn, a claimed task) carries the
// writer's process id and its start time in microseconds since the Unix epoch. Process ids
// are reused, so the start time tells a new process under an old id from the writer.
// Whoever finds such a record after a restart treats it as abandoned only when
// `writer_alive` says the writer is gone; a start time that cannot be read counts as alive,
// so a record is left running rather than wrongly failed.
//
// The start time comes from the kernel's process table: on Linux the start of the process
// in clock ticks after boot (/proc/<pid>/stat) plus the boot time (/proc/stat), which gives
// the same value for `own_start` and for `writer_alive` of the same process.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vok_runtime::process {

// The start time of process `pid` in microseconds since the Unix epoch; none when it cannot
// be read (no such process, an unreadable or unexpected record) or its second is 0 or less.
std::optional<std::uint64_t> start_time(std::uint32_t pid);

// This process's start time, read once on first use and kept for the life of the process.
std::optional<std::uint64_t> own_start();

// Whether the writer stamped `pid` (and `start`, when recorded) still runs:
//   no start recorded:  whether a process with that id exists (this process, or a signal-0
//                       probe that succeeds or is refused for lack of permission);
//   this process's id:  exactly when own_start is known and equals `start`;
//   another id:         false when no such process exists; true when its start time cannot
//                       be read; otherwise whether its start time equals `start`.
bool writer_alive(std::uint32_t pid, std::optional<std::uint64_t> start);

}  // namespace vok_runtime::process
