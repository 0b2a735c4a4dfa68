// A chat made through the real program: `vok-desktop --serve` over "/rpc", as a computer that
// places a chat here or a view beside the window's own does it. "chat_new" makes a chat beside
// the shown one, "chat_send" runs a turn in it, "chat_read" gives it back, and the chat is
// there again after a restart on the same store.
#include <gtest/gtest.h>

#include <algorithm>

#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::kGraceLine;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;

TEST(ServedChat, ANewChatIsMadeBesideTheShownOneAndTalksOnItsOwn) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  const json hello = rpc(at->base, at->token, "hello");
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  const std::string shown = hello["result"]["summary"]["session"]["id"];

  // A chat names the computer and the project it comes from; without them none is made.
  EXPECT_EQ(rpc(at->base, at->token, "chat_new"),
            (json{{"ok", false}, {"error", "a chat placed here names where it comes from"}}));
  const std::string origin(32, 'a');
  const json made = rpc(at->base, at->token, "chat_new",
                        {{"origin", origin}, {"origin_project", "p-1"}, {"name", "Garden"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string session = made["result"]["session"];
  EXPECT_FALSE(session.empty());
  EXPECT_NE(session, shown);
  EXPECT_EQ(made["result"]["summary"]["session"]["id"], session) << made.dump();
  EXPECT_EQ(made["result"]["project"]["name"], "Garden") << made.dump();
  const std::string project = made["result"]["project"]["id"];
  // Another chat of that project lands in the same project; another project in a new one.
  const json again_there = rpc(at->base, at->token, "chat_new",
                               {{"origin", origin}, {"origin_project", "p-1"}, {"name", "Other"}});
  ASSERT_EQ(again_there["ok"], true) << again_there.dump();
  EXPECT_NE(again_there["result"]["session"], session);
  EXPECT_EQ(again_there["result"]["project"]["id"], project);
  const json elsewhere = rpc(at->base, at->token, "chat_new",
                             {{"origin", origin}, {"origin_project", "p-2"}, {"name", "Garden"}});
  ASSERT_EQ(elsewhere["ok"], true) << elsewhere.dump();
  EXPECT_NE(elsewhere["result"]["project"]["id"], project);
  EXPECT_NE(elsewhere["result"]["project"]["name"], "Garden");  // names stay apart

  EXPECT_EQ(
      rpc(at->base, at->token, "chat_send", {{"session", session}, {"text", "Hi there"}})["ok"],
      true);
  const auto turn = events.until("turn_finished");
  ASSERT_TRUE(turn) << "the turn did not finish";
  const json& finished = turn->back();
  EXPECT_EQ(finished["session"], session) << finished.dump();
  EXPECT_EQ(finished["answer"], "Hello.") << finished.dump();

  const json read = rpc(at->base, at->token, "chat_read", {{"session", session}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  ASSERT_EQ(read["result"]["transcript"].size(), 1U) << read.dump();
  EXPECT_EQ(read["result"]["transcript"][0]["input"], "Hi there");
  EXPECT_EQ(read["result"]["transcript"][0]["answer"], "Hello.");
  EXPECT_EQ(read["result"]["running"], nullptr);
  // The shown chat heard nothing of it.
  const json mine = rpc(at->base, at->token, "chat_read", {{"session", shown}});
  ASSERT_EQ(mine["ok"], true) << mine.dump();
  EXPECT_TRUE(mine["result"]["transcript"].empty()) << mine.dump();
  const json still = rpc(at->base, at->token, "hello");
  EXPECT_EQ(still["result"]["summary"]["session"]["id"], shown) << still.dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);

  // Started again on the same store: the chat and its turn are kept.
  Program again(dir, {"--serve", "127.0.0.1:0", "--store", store.string()});
  const std::string second = again.out_line();
  const auto there = served(second);
  ASSERT_TRUE(there) << second << " / " << again.err_line();
  const json back = rpc(there->base, there->token, "chat_read", {{"session", session}});
  ASSERT_EQ(back["ok"], true) << back.dump();
  ASSERT_EQ(back["result"]["transcript"].size(), 1U) << back.dump();
  EXPECT_EQ(back["result"]["transcript"][0]["answer"], "Hello.");
  again.signal(SIGTERM);
  EXPECT_EQ(again.err_line(), kGraceLine);
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace
