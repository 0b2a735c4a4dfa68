// What /proc/{pid}/stat says of a process: its state, parent, group and session. Read with
// one read(2) of the file, so a process that ends between the open and the read is simply
// gone (the read fails ESRCH), never an error thrown by a stream.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vok_os::process::detail {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// None when the process is gone or its line does not read.
std::optional<ProcStat> proc_stat(pid_t pid);

}  // namespace vok_os::process::detail
