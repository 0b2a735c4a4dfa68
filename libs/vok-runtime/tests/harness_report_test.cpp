// The context report of a step (each section counted in its own field) and the context
// preview of a turn not yet begun, built on a real engine and store without calling the
// model.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.hpp"
#include "harness_fakes.hpp"
#include "vok_core/project.hpp"
#include "vok_core/research.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/harness/report.hpp"
#include "vok_runtime/harness/system_prompt.hpp"
#include "vok_runtime/harness/tool_set.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {
namespace {

using testing::action;
using testing::DescribedAdapter;
using testing::plain_harness;
using testing::TraitModel;
using vok_model::estimate_tokens;

// Expected values use the same estimator as the report. The tests therefore check which text is
// counted in which field, and keep holding if the estimate itself changes.
std::uint32_t tokens(std::string_view text) {
  return estimate_tokens(text);
}

TEST(StepReport, EachSectionCountsInItsOwnField) {
  const auto harness = plain_harness({.context_budget = 20000});
  const auto profile = profile::AgentProfile::defaults();
  // The base joins two parts that the report counts apart: the profile's system text goes to the
  // instructions, and the tool-use paragraph with its separator goes to the project field.
  const SystemPrompt prompt{
      .base = profile.prompts.system + "\n\n" + std::string(kToolUseParagraph),
      .capability_text = std::string(800, 'c')};
  // Sections of different lengths, so that a count in the wrong field shows.
  const FirstTurn first{.project = std::string(40, 'p'),
                        .session = "terminal: no.",
                        .task = std::string(120, 't'),
                        .memory = std::string(160, 'm'),
                        .workspace = std::string(200, 'w'),
                        .conversation = std::string(240, 'v'),
                        .rules = std::string(280, 'r'),
                        .skills = std::string(320, 's'),
                        .can_add = std::string(360, 'a'),
                        .ready = std::string(400, 'y')};
  const auto rendered = first.render();
  budget::WorkingSet working(20000);
  // The same rendered text is pinned here and passed to the report as the opening, as happens in a
  // real turn, so the assembled total and the section counts describe one message.
  working.pin(vok_model::Message::user(rendered));
  auto answer = vok_model::Message::user(std::string(100, 'o'));
  // The message is made as a user's and then given the assistant's role, so that the round holds
  // model output for kept_model_output to count.
  answer.role = vok_model::Role::Assistant;
  working.push_round({answer});
  const auto assembled = working.assemble_with(prompt.render(), 0);
  // files.read is passed as a loaded action, and its definition comes last in the set. The check
  // on action_schemas below relies on that place.
  const auto tools = tool_set(harness,
                              vok_tools::Registry().with(std::make_shared<DescribedAdapter>(
                                  "files", std::vector{action("files.read", "reads")})),
                              std::vector<std::string>{"files.read"}, {});
  const std::array<std::uint32_t, 1> retrieved{7};

  const auto r = report(harness, profile,
                        ReportInputs{.prompt = prompt,
                                     .digest = "GOAL: map",
                                     .first = first,
                                     .opening = rendered,
                                     .working = working,
                                     .retrieved = retrieved,
                                     .total = assembled.total,
                                     .tools = tools,
                                     .loaded_actions = 1,
                                     .step = 3});
  EXPECT_EQ(r.step, 3U);
  EXPECT_EQ(r.role, "reason");
  EXPECT_EQ(r.instructions, tokens(profile.prompts.system));
  // The base's share beyond the instructions is added to the project section. The values are
  // unsigned, so adding before subtracting keeps each step from passing below zero.
  EXPECT_EQ(r.project, tokens(first.project) + tokens(prompt.base) - r.instructions);
  // The offers and the ready list stand in the opening message but are counted with the capability
  // text of the system prompt, since all three tell the model what it can call. They have to be
  // taken off the task in return.
  EXPECT_EQ(r.capability_index,
            tokens(prompt.capability_text) + tokens(*first.can_add) + tokens(*first.ready));
  // The digest is counted as the message it becomes, with its heading in front and 4 tokens added
  // for the message itself.
  EXPECT_EQ(r.working_state, tokens("== WORKING STATE ==\nGOAL: map") + 4);
  EXPECT_EQ(r.conversation, tokens(*first.conversation));
  EXPECT_EQ(r.workspace, tokens(*first.workspace));
  EXPECT_EQ(r.rules, tokens(*first.rules));
  EXPECT_EQ(r.skills, tokens(*first.skills));
  EXPECT_EQ(r.memory, tokens(*first.memory));
  const std::uint32_t opening = tokens(rendered) + 4;
  // The task field is what remains of the opening after every section with a field of its own is
  // taken away: the task text, the session line, the headings and the 4 tokens of the message. A
  // section added to the opening but not subtracted here would be counted twice.
  EXPECT_EQ(r.task,
            opening - (tokens(*first.can_add) + tokens(*first.ready) + tokens(*first.workspace) +
                       tokens(first.project) + tokens(*first.conversation) + tokens(*first.rules) +
                       tokens(*first.skills) + tokens(*first.memory)));
  EXPECT_EQ(r.model_output, working.kept_model_output());
  EXPECT_EQ(r.retrieved, 7U);
  EXPECT_EQ(r.ledger, 0U);
  EXPECT_EQ(r.compressed_rounds, 0U);
  // Every tool definition counts towards tool_schemas, the loaded action's included.
  // action_schemas is therefore a part of that sum and must not be added to it.
  std::uint32_t all = 0;
  for (const auto& t : tools) all += events::tool_tokens(t);
  EXPECT_EQ(r.tool_schemas, all);
  EXPECT_EQ(r.action_schemas, events::tool_tokens(tools.back()));
  EXPECT_EQ(r.loaded_actions, 1U);
  EXPECT_EQ(r.total, assembled.total);
  EXPECT_EQ(r.budget, 20000U);
}

TEST(StepReport, PicturesCountInTheOpeningOnlyForAModelThatReadsThem) {
  const auto profile = profile::AgentProfile::defaults();
  const SystemPrompt prompt{.base = "b", .capability_text = "c"};
  const FirstTurn first{.project = "", .session = "s", .task = "look at this"};
  const auto rendered = first.render();
  // Nothing is pinned in this working set. The task count must come from the opening text passed
  // in, not from the set.
  budget::WorkingSet working(6000);
  const std::vector<vok_model::Picture> pictures = {
      vok_model::Picture::from_bytes("image/png", "1"),
      vok_model::Picture::from_bytes("image/png", "2")};
  // Both harnesses get identical report inputs, so a difference between the two counts can come
  // only from the model and its pictures.
  const auto task_of = [&](const Harness& harness) {
    return report(harness, profile,
                  ReportInputs{.prompt = prompt,
                               .digest = "",
                               .first = first,
                               .opening = rendered,
                               .working = working,
                               .retrieved = {},
                               .total = 0,
                               .tools = {},
                               .loaded_actions = 0,
                               .step = 1})
        .task;
  };
  auto reader = std::make_shared<TraitModel>();
  reader->pictures = true;
  reader->window = 100000;
  const auto reads = testing::harness_on(reader, {.pictures = pictures});
  EXPECT_EQ(task_of(plain_harness({.pictures = pictures})), tokens(rendered) + 4);
  // Each picture adds a flat 1600, so two add 3200, whatever their bytes. The other harness holds
  // the same two pictures and adds nothing, because its model is not sent them.
  EXPECT_EQ(task_of(reads), tokens(rendered) + 4 + 2 * 1600);
  // Without a configured budget, a quarter of the model's window.
  EXPECT_EQ(report(reads, profile,
                   ReportInputs{.prompt = prompt,
                                .digest = "",
                                .first = first,
                                .opening = rendered,
                                .working = working})
                .budget,
            25000U);
}

// ---- the preview ----

struct PreviewWorld {
  // Declared before the engine because the engine's initialiser reads folder.store, and members
  // are initialised in declaration order.
  testing::StoreFolder folder;
  vok_core::Project project = vok_core::Project::create("Atlas", "map the coast");
  engine::Engine engine = engine::Engine::create(
      folder.store, vok_tools::Registry().with(std::make_shared<DescribedAdapter>(
                        "files", std::vector{action("files.read", "reads a file"),
                                             action("files.convert", "converts a file")})));
  // The lambda is called on the spot: it takes the defaults, names files.read as the one core
  // action and returns the result. That leaves files.convert to be found by matching.
  profile::AgentProfile profile = [] {
    auto p = profile::AgentProfile::defaults();
    p.core_actions = {"files.read"};
    return p;
  }();
  PreviewWorld() { EXPECT_TRUE(folder.store->projects().put(project)); }
};

TEST(ContextPreview, ReportsTheFirstStepWithoutCallingTheModel) {
  PreviewWorld world;
  auto caching = std::make_shared<TraitModel>();  // fails the test if it is called
  caching->caches_whole = true;
  // The chat id ties the harness to the state stored below. The budget of 9000 is used again when
  // the opening is rebuilt for comparison, and the present setting adds to the built-in tools, so
  // the expected list must ask for it too.
  const auto harness =
      testing::harness_on(caching, {.chat = "chat-1", .context_budget = 9000, .present = true});

  vok_core::research::ResearchState stored;
  stored.goal = "chart the bay";
  ASSERT_TRUE(world.folder.store->research().put_state(world.project.id.str(), "chat-1", stored));
  std::vector<std::string> digested;
  // Keeps the goals it is given. One entry at the end shows that the stored state was loaded and
  // that the digest was made once.
  const StateDigest digest = [&](const vok_core::research::ResearchState& state) {
    digested.push_back(state.goal);
    return "GOAL: " + state.goal;
  };
  const MemoryRecall recall = [](std::string_view,
                                 std::uint32_t) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("MEMORY\n\n");
  };

