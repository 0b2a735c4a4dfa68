// The bounded runner of the short-lived programs this platform starts and reads back (the
// permission helper): the program runs in a process group of its own, its standard output
// and standard error are drained on two threads each keeping the first 8 MiB and the last
// 4 KiB of its stream, and its exit is awaited within a work deadline. On any failure after
// the start the whole group is sent SIGTERM, then SIGKILL 25 ms later, and the child is
// reaped within the cleanup budget; what could not be done is the error's platform detail.
//
//   budget            the time left is split: a quarter of it, at most 250 ms, for cleanup;
//                     the work deadline is the deadline less that. No time left: TIMEOUT
//                     "{label} has no subprocess cleanup budget", nothing started
//   start             INTERNAL "{label}: {error}"
//   drains            standard error first, then standard output, each by the work
//                     deadline: TIMEOUT "{label}: timed out draining {stream}", INTERNAL
//                     "{label}: {stream} reader stopped unexpectedly", "{label}: {stream}
//                     drain thread panicked" (it ended by an exception), "{label}: read
//                     {stream}: {error}", "{label}: missing {stream}" (also for a drain
//                     thread that could not be started, its error the platform detail)
//   exit              polled every 20 ms: TIMEOUT "Subprocess exceeded its work deadline",
//                     INTERNAL "Could not inspect subprocess status: {error}"
//   output limit      a stream over 8,388,608 bytes: APP_UNRESPONSIVE "{label}: subprocess
//                     output exceeded the capture limit" (kind "subprocess_output_limit",
//                     limit_bytes, stderr_exceeded, stderr_tail, stdout_exceeded,
//                     stdout_tail)
//   cleanup notes     "SIGTERM process group {pid}: {error}", "SIGKILL process group {pid}:
//                     {error}", "subprocess could not be reaped before cleanup deadline",
//                     joined with "; "
//
// A non-zero exit is not an error here: the caller judges the status. The group is signalled
// only while its leader is not reaped, so its id cannot name a later group.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/exit_status.hpp"

namespace drovik_macos::system::subprocess {

inline constexpr std::size_t kCaptureLimit = 8'388'608;
inline constexpr std::size_t kTailLimit = 4096;

struct RunOutput {
  vok_os::process::ExitStatus status{0};
  std::string out;
  std::string err;
};

// True once `child` has been reaped, by `until`: its status is asked every 20 ms at most (once
// even when `until` has passed); a failed query is false.
bool poll_reap(vok_os::process::Child& child, std::chrono::steady_clock::time_point until);

// Test seams: `start` runs before a stream's drain thread is started (what it throws is that
// start's failure), `read` on the drain thread before its first read (what it throws ends the
// thread abnormally); each is given "stdout" or "stderr". Empty members do nothing.
struct DrainHooks {
  std::function<void(std::string_view stream)> start;
  std::function<void(std::string_view stream)> read;
};
void set_drain_hooks_for_testing(DrainHooks hooks);

// The cleanup budget of a run with `remaining` time left.
std::chrono::nanoseconds cleanup_budget(std::chrono::nanoseconds remaining);

// Runs `command` (its streams and process group are set here) labelled `label`.
drovik_core::Result<RunOutput> run_with_deadline(vok_os::process::Command& command,
                                                 std::string_view label,
                                                 const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::system::subprocess
