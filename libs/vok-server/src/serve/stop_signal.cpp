// SIGTERM and SIGINT through a pipe written by the signal handlers (write(2) is
// async-signal-safe), read by the waiting thread.
#include "vok_server/serve/stop_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "vok_os/sync/fd_wait.hpp"

namespace vok_server::serve {

namespace {

int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stop_pipe[1], &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

struct Installed {
  bool pipe = false;
  bool interrupt = false;
};

Installed install() {
  Installed out;
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return out;
  out.pipe = true;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(SIGTERM, &action, nullptr);  // without it, the interrupt alone stops
  out.interrupt = ::sigaction(SIGINT, &action, nullptr) == 0;
  return out;
}

const Installed& installed() {
  static const Installed once = install();
  return once;
}

}  // namespace

void watch_stop_signals() {
  (void)installed();
}

StopWait wait_for_stop_signal(const vok_os::sync::CancelToken& cancel) {
  if (!installed().pipe || !installed().interrupt) return StopWait::signalled;
  while (true) {
    const auto waited = vok_os::sync::wait_readable(g_stop_pipe[0], cancel);
    if (!waited || *waited == vok_os::sync::FdWait::cancelled) return StopWait::cancelled;
    char byte = 0;
    if (::read(g_stop_pipe[0], &byte, 1) == 1) return StopWait::signalled;
  }
}

}  // namespace vok_server::serve
