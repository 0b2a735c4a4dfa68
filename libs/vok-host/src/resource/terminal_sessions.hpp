// The sessions of the Terminals table, kept on disk so that the next start ends what a killed
// program left running on them.
//
// Every terminal's program leads a session of its own; a job its shell started with `nohup`
// (or that ignores the hang-up) stays in that session when the program dies with the process
// that held the terminal, and outlives it: the table's own ends (a close, the host's end) do
// not run after a kill. So each table writes its sessions to a file of its own,
// "terminals-<random>.json" in the given folder: {"program": pid, "program_start": its start
// as `vok_runtime::process::start_time` reads it, "sessions": [[leader pid, leader start]]},
// written again (to a temporary name, then renamed) whenever a terminal starts or ends.
//
// `end_left_sessions`, at the table's making, reads every such file whose program is no longer
// running (`writer_alive`) and ends what is left of each session: every process of it when its
// leader is gone (no other session can take the leader's id while one of its processes lives),
// the leader too when it is the very process recorded (same start); nothing when another
// process has taken the id. The file is then removed. A file whose program still runs (another
// table of a live process) is left alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace vok_host::terminal {

class SessionLog {
 public:
  // No file at all for an empty `folder`.
  explicit SessionLog(const std::filesystem::path& folder);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  void add(pid_t session);
  void remove(pid_t session);

 private:
  void write_locked() const;

  std::mutex mutex_;
  std::filesystem::path file_;
  std::map<pid_t, std::optional<std::uint64_t>> sessions_;
};

void end_left_sessions(const std::filesystem::path& folder);

}  // namespace vok_host::terminal
