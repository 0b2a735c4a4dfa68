// Children dropped before they were reaped: kept in a list and reaped without blocking at
// the next spawn, so none stays a zombie.
#include "process/orphans.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vok_os::process::detail {

namespace {
std::mutex mutex;
std::vector<pid_t>& orphans() {
  static auto* list = new std::vector<pid_t>();  // outlives static destructors
  return *list;
}
}  // namespace

void adopt_orphan(pid_t pid) {
  std::lock_guard lock(mutex);
  orphans().push_back(pid);
}

void reap_orphans() {
  std::lock_guard lock(mutex);
  auto& list = orphans();
  std::erase_if(list, [](pid_t pid) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace vok_os::process::detail
