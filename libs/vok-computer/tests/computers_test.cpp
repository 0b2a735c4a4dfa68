// The computer as a per-agent service: the word test of a need, the turn-on provider, and
// the tools each agent gets.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_screen.hpp"
#include "vok_computer/computer.hpp"
#include "vok_computer/computers.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using namespace vok_computer;
using vok_computer_test::FakeScreen;

TEST(NamesTheComputer, WordsThatAskForIt) {
  struct Case {
    const char* text;
    bool yes;
  };
  const std::vector<Case> cases = {
      {"Use the Computer please", true},
      {"computer, now", true},
      {"computer-use", true},
      {"my_computer", true},
      {"computer.look", true},
      {"computer.*", true},
      {"computers", false},
      {"screenshot", false},
      {"apple", false},
      {"app.", false},
      {"*app*", false},
      {"computer*", false},
      {"desk top", false},
      {"", false},
      {"the apps", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(names_the_computer(c.text), c.yes);
  }
}

TEST(TurnOn, ThePersonsAnswerDecidesAndOnIsOnWhateverTheyAnswered) {
  vok_test::TempDir dir;
  auto screen = std::make_shared<FakeScreen>();
  auto service = ComputerService::create(screen, {.switch_file = dir / "computer.json"});
  Computers computers(service);
  auto provider = computers.acquisition();
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->active());
  const std::string offer = *provider->offer();
  EXPECT_EQ(offer.size(), 281u);
  EXPECT_TRUE(provider->knows("computer"));
  const auto never = vok_os::sync::CancelToken::never();
  auto refused = provider->acquire("computer", false, never);
  EXPECT_FALSE(refused.acquired);
  EXPECT_EQ(refused.message,
            "The person did not turn on the Computer. Do what you can without it and say what is "
            "missing.");
  EXPECT_FALSE(service->is_on());
  EXPECT_TRUE(refused.load.empty());
  auto approved = provider->acquire("computer", true, never);
  EXPECT_TRUE(approved.acquired);
  EXPECT_TRUE(service->is_on());
  // No second tool: the agent's own one is in its registry; its actions are named to load.
  EXPECT_TRUE(approved.tools.empty());
  std::vector<std::string> catalog;
  for (const auto& action : computer_actions()) catalog.push_back(action.name);
  EXPECT_EQ(approved.load, catalog);
  EXPECT_NE(std::ranges::find(approved.load, "computer.apps"), approved.load.end());
  EXPECT_EQ(vok_test::read_file(dir / "computer.json"), R"({"on":true})");
  EXPECT_FALSE(provider->offer().has_value());
  const auto again = provider->acquire("computer", false, never);
  EXPECT_TRUE(again.acquired);
  EXPECT_EQ(again.load, catalog);
  EXPECT_EQ(provider->find("x", never), "The Computer is on: its tools are computer.*");

  // Each agent's tool lists the catalog once on; the listing one always.
  EXPECT_EQ(computers.for_owner({"ada"})->actions().size(), 14u);
  ASSERT_TRUE(service->set_on(false));
  EXPECT_TRUE(computers.for_owner({"ada"})->actions().empty());
  EXPECT_EQ(computers.listing()->actions().size(), 14u);
  // Without a switch file no turn-on is offered.
  EXPECT_EQ(Computers(ComputerService::create(screen)).acquisition(), nullptr);
}

}  // namespace
