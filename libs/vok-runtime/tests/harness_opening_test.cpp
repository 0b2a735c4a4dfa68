// The opening message of a turn: its sections and their texts byte for byte, the project
// block, the workspace context gathered from a real store, the actions loaded before the
// first step, the pinned message, the opening's order and errors, and the memory refresh.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_fakes.hpp"
#include "harness_fakes.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/project.hpp"
#include "vok_core/research.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {
namespace {

using testing::action;
using testing::DescribedAdapter;
using testing::plain_harness;
using testing::StoreFolder;
using testing::TraitModel;
using vok_core::RiskTier;
using vok_core::action::ExecutionMode;
using vok_core::time::DateTime;

// Turns whole seconds since the epoch into a time: at(10) is 10,000,000,000 nanoseconds after it.
// Tests stamp records with it so that newest-first order follows from numbers they choose and not
// from how fast the records were created.
DateTime at(std::int64_t seconds) {
  return DateTime::from_unix_nanos(seconds * 1'000'000'000);
}

// Puts the given actions behind a single adapter, so a test states just the names, summaries and
// risk tiers it needs. Both arguments are taken by value and moved in; the caller's vector is
// untouched unless it was moved in too.
vok_tools::Registry registry_of(std::vector<vok_core::ActionDescriptor> actions,
                                std::string name = "tools") {
  return vok_tools::Registry().with(
      std::make_shared<DescribedAdapter>(std::move(name), std::move(actions)));
}

// A store folder with one project, and an engine on it.
struct World {
  // Must stay declared before the engine: members are built in declaration order, and the
  // constructor hands folder.store to Engine::create. Destruction runs in reverse, so the engine
  // goes before the folder it works on.
  StoreFolder folder;
  vok_core::Project project = vok_core::Project::create("Atlas", "map the coast");
  engine::Engine engine;

  // With no argument the registry is empty, which suits tests about the project or the workspace
  // alone. The project is saved after the engine exists, so the engine has to find it in the store
  // when it is asked for and cannot have it from its creation.
  explicit World(vok_tools::Registry registry = {})
      : engine(engine::Engine::create(folder.store, std::move(registry))) {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function with a void
    // value, which a constructor does not allow. A failed save is therefore reported, and the test
    // still runs on.
    EXPECT_TRUE(folder.store->projects().put(project));
  }
  const vok_core::ProjectId& id() const { return project.id; }
  vok_store::Store& store() { return *folder.store; }
};

// ---- the message ----

TEST(FirstTurn, WithNothingButTheSessionAndTheTaskRendersTwoSections) {
  // An empty project string drops its section just as an unset optional does, heading included.
  // The message then starts straight at the session heading, with no blank line in front.
  const FirstTurn first{.project = "", .session = "terminal: no.", .task = "do it"};
  EXPECT_EQ(first.render(), "== THIS SESSION ==\nterminal: no.\n\n== TASK ==\ndo it");
}

TEST(FirstTurn, RendersEverySectionInItsPlace) {
  // Memory is the one section handed over with its own heading and closing blank line; render puts
  // it in as it stands. The other texts are bare, and render adds heading and separator. Memory
  // text without the final two newlines would run into the SKILLS heading.
  const FirstTurn first{.project = "P",
                        .session = "S",
                        .task = "T",
                        .memory = "== MEMORY ==\nM\n\n",
                        .workspace = "W",
                        .conversation = "C",
                        .rules = "R",
                        .skills = "K",
                        .can_add = "A",
                        .ready = "Y"};
  // One-letter texts make the layout itself the thing compared. The order here differs from the
  // order of the fields above: conversation and rules come before memory, and the task closes the
  // message with no newline after it.
  EXPECT_EQ(first.render(),
            "== PROJECT ==\nP\n\n"
            "== THIS SESSION ==\nS\n\n"
            "== WORKSPACE CONTEXT ==\nW\n\n"
            "== EARLIER IN THIS CONVERSATION ==\nC\n\n"
            "== RULES ==\nR\n\n"
            "== MEMORY ==\nM\n\n"
            "== SKILLS ==\nK\n\n"
            "== CAN BE ADDED ==\nA\n\n"
            "== READY TO CALL ==\nY\n\n"
            "== TASK ==\nT");
}

// ---- the sections ----

TEST(OpeningSections, GoalQueryAndTaskText) {
  auto goal = session::Goal{.request = "build the map", .follow_ups = {}, .earlier = 0};
  const auto with_goal = plain_harness({.goal = goal});
  // Without a goal the query is the message as given. With one, the goal's request comes first and
  // the message follows on its own line, so a short follow-up such as "and the legend" still
  // carries the words of the request it belongs to.
  EXPECT_EQ(goal_query(plain_harness(), "and the legend"), "and the legend");
  EXPECT_EQ(goal_query(with_goal, "and the legend"), "build the map\nand the legend");

  // Neither the default mode nor Auto adds anything to the message. Plan puts its instruction and
  // a blank line in front and keeps the message whole behind it.
  EXPECT_EQ(task_text(plain_harness(), "list files", 6000), "list files");
  const auto plan = plain_harness({.mode = ExecutionMode::Plan});
  EXPECT_EQ(task_text(plan, "list files", 6000),
            "Plan only. Inspect what you need, but do not change project or external state. "
            "Return an actionable plan.\n\nlist files");
  const auto manual = plain_harness({.mode = ExecutionMode::Auto});
  EXPECT_EQ(task_text(manual, "list files", 6000), "list files");

  // The goal's objective is cut at half the budget, within 1000 to 4000 characters.
  const auto long_goal =
      plain_harness({.goal = session::Goal{.request = std::string(5000, 'x'), .follow_ups = {}}});
  // Pairs a budget with the number of characters of the request that must survive. Budget 1000
  // halves to 500 and is raised to 1000; 2001 halves to 1000, the fraction dropped; 2004 gives
  // 1002; 8000 reaches 4000 exactly; 100000 would give 50000 and is held at 4000.
  struct Case {
    std::uint32_t budget;
    std::size_t kept;
  };
  for (const Case c : {Case{1000, 1000}, Case{2000, 1000}, Case{2001, 1000}, Case{2004, 1002},
                       Case{8000, 4000}, Case{100000, 4000}}) {
    const auto text = task_text(long_goal, "ignored", c.budget);
    // Both checks are needed to fix the length. A longer run of x before the ellipsis would also
    // contain this text, so the next check rules out even one character more than expected.
    EXPECT_NE(text.find(std::string(c.kept, 'x') + "\u2026"), std::string::npos) << c.budget;
    EXPECT_EQ(text.find(std::string(c.kept + 1, 'x')), std::string::npos) << c.budget;
    // Once a goal is set, the task text is built from the goal, and the message passed in does not
    // appear in it.
    EXPECT_EQ(text.find("ignored"), std::string::npos);
  }
}

TEST(OpeningSections, RulesTextOnlyWhenTheSelectionHasText) {
  EXPECT_EQ(rules_text(plain_harness()), std::nullopt);
  // A count of omitted rules does not make a section by itself: with two left out and no text, the
  // result is still nullopt, and the heading stays out of the message.
  const auto empty_text =
      plain_harness({.rules = rules::RuleSelection{.refs = {}, .text = "", .omitted = 2}});
  EXPECT_EQ(rules_text(empty_text), std::nullopt);
  const auto with_text =
      plain_harness({.rules = rules::RuleSelection{.refs = {}, .text = "be brief", .omitted = 1}});
  EXPECT_EQ(rules_text(with_text), "be brief");
}

TEST(OpeningSections, SessionLineCountsOnlyWhatTheTurnMayOffer) {
  struct Case {
    std::vector<vok_core::ActionDescriptor> actions;
    ExecutionMode mode;
    bool pictures;
    const char* line;
  };
  // Each row sets the registered actions, the mode and the picture flag against the exact line.
  // The flag is passed to session_line separately, so "pictures" follows the argument while the
  // other three words follow from action names that the mode leaves visible.
  const Case cases[] = {
      {{},
       ExecutionMode::Manual,
       false,
       "terminal: no. local pages: no. pictures: no. Computer: off."},
      {{action("process.start", "", RiskTier::Mutate), action("browser.open"),
        action("computer.click", "", RiskTier::Mutate)},
       ExecutionMode::Manual,
       true,
       "terminal: yes. local pages: yes. pictures: yes. Computer: on."},
      // Plan mode hides state-changing actions that do not stay in plan mode.
      {{action("process.start", "", RiskTier::Mutate), action("browser.open"),
        action("computer.click", "", RiskTier::Mutate, {}, true)},
       ExecutionMode::Plan,
       false,
       "terminal: no. local pages: yes. pictures: no. Computer: on."},
      // Exact names only; "computer." itself counts, "computers.x" does not.
      {{action("process.started"), action("browser.open.tab"), action("computers.x")},
       ExecutionMode::Auto,
       false,
       "terminal: no. local pages: no. pictures: no. Computer: off."},
      {{action("computer.")},
       ExecutionMode::Manual,
       false,
       "terminal: no. local pages: no. pictures: no. Computer: on."},
  };
  for (const auto& c : cases) {
    const auto harness = plain_harness({.mode = c.mode});
    // A new registry is built for every row, so no action from one row can turn a "no" into a
    // "yes" in the next.
    EXPECT_EQ(session_line(registry_of(c.actions), c.pictures, harness), c.line);
  }
}

TEST(OpeningSections, ReadyBlockListsKnownNamesWithTheirSummaries) {
  const auto registry =
      registry_of({action("files.read", "reads a file"), action("files.list", "lists a folder")});
  // The output follows the order of this list and not that of the registry: files.list comes first
  // here though it was registered second. The unregistered name in the middle vanishes without
  // leaving an empty line.
  const std::vector<std::string> names = {"files.list", "gone.away", "files.read"};
  EXPECT_EQ(ready_block(plain_harness(), registry, names),
            "Already loaded; call these directly, without load_action:\n"
            "- files.list: lists a folder\n"
            "- files.read: reads a file");
  // The heading depends on the list having entries, not on their being known: a list holding just
  // an unknown name still yields the heading, while an empty list yields no block at all.
  const std::vector<std::string> unknown = {"gone.away"};
  EXPECT_EQ(ready_block(plain_harness(), registry, unknown),
            "Already loaded; call these directly, without load_action:");
  EXPECT_EQ(ready_block(plain_harness(), registry, {}), std::nullopt);
  // The harness setting wins over the names: the same list that gave two lines above gives nullopt
  // when the ready list is switched off.
  const auto off = plain_harness({.ready_list = false});
  EXPECT_EQ(ready_block(off, registry, names), std::nullopt);
}

TEST(OpeningSections, TaskMessageSendsPicturesOnlyToAModelThatReadsThem) {
  // The second argument is the raw content, so bytes() must give back the same three characters.
  // No real image is needed, since the test compares the bytes and does not decode them.
  const std::vector<vok_model::Picture> pictures = {
      vok_model::Picture::from_bytes("image/png", "png")};
  EXPECT_EQ(task_message(plain_harness(), "look").content, "look");

  // The harness is the same apart from its model, so the difference between the two results comes
  // from the model's pictures trait. Here the text stays untouched and the picture travels beside
  // it.
  auto reader = std::make_shared<TraitModel>();
  reader->pictures = true;
  const auto sent = task_message(testing::harness_on(reader, {.pictures = pictures}), "look");
  EXPECT_EQ(sent.content, "look");
  ASSERT_EQ(sent.pictures.size(), 1U);
  EXPECT_EQ(sent.pictures[0].bytes(), "png");

  const auto not_sent = task_message(plain_harness({.pictures = pictures}), "look");
  // A model that does not take pictures gets a note on a new line in place of the image, and the
  // picture list is emptied. The user's message thus still shows that something was attached.
  EXPECT_EQ(not_sent.content, "look\n(an image was attached, but this model is not sent images)");
  EXPECT_TRUE(not_sent.pictures.empty());
  EXPECT_EQ(not_sent.role, vok_model::Role::User);
}

// ---- the project block ----

TEST(ProjectBlock, AProjectWithoutArtifacts) {
  World world;
  auto block = project_block(plain_harness(), world.engine, world.id());
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(*block,
            "Project: Atlas \u2014 map the coast\n"
            "Artifacts: none yet (ingest a file or capture one first).");
}

TEST(ProjectBlock, ListsTheNewestTwelveArtifactsAndCountsTheRest) {
  World world;
  // Thirteen is one more than the block lists, so exactly one falls into the count at the end. The
  // zero-padded number keeps the ids equally long, and alternating kinds covers both a fixed kind
  // and a free one, which is printed by its own name.
  for (int i = 0; i < 13; ++i) {
    auto a = vok_core::Artifact::create(
        vok_core::ArtifactId(fmt::format("{:02}aaaaaaaaaaaaaaaaaaaaaaaa", i)),
        i % 2 == 0 ? vok_core::artifact::ArtifactKind(vok_core::artifact::ArtifactKind::Fixed::Text)
                   : vok_core::artifact::ArtifactKind::other("markdown"),
        fmt::format("file{}.txt", i), 10, vok_core::artifact::Ingested{"x"});
    // Overwrites the creation time before the artifact is saved. Artifact 12 gets second 1012 and
    // is the newest; artifact 0 gets 1000 and is the oldest.
    a.created_at = at(1000 + i);
    ASSERT_TRUE(world.store().projects().put_artifact(world.id().str(), a));
  }
  auto block = project_block(plain_harness(), world.engine, world.id());
  ASSERT_TRUE(block) << block.error();
  std::string expected =
      "Project: Atlas \u2014 map the coast\n"
      "Artifacts, newest first (pass `art:<id>` as the `artifact` argument):\n";
  // Counts down from 12 to 1, twelve lines in newest-first order. Number 0 is the one behind "+1
  // more". The id is printed shortened, though it was stored in full.
  for (int i = 12; i >= 1; --i) {
    expected += fmt::format("  - art:{:02}aaaaaaaaaa file{}.txt ({})\n", i, i,
                            i % 2 == 0 ? "text" : "markdown");
  }
  expected += "  (+1 more; search_evidence finds them by content or name)";
  EXPECT_EQ(*block, expected);
}

TEST(ProjectBlock, AMissingProjectIsProjectNotFoundAndAnEmptyTargetStays) {
  World world;
  // A well-formed id with no project behind it comes back as an error naming that id, so the
  // caller can tell it from a project that merely has no artifacts.
  auto missing = project_block(plain_harness(), world.engine, vok_core::ProjectId("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nowhere");

  // With an empty target the block keeps the dash and the space after it, while the workspace
  // context's label drops both. The two texts are formed separately, so a change to one does not
  // carry over to the other.
  auto bare = vok_core::Project::create("Bare", "");
  ASSERT_TRUE(world.store().projects().put(bare));
  auto block = project_block(plain_harness(), world.engine, bare.id);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->starts_with("Project: Bare \u2014 \nArtifacts: none yet")) << *block;
  // The workspace context's project line is then the name alone.
  auto context = build_workspace_context(plain_harness(), world.engine, bare.id);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->project_label, "Bare");
}

// ---- the workspace context ----

struct FocusedWorld : World {
  // No artifact is saved under this id. The tests connect to it through the lists in the stored
  // invocations and through the focus, so gathering evidence must work from the id alone.
  vok_core::ArtifactId artifact{std::string("f0cafe0000000000000000000000000a")};

