// What the two ways of starting a child share (command.cpp, terminal.cpp): the pidfd that
// waits on it, the descriptors it must not inherit, and its argument and environment texts as
// the C arrays exec takes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vok_os/fs/file.hpp"

namespace vok_os::process::detail {

// The child's pidfd, close-on-exec; not open when the kernel has none (waits then poll).
fs::File open_pidfd(pid_t pid);
// Marks every descriptor from `first` up close-on-exec (in a child, after fork).
void cloexec_from(int first);
// Pointers to each text's bytes, then a null pointer; valid while `texts` is unchanged.
std::vector<char*> c_strings(std::vector<std::string>& texts);

}  // namespace vok_os::process::detail
