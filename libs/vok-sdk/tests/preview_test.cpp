// The context preview on real store roots: it reports what the first step of the next turn
// sends without calling the model or storing anything, the same as the turn that follows; the
// goal of an unfinished turn, the present switch, a plan-only conversation, skills and past
// conversations, a model that caches its system prompt whole, and a router that fails.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/preview.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {
namespace {

using testing::Facade;
using testing::Named;
using testing::Recorded;
using vok_runtime::events::ContextReport;
using vok_runtime::events::HarnessEvent;

constexpr std::string_view kAnswer = "The hall is 12 m long.\nNothing else is recorded.";

// Builds a JSON array with the same step `n` times. The comma goes before each step but the first,
// so 2 gives "[step,step]" and 0 gives "[]".
std::string answers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + testing::step(kAnswer);
  return out + "]";
}

// Each test gets its own store, project and workspace folder, so a report counts only what that
// test has put there.
class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    project = f.project();
    folder = VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));
  }
  void write(const std::filesystem::path& sub, const std::string& text) {
    std::filesystem::create_directories((folder / sub).parent_path());
    std::ofstream(folder / sub) << text;
  }
  // Stores a set with this single rule, then binds it to the project. The set's name is fixed, so
  // each test calls this at most once.
  void bind(vok_core::rules::Rule rule) {
    const vok_runtime::rules::RuleBook book(f.vok.engine()->store());
    VOK_MUST(book.put(vok_core::rules::RuleSet{
        .name = "house", .version = 0, .description = "house rules", .rules = {std::move(rule)}}));
    VOK_MUST(book.bind(vok_core::rules::RuleBinding{
        .ruleset = "house",
        .version = std::nullopt,
        .scope = vok_core::rules::RuleScope::project(project.id.str())}));
  }

  // Four answers are prepared. The test that asks most asks twice.
  Facade f{std::make_shared<Recorded>(answers(4))};
  vok_core::Project project;
  std::filesystem::path folder;
};

TEST_F(Preview, ReportsTheNextTurnsFirstStepWithoutAModelCallOrARecord) {
  write("AGENTS.md", "# Measuring\nMeasure twice.\n");
  write(".agents/skills/measure/SKILL.md",
        "---\nname: measure\ndescription: Measures rooms with the laser.\n---\nAim, then read.\n");
  bind({.id = "metric", .text = "Use metres.", .tags = {}, .always = true});
  // The session started here only gives the memory a source. It is not the conversation that is
  // previewed.
  VOK_MUST(f.store().memories().record(
      project.id.str(), "Hall length", "The hall was 12 m in 2020.",
      vok_core::memory::PersonSource{VOK_MUST(f.vok.start_session(project.id)).record.id},
      std::nullopt));
  Session earlier = VOK_MUST(f.vok.start_session(project.id));
  // This runs a real turn, so that the project has a past conversation when `s` is previewed.
  VOK_MUST(f.vok.ask_session(earlier, "plan the hall", {}, {}));
  Session s = VOK_MUST(f.vok.start_session(project.id));
  // Taken after the setup's own turn, so any further request before the check below could only
  // come from the preview.
  const auto asked = f.model->requests().size();

  const std::string message = "how long is the hall?";
  const ContextReport preview = VOK_MUST(context_preview(f.vok, s, {.message = message}));
  EXPECT_EQ(f.model->requests().size(), asked);
  // Read again from the store, because the count in `s` would not show a turn that was stored
  // behind its back.
  EXPECT_EQ(VOK_MUST(f.vok.open_session(s.record.id.str())).record.turn_count, 0u);
  EXPECT_TRUE(VOK_MUST(f.store().sessions().list_turns(s.record.id.str(), 10)).empty());
  EXPECT_EQ(preview.step, 0u);
  EXPECT_EQ(preview.role, "reason");
  EXPECT_EQ(preview.retrieved, 0u);
  EXPECT_GT(preview.rules, 0u);
  EXPECT_GT(preview.skills, 0u);
  EXPECT_GT(preview.memory, 0u);
  EXPECT_EQ(preview.loaded_actions, 1u);  // skills.read, though the profile lists no action

  // The turn that follows reports the same first step.
  std::optional<ContextReport> first;
  // Keeps the first report with the role "reason" and ignores reports of other roles and later
  // steps, since the preview describes only the first step. The preview was taken before this
  // turn, which changes the conversation.
  VOK_MUST(f.vok.ask_session(s, message, {}, [&](HarnessEvent e) {
    const auto* c = std::get_if<HarnessEvent::Context>(&e.kind);
    if (c && !first && c->report.role == "reason") first = c->report;
  }));
  ASSERT_TRUE(first);
  // The running turn's working state already holds its objective; the preview reads the
  // stored state, which has none yet. Everything else is counted alike.
  ContextReport expected = *first;
  expected.step = 0;
  // The whole difference in the total must come from the working state: if the turn's state is 30
  // larger, its total is 30 larger too. This is checked before the two fields are overwritten
  // below, which would make it meaningless.
  EXPECT_EQ(expected.total - preview.total, expected.working_state - preview.working_state);
  expected.working_state = preview.working_state;
  expected.total = preview.total;
  // Comparing the serialised text covers each field that is written out, not just those named in
  // this test.
  EXPECT_EQ(VOK_MUST(vok_core::json::to_text(preview)),
            VOK_MUST(vok_core::json::to_text(expected)));
}

