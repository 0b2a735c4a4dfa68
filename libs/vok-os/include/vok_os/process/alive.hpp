// Whether a process id names a running process, as seen from this process: the check the
// runtime makes before trusting that the recorded writer of a record still runs.
#pragma once

#include <sys/types.h>

namespace vok_os::process {

// Yes for this process's own id (no signal sent), or when kill(pid, 0) succeeds or fails
// with EPERM (the process exists but belongs to another user); no otherwise.
bool alive(pid_t pid);

}  // namespace vok_os::process
