// Children whose Child handle went away before they were reaped. They are reaped without
// blocking at the next chance (another spawn, a Tree stopping), so a finished orphan does
// not stay a zombie and keep its process group alive.
#pragma once

#include <sys/types.h>

namespace vok_os::process::detail {

void adopt_orphan(pid_t pid);
void reap_orphans();

}  // namespace vok_os::process::detail