TEST_F(Preview, AnEmptyMessageAndTheGoalOfAnUnfinishedTurn) {
  // The rule is not `always`, so it is selected only when the text of the goal matches it. That
  // makes `rules` a measure of which text was used.
  bind({.id = "charge",
        .text = "Charge the battery before measuring.",
        .tags = {"battery"},
        .always = false});
  Session fresh = VOK_MUST(f.vok.start_session(project.id));
  const ContextReport empty = VOK_MUST(context_preview(f.vok, fresh));
  EXPECT_EQ(empty.step, 0u);
  // Neither an empty message nor "go on" matches the battery rule, so both count the same rules.
  EXPECT_EQ(empty.rules, VOK_MUST(context_preview(f.vok, fresh, {.message = "go on"})).rules);

  // The stopped turn's request joins the message: its words choose the rule.
  Session s = VOK_MUST(f.vok.start_session(project.id));
  const Engine& engine = *f.vok.engine();
  VOK_MUST(s.begin_turn(engine, "check the battery"));
  // Failing the turn after beginning it leaves its request unfinished, which is what the next
  // message takes up.
  VOK_MUST(s.fail_turn(engine, "check the battery", "the laser fell"));
  const ContextReport carried = VOK_MUST(context_preview(f.vok, s, {.message = "go on"}));
  const ContextReport plain = VOK_MUST(context_preview(f.vok, fresh, {.message = "go on"}));
  // Rules and task come from the goal "check the battery" + "go on", as a fresh conversation
  // asked that whole text shows.
  const ContextReport goal_text =
      VOK_MUST(context_preview(f.vok, fresh, {.message = "check the battery\ngo on"}));
  EXPECT_NE(carried.rules, plain.rules);
  EXPECT_EQ(carried.rules, goal_text.rules);
  // Both were asked "go on", so the larger task is the stopped request carried along.
  EXPECT_GT(carried.task, plain.task);
}

TEST_F(Preview, PresentPlanOnlyConversationsAndTurnTools) {
  Session s = VOK_MUST(f.vok.start_session(project.id));
  const std::vector<TurnTools> tools{
      TurnTools{.adapter = std::make_shared<Named>("files", std::vector<std::string>{"write"},
                                                   vok_core::RiskTier::Mutate)}};
  const ContextReport plain = VOK_MUST(context_preview(f.vok, s, {.tools = tools}));
  // Only `can_present` differs between the two calls. It adds to the tool schemas and leaves the
  // action schemas as they were.
  const ContextReport present =
      VOK_MUST(context_preview(f.vok, s, {.tools = tools, .can_present = true}));
  EXPECT_GT(present.tool_schemas, plain.tool_schemas);
  EXPECT_EQ(present.action_schemas, plain.action_schemas);
  EXPECT_GT(plain.action_schemas, 0u);  // the mutating turn tool is offered
  EXPECT_EQ(plain.loaded_actions, 1u);

  // A conversation in plan-only mode still previews a turn that may change state.
  VOK_MUST(s.set_execution_mode(*f.vok.engine(), s.record.execution_mode_revision,
                                vok_core::ExecutionMode::Plan));
  // With the same tools, the report equals the one taken before the switch to plan-only, so the
  // mutating action is still counted.
  const ContextReport planned = VOK_MUST(context_preview(f.vok, s, {.tools = tools}));
  EXPECT_EQ(VOK_MUST(vok_core::json::to_text(planned)), VOK_MUST(vok_core::json::to_text(plain)));
}

