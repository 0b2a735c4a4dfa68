// The person's shell and the environment their login shell sets up (PATH entries added by
// their start-up files, version managers and the like). Project processes and tool installs
// run with it, as they would in the person's terminal.
//
// The environment is captured once, on first use, by running the shell as an interactive
// login shell that prints a marker line and then every variable; whatever the start-up files
// print before the marker is skipped. When the capture fails (no shell, 10 seconds passed, no
// marker, no PATH), this program's own environment is used instead. Either way the
// application's own settings and keys (see vok_os::env::app_private) are never handed on: the
// shell is started without them, and the fallback leaves them out.
//
// Thread safety: `env` may be called from any thread; concurrent first calls wait for the one
// capture; `refresh` waits for a capture under way.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_proc::shell {

// (name, value) pairs as the operating system holds them, in the order the shell printed them.
using Env = std::vector<std::pair<std::string, std::string>>;

class Shell {
 public:
  // vok_os::shell::person: SHELL when it is set and absolute, else "/bin/sh".
  static Shell person();
  explicit Shell(std::filesystem::path program,
                 std::chrono::milliseconds limit = std::chrono::seconds(10))
      : program_(std::move(program)), limit_(limit) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  Shell(Shell&& other) noexcept : program_(std::move(other.program_)), limit_(other.limit_) {}

  const std::filesystem::path& program() const { return program_; }

  // The captured environment (captured now on first use). Never fails.
  Env env();
  // Forgets the captured environment, so that the next `env` captures again.
  void refresh();

  // Where `program` is: with a "/" it is taken from `base` (an absolute one as it is) and
  // counts when anything is there; a bare name is searched in the PATH of `env` and counts
  // as a regular file with an execute bit.
  static std::optional<std::filesystem::path> find(std::string_view program, const Env& env,
                                                   const std::filesystem::path& base);

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds limit_;
  std::shared_mutex mutex_;
  std::optional<Env> cached_;
};

// The variables after the marker line ("\n__VOK_ENV__\n") of the capture's output, each
// "name=value" ended by a NUL; pieces without "=", with an empty name, or named "_", "PWD",
// "SHLVL" or "OLDPWD" are dropped. None without the marker, without pairs or without PATH.
std::optional<Env> parse_env(std::string_view bytes);

// The program a command line starts: its first word after leading variable assignments,
// quotes trimmed; none for shell words ("cd", "sudo", "env", …) and for words holding "$",
// "&", ";", "`" or "|".
std::optional<std::string> program_of(std::string_view command);

}  // namespace vok_proc::shell
