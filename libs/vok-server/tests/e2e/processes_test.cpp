// Two processes on one token file: a token revoked here ends the event stream a server in
// another process holds open for it, and writers in several processes lose no change.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "server_fixture.hpp"
#include "vok_test/child_process.hpp"

namespace vok_server::testing {
namespace {

// The two sides share nothing but the files in this folder: the pair code is made and redeemed
// here, and the child opens the same store by its path.
TEST(Processes, ARevocationHereEndsAStreamServedThere) {
  vok_test::TempDir dir;
  const auto tokens = access::Tokens::in_store(dir.path());
  const auto code = tokens.external_client_pair_code("Desk", std::chrono::minutes(10),
                                                     std::chrono::hours(1), std::nullopt);
  const auto session =
      tokens.redeem_as_scope(*code, "Phone", access::CredentialScope::external_client);
  // The outer value and the one inside it are checked separately, because the token below is read
  // through both.
  ASSERT_TRUE(session && *session);
  const std::string device = (*session)->token;

  vok_test::ChildProcess child(vok_test::beside_test("vok_server_test_child"),
                               {"serve", dir.path().string()});
  const std::string line = child.line();
  ASSERT_TRUE(line.starts_with("port ")) << line;
  // The digits start after the five characters of "port ", so "port 40123" gives 40123.
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));

  RawSocket s = RawSocket::tcp(port);
  s.send("GET /client/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + device + "\r\n\r\n");
  // Both markers are awaited so that the stream is known to be open and running before its token
  // ends.
  ASSERT_TRUE(s.read_until(": ready\n\n"));
  ASSERT_TRUE(s.read_until(": ping\n\n"));

  ASSERT_TRUE(*tokens.end(device));
  // The clock starts once end() has returned, so the writing of the file is not counted. A close
  // after 900 ms would pass the two second wait but fail the 400 ms bound, with the measured time
  // in the message.
  const auto revoked = Clock::now();
  EXPECT_TRUE(s.closed_within(2s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - revoked);
  EXPECT_LT(took, 400ms) << took.count() << " ms";
  RecordProperty("revocation_ms", static_cast<int>(took.count()));
  EXPECT_EQ(s.pending(), "");
  EXPECT_EQ(child.finish(), 0);
}

TEST(Processes, WritersInSeveralProcessesLoseNothing) {
  vok_test::TempDir dir;
  const auto tokens = access::Tokens::in_store(dir.path());
  std::vector<vok_test::ChildProcess> children;
  for (const char* prefix : {"a", "b"})
    children.emplace_back(vok_test::beside_test("vok_server_test_child"),
                          std::vector<std::string>{"create", dir.path().string(), prefix, "25"});
  // This process is the third writer, working while the children run. Three writers with 25 tokens
  // each make 75, and one change overwritten by another process would leave the list shorter.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(tokens.create("c-" + std::to_string(i)));
  for (auto& c : children) {
    EXPECT_EQ(c.line(), "done");
    EXPECT_EQ(c.finish(), 0);
  }
  EXPECT_EQ(tokens.list()->size(), 75U);
}

TEST(Processes, TheStopSignalEndsTheWait) {
  for (int sig : {SIGTERM, SIGINT}) {
    vok_test::ChildProcess child(vok_test::beside_test("vok_server_test_child"), {"stop-signal"});
    // The signal is sent only after this line, when the child has reported that it is waiting;
    // sent earlier, it could arrive before the child is ready to handle it.
    ASSERT_EQ(child.line(), "waiting");
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    EXPECT_EQ(child.line(), "stopped");
    EXPECT_EQ(child.finish(), 0);
  }
}

}  // namespace
}  // namespace vok_server::testing
