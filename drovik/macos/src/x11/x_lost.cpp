// Broken X connections that end nothing but themselves.
#include "drovik_macos/x11/x_lost.hpp"

#include <X11/Xlib.h>
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <set>

namespace drovik_macos::x11 {

namespace {

struct Watched {
  std::mutex mutex;
  std::set<Display*> displays;
};

// Never destroyed: a connection may be closed on a worker thread while the process exits,
// after the exit has run the destructors of static objects.
Watched& watched() {
  static auto* const all = new Watched;
  return *all;
}

XIOErrorHandler previous_handler = nullptr;

void mark_lost(Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

// Xlib's default handler of a broken connection ends the process before the display's exit
// handler is asked: for a watched display this handler returns instead; every other display
// keeps the handler installed before.
int on_io_error(Display* d) {
  {
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    if (w.displays.contains(d)) return 0;
  }
  return previous_handler ? previous_handler(d) : 0;
}

}  // namespace

void watch_lost(_XDisplay* display, std::atomic<bool>* lost) {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_handler = XSetIOErrorHandler(&on_io_error); });
  XSetIOErrorExitHandler(display, &mark_lost, lost);
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  w.displays.insert(display);
}

void forget_lost(_XDisplay* display) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  w.displays.erase(display);
}

void block_broken_pipe_signal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace drovik_macos::x11