  // A call touching the artifact (produced or consumed) or not, and its card at `when`.
  vok_core::InvocationId call(bool produced, bool consumed, std::int64_t when,
                              std::vector<std::string> identifiers = {}) {
    // The arguments are a null JSON value: what ties a call to the artifact in these tests is the
    // produced and consumed lists, or the card's identifiers.
    auto inv = vok_core::Invocation::create("tools.look", RiskTier::Read, vok_core::json::Value());
    if (produced) inv.produced.push_back(artifact);
    if (consumed) inv.consumed.push_back(artifact);
    // The invocation is stored first, then the card that carries its id. The context joins the
    // two: the card supplies time, text and identifiers, the invocation says which artifacts were
    // touched.
    EXPECT_TRUE(store().invocations().create(id().str(), inv));
    // The text has two lines on purpose. Evidence lines show just the first, so "more" must not
    // turn up in what line_of builds.
    auto card = vok_core::research::EvidenceCard::create(inv.id, "tools.look", true,
                                                         fmt::format("seen at {}\nmore", when))
                    .with_identifiers(std::move(identifiers));
    card.created_at = at(when);
    EXPECT_TRUE(store().research().put_card(id().str(), card));
    return inv.id;
  }

  // Builds a harness whose focus is a file at notes.md with a selection on it. Marks become JSON
  // strings, and with on_artifact false the surface keeps its path but names no artifact, which is
  // enough to stop the gathering.
  Harness focused(std::map<std::string, std::string> marks = {}, bool on_artifact = true) {
    vok_core::Focus focus;
    focus.surface = vok_core::SurfaceRef{
        .kind_tag = "file", .title = "", .artifact = {}, .path = "notes.md", .locator = {}};
    if (on_artifact) focus.surface->artifact = artifact;
    vok_core::Selection selection;
    for (auto& [k, v] : marks) selection.marks[k] = vok_core::json::Value(v);
    selection.text = "selected";
    focus.selection = selection;
    return plain_harness({.focus = focus});
  }
};

// The expected form of one evidence line: the first eight characters of the invocation id, the
// action's name, and the first line of the card's text.
std::string line_of(const vok_core::InvocationId& id, std::int64_t when) {
  return fmt::format("[inv:{}] tools.look \u2014 seen at {}", id.str().substr(0, 8), when);
}

TEST(WorkspaceContext, GathersEvidenceAboutTheFocusedArtifactNewestFirst) {
  FocusedWorld world;
  // The cards are stored with times 10, 30, 40, 20 and 50, not in time order, so the expected
  // order can come from the creation time but not from the order of insertion.
  const auto produced = world.call(true, false, 10);
  const auto consumed = world.call(false, true, 30);
  (void)world.call(false, false, 40, {"other"});
  // Named by the selection (any letter case); a one-character value names nothing.
  const auto named = world.call(false, false, 20, {"lib::PARSE_header_v2"});
  (void)world.call(false, false, 50, {"q-thing"});

  // The symbol is trimmed and compared without regard to case, and it may sit inside a longer
  // identifier: "  Parse_Header " matches "lib::PARSE_header_v2". The value "q" is too short to
  // count, or the card "q-thing" at 50 would lead the list.
  const auto harness = world.focused({{"symbol", "  Parse_Header "}, {"x", "q"}});
  auto context = build_workspace_context(harness, world.engine, world.id());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->project_label, "Atlas \u2014 map the coast");
  ASSERT_TRUE(context->artifact_id);
  EXPECT_EQ(*context->artifact_id, world.artifact);
  EXPECT_EQ(context->focus, harness.settings().focus);
  // Times 30, 20 and 10 remain. The newer cards at 40 and 50 are missing because neither touches
  // the artifact nor carries a matching identifier; being recent is not enough.
  EXPECT_EQ(
      context->evidence_lines,
      (std::vector<std::string>{line_of(consumed, 30), line_of(named, 20), line_of(produced, 10)}));
}

