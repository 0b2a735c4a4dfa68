// Starting a Command with posix_spawn: the environment, the standard streams, the new
// process group, reset signals and no inherited descriptors beyond the three streams and
// the passed ones. A child that asks for a parent-death signal or for resource limits is
// started with fork and exec instead, since posix_spawn can set neither; the child then does
// the same steps by hand, with only async-signal-safe calls, and reports a failed step or exec
// through a pipe.
#include "vok_os/process/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "c_path.hpp"
#include "process/launch.hpp"
#include "process/orphans.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/sync/blocking_pool.hpp"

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

}  // namespace

namespace detail {

fs::File open_pidfd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fs::File();  // old kernel or filtered: waits fall back to waitpid polling
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return fs::File(static_cast<int>(fd));
}

// Marks every descriptor from `first` up close-on-exec in the child (after fork).
void cloexec_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace detail

Command& Command::env(std::string key, std::string value) {
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_.emplace_back(std::move(key), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  env_base_ = EnvBase::empty;
  env_.clear();
  return *this;
}

Command& Command::env_public() {
  env_base_ = EnvBase::public_only;
  env_.clear();
  return *this;
}

IoResult<void> Command::check_texts() const {
  // Everything below reaches the child as C strings, which would end at a NUL byte.
  VOK_TRY(fs::detail::c_path(program_));
  for (const auto& a : args_) VOK_TRY(fs::detail::refuse_nul(a, "argument"));
  for (const auto& [key, value] : env_) {
    VOK_TRY(fs::detail::refuse_nul(key, "environment variable"));
    if (value) VOK_TRY(fs::detail::refuse_nul(*value, "environment variable"));
  }
  if (dir_) VOK_TRY(fs::detail::c_path(*dir_));
  return {};
}

std::vector<std::string> Command::environment_texts() const {
  // This process's environment (unless cleared) with the changes applied in order.
  std::map<std::string, std::string> vars;
  if (env_base_ == EnvBase::public_only) {
    for (auto& [name, value] : env::inherited()) vars.emplace(std::move(name), std::move(value));
  } else if (env_base_ == EnvBase::inherited) {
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
  return env_text;
}

std::vector<std::string> Command::argument_texts() const {
  std::vector<std::string> argv_text;
  argv_text.push_back(program_.string());
  argv_text.insert(argv_text.end(), args_.begin(), args_.end());
  return argv_text;
}

IoResult<Child> Command::spawn() const {
  VOK_TRY(check_texts());
  detail::reap_orphans();
  std::vector<std::string> env_text = environment_texts();
  std::vector<char*> envp = detail::c_strings(env_text);
  std::vector<std::string> argv_text = argument_texts();
  std::vector<char*> argv = detail::c_strings(argv_text);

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
  // Passed descriptors: copied here above every target first, so that putting one in
  // place cannot overwrite the source of another.
  int first_closed = 3;
  for (const auto& [target, source] : passed_) {
    if (target < 3) return std::unexpected(IoError::from_errno(EBADF));
    first_closed = std::max(first_closed, target + 1);
  }
  std::vector<fs::File> passed_copies;
  std::vector<std::pair<int, int>> passed_dups;  // (target, copy)
  for (const auto& [target, source] : passed_) {
    const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, first_closed);
    if (copy < 0) return std::unexpected(IoError::last_os_error());
    passed_copies.emplace_back(copy);
    std::erase_if(passed_dups, [t = target](const auto& d) { return d.first == t; });
    passed_dups.emplace_back(target, copy);
  }
  if (death_signal_ != 0 || !limits_.empty())
    return spawn_forked(argv, envp, child_end, parent_end, passed_dups, first_closed);
  for (const auto& [target, copy] : passed_dups)
    posix_spawn_file_actions_adddup2(&setup.actions, copy, target);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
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
  Child child(pid, detail::open_pidfd(pid), std::move(parent_end[0]), std::move(parent_end[1]),
              std::move(parent_end[2]));
  child.kill_on_drop_ = kill_on_drop_;
  return child;
}

IoResult<Child> Command::spawn_forked(std::vector<char*>& argv, std::vector<char*>& envp,
                                      fs::File (&child_end)[3],
                                      std::optional<fs::File> (&parent_end)[3],
                                      const std::vector<std::pair<int, int>>& passed,
                                      int first_closed) const {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  fs::File report_read(report[0]), report_low(report[1]);
  // The child's end sits above every passed target, where putting those in place leaves it.
  const int high = ::fcntl(report_low.fd(), F_DUPFD_CLOEXEC, first_closed);
  if (high < 0) return std::unexpected(IoError::last_os_error());
  report_low = fs::File();
  fs::File report_write(high);
  // Everything the child needs is made before fork: it may only call async-signal-safe
  // functions afterwards.
  int null_fd[3] = {-1, -1, -1};
  std::vector<fs::File> nulls;
  for (int fd = 0; fd < 3; ++fd)
    if (stdio_[fd] == Stdio::null) {
      const int n = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (n < 0) return std::unexpected(IoError::last_os_error());
      nulls.emplace_back(n);
      null_fd[fd] = n;
    }
  const std::string dir = dir_ ? dir_->string() : std::string();
  const bool search = program_.string().find('/') == std::string::npos;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::last_os_error());
  if (pid == 0) {
    const auto fail = [&] {
      const int e = errno;
      [[maybe_unused]] ssize_t w = ::write(report_write.fd(), &e, sizeof e);
      ::_exit(127);
    };
    if (pgroup_ && ::setpgid(0, *pgroup_) != 0) fail();
    if (death_signal_ != 0) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal_) != 0) fail();
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    for (const auto& [resource, value] : limits_) {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(resource, &limit) != 0) fail();
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      const int from = null_fd[fd] >= 0 ? null_fd[fd] : child_end[fd].fd();
      if (from >= 0 && ::dup2(from, fd) < 0) fail();
    }
    for (const auto& [target, copy] : passed)
      if (::dup2(copy, target) < 0) fail();
    detail::cloexec_from(first_closed);
    // The report pipe must survive until exec: it is above first_closed and now marked
    // close-on-exec, which is what it needs.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail();
    if (search)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    fail();
  }
  report_write = fs::File();
  int child_errno = 0;
  ssize_t got;
  do got = ::read(report_read.fd(), &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::from_errno(child_errno));
  }
  Child child(pid, detail::open_pidfd(pid), std::move(parent_end[0]), std::move(parent_end[1]),
              std::move(parent_end[2]));
  child.kill_on_drop_ = kill_on_drop_;
  return child;
}

IoResult<Child> spawn_tied(Command command, int signal) {
  // Never destroyed: children started from it keep their signal until the process ends.
  static auto* starter = new sync::BlockingPool("proc-start", 1, 256);
  command.parent_death_signal(signal);
  auto job = starter->submit([&command] { return command.spawn(); }, sync::CancelToken::never());
  if (!job) return std::unexpected(IoError(IoErrorKind::other, "the program starter is busy"));
  auto spawned = job->recv(sync::CancelToken::never());
  if (!spawned)
    return std::unexpected(IoError(IoErrorKind::other, "the program starter has stopped"));
  return std::move(*spawned);
}

Command std_command(const std::filesystem::path& program) {
  return Command(program).process_group(0);
}

Command command(const std::filesystem::path& program) {
  return std_command(program);
}

}  // namespace vok_os::process
