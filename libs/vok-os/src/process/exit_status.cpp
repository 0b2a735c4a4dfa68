// ExitStatus: the exit code or signal of a child and its text form.
#include "vok_os/process/exit_status.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace vok_os::process {

std::optional<int> ExitStatus::code() const {
  // On Linux the code sits in the second byte: a raw status of 0x0300 gives 3.
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // Null for a signal without a name, such as a real-time one, which is then shown by number
    // alone. Raw 139 reads "signal: 11 (SIGSEGV) (core dumped)".
    const char* abbrev = sigabbrev_np(*s);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  // Reached by a stopped child's status, for example 0x137f.
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

}  // namespace vok_os::process