TEST(WorkspaceContext, AFocusWithoutAnArtifactGathersNothing) {
  FocusedWorld world;
  (void)world.call(true, false, 10, {"parse_header"});
  // The stored card would match twice over, by the artifact it produced and by its identifier.
  // Without an artifact in the focus, even the matching mark brings in nothing.
  const auto harness = world.focused({{"symbol", "parse_header"}}, false);
  auto context = build_workspace_context(harness, world.engine, world.id());
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->evidence_lines.empty());
  EXPECT_FALSE(context->artifact_id);
  // A focus of null marks only is no focus: nothing to say about it.
  vok_core::Focus blank;
  // A selection exists here, yet its one mark holds null and it has no text. The context drops
  // such a focus altogether, so the digest is nullopt and the opening gets no workspace section.
  blank.selection = vok_core::Selection{};
  blank.selection->marks["symbol"] = vok_core::json::Value();
  auto unfocused =
      build_workspace_context(plain_harness({.focus = blank}), world.engine, world.id());
  ASSERT_TRUE(unfocused);
  EXPECT_EQ(unfocused->focus, std::nullopt);
  EXPECT_EQ(unfocused->digest(kEvidenceShown), std::nullopt);
  // No focus and a missing project: an empty context, no error.
  auto none = build_workspace_context(plain_harness(), world.engine, vok_core::ProjectId("zz"));
  // The missing project is an error for project_block but not here: with nothing focused, the
  // context comes back empty with a blank label. An opening for an unknown project must therefore
  // get its error from the project block.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->project_label, "");
  EXPECT_EQ(none->digest(kEvidenceShown), std::nullopt);
}

