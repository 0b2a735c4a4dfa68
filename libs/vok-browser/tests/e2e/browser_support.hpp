// What the browser tests share: the real browser of this machine, waits for processes that
// are not our children, and the processes of a group as /proc lists them.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vok_browser/cdp/chrome.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_browser::testing {

// Chromium as this machine has it (scripts/setup installs it).
inline std::filesystem::path real_browser() {
  auto found = cdp::find_browser(vok_os::env::Vars::process());
  EXPECT_TRUE(found.has_value()) << "no Chromium-family browser on PATH";
  return found.value_or("/usr/bin/chromium");
}

// True once `pid` has exited (a zombie counts), waiting up to `limit` on its pidfd.
inline bool exits_within(pid_t pid, std::chrono::milliseconds limit) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH;
  vok_os::fs::File pidfd(static_cast<int>(fd));
  auto r = vok_os::sync::wait_child_exit(pidfd.fd(), vok_os::sync::CancelToken::never(),
                                         vok_os::sync::Clock::now() + limit);
  return r && *r == vok_os::sync::FdWait::ready;
}

// The processes whose command line holds `needle`, zombies left out.
inline std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << cmd.rdbuf();
    if (text.str().find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits until none of `pids` runs; false when one still runs after `limit`.
inline bool all_exit_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  for (pid_t pid : pids)
    if (!exits_within(pid, limit)) return false;
  return true;
}

}  // namespace vok_browser::testing