TEST_F(Preview, PastConversationsWithoutCapabilitiesLoadNoAction) {
  Session earlier = VOK_MUST(f.vok.start_session(project.id));
  VOK_MUST(f.vok.ask_session(earlier, "plan the hall", {}, {}));
  Session s = VOK_MUST(f.vok.start_session(project.id));
  const ContextReport report = VOK_MUST(context_preview(f.vok, s));
  // Another conversation exists, yet the profile has no capabilities, so no action is loaded.
  EXPECT_EQ(report.loaded_actions, 0u);

  f.vok.parts_mut().profile.capabilities.specs.push_back(
      vok_core::action::CapabilitySpec{.name = vok_core::action::Capability(std::string("files")),
                                       .description = "files",
                                       .details = {}});
  // One capability in the profile is enough for the two actions on past conversations, search and
  // read, to be loaded. The capability itself adds none to the count.
  EXPECT_EQ(VOK_MUST(context_preview(f.vok, s)).loaded_actions, 2u);
}

TEST(PreviewModels, AModelThatCachesItsPromptWholeGetsMatchedActionsOnlyAsReady) {
  std::vector<ContextReport> reports;
  // Both rounds use a new store and the same tool and message, so the difference between the
  // reports comes from `caches` alone.
  for (const bool caches : {false, true}) {
    vok_test::TempDir root;
    const Vok vok = VOK_MUST(testing::builder()
                                 .store_root(root.path())
                                 .provider(std::make_shared<testing::Failing>(
                                     testing::Failing::Options{.caches = caches}))
                                 .tool(Named::of("thermometer", {"temperature"}))
                                 .build());
    const auto project = VOK_MUST(vok.create_project("demo", "t"));
    const Session s = VOK_MUST(vok.start_session(project.id));
    // The message contains both the adapter's name and its action's, so the action matches in both
    // rounds. Only the model that does not cache gets it loaded with its schema.
    reports.push_back(
        VOK_MUST(context_preview(vok, s, {.message = "read the thermometer temperature"})));
  }
  EXPECT_EQ(reports[0].loaded_actions, 1u);
  EXPECT_GT(reports[0].action_schemas, 0u);
  EXPECT_EQ(reports[1].loaded_actions, 0u);
  EXPECT_EQ(reports[1].action_schemas, 0u);
}

TEST(PreviewModels, ARouterFailureIsReturnedUnchanged) {
  vok_test::TempDir root;
  const Vok vok = VOK_MUST(
      testing::builder()
          .store_root(root.path())
          .provider(std::make_shared<testing::Failing>(testing::Failing::Options{
              .bind_error = vok_model::ProviderError::api("unbindable", "no conversations here")}))
          .build());
  const auto project = VOK_MUST(vok.create_project("demo", "t"));
  Session s = VOK_MUST(vok.start_session(project.id));
  // The calls must be known to have failed before `error()` is read below.
  ASSERT_FALSE(context_preview(vok, s));
  ASSERT_FALSE(session_router(vok, s));
  const auto preview = context_preview(vok, s);
  const auto router = session_router(vok, s);
  // The preview and the router must give the same kind of error and the same text, so the preview
  // adds no wording of its own.
  for (const VokError& error : {preview.error(), router.error()}) {
    ASSERT_TRUE(error.is<VokError::Provider>());
    EXPECT_EQ(error.message(), "unbindable error: no conversations here");
  }
  const auto turn = vok.ask_session(s, "hello", {}, {});
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().is<VokError::Provider>());
  // A real turn fails in the same way and leaves the stored count at zero.
  EXPECT_EQ(VOK_MUST(vok.open_session(s.record.id.str())).record.turn_count, 0u);
}

}  // namespace
}  // namespace vok_sdk
