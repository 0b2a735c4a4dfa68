// The one runner through which tools start programs (the code-run tool, the language
// runtime set-up, the CAD and Blender tools). A run starts the program in a process group
// of its own, drains standard output and standard error concurrently into bounded texts,
// waits for it with an optional time-out and, for turn-bound runs, until the turn is
// cancelled, kills the whole process group when the run is cut short, and reports the
// command line, both outputs and an exit code:
//
//   the program's exit status (0 to 255) when it exited by itself in time, also when what
//       it started holds its outputs open past the time-out (such an output is given up
//       after a 2-second grace);
//   124 when the time-out stopped it (and standard error ends with timeout_note);
//   130 when cancellation stopped it;
//   -1  when it ended by a signal or its end cannot be read.
//
// A contained run also makes sure that no process of its group is left: it kills what is
// left and probes the group until it is empty, for at most 2 seconds; when that fails it
// answers ContainedError with cleanup_failed set. A run that is not contained leaves alone
// what the program left in its group after exiting by itself.
//
// Every way out of a run, including an exception, ends with the group killed unless the
// run let it go on purpose as above. The calls block; each run uses two threads to drain
// the outputs besides the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>  // Run's members are named stdout and stderr; see error.hpp
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/error.hpp"

namespace vok_tools::subprocess {

// What to run.
struct Spec {
  std::string program;  // a path, or a bare name looked up in PATH by the system
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // none: the runner's own folder
  // When present the child gets exactly these variables (nothing inherited).
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::chrono::nanoseconds> timeout;  // none: no time-out
  std::optional<std::size_t> tail;  // most bytes kept of each stream (the last ones)
  // Standard output kept as the bytes read, not decoded as UTF-8: for output that is no text
  // of its own, such as the values of an environment.
  bool stdout_bytes = false;
  // Each piece of either output as it is read (raw bytes, a UTF-8 sequence may be cut), on the
  // drain threads; empty: nobody watches.
  std::function<void(std::string_view)> on_output;

  // A spec for `program` with every other field empty.
  static Spec create(std::string program);
};

// The result of a run.
struct Run {
  std::vector<std::string> command;  // the program text, then each argument
  std::string stdout;
  std::string stderr;  // with the time-out note appended after a time-out
  std::int32_t code = 0;

  friend bool operator==(const Run&, const Run&) = default;
};

// Why a run gave no Run. cleanup_failed: processes of the run's group may still be alive
// (the group could not be attached or did not stop); false when the program never started.
struct ContainedError {
  AdapterError error;
  bool cleanup_failed = false;
};

// How a drained stream becomes its text: decoded as UTF-8 with invalid sequences replaced
// by U+FFFD, or the bytes as they were read.
enum class Decode : bool { lossy_utf8, bytes };

// The handle of one background task draining one output stream. Destroying it stops the
// task (and waits for its thread to end, which it does at once).
class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The drained text, waiting for it at most `grace` (a grace too long to represent waits
  // without limit); the empty text when the task does not end in time or failed.
  std::string finish(std::chrono::nanoseconds grace) &&;

 private:
  friend Reader drain(std::optional<vok_os::fs::File> pipe, std::optional<std::size_t> tail,
                      std::function<void(std::string_view)> on_output, Decode decode);
  struct Task;
  explicit Reader(std::unique_ptr<Task> task);
  std::unique_ptr<Task> task_;
};

// Starts draining `pipe` (none: the text is empty) in chunks of at most 8,192 bytes,
// keeping the last `tail` bytes when a tail is given. The text is the kept bytes as `decode`
// says, preceded by "[{count} earlier bytes not kept]" and a line feed when bytes were
// dropped. Each chunk read is also handed to `on_output` when one is given, on the drain's
// thread.
Reader drain(std::optional<vok_os::fs::File> pipe, std::optional<std::size_t> tail,
             std::function<void(std::string_view)> on_output = {},
             Decode decode = Decode::lossy_utf8);

// The command of a tool program: a new process group led by the child, the arguments in
// order, this process's environment without the application's settings and keys
// (Command::env_public), standard input from the null device, standard output and error
// piped, and the child killed when its handle is dropped.
vok_os::process::Command tool_command(std::string_view program, std::span<const std::string> args);

// The path of a program by the operating-system helpers' lookup; none when not found.
std::optional<std::filesystem::path> which(std::string_view name);

// "(killed after {secs}s timeout)".
std::string timeout_note(std::uint64_t secs);

// Runs `spec`; `cancelled` stops the run (code 130) when it fires.
vok_core::Expected<Run, ContainedError> run_managed(const Spec& spec, bool contained,
                                                    const vok_os::sync::CancelToken& cancelled);

// run_managed not contained and never cancelled.
Result<Run> run_spec(const Spec& spec);

// run_managed contained, cancelled when the turn's token is.
vok_core::Expected<Run, ContainedError> run_contained(const Spec& spec,
                                                      const vok_os::sync::CancelToken& token);

}  // namespace vok_tools::subprocess
