// Naming threads (at most 15 bytes, the kernel's limit), reading the current name, and a
// thread's yielding to the rest of the program.
#include "vok_os/sync/thread_name.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

bool yield_to_foreground() {
  constexpr int kLower = 10;
  constexpr int kLowest = 19;
  // PRIO_PROCESS with a thread id reads and sets that thread alone.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, self, std::min(now + kLower, kLowest)) == 0;
}

}  // namespace vok_os::sync
