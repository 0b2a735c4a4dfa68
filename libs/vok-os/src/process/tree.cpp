// Tree, the owner of a child's process group: whether the group is empty, killing it,
// stopping it within a time limit, and the kill when the owner lets go.
#include "vok_os/process/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "process/orphans.hpp"
#include "process/proc_stat.hpp"
#include "vok_os/process/group_registry.hpp"

namespace vok_os::process {

namespace sys {

namespace {

// Whether every member of a group that signals still reach is a zombie another process has to
// reap (an orphan the system's init reaps when it gets to it): such a group runs nothing. A
// zombie of this process's own still counts, since this process reaps it (the leader through
// its Child handle). Without /proc nothing is known and the group counts as alive.
bool only_dead_members(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const pid_t self = ::getpid();
  bool dead = true;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const auto m = detail::proc_stat(pid);
    if (!m || m->group != group) continue;
    const bool zombie = m->state == 'Z' || m->state == 'X';
    if (!zombie || m->parent == self) {
      dead = false;
      break;
    }
  }
  ::closedir(proc);
  return dead;
}

}  // namespace

IoResult<bool> Tree::empty() const {
  if (!pgid_) return true;
  if (::killpg(*pgid_, 0) == 0) return only_dead_members(*pgid_);
  if (errno == ESRCH) return true;
  if (errno == EPERM) return false;
  return std::unexpected(IoError::last_os_error());
}

void Tree::terminate() const {
  // A group that is already gone (ESRCH) is what was wanted; nothing else can be done here.
  if (pgid_) (void)::killpg(*pgid_, SIGKILL);
}

}  // namespace sys

Tree::Tree(std::optional<pid_t> pgid) : sys_(pgid) {
  if (pgid) register_group(*pgid);
}

Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    release();
    sys_ = std::move(other.sys_);
    other.sys_.disarm();
  }
  return *this;
}

Tree::~Tree() {
  release();
}

void Tree::release() {
  if (!sys_.armed()) return;
  sys_.terminate();
  if (auto pgid = sys_.disarm()) unregister_group(*pgid);
}

std::optional<pid_t> Tree::disarm() {
  auto pgid = sys_.disarm();
  if (pgid) unregister_group(*pgid);
  return pgid;
}

IoResult<void> Tree::stop(const sync::CancelToken& token) {
  if (!VOK_TRY(sys_.empty())) sys_.terminate();
  auto deadline = sync::Clock::now() + std::chrono::seconds(2);
  for (;;) {
    detail::reap_orphans();
    if (VOK_TRY(sys_.empty())) {
      if (auto pgid = sys_.disarm()) unregister_group(*pgid);
      return {};
    }
    if (sync::Clock::now() >= deadline)
      return std::unexpected(IoError(IoErrorKind::timed_out, "the process group did not stop"));
    if (token.sleep_for(std::chrono::milliseconds(2))) return std::unexpected(IoError::cancelled());
  }
}

}  // namespace vok_os::process
