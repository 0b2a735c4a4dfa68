// Naming threads (at most 15 bytes, the kernel's limit) and reading the current name.
#include "vok_os/sync/thread_name.hpp"

#include <pthread.h>

namespace vok_os::sync {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace vok_os::sync
