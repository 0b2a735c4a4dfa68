// Process groups still held when the program exits are killed; stop times out while the
// leader is not reaped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../process_support.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_os::process {
namespace {

using namespace std::chrono_literals;
using sync::CancelToken;

TEST(ProcessGroupAtExit, GroupsStillHeldAreKilledWhenTheProgramExits) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  fs::File read_end(p[0]), write_end(p[1]);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The helper program: owns a group through a Tree and exits without destructors.
    auto child = std_command("sleep").arg("30").spawn();
    if (!child) std::_Exit(2);
    Tree tree(*child);
    std::string line = std::to_string(*child->id()) + "\n";
    (void)!::write(write_end.fd(), line.data(), line.size());
    std::exit(0);
  }
  write_end = fs::File();
  pid_t sleeper = std::stoi(testing::read_line(read_end));
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(testing::exits_within(sleeper, 10s));
}

TEST(TreeStop, TimesOutWhileTheLeaderIsNotReaped) {
  // Nobody waits for the killed leader, so its zombie keeps the group alive.
  auto child = std_command("sleep").arg("30").spawn().value();
  Tree tree(child);
  auto start = sync::Clock::now();
  auto r = tree.stop(CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(sync::Clock::now() - start, 2s);
  EXPECT_EQ(r.error().kind(), IoErrorKind::timed_out);
  EXPECT_EQ(r.error().to_string(), "the process group did not stop");
  EXPECT_TRUE(tree.armed());
  (void)child.wait(CancelToken());
  EXPECT_TRUE(tree.stop(CancelToken()).has_value());
  EXPECT_FALSE(tree.armed());
}

}  // namespace
}  // namespace vok_os::process
