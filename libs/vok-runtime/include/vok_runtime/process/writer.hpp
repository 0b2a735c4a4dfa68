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
// in clock ticks after boot (/proc/<pid>/stat) plus the boot time. The kernel's boot time
// (/proc/stat) moves with the wall clock, stepped or slewed, so each process takes the one
// agreed for this boot in the user's runtime folder (`agreed_boot_time`; the kernel's when
// there is no such folder), which gives the same value for `own_start` and for
// `writer_alive` of the same process whenever either is read.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vok_runtime::process {

// The start time of process `pid` in microseconds since the Unix epoch; none when it cannot
// be read (no such process, an unreadable or unexpected record) or its second is 0 or less.
std::optional<std::uint64_t> start_time(std::uint32_t pid);

// The boot time (seconds since the Unix epoch) the user's processes take for the boot `boot`
// (its 36-character id): the one kept in `folder` for that boot, else `kernel`, the kernel's
// boot time as read now, which is then kept there for the processes that come after. Two
// processes that come at once keep one of their readings and both answer it. `kernel` when
// nothing can be kept (an id of another form, a folder that cannot be written).
std::int64_t agreed_boot_time(const std::filesystem::path& folder, std::string_view boot,
                              std::int64_t kernel);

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
