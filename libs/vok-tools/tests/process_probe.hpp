// Helpers for tests that run real programs: a scratch folder, the signal-0 probe of a
// process group, and an orphan catcher that makes this process the reaper of a program's
// background children so that a killed one is reaped at once (the system's init may take
// seconds) and its end can be read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace vok_tools::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string text = (std::filesystem::temp_directory_path() / "vok-tools-test-XXXXXX").string();
    if (!::mkdtemp(text.data())) std::abort();
    path_ = text;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// True when no process is left in the group (a zombie still counts as a member).
inline bool group_gone(pid_t pgid) {
  return ::killpg(pgid, 0) == -1 && errno == ESRCH;
}

// Makes this process the reaper of orphaned descendants while it lives, and reaps the one
// process whose id a program writes (as a decimal line) into fifo(): the catcher waits on
// the process's pidfd and reaps it as soon as it ends. status() is its waitpid status.
class OrphanCatcher {
 public:
  OrphanCatcher() {
    fifo_ = folder_ / "orphan.fifo";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) std::abort();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    thread_ = std::thread([this] { done_.set_value(catch_one()); });
  }
  ~OrphanCatcher() {
    // Unblocks a catcher still waiting for a writer; it then reads nothing and ends.
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    thread_.join();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanCatcher(const OrphanCatcher&) = delete;
  OrphanCatcher& operator=(const OrphanCatcher&) = delete;

  std::string fifo() const { return fifo_.string(); }
  // The orphan's pid and waitpid status; pid -1 when none arrived or it could not be read.
  std::pair<pid_t, int> status() { return result_.get(); }

 private:
  std::pair<pid_t, int> catch_one() {
    std::ifstream in(fifo_);
    pid_t pid = -1;
    if (!(in >> pid) || pid <= 0) return {-1, 0};
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return {-1, 0};
    pollfd p{.fd = static_cast<int>(fd), .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, 30'000);
    ::close(static_cast<int>(fd));
    if (ready != 1) return {-1, 0};
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {-1, 0};
    return {pid, status};
  }

  ScratchFolder folder_;
  std::filesystem::path fifo_;
  std::promise<std::pair<pid_t, int>> done_;
  std::future<std::pair<pid_t, int>> result_ = done_.get_future();
  std::thread thread_;
};

}  // namespace vok_tools::testing
