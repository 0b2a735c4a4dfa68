// How a child process ended, as waitpid reports it, with the display text people see in
// messages: "exit status: <code>" for a normal exit, "signal: <n> (<NAME>)" for a process
// killed by a signal, with " (core dumped)" when it dumped core.
#pragma once

#include <optional>
#include <string>

namespace vok_os::process {

class ExitStatus {
 public:
  // The raw status word of waitpid.
  explicit ExitStatus(int raw) : raw_(raw) {}

  bool success() const { return code() == 0; }
  // The exit code for a normal exit; none when a signal ended the process.
  std::optional<int> code() const;
  // The signal that ended the process, if one did.
  std::optional<int> signal() const;
  int raw() const { return raw_; }

  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int raw_;
};

}  // namespace vok_os::process
