// The computer as the person switches it, through Host::call on a host whose facade has a
// computer service keeping its switch in the store folder (a desktop of the tests' own): its
// entry in "capabilities", /connect computer and /disconnect computer, and an agent's request
// for the computer asked on the chat's card in plain words and allowed once.
#include <gtest/gtest.h>

#include "fake_screen.hpp"
#include "host_fixture.hpp"
#include "vok_computer/service.hpp"

namespace vok_host::testing {
namespace {

// The text blocks of a command's reply.
std::vector<std::string> said(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& block : reply["report"]["blocks"])
    if (block.value("type", "") == "text") out.push_back(block.value("text", ""));
  return out;
}

// A host whose facade has a computer, off until the person turns it on.
struct ComputerHost {
  std::shared_ptr<vok_computer::ComputerService> computer;
  HostFixture f;

  explicit ComputerHost(std::initializer_list<std::string> steps = {})
      : f(steps, {},
          [this](vok_interact::interaction::App& app, const std::filesystem::path& root) {
            computer = vok_computer::ComputerService::create(
                std::make_shared<vok_computer_test::FakeScreen>(),
                {.switch_file = root / "computer.json"});
            app.builder =
                std::move(*app.builder).features({.computer = {.on = true, .given = computer}});
          }) {}
  Host& host() { return *f.host; }
};

TEST(HostComputerSwitch, ConnectAndDisconnectSwitchTheComputer) {
  ComputerHost h;
  Host& host = h.host();
  EXPECT_EQ(capability(host, "computer"),
            (Json{{"id", "computer"},
                  {"label", "Computer"},
                  {"says", "use the apps on this computer, one agent at a time"},
                  {"state", "off"},
                  {"added", false},
                  {"switch", true}}));

  const Json on = *call_host(host, "command", Json{{"line", "/connect COMPUTER"}});
  ASSERT_FALSE(said(on).empty()) << on.dump();
  EXPECT_EQ(said(on)[0], "The Computer is on. Agents still ask before each step.");
  EXPECT_TRUE(h.computer->is_on());
  EXPECT_EQ(capability(host, "computer")["state"], "ready");
  bool offered = false;
  for (const auto& block : on["report"]["blocks"])
    if (block.value("type", "") == "table")
      for (const auto& row : block["rows"])
        offered = offered || row.value("command", Json()) == "/disconnect computer";
  EXPECT_TRUE(offered) << on.dump();

  const Json off = *call_host(host, "command", Json{{"line", "/disconnect computer"}});
  ASSERT_FALSE(said(off).empty()) << off.dump();
  EXPECT_EQ(said(off)[0], "The Computer is off. Agents ask before they use your apps again.");
  EXPECT_FALSE(h.computer->is_on());
  EXPECT_EQ(capability(host, "computer")["state"], "off");

  // The page's switch is the same one.
  EXPECT_EQ(answer_of(host, "capability_turn", Json{{"id", " Computer "}, {"on", true}}), "{}");
  EXPECT_TRUE(h.computer->is_on());
  EXPECT_EQ(answer_of(host, "capability_turn", Json{{"id", "web"}, {"on", true}}),
            "`web` is not one this app turns on and off");
}

TEST(HostComputerSwitch, AnAgentAsksForTheComputerInPlainWordsAndIsAllowedOnce) {
  ComputerHost h(
      {R"({"content":"I need the apps.","tool_calls":[{"name":"acquire_capability","arguments":{"need":"computer"}}]})",
       R"({"content":"It is on."})"});
  Host& host = h.host();
  Subscriber s(host);
  EXPECT_EQ(answer_of(host, "send", Json{{"text", "Open the notes app."}}), R"({"started":true})");
  const Json card = last_of(s.wait_for_kind("approval"), "approval");
  EXPECT_EQ(card["request"]["action"], "acquire_capability");
  EXPECT_EQ(card["request"]["preview"], "Allow VOK to use the apps on this computer");
  EXPECT_EQ(card["request"]["summary"], "");
  EXPECT_EQ(answer_of(host, "approve", Json{{"id", card["id"]}, {"decision", "allow_session"}}),
            "{}");
  s.wait_for_kind("turn_finished");
  EXPECT_TRUE(h.computer->is_on());
  // Allowed once: no grant of the session is kept for it.
  EXPECT_EQ((*call_host(host, "summary"))["grants"], Json::array());
}

// A chat opened beside the first asks through the same kind of chain.
TEST(HostComputerSwitch, ASiblingChatAsksForTheComputerTheSameWay) {
  ComputerHost h(
      {R"({"content":"I need the apps.","tool_calls":[{"name":"acquire_capability","arguments":{"need":"computer"}}]})",
       R"({"content":"It is on."})"});
  Host& host = h.host();
  const std::string first = shown_session(host);
  ASSERT_TRUE(call_host(host, "new_session"));
  ASSERT_NE(shown_session(host), first);
  Subscriber s(host);
  EXPECT_EQ(answer_of(host, "send", Json{{"text", "Open the notes app."}}), R"({"started":true})");
  const Json card = last_of(s.wait_for_kind("approval"), "approval");
  EXPECT_EQ(card["request"]["preview"], "Allow VOK to use the apps on this computer");
  EXPECT_EQ(answer_of(host, "approve", Json{{"id", card["id"]}, {"decision", "deny"}}), "{}");
  s.wait_for_kind("turn_finished");
  EXPECT_FALSE(h.computer->is_on());
}

}  // namespace
}  // namespace vok_host::testing