  auto r = preview_context(harness, world.engine, world.profile, world.project.id, "convert files",
                           recall, digest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(digested, (std::vector<std::string>{"chart the bay"}));
  // Step 0 marks a turn that has not begun. With no round run, there is no output, retrieval,
  // ledger or compression to count, and those fields stay at zero.
  EXPECT_EQ(r->step, 0U);
  EXPECT_EQ(r->role, "reason");
  EXPECT_EQ(r->retrieved, 0U);
  EXPECT_EQ(r->ledger, 0U);
  EXPECT_EQ(r->model_output, 0U);
  EXPECT_EQ(r->compressed_rounds, 0U);
  EXPECT_EQ(r->budget, 9000U);
  EXPECT_EQ(r->memory, tokens("MEMORY\n\n"));
  EXPECT_EQ(r->working_state, tokens("== WORKING STATE ==\nGOAL: chart the bay") + 4);

  // The matched action is deferred: it is in the ready list, not among the tools.
  EXPECT_EQ(r->loaded_actions, 1U);
  const auto registry = world.engine.registry();
  // Looks up the definition of the core action alone. If the deferred files.convert had been
  // counted as well, the action schemas would be larger than this.
  const auto core = catalog::action_tooldef(*registry.descriptor("files.read"));
  EXPECT_EQ(r->action_schemas, events::tool_tokens(core));
  std::uint32_t metas = 0;
  // The built-in tools are summed separately, so the full schema count must be exactly these plus
  // the one loaded action.
  for (const auto& t : catalog::meta_tool_defs({.present = true})) metas += events::tool_tokens(t);
  EXPECT_EQ(r->tool_schemas, metas + r->action_schemas);

  // The total is the system prompt, the opening message and the working-state message.
  auto opening = open_turn(harness, world.engine, world.profile, world.project.id, "convert files",
                           9000, recall);
  ASSERT_TRUE(opening);
  EXPECT_NE(opening->rendered.find("- files.convert: converts a file"), std::string::npos);
  const auto system = system_prompt(harness, registry, world.profile).render();
  // working_state already contains the 4 tokens of its own message, so 4 is added just once here,
  // for the opening. Tool schemas are reported in their own field and are not part of this total.
  EXPECT_EQ(r->total, tokens(system) + tokens(opening->rendered) + 4 + r->working_state);
  const auto& f = opening->first;
  // Three sections are subtracted because this turn has no others with a field of their own: no
  // rules, skills, conversation, workspace or offer is set.
  EXPECT_EQ(r->task, tokens(opening->rendered) + 4 - tokens(f.project) - tokens(*f.memory) -
                         tokens(*f.ready));
}

TEST(ContextPreview, WithoutAStoredStateSavesNothing) {
  PreviewWorld world;
  const auto harness = plain_harness({.chat = "fresh"});
  bool called = false;
  // A chat with no stored state still has its digest made, from a default state. A digest function
  // must therefore cope with a state in which nothing is filled in.
  const StateDigest digest = [&](const vok_core::research::ResearchState& state) {
    called = true;
    EXPECT_EQ(state, vok_core::research::ResearchState{});
    return std::string();
  };
  auto r = preview_context(harness, world.engine, world.profile, world.project.id, "", {}, digest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(called);
  EXPECT_EQ(r->loaded_actions, 1U);
  EXPECT_EQ(r->budget, 6000U);  // no configured budget and no window
  // Reading succeeds and finds nothing, which shows that the default state used for the digest was
  // not written back. A preview leaves the chat's stored state as it found it.
  auto state = world.folder.store->research().get_state(world.project.id.str(), "fresh");
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);

  // The preview passes on the error of the opening unchanged, so an unknown project reads the same
  // here as when a turn is opened.
  auto missing = preview_context(harness, world.engine, world.profile, vok_core::ProjectId("gone"),
                                 "", {}, digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: gone");
}

// The working state is read before the opening is built: when it cannot be read, the
// preview ends there, and neither the memory nor anything after it is asked for.
TEST(ContextPreview, AStateThatCannotBeReadEndsItBeforeTheOpening) {
  PreviewWorld world;
  // Removing the table makes the state read fail while the project's own table stays intact. The
  // error can then be traced to that read, and a project lookup would still have worked.
  ASSERT_EQ(vok_test::run_sql(world.folder.dir.path() / "meta.db", "DROP TABLE research_state"),
            "");
  const auto harness = plain_harness({.chat = "chat-1"});
  bool recalled = false;
  const MemoryRecall recall = [&](std::string_view,
                                  std::uint32_t) -> Result<std::optional<std::string>> {
    recalled = true;
    return std::optional<std::string>();
  };
  auto r = preview_context(harness, world.engine, world.profile, world.project.id, "convert",
                           recall, {});
  ASSERT_FALSE(r);
  // Checks the kind and not the wording: a storage failure keeps its Store kind on the way out and
  // is not taken for a chat without saved state, which would have let the preview go on.
  EXPECT_TRUE(std::holds_alternative<AgentError::Store>(r.error().kind())) << r.error();
  EXPECT_FALSE(recalled);
}

}  // namespace
}  // namespace vok_runtime::harness