TEST(WorkspaceContext, StopsAtEightLinesAndTheDigestShowsSix) {
  FocusedWorld world;
  // Nine cards at seconds 100 to 108. Newest first, the limit of eight keeps 108 down to 101 and
  // lets 100 go.
  for (int i = 0; i < 9; ++i) (void)world.call(true, false, 100 + i);
  auto context = build_workspace_context(world.focused(), world.engine, world.id());
  ASSERT_TRUE(context);
  ASSERT_EQ(context->evidence_lines.size(), 8U);
  EXPECT_TRUE(context->evidence_lines.front().ends_with("seen at 108"));
  EXPECT_TRUE(context->evidence_lines.back().ends_with("seen at 101"));
  const auto digest = context->digest(kEvidenceShown);
  ASSERT_TRUE(digest);
  // The remainder counts gathered lines and not stored cards: eight gathered less six shown is 2,
  // and the ninth card is not mentioned.
  EXPECT_NE(digest->find("(+2 more"), std::string::npos) << *digest;
}

// ---- the starting actions ----

TEST(StartingActions, CoreActionsThenTheBestMatches) {
  const auto registry = registry_of({action("files.read", "reads a file"),
                                     action("files.write", "writes a file", RiskTier::Mutate),
                                     action("image.convert", "converts a picture"),
                                     action("image.resize", "resizes a picture"),
                                     action("image.erase", "erases a picture", RiskTier::Mutate)});
  auto profile = profile::AgentProfile::defaults();
  // Covers the awkward entries a profile may hold: a name that is not registered and a repeated
  // one. core_loaded skips the first, keeps one copy of the second, and leaves the rest in the
  // profile's order.
  profile.core_actions = {"files.read", "ghost.action", "files.write", "files.read"};

  EXPECT_EQ(core_loaded(registry, profile),
            (std::vector<std::string>{"files.read", "files.write"}));

  const auto harness = plain_harness();
  // "image" fits three actions and "convert" lifts image.convert to the front. Two places are left
  // for matches by default, so image.erase takes the second and image.resize is cut, although it
  // was registered earlier. Core actions come first and do not use up those places.
  auto start = starting_actions(harness, registry, profile, "convert image");
  // Equal scores go by name.
  EXPECT_EQ(start.loaded, (std::vector<std::string>{"files.read", "files.write", "image.convert",
                                                    "image.erase"}));
  EXPECT_TRUE(start.deferred.empty());

  // A preload of 0 switches off the matching but not the core actions.
  EXPECT_EQ(
      starting_actions(plain_harness({.preload = 0}), registry, profile, "convert image").loaded,
      (std::vector<std::string>{"files.read", "files.write"}));

  // Plan mode leaves out what changes state.
  const auto plan = plain_harness({.preload = 3, .mode = ExecutionMode::Plan});
  EXPECT_EQ(starting_actions(plan, registry, profile, "erase image").loaded,
            (std::vector<std::string>{"files.read", "image.convert", "image.resize"}));
  // Availability needs two things: the name must be registered and the mode must permit it. The
  // same action is refused in Plan and allowed by default, while an unregistered name is refused
  // even in the default mode.
  EXPECT_FALSE(action_available(plan, registry, "image.erase"));
  EXPECT_TRUE(action_available(harness, registry, "image.erase"));
  EXPECT_FALSE(action_available(harness, registry, "ghost.action"));

  // A model that caches the system prompt whole gets the matches from the second step on.
  auto caching = std::make_shared<TraitModel>();
  caching->caches_whole = true;
  auto deferring =
      starting_actions(testing::harness_on(caching), registry, profile, "convert image");
  // The matches are the same two as for the other model; what changes is the list they land in. A
  // caller that reads just the loaded list would miss them on such a model.
  EXPECT_EQ(deferring.loaded, (std::vector<std::string>{"files.read", "files.write"}));
  EXPECT_EQ(deferring.deferred, (std::vector<std::string>{"image.convert", "image.erase"}));
}

