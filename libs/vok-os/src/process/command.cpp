// Starting a Command with posix_spawn: the environment, the standard streams, the new
// process group, reset signals and no inherited descriptors beyond the three streams.
#include "vok_os/process/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "fs/c_path.hpp"
#include "process/orphans.hpp"

extern char** environ;

namespace vok_os::process {

namespace {

// RAII for the two posix_spawn helper objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

fs::File open_pidfd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fs::File();  // old kernel or filtered: waits fall back to waitpid polling
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return fs::File(static_cast<int>(fd));
}

}  // namespace

Command& Command::env(std::string key, std::string value) {
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_.emplace_back(std::move(key), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  env_.clear();
  return *this;
}

IoResult<Child> Command::spawn() const {
  // Everything below reaches the child as C strings, which would end at a NUL byte.
  VOK_TRY(fs::detail::c_path(program_));
  for (const auto& a : args_) VOK_TRY(fs::detail::refuse_nul(a, "argument"));
  for (const auto& [key, value] : env_) {
    VOK_TRY(fs::detail::refuse_nul(key, "environment variable"));
    if (value) VOK_TRY(fs::detail::refuse_nul(*value, "environment variable"));
  }
  if (dir_) VOK_TRY(fs::detail::c_path(*dir_));

  detail::reap_orphans();

  // The environment: this process's (unless cleared) with the changes applied in order.
  std::map<std::string, std::string> vars;
  if (!env_clear_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [key, value] : env_) {
    if (value)
      vars.insert_or_assign(key, *value);
    else
      vars.erase(key);
  }
  std::vector<std::string> env_text;
  env_text.reserve(vars.size());
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text;
  argv_text.push_back(program_.string());
  argv_text.insert(argv_text.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  // Parent ends of the pipes, and child ends that are closed here once the child runs.
  std::optional<fs::File> parent_end[3];
  fs::File child_end[3];
  for (int fd = 0; fd < 3; ++fd) {
    switch (stdio_[fd]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::piped: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
        fs::File read_end(p[0]), write_end(p[1]);
        if (fd == 0) {
          child_end[fd] = std::move(read_end);
          parent_end[fd] = std::move(write_end);
        } else {
          child_end[fd] = std::move(write_end);
          parent_end[fd] = std::move(read_end);
        }
        // dup2 onto the standard descriptor clears close-on-exec on the copy.
        posix_spawn_file_actions_adddup2(&setup.actions, child_end[fd].fd(), fd);
        break;
      }
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (dir_) posix_spawn_file_actions_addchdir_np(&setup.actions, dir_->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (pgroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, *pgroup_);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv_text[0].c_str(), &setup.actions, &setup.attr, argv.data(),
                          envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  Child child(pid, open_pidfd(pid), std::move(parent_end[0]), std::move(parent_end[1]),
              std::move(parent_end[2]));
  child.kill_on_drop_ = kill_on_drop_;
  return child;
}

Command std_command(const std::filesystem::path& program) {
  return Command(program).process_group(0);
}

Command command(const std::filesystem::path& program) {
  return std_command(program);
}

}  // namespace vok_os::process
