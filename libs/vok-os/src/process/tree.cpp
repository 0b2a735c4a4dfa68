// Tree, the owner of a child's process group: whether the group is empty, killing it,
// stopping it within a time limit, and the kill when the owner lets go.
#include "vok_os/process/tree.hpp"

#include <signal.h>

#include <cerrno>

#include "process/orphans.hpp"
#include "vok_os/process/group_registry.hpp"

namespace vok_os::process {

namespace sys {

IoResult<bool> Tree::empty() const {
  if (!pgid_) return true;
  if (::killpg(*pgid_, 0) == 0) return false;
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