TEST(StartingActions, TheFocusedPathWidensTheQuery) {
  const auto registry = registry_of({action("sheet.chart", "charts a table")});
  vok_core::Focus focus;
  focus.surface = vok_core::SurfaceRef{
      .kind_tag = "file", .title = "", .artifact = {}, .path = "sheet chart", .locator = {}};
  // None of the default profile's core actions is registered here, so the loaded list can hold
  // nothing but matches. "hello" matches nothing alone; with the focused path "sheet chart" added
  // to the query, sheet.chart is found.
  const auto profile = profile::AgentProfile::defaults();
  EXPECT_TRUE(starting_actions(plain_harness(), registry, profile, "hello").loaded.empty());
  EXPECT_EQ(starting_actions(plain_harness({.focus = focus}), registry, profile, "hello").loaded,
            (std::vector<std::string>{"sheet.chart"}));
}

// ---- the opening ----

TEST(OpenTurn, BuildsTheMessageAndPinsIt) {
  World world(registry_of(
      {action("files.read", "reads a file"), action("image.convert", "converts a picture")}));
  auto profile = profile::AgentProfile::defaults();
  profile.core_actions = {"files.read"};
  // No goal, focus or acquisition provider is set, so the query is the plain message, and the
  // workspace and CAN BE ADDED sections stay out of the expected text.
  auto harness =
      plain_harness({.conversation = "we spoke before",
                     .rules = rules::RuleSelection{.refs = {}, .text = "be brief", .omitted = 1},
                     .skills = "- skill one"});
  std::vector<std::pair<std::string, std::uint32_t>> asked;
  // Records each request by reference, so the test can check afterwards that memory was asked for
  // exactly once, with the message as the query and the turn's whole budget of 6000. The text it
  // returns already has its heading and closing blank line.
  const MemoryRecall recall = [&](std::string_view query,
                                  std::uint32_t budget) -> Result<std::optional<std::string>> {
    asked.emplace_back(query, budget);
    return std::optional<std::string>("== PROJECT MEMORY ==\n- likes maps\n\n");
  };

  auto opening =
      open_turn(harness, world.engine, profile, world.id(), "convert image", 6000, recall);
  ASSERT_TRUE(opening) << opening.error();
  const std::string expected =
      "== PROJECT ==\nProject: Atlas \u2014 map the coast\n"
      "Artifacts: none yet (ingest a file or capture one first).\n\n"
      "== THIS SESSION ==\nterminal: no. local pages: no. pictures: no. Computer: off.\n\n"
      "== EARLIER IN THIS CONVERSATION ==\nwe spoke before\n\n"
      "== RULES ==\nbe brief\n\n"
      "== PROJECT MEMORY ==\n- likes maps\n\n"
      "== SKILLS ==\n- skill one\n\n"
      "== READY TO CALL ==\nAlready loaded; call these directly, without load_action:\n"
      "- files.read: reads a file\n- image.convert: converts a picture\n\n"
      "== TASK ==\nconvert image";
  // The rendered text, a fresh render of the sections and the pinned message must agree byte for
  // byte. The sections are kept so that a later refresh can render again, and the pinned copy is
  // what the working set holds.
  EXPECT_EQ(opening->rendered, expected);
  EXPECT_EQ(opening->first.render(), expected);
  ASSERT_TRUE(opening->working.pinned());
  EXPECT_EQ(opening->working.pinned()->content, expected);
  EXPECT_EQ(opening->working.budget(), 6000U);
  EXPECT_EQ(opening->actions.loaded, (std::vector<std::string>{"files.read", "image.convert"}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint32_t>>{{"convert image", 6000}}));

  // Before the next step only the memory changes.
  FirstTurn first = opening->first;
  // The working set is moved out, so opening->working must not be used after this line. The
  // sections are copied, and refresh_opening then updates the copy and the moved set together.
  auto working = std::move(opening->working);
  // An empty optional inside a successful result means there is nothing to recall. It is no
  // failure: the refresh goes through and takes the old memory section away.
  const MemoryRecall forgot = [](std::string_view,
                                 std::uint32_t) -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  auto again = refresh_opening(harness, first, working, "convert image", 6000, forgot);
  ASSERT_TRUE(again);
  std::string without_memory = expected;
  // Cuts the memory section with its heading and blank line out of the earlier text. Comparing
  // with the remainder shows that the other sections, the task included, were left byte for byte
  // as they were.
  without_memory.erase(without_memory.find("== PROJECT MEMORY =="),
                       std::string("== PROJECT MEMORY ==\n- likes maps\n\n").size());
  EXPECT_EQ(*again, without_memory);
  EXPECT_EQ(working.pinned()->content, without_memory);
  EXPECT_FALSE(first.memory);
}

