// A lost X server ends only the connections to it: the window and monitor connection, the
// input connection and the agent cursor's drawing each notice the loss and answer nothing
// more (the displays are not listed as none), and the process goes on (Xlib would otherwise
// end it).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "drovik_macos/input/x_input.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "drovik_macos/x11/overlay_drawing.hpp"
#include "drovik_macos/x11/x_connection.hpp"
#include "drovik_macos/x11/x_lost.hpp"
#include "own_x_server.hpp"

namespace desktop_x_lost_test {

// Waits up to 5 s for `done`.
template <class F>
bool eventually(F done) {
  // The condition is tried before the first sleep, so one that already holds costs no wait. The
  // 500 sleeps of 10 ms make the 5 s; time spent inside done() comes on top.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The child's side: exit 0 when every connection outlived its server.
[[noreturn]] void outlive(const std::string& display, int ready, int go) {
  ::setenv("DISPLAY", display.c_str(), 1);
  // Writing to a socket whose server is gone raises SIGPIPE, which by default ends the process, so
  // it is blocked before any connection opens.
  drovik_macos::x11::block_broken_pipe_signal();
  auto x = drovik_macos::x11::XConnection::open();
  auto in = drovik_macos::input::XInput::open(std::filesystem::temp_directory_path());
  auto drawing = drovik_macos::x11::open_overlay_drawing();
  if (!x || !in || !drawing) ::_exit(2);
  drovik_core::CursorOverlayInstruction travel;
  travel.destination = {100, 100};
  // Draws once while the server lives, so the later run meets the loss with a drawing already in
  // use.
  if (!(*drawing)->run({{100, 100, 0}}, 60, travel, false, {118, 118, 232, 38})) ::_exit(2);
  const char byte = 1;
  (void)::write(ready, &byte, 1);
  char next = 0;
  // Holds the child until the parent has killed the server; end of file instead of a byte means
  // the parent is gone.
  if (::read(go, &next, 1) != 1) ::_exit(2);
  // Each try makes a request as well as asking lost(), and both must show the loss.
  if (!eventually([&] { return !(*x)->client_windows() && (*x)->lost(); })) ::_exit(3);
  const auto refused = (*x)->client_windows();
  if (refused || refused.error().message() != "X display is unavailable") ::_exit(4);
  if (!(*x)->monitors().empty() || (*x)->active_window()) ::_exit(5);
  drovik_macos::Desktop desktop{nullptr, x->get()};
  const auto displays =
      drovik_macos::desktop_ops::list_displays(desktop, *drovik_core::Deadline::after(1000));
  // An empty list would read as a desktop without displays, so only an error passes.
  if (displays || displays.error().message() != "Failed to enumerate active displays") ::_exit(7);
  (*in)->move(5, 5);
  if (!eventually([&] {
        (*in)->sync();
        return (*in)->lost();
      }))
    ::_exit(6);
  (void)(*drawing)->run({{200, 200, 0}}, 60, travel, false, {218, 218, 232, 38});
  (*drawing)->idle();
  (*drawing)->hide();
  // Closing after the loss is tested too, and must be explicit because _exit runs no destructors.
  drawing->reset();
  x->reset();
  in->reset();
  ::_exit(0);
}

TEST(XLost, AKilledServerEndsTheConnectionsNotTheProcess) {
  auto server = drovik_test::OwnXServer::start();
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    // Never returns, so the child runs none of the parent's steps below.
    outlive(server.display, ready[1], go[0]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  // Waits until the child's connections are open. If the child exits early, its end of the pipe
  // closes and the read gives 0; this works only because the parent closed its own write end
  // above.
  const bool started = ::read(ready[0], &byte, 1) == 1;
  server.end(SIGKILL);
  (void)::write(go[1], &byte, 1);
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  // The child is reaped before the checks on it, so a failed start leaves no zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started) << "the connections did not open";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: Xlib ended the process; 3: the window connection never noticed; 4, 5: it still "
         "answered; 6: the input connection never noticed; 7: the displays were listed";
}

}  // namespace desktop_x_lost_test
