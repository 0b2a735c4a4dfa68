// Whether a process id names a live process (signal 0; EPERM counts as alive).
#include "vok_os/process/alive.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vok_os::process {

bool alive(pid_t pid) {
  if (pid == ::getpid()) return true;
  // Ids that kill() reads as groups (0 and negative numbers) are never a live process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace vok_os::process
