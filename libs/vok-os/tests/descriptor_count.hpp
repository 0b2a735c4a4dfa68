// The number of descriptors this process holds open, to prove that a failed call leaves
// none behind.
#pragma once

#include <dirent.h>

namespace vok_os::testing {

inline int open_descriptor_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace vok_os::testing
