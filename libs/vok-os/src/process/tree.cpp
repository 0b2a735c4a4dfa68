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
#include "vok_os/process/group_registry.hpp"

namespace vok_os::process {

namespace sys {

namespace {

struct Member {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// The state, parent and group of a process from /proc/{pid}/stat; none when it is gone or
// the line does not read.
std::optional<Member> member_of(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
  std::string_view line(buffer, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  line.remove_prefix(close + 2);
  Member m{.pid = pid, .state = line.front()};
  line.remove_prefix(1);
  for (pid_t* field : {&m.parent, &m.group}) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), *field);
    if (ec != std::errc()) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(rest - line.data()));
  }
  return m;
}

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
    const auto m = member_of(pid);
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