TEST(OpenTurn, ErrorsEndItInOrder) {
  World world;
  const auto profile = profile::AgentProfile::defaults();
  // The counter shows how far each attempt got, which the error alone would not: 0 after the
  // missing project, 1 after the failed opening, 2 after the failed refresh.
  int recalled = 0;
  const MemoryRecall failing = [&](std::string_view,
                                   std::uint32_t) -> Result<std::optional<std::string>> {
    ++recalled;
    return std::unexpected(AgentError::plugin("memory is unreadable"));
  };
  // The project is read before the memory is recalled.
  auto missing = open_turn(plain_harness(), world.engine, profile, vok_core::ProjectId("nope"),
                           "hi", 6000, failing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
  EXPECT_EQ(recalled, 0);

  auto failed = open_turn(plain_harness(), world.engine, profile, world.id(), "hi", 6000, failing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("memory is unreadable"), std::string::npos);
  EXPECT_EQ(recalled, 1);

  // A later step's refresh fails the same way and leaves the pinned message as it was.
  auto opened = open_turn(plain_harness(), world.engine, profile, world.id(), "hi", 6000, {});
  ASSERT_TRUE(opened);
  auto refreshed =
      refresh_opening(plain_harness(), opened->first, opened->working, "hi", 6000, failing);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(recalled, 2);
  // The recall has to succeed before anything is replaced. If the pinned message were cleared or
  // rendered first, a failed refresh would leave the turn with a different opening from the one it
  // began with.
  EXPECT_EQ(opened->working.pinned()->content, opened->rendered);
}

TEST(OpenTurn, PlanModeAndTheAcquisitionOffer) {
  World world(registry_of({action("files.write", "writes", RiskTier::Mutate)}));
  auto profile = profile::AgentProfile::defaults();
  profile.core_actions = {"files.write"};

  // A provider that is active and has something to offer. The opening takes the text of offer() as
  // it stands; the remaining methods return fixed values because the interface requires them.
  struct Offering final : acquire::AcquisitionProvider {
    std::string find(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
    std::string propose(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
    acquire::AcquisitionResult acquire(std::string_view, bool,
                                       const vok_os::sync::CancelToken&) override {
      return {};
    }
    bool active() override { return true; }
    std::optional<std::string> offer() override { return "- computer: drive the screen"; }
    bool knows(std::string_view) override { return true; }
    bool asks_a_person(std::string_view) override { return true; }
  };
  profile.acquisition = std::make_shared<Offering>();

  // Outside plan mode the offer reaches the message and the Mutate core action is loaded. This is
  // the counterpart that shows the absences below come from the mode and not from the profile.
  auto manual = open_turn(plain_harness(), world.engine, profile, world.id(), "go", 6000, {});
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->first.can_add, "- computer: drive the screen");
  EXPECT_NE(manual->rendered.find("== CAN BE ADDED ==\n- computer: drive the screen\n\n"),
            std::string::npos);
  EXPECT_EQ(manual->actions.loaded, (std::vector<std::string>{"files.write"}));

  const auto plan_harness = plain_harness({.mode = ExecutionMode::Plan});
  auto plan = open_turn(plan_harness, world.engine, profile, world.id(), "go", 6000, {});
  ASSERT_TRUE(plan);
  // Plan leaves the offer out though the provider is still active. files.write is hidden as well,
  // so nothing is loaded, and with an empty list the READY TO CALL section goes too.
  EXPECT_FALSE(plan->first.can_add);
  EXPECT_TRUE(plan->actions.loaded.empty());
  EXPECT_FALSE(plan->first.ready);
  EXPECT_TRUE(plan->first.task.starts_with("Plan only."));
}

}  // namespace
}  // namespace vok_runtime::harness
