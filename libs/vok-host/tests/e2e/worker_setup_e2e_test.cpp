// "worker_setup" through Host::call: the set-up step the person chose on an offered agent
// program runs in a Terminal of the window's chat, with the catalog's command, folder and
// environment (a stand-in catalog here, its command a stand-in script that prints what it was
// run with, its folder and one variable), and the chat reaches it by its id alone; the
// catalog's refusals pass through and open nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host_fixture.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing::worker_setup_e2e {
namespace {

namespace worker = vok_orchestrate::core::worker;

// Offers one program, "agent:stand", whose one action runs `program` in `folder`.
class StandInCatalog : public worker::Workers {
 public:
  StandInCatalog(std::filesystem::path program, std::filesystem::path folder)
      : program_(std::move(program)), folder_(std::move(folder)) {}
  std::expected<std::shared_ptr<worker::Worker>, worker::WorkerError> worker(
      std::string_view) const override {
    return nullptr;
  }
  std::expected<std::optional<worker::WorkerSetup>, worker::WorkerError> setup(
      std::string_view spec, std::string_view action) const override {
    if (spec != "agent:stand") return std::nullopt;
    if (action == "worker-setup-v1:stand:nothing") return worker::WorkerSetup{};
    if (action != "worker-setup-v1:stand:install")
      return std::unexpected(
          worker::WorkerError::refused("Stand setup changed; check it again before continuing"));
    return worker::WorkerSetup{.command = {program_.string(), "install", "now"},
                               .folder = folder_,
                               .env = {{"STAND_HOME", folder_.string()}, {"PATH", "/usr/bin:/bin"}},
                               .isolated = true};
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path folder_;
};

constexpr std::string_view kStandIn = R"(#!/bin/sh
echo "ran $(basename "$0") $* in $(pwd) home=$STAND_HOME user=${USER:-none}"
stty size
exec cat
)";

std::string error_of(const Result<Value>& r) {
  return r ? "(answered " + r->dump() + ")" : r.error().message();
}

TEST(WorkerSetup, TheChosenStepRunsInATerminalOfTheChatWithTheCatalogsCommand) {
  vok_test::TempDir bin;
  vok_test::TempDir folder;
  const auto program = bin.write("stand", std::string(kStandIn), 0755);
  HostSetup setup;
  setup.workers = std::make_shared<StandInCatalog>(program, folder.path());
  HostFixture fx({}, std::move(setup));
  const std::string chat = fx.conv().session_id();
  const auto terminals = [&] { return resources(*fx.host).terminals().size(); };

  for (const auto& [params, answer] : std::vector<std::pair<Json, std::string>>{
           {{{"spec", "agent:other"}, {"action", "x"}}, "that agent program is not offered here"},
           {{{"spec", "agent:stand"}, {"action", "worker-setup-v1:stand:update"}},
            "Stand setup changed; check it again before continuing"},
           {Json::object(), "that agent program is not offered here"},
           // A step the catalog gives no command is the Terminal's to refuse.
           {{{"spec", "agent:stand"}, {"action", "worker-setup-v1:stand:nothing"}},
            "nothing to run"},
       })
    EXPECT_EQ(error_of(call_host(*fx.host, "worker_setup", params)), answer) << params.dump();
  EXPECT_EQ(terminals(), 0U);

  auto opened = call_host(*fx.host, "worker_setup",
                          {{"spec", "agent:stand"},
                           {"action", "worker-setup-v1:stand:install"},
                           {"cols", 100},
                           {"rows", 30}});
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ((*opened)["cwd"], folder.path().string());
  Json ref = (*opened)["ref"];
  EXPECT_EQ(ref["kind"], "terminal");
  EXPECT_EQ(ref["location"]["session"], chat);
  EXPECT_EQ(ref["id"], (*opened)["session"]);
  ref["generation"] = (*opened)["generation"];
  EXPECT_EQ(terminals(), 1U);
  EXPECT_TRUE(resources(*fx.host).setup_terminals().owns(ref["id"].get<std::string>(), chat));

  // The chat reads what the step printed: its command, folder and the catalog's environment
  // alone (nothing of this program's own, such as USER).
  const auto read = [&] {
    const Json input = {{"generation", ref["generation"]}, {"after", 0}};
    const Json operation = {{"kind", "terminal_read"}, {"input", input}};
    auto r = call_host(*fx.host, "chat_resource",
                       {{"session", chat}, {"ref", ref}, {"operation", operation}});
    return r ? (*r)["data"].get<std::string>() : "(read failed: " + r.error().message() + ")";
  };
  const std::string expected = "ran stand install now in " + folder.path().string() +
                               " home=" + folder.path().string() + " user=none";
  std::string out;
  for (int i = 0; i < 600 && out.find("30 100") == std::string::npos; ++i) {
    out = read();
    if (out.find("30 100") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
}

// Two chats ask for the set-up of one program: one Terminal runs it, which the second chat
// attaches to ("reattached") and reaches as the first does; once it ended, the next request
// starts another. "chat_worker_setup" opens it for the chat it names.
TEST(WorkerSetup, ASecondChatAttachesToTheRunningSetUpOfTheSameProgram) {
  vok_test::TempDir bin;
  vok_test::TempDir folder;
  const auto program = bin.write("stand", std::string(kStandIn), 0755);
  HostSetup setup;
  setup.workers = std::make_shared<StandInCatalog>(program, folder.path());
  HostFixture fx({}, std::move(setup));
  Subscriber s(*fx.host);
  const std::string window = fx.conv().session_id();
  auto side = fx.conv().open_new_sibling("side-setup", fx.x().picture().project()->id.str());
  ASSERT_TRUE(side) << side.error().chain();
  const Json step{{"spec", "agent:stand"}, {"action", "worker-setup-v1:stand:install"}};
  auto first = call_host(*fx.host, "worker_setup", step);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ((*first)["reattached"], false);
  // A call that names no chat is the set-up's own: the catalog first, then the stored chat.
  EXPECT_EQ(error_of(call_host(*fx.host, "chat_worker_setup", Json::object())),
            "that agent program is not offered here");
  EXPECT_EQ(error_of(call_host(*fx.host, "chat_worker_setup", step)), "there is no chat `` here");
  Json named = step;
  named["session"] = "side-setup";
  auto second = call_host(*fx.host, "chat_worker_setup", named);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ((*second)["reattached"], true);
  EXPECT_EQ((*second)["session"], (*first)["session"]);
  EXPECT_EQ((*second)["ref"]["location"]["session"], "side-setup");
  EXPECT_EQ(resources(*fx.host).terminals().size(), 1U);
  const std::string id = (*first)["session"];
  EXPECT_TRUE(resources(*fx.host).setup_terminals().owns(id, window));
  EXPECT_TRUE(resources(*fx.host).setup_terminals().owns(id, "side-setup"));

  // The program ends: the next request closes its Terminal and starts another.
  const Json write{{"kind", "terminal_write"}, {"input", {{"data", "\u0004"}}}};
  ASSERT_TRUE(call_host(*fx.host, "chat_resource",
                        {{"session", window}, {"ref", (*first)["ref"]}, {"operation", write}}));
  s.wait([&](const std::vector<Json>& seen) {
    return std::ranges::any_of(seen, [&](const Json& e) {
      return e.value("kind", "") == "term" && e.contains("exit") && !e["exit"].is_null() &&
             e["ref"].value("id", "") == id;
    });
  });
  auto third = call_host(*fx.host, "worker_setup", step);
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_EQ((*third)["reattached"], false);
  EXPECT_NE((*third)["session"], id);
  EXPECT_EQ(resources(*fx.host).terminals().size(), 1U);
}

// Closing a program's set-up Terminal forgets it everywhere: its chats no longer reach it and
// the program's set-up no longer leads to it.
TEST(WorkerSetup, ClosingASetUpTerminalForgetsItsProgramsSetUp) {
  vok_test::TempDir bin;
  vok_test::TempDir folder;
  const auto program = bin.write("stand", std::string(kStandIn), 0755);
  HostSetup setup;
  setup.workers = std::make_shared<StandInCatalog>(program, folder.path());
  HostFixture fx({}, std::move(setup));
  const std::string chat = fx.conv().session_id();
  auto opened = call_host(*fx.host, "worker_setup",
                          {{"spec", "agent:stand"}, {"action", "worker-setup-v1:stand:install"}});
  ASSERT_TRUE(opened) << opened.error().chain();
  const std::string id = (*opened)["session"];
  auto& table = resources(*fx.host).setup_terminals();
  const auto leading_to_it = [&] {
    return table.with_programs([&](const auto& programs) {
      return std::ranges::count_if(programs, [&](const auto& entry) { return entry.second == id; });
    });
  };
  EXPECT_EQ(leading_to_it(), 1);
  const Json close{{"kind", "terminal_close"}, {"input", Json::object()}};
  ASSERT_TRUE(call_host(*fx.host, "chat_resource",
                        {{"session", chat}, {"ref", (*opened)["ref"]}, {"operation", close}}));
  EXPECT_FALSE(table.owns(id, chat));
  EXPECT_EQ(leading_to_it(), 0);
}

}  // namespace
}  // namespace vok_host::testing::worker_setup_e2e
