// Broken X connections that end nothing but themselves.
#include "drovik_macos/x11/x_lost.hpp"

#include <X11/Xlib.h>
#include <pthread.h>
#include <signal.h>

namespace drovik_macos::x11 {

namespace {

void mark_lost(Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

}  // namespace

void watch_lost(_XDisplay* display, std::atomic<bool>* lost) {
  XSetIOErrorExitHandler(display, &mark_lost, lost);
}

void block_broken_pipe_signal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace drovik_macos::x11
