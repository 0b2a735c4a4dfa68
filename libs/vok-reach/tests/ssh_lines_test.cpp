// The last meaningful line of what a remote command printed: its line ends and surrounding
// white space dropped, empty lines and ssh's "known hosts" warning passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_reach/ssh.hpp"

namespace vok_reach {
namespace {

TEST(SshLines, TheLastLineIsTrimmedAndSkipsEmptyLinesAndTheKnownHostsWarning) {
  struct Case {
    std::string printed, last;
  };
  const std::vector<Case> cases = {
      {"/home/ada\n", "/home/ada"},
      {"  /home/ada \r\n", "/home/ada"},
      {"motd line\n/home/bo\n\n", "/home/bo"},
      {"/home/cy", "/home/cy"},
      {"/home/di\nWarning: Permanently added 'box' (ED25519) to the list of known hosts.\r\n",
       "/home/di"},
      {"", ""},
      {"\n \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh::last_line(c.printed), c.last) << c.printed;
}

}  // namespace
}  // namespace vok_reach
