// A conversation through the facade from end to end, on a temporary store root with the
// scripted mock model: two turns through `Vok::ask_session` in which the model reads a
// project skill, changes the project's notes after one granted approval and takes in a message
// the person sent meanwhile, with a bound rule set and an active project memory in its first
// message. Checks what the model was sent, the events the caller received, and the turns and
// steering stored in the conversation.
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {
namespace {

using testing::Facade;
using testing::Named;
using testing::Recorded;
using vok_runtime::events::HarnessEvent;
namespace json = vok_core::json;

constexpr std::string_view kFirstAnswer =
    "The hall measures 12.5 metres.\nThe length is now in the notes.";
constexpr std::string_view kSecondAnswer = "The hall is 4 metres wide.\nBoth sizes are known now.";
constexpr std::string_view kSteering = "Please round to half metres.";

using testing::Person;

using testing::call;
using testing::step;

TEST(FacadeEndToEnd, AConversationWithToolsApprovalSkillRulesAndMemory) {
  const std::string script =
      testing::script({step("", call("skills.read", json::Value{{"name", "measure"}})),
                       step("", call("notes.write", json::Value{{"text", "hall: 12.5 m"}})),
                       step(kFirstAnswer), step(kSecondAnswer)});
  Facade f(std::make_shared<Recorded>(script));
  const auto project = f.project("house");
  const auto folder = VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));

  // The project's skill, its bound rule set and an active memory.
  std::filesystem::create_directories(folder / ".agents/skills/measure");
  std::ofstream(folder / ".agents/skills/measure/SKILL.md")
      << "---\nname: measure\ndescription: Measures rooms with the laser meter.\n---\n"
         "Hold the laser level and read the display twice.\n";
  const vok_runtime::rules::RuleBook book(f.vok.engine()->store());
  VOK_MUST(book.put(vok_core::rules::RuleSet{
      .name = "house",
      .version = 0,
      .description = "house rules",
      .rules = {
          {.id = "metric", .text = "Give every length in metres.", .tags = {}, .always = true}}}));
  VOK_MUST(book.bind(vok_core::rules::RuleBinding{
      .ruleset = "house",
      .version = std::nullopt,
      .scope = vok_core::rules::RuleScope::project(project.id.str())}));
  const auto memory = VOK_MUST(f.store().memories().record(
      project.id.str(), "Hall measurements", "The hall was measured with a tape in 2020.",
      vok_core::memory::PersonSource{VOK_MUST(f.vok.start_session(project.id)).record.id},
      std::nullopt));

  Session s = VOK_MUST(f.vok.start_session(project.id));
  auto person = std::make_shared<Person>();
  auto notes = std::make_shared<Named>("notes", std::vector<std::string>{"write"},
                                       vok_core::RiskTier::Mutate);
  vok_runtime::steer::Steering steering;
  steering.push(std::string(kSteering));

  TurnOptions options;
  options.tools = {TurnTools{.adapter = notes}};
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  options.steering = steering;
  std::vector<HarnessEvent> events;
  std::vector<std::string> kept_when_seen;
  const auto first = VOK_MUST(f.vok.ask_session(
      s, "Measure the hall length and keep it in the notes", options, [&](HarnessEvent e) {
        if (std::holds_alternative<HarnessEvent::Steered>(e.kind)) {
          // Already stored in the running turn when the caller hears of it.
          const auto rows = VOK_MUST(f.store().sessions().list_turns(s.record.id.str(), 1));
          kept_when_seen = vok_runtime::session::readable_turn(rows.back()).steered;
        }
        events.push_back(std::move(e));
      }));
  EXPECT_EQ(first.answer, kFirstAnswer);

  // The model's first message holds the memory, the bound rule and the skill catalog.
  const auto requests = f.model->requests();
  ASSERT_GE(requests.size(), 3u);
  const std::string& opening = requests[0].messages.at(0).content;
  EXPECT_NE(opening.find("== PROJECT MEMORY =="), std::string::npos) << opening;
  EXPECT_NE(opening.find(fmt::format("[memory:{}]", memory.id.str())), std::string::npos);
  EXPECT_NE(opening.find("The hall was measured with a tape in 2020."), std::string::npos);
  EXPECT_NE(opening.find("== RULES =="), std::string::npos);
  EXPECT_NE(opening.find("Give every length in metres."), std::string::npos);
  EXPECT_NE(opening.find("== SKILLS =="), std::string::npos);
  EXPECT_NE(opening.find("Measures rooms with the laser meter."), std::string::npos);
  for (const auto& name : {"skills.read", "notes.write"})
    EXPECT_NE(std::ranges::find(requests[0].tools, name), requests[0].tools.end()) << name;

  // The skill was read through skills.read: its instructions reached the model.
  bool read = false;
  for (const auto& m : requests[1].messages)
    read = read ||
           m.content.find("Hold the laser level and read the display twice.") != std::string::npos;
  EXPECT_TRUE(read);

  // One approval, granted; the change ran once.
  EXPECT_EQ(person->asked, (std::vector<std::string>{"notes.write"}));
  EXPECT_EQ(notes->runs, (std::vector<std::string>{"notes.write"}));

  // The steering message reached the model, the caller and the store at once.
  bool steered_to_model = false;
  for (const auto& m : requests.back().messages)
    steered_to_model = steered_to_model || m.content.find(kSteering) != std::string::npos;
  EXPECT_TRUE(steered_to_model);
  EXPECT_EQ(kept_when_seen, (std::vector<std::string>{std::string(kSteering)}));
  std::vector<std::string> tags;
  for (const auto& e : events) tags.emplace_back(e.tag());
  for (const auto* tag : {"context", "tool_call", "tool_result", "approval_requested",
                          "approval_resolved", "steered", "answer"})
    EXPECT_NE(std::ranges::find(tags, tag), tags.end()) << tag;
  EXPECT_EQ(tags.back(), "answer");

  // A second turn sees the first in its conversation text.
  std::vector<HarnessEvent> second_events;
  const auto second = VOK_MUST(f.vok.ask_session(
      s, "And how wide is it?", {}, [&](HarnessEvent e) { second_events.push_back(e); }));
  EXPECT_EQ(second.answer, kSecondAnswer);
  const std::string later = f.model->requests().back().messages.at(0).content;
  EXPECT_NE(later.find("== EARLIER IN THIS CONVERSATION =="), std::string::npos) << later;
  EXPECT_NE(later.find("Measure the hall length"), std::string::npos);
  ASSERT_FALSE(second_events.empty());
  EXPECT_EQ(std::string(second_events.back().tag()), "answer");

  // Both turns are stored with their answers; the first keeps its steering.
  const Session stored = VOK_MUST(f.vok.open_session(s.record.id.str()));
  EXPECT_EQ(stored.record.turn_count, 2u);
  ASSERT_EQ(stored.turns.size(), 2u);
  EXPECT_EQ(stored.turns[0].answer, kFirstAnswer);
  EXPECT_EQ(stored.turns[0].steered, (std::vector<std::string>{std::string(kSteering)}));
  EXPECT_EQ(stored.turns[1].input, "And how wide is it?");
  EXPECT_EQ(stored.turns[1].answer, kSecondAnswer);
}

}  // namespace
}  // namespace vok_sdk
