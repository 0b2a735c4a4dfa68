// The person's input listener outlives its display: when the X server it listens to ends, the
// listener stops and says it knows nothing (Xlib would otherwise end the whole process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "drovik_macos/input/person_input.hpp"
#include "own_x_server.hpp"

namespace desktop_person_input_test {

TEST(PersonInput, AnEndedDisplayStopsTheListenerNotTheProcess) {
  // An X server of the test's own, which it ends.
  auto server = drovik_test::OwnXServer::start();
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::setenv("DISPLAY", server.display.c_str(), 1);
    auto* listener = drovik_macos::input::PersonInput::shared();
    if (listener == nullptr || !listener->since()) ::_exit(2);
    const char byte = 1;
    (void)::write(ready[1], &byte, 1);
    for (int i = 0; i < 500; ++i) {
      if (!listener->since()) ::_exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  server.end(SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Xlib ended the process; 3: the listener never noticed";
}

}  // namespace desktop_person_input_test
