// A long-lived child program spoken to one line at a time: the claude stream process and
// the codex app server. Lines go to its standard input; its standard output is read one
// line at a time under a time limit; the last line it wrote to standard error explains a
// failure; stopping (or dropping) it kills its whole process group, so programs it started
// die with it.
//
// IdleProcesses is where a model keeps such processes between turns, by vendor session id.
// Parked processes are bounded per table and across the whole process (idle programs would
// otherwise pile up, one per session opened): parking one over a bound stops the oldest
// parked (of the table, else of all tables) first.
//
// A LiveProcess has one user at a time (send, next_line and stop from the owning thread);
// a reader thread per process keeps the tail of its standard error and is joined when the
// process is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_model::cli {

// The longest line of a program's standard output that is read (a reply and its events fit
// many times over); a longer one fails the read.
inline constexpr std::size_t kMaxLineBytes = 32u << 20;
// The bytes of standard error kept.
inline constexpr std::size_t kStderrTailBytes = 4096;

// What next_line found.
struct OutputLine {
  enum class Kind : std::uint8_t { line, end, timed_out };
  Kind kind = Kind::end;
  std::string text;  // the line without its "\n" (and a "\r" before it)
};

class LiveProcess {
 public:
  // Starts `cmd` (a cli::command with its arguments, environment and folder set) with
  // piped standard streams, killed when dropped, its group held.
  static vok_os::IoResult<LiveProcess> spawn(vok_os::process::Command cmd);

  LiveProcess(LiveProcess&&) noexcept;
  LiveProcess& operator=(LiveProcess&&) noexcept;
  ~LiveProcess();

  // Writes `line` and one line feed, whole. A program that is gone fails with its broken
  // pipe; `token` gives the write up (a program that stopped reading).
  vok_os::IoResult<void> send(std::string_view line, const vok_os::sync::CancelToken& token =
                                                         vok_os::sync::CancelToken::never());
  // The next whole line of standard output, waiting at most `limit` (a time-out loses
  // nothing: the next call goes on with the same line). End of output once it closed and
  // nothing is left; an invalid-data error for a line that is not UTF-8 or longer than
  // kMaxLineBytes; the cancelled error when `token` fires.
  vok_os::IoResult<OutputLine> next_line(
      std::chrono::milliseconds limit,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // Kills the group and the child, then waits for the child at most 5 seconds. Never fails.
  void stop() &&;
  // Whether the program has exited (or its state cannot be read).
  bool exited();
  // The last non-empty line of what it wrote to standard error, trimmed; "" for none.
  std::string stderr_tail() const;
  // The same once standard error has closed (the program ended), waiting for that at most
  // `limit`: what a failure is explained with, whole.
  std::string stderr_tail_after_exit(std::chrono::milliseconds limit) const;
  // The child's process id while it runs.
  std::optional<pid_t> id() const { return child_.id(); }

  // The standard-error tail shared with the reader thread.
  struct Tail;

 private:
  struct Reader;
  LiveProcess(vok_os::process::Child child, vok_os::process::Tree tree, vok_os::fs::File in,
              vok_os::fs::File out, std::shared_ptr<Tail> tail, std::unique_ptr<Reader> reader);

  vok_os::process::Child child_;
  vok_os::process::Tree tree_;
  vok_os::fs::File stdin_;
  vok_os::fs::File stdout_;
  std::string buffer_;       // bytes read and not yet handed out
  std::size_t scanned_ = 0;  // how much of buffer_ holds no line feed
  bool eof_ = false;
  std::shared_ptr<Tail> tail_;
  std::unique_ptr<Reader> reader_;  // declared last: stopped and joined first
};

// Appends `chunk` (decoded with U+FFFD for ill-formed bytes) to a standard-error tail and
// keeps its last kStderrTailBytes bytes, cut at a character boundary.
void append_stderr_tail(std::string& tail, std::string_view chunk);
// The last non-empty line of a trimmed standard-error text.
std::string last_stderr_line(std::string_view text);

// Idle live processes of one model, by vendor session id.
class IdleProcesses {
 public:
  struct Bounds {
    std::size_t per_table = 4;
    std::size_t total = 16;
  };
  IdleProcesses();
  explicit IdleProcesses(Bounds bounds);
  ~IdleProcesses();  // stops what is still parked
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;

  // Parks a process; one already under `key` is dropped (its group killed), and so are the
  // oldest parked ones over the bounds.
  void put(std::string key, LiveProcess process);
  // Takes the process under `key` out.
  std::optional<LiveProcess> take(std::string_view key);
  // Stops every process of this table.
  void stop_all();
  std::size_t size() const;

 private:
  std::uint64_t id_;
  Bounds bounds_;
};

}  // namespace vok_model::cli
