// `vok-desktop --serve` as a process: the address line, the page and the remote API over
// loopback TCP and over a Unix socket with saved tokens, the one-time token kept out of the
// log, and the stop signals (the grace line, "stopping now" for a second signal).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vok_desktop_e2e::kGraceLine;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::Reply;
using vok_desktop_e2e::request;

const std::string kUnknownAnswer = R"({"ok":false,"error":"unknown method `Hello`"})";

TEST(Serve, LoopbackWithAOneTimeTokenUntilStopped) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, {"VOK_LOG=debug"});
  const std::string address = program.out_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(address, m,
                               std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
      << address << " / " << program.err_line();
  const std::string base = "http://127.0.0.1:" + m[1].str();
  const std::string token = m[2].str();

  // The page and the remote API.
  EXPECT_EQ(request("GET", base + "/health").status, 200);
  const Reply page = request("GET", base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  const Reply refused = request("POST", base + "/rpc", {}, R"({"method":"hello"})");
  EXPECT_EQ(refused.status, 401);
  // The host's own router answers (method names are exact).
  const Reply unknown =
      request("POST", base + "/rpc", {"x-vok-token: " + token}, R"({"method":"Hello"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, kUnknownAnswer);

  // The first stop signal: the grace line, then a clean end.
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.err_line(), "");

  // The token is the terminal's only: the log (at its most talkative) never has it.
  const std::string log = vok_test::read_file(store / "vok.log");
  EXPECT_EQ(log.find(token), std::string::npos);
  // The opening made the default project's store in the store folder.
  EXPECT_TRUE(fs::exists(store));

  // A fresh token at every start.
  Program again(dir, {"--serve", "--store", store.string()});
  const std::string second = again.out_line();
  ASSERT_TRUE(
      std::regex_match(second, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=([0-9a-f]{32}))")))
      << second;
  EXPECT_NE(m[1].str(), token);
  again.signal(SIGINT);
  EXPECT_EQ(again.err_line(), kGraceLine);
  EXPECT_EQ(again.wait(), 0);
}

TEST(Serve, ASecondSignalStopsNow) {
  vok_test::TempDir dir;
  Program program(dir, {"--serve", "--store", (dir / "store").string()}, {"VOK_STOP_GRACE_SECS=3"});
  ASSERT_NE(program.out_line(), "");
  // Both signals wait while the program is held, so the second is there as the first is
  // taken.
  program.signal(SIGSTOP);
  program.signal(SIGTERM);
  program.signal(SIGINT);
  program.signal(SIGCONT);
  EXPECT_EQ(program.err_line(), "stopping: letting work reach a safe point (up to 3s)");
  EXPECT_EQ(program.err_line(), "stopping now");
  EXPECT_EQ(program.wait(), 0);
}

TEST(Serve, UnixSocketWithSavedTokens) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path socket = dir / "run" / "vok.sock";
  Program program(dir,
                  {"--serve", "unix:" + socket.string(), "--tokens", "--store", store.string()});
  EXPECT_EQ(program.err_line(), "no access tokens in " + (store / "access.json").string() +
                                    " yet: create one, or every client is refused");
  EXPECT_EQ(program.out_line(), "unix:" + socket.string());
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(request("GET", "http://localhost/health", {}, "", socket.string()).status, 200);
  EXPECT_EQ(
      request("POST", "http://localhost/rpc", {}, R"({"method":"hello"})", socket.string()).status,
      401);
  // A second program on the same socket is refused, and the live one is left alone.
  Program second(dir, {"--serve", "unix:" + socket.string(), "--tokens", "--store",
                       (dir / "store2").string()});
  (void)second.err_line();  // the empty token file's warning
  EXPECT_EQ(second.err_line(), "vok-desktop: " + socket.string() + ": already serving");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(request("GET", "http://localhost/health", {}, "", socket.string()).status, 200);

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// The project a window chose is the one the next start opens, by name (a rename follows it),
// even after a kill.
TEST(Serve, TheChosenProjectIsOpenedAgainAtTheNextStart) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
  const auto project_of = [](const vok_desktop_e2e::Served& at) {
    const auto summary = vok_desktop_e2e::rpc(at.base, at.token, "summary");
    return summary["result"]["project"]["name"].get<std::string>();
  };
  std::string home;
  {
    Program program(dir, args);
    const auto at = vok_desktop_e2e::served(program.out_line());
    ASSERT_TRUE(at);
    home = project_of(*at);
    EXPECT_EQ(vok_desktop_e2e::rpc(at->base, at->token, "add_project", {{"name", "garden"}})["ok"],
              true);
    ASSERT_EQ(project_of(*at), "garden");
    program.signal(SIGKILL);
    program.wait();
  }
  {
    Program program(dir, args);
    const auto at = vok_desktop_e2e::served(program.out_line());
    ASSERT_TRUE(at);
    EXPECT_EQ(project_of(*at), "garden");
    EXPECT_EQ(vok_desktop_e2e::rpc(at->base, at->token, "switch_project", {{"name", home}})["ok"],
              true);
    program.signal(SIGTERM);
    EXPECT_EQ(program.err_line(), kGraceLine);
    EXPECT_EQ(program.wait(), 0);
  }
  Program program(dir, args);
  const auto at = vok_desktop_e2e::served(program.out_line());
  ASSERT_TRUE(at);
  EXPECT_EQ(project_of(*at), home);
}

}  // namespace
