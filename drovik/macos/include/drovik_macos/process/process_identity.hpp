// Exact process instances on Linux. A pid is reused by the kernel, so every record that
// names a process carries, beside its pid, a process instance token that pins one run of it:
//
//   "linux-proc-v1:<boot id>:<start ticks>"
//
// the boot id is the kernel's random id of this boot (/proc/sys/kernel/random/boot_id, 36
// characters: lower-case hexadecimal in groups of 8-4-4-4-12), the start ticks field 22 of
// /proc/<pid>/stat (the process's start after boot, in clock ticks), written in plain
// decimal. The pid travels beside the token, never inside it. A token names one instance:
// two runs with the same pid differ in their start ticks unless the pid came round again
// within one clock tick (10 ms), which the kernel's cyclic pid allocation rules out short of
// deliberately chosen pids; a token of an earlier boot never matches.
//
// ProcessHandle holds a pidfd opened on a verified instance: its liveness answer (exited or
// not) cannot be confused by a later process with the same pid.
//
//   from_pid_t        APP_UNRESPONSIVE "Linux returned invalid process id {pid}" below 0
//   to_pid_t          INVALID_ARGS "Process id {pid} exceeds the Linux pid_t range" above
//                     2147483647
//   capture           INVALID_ARGS "Process identity requires a positive PID" below 1; none
//                     when no such process; the permission error when /proc refuses;
//                     APP_UNRESPONSIVE "Linux returned an unreadable process identity for pid
//                     {pid}" for a stat line that does not parse; any other failed read as
//                     capture_failure tells
//   parse_token       INVALID_ARGS "Malformed Linux process instance token"
//   matches_instance  false for an exited or other instance (never an error for that)
//   require_core      APP_UNRESPONSIVE "Target process instance is no longer running" with
//                     details pid, process_instance, complete false
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/system/records.hpp"

namespace drovik_macos::process {

using drovik_core::AdapterError;
using drovik_core::Result;

inline constexpr std::string_view kTokenTag = "linux-proc-v1";

struct LiveIdentity {
  pid_t pid = 0;
  std::string boot_id;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const LiveIdentity&, const LiveIdentity&) = default;
};

Result<drovik_core::ProcessId> from_pid_t(pid_t pid);
Result<pid_t> to_pid_t(drovik_core::ProcessId pid);

// This boot's id, read once per process (an error when /proc cannot give it).
Result<std::string> boot_id();

Result<std::optional<LiveIdentity>> capture(pid_t pid);
// What a capture answers when /proc/<pid>/stat could not be read for `read_error`: none when
// the process is gone (ENOENT, ESRCH), the permission error when /proc refuses (EACCES,
// EPERM); for any other error the kernel is asked whether the pid is live (kill with no
// signal): APP_UNRESPONSIVE "Linux could not read the live process identity for pid {pid}"
// (the read's error as platform detail) when it is, none when it is gone, the permission
// error when the probe is refused, else APP_UNRESPONSIVE "Could not determine whether pid
// {pid} is still live" (the probe's error as platform detail).
Result<std::optional<LiveIdentity>> capture_failure(pid_t pid, int read_error);
std::string token(const LiveIdentity& identity);
Result<LiveIdentity> parse_token(pid_t pid, std::string_view token);
Result<std::optional<std::string>> token_for_pid(pid_t pid);
Result<bool> matches_instance(pid_t pid, std::string_view token);
Result<LiveIdentity> require_core(const drovik_core::ProcessIdentity& target);
// The engine's record of a live identity.
Result<drovik_core::ProcessIdentity> core_identity(const LiveIdentity& identity);

// PERM_DENIED "Permission denied reading process identity for pid {pid}", details kind
// "process_identity_permission", source "procfs", operation "stat", pid, complete false,
// retryable false; the OS error as platform detail.
AdapterError permission_error(pid_t pid, int os_error);

// The path of the process's executable (/proc/<pid>/exe, without a " (deleted)" mark), as the
// kernel gives its bytes; none when the kernel gives none (a gone process, a kernel thread, a
// process of another user).
std::optional<std::string> executable_path(pid_t pid);
// The executable's file name (the last component of executable_path), else the kernel's command
// name, each as clean_name leaves it; none when the process is gone.
std::optional<std::string> executable_name(pid_t pid);

class ProcessHandle {
 public:
  // Opens a pidfd on the instance and checks, after opening, that the pid still names it:
  // none when the instance is gone (or another one holds the pid).
  static Result<std::optional<ProcessHandle>> open(const LiveIdentity& identity);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  const LiveIdentity& identity() const { return identity_; }
  // The instance has ended (also when it is a zombie not yet reaped by its parent).
  bool exited() const;
  // Sends the signal to this instance only (pidfd_send_signal): never to a later process
  // that got the pid.
  Result<void> signal(int signo) const;

 private:
  ProcessHandle(int fd, LiveIdentity identity) : fd_(fd), identity_(std::move(identity)) {}
  int fd_ = -1;
  LiveIdentity identity_;
};

// The text without control characters (U+0000 to U+001F but tab and line feed, U+007F to
// U+009F); invalid UTF-8 replaced first. Application and window names are shown so.
std::string clean_name(std::string_view text);

}  // namespace drovik_macos::process
