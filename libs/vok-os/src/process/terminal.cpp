// Starting a Command on a new pseudo-terminal with forkpty. As with the forked form of
// `Command::spawn`, everything the child needs is made before fork, the child calls only
// async-signal-safe functions afterwards (forkpty's own session and terminal set-up are plain
// system calls) and a failed exec is reported through a pipe.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "process/launch.hpp"
#include "process/orphans.hpp"
#include "process/proc_stat.hpp"
#include "vok_os/process/command.hpp"

namespace vok_os::process {

IoResult<TerminalChild> Command::spawn_terminal(TerminalSize size) const {
  VOK_TRY(check_texts());
  detail::reap_orphans();
  std::vector<std::string> env_text = environment_texts();
  std::vector<char*> envp = detail::c_strings(env_text);
  std::vector<std::string> argv_text = argument_texts();
  std::vector<char*> argv = detail::c_strings(argv_text);
  const std::string dir = dir_ ? dir_->string() : std::string();
  const bool search = program_.string().find('/') == std::string::npos;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  fs::File report_read(report[0]), report_write(report[1]);
  struct winsize cells {};
  cells.ws_col = size.cols;
  cells.ws_row = size.rows;
  int master_fd = -1;
  const pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &cells);
  if (pid < 0) return std::unexpected(IoError::last_os_error());
  if (pid == 0) {
    const auto fail = [&] {
      const int e = errno;
      [[maybe_unused]] ssize_t w = ::write(report_write.fd(), &e, sizeof e);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The report pipe is above the standard streams and close-on-exec, as it must stay.
    detail::cloexec_from(3);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail();
    if (search)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    fail();
  }
  // Another thread may start a program before this line: only Commands do here, and they
  // close every descriptor above their streams.
  fs::File master(master_fd);
  ::fcntl(master.fd(), F_SETFD, FD_CLOEXEC);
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
  const int flags = ::fcntl(master.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(master.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const IoError error = IoError::last_os_error();
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  Child child(pid, detail::open_pidfd(pid), std::nullopt, std::nullopt, std::nullopt);
  child.kill_on_drop_ = kill_on_drop_;
  return TerminalChild{std::move(child), std::move(master)};
}

IoResult<void> resize_terminal(const fs::File& master, TerminalSize size) {
  struct winsize cells {};
  cells.ws_col = size.cols;
  cells.ws_row = size.rows;
  if (::ioctl(master.fd(), TIOCSWINSZ, &cells) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

void kill_session(pid_t session) {
  if (session < 2) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == session) continue;
    // A process that ends meanwhile is simply not found.
    const auto stat = detail::proc_stat(pid);
    if (!stat) continue;
    if (stat->session == session) ::kill(pid, SIGKILL);
  }
}

void send_end_of_input(const fs::File& master) {
  char bytes[2] = {'\n', 0};
  std::size_t count = 1;
  struct termios modes {};
  if (::tcgetattr(master.fd(), &modes) == 0 && modes.c_cc[VEOF] != _POSIX_VDISABLE) {
    bytes[1] = static_cast<char>(modes.c_cc[VEOF]);
    count = 2;
  }
  // Non-blocking: what the terminal cannot take now is dropped, the close follows anyway.
  ssize_t written;
  do written = ::write(master.fd(), bytes, count);
  while (written < 0 && errno == EINTR);
}

}  // namespace vok_os::process
