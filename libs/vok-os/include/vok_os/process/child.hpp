// A started child process: its id, the parent ends of its piped standard streams, and the
// waits that reap it.
//
// Invariants: a Child is reaped at most once; after that id() is none and the exit status
// is remembered. Waits block on the child's pidfd together with a CancelToken, so they can
// always be interrupted (a kernel without pidfd falls back to polling waitpid). Destroying
// a Child that has not been reaped does not wait for it, and kills it only when its Command
// asked for that (kill_on_drop): the process is handed to a process-wide list of orphans that is
// reaped without blocking whenever another child is started or a Tree stops, so finished orphans do
// not stay zombies. Killing a whole program is the job of the Tree that owns its process group. A
// Child is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/process/exit_status.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_os::process {

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id; none once the child was reaped.
  std::optional<pid_t> id() const;

  // The parent ends of piped streams (each can be taken once).
  std::optional<fs::File> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<fs::File> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<fs::File> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Waits for the child to end and reaps it. Fails with kind interrupted when the token
  // fires first. The stdin pipe is closed first so a child reading it sees end of input.
  IoResult<ExitStatus> wait(const sync::CancelToken& token);
  // As wait(), failing with kind timed_out at the deadline (the child keeps running).
  IoResult<ExitStatus> wait_until(const sync::CancelToken& token, sync::Deadline deadline);
  // The exit status when the child has ended (reaping it), none while it runs.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Waits until the child has ended without reaping it: its id stays its own (a zombie holds
  // it, with its process group id) until a wait reaps it, so signals sent to its group
  // meanwhile cannot reach a process that took the number over. True once it ended; false
  // when the token fired or the deadline passed first.
  IoResult<bool> wait_ended(const sync::CancelToken& token,
                            std::optional<sync::Deadline> deadline = std::nullopt);
  // SIGKILL to this process alone (its group is the Tree's business). No-op once reaped.
  IoResult<void> kill();

 private:
  friend class Command;
  Child(pid_t pid, fs::File pidfd, std::optional<fs::File> in, std::optional<fs::File> out,
        std::optional<fs::File> err);
  IoResult<ExitStatus> wait_impl(const sync::CancelToken& token,
                                 std::optional<sync::Deadline> deadline);

  pid_t pid_ = -1;
  bool kill_on_drop_ = false;
  fs::File pidfd_;  // not open when the kernel has no pidfd_open
  std::optional<ExitStatus> status_;
  std::optional<fs::File> stdin_, stdout_, stderr_;
};

}  // namespace vok_os::process
