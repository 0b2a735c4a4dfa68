// The facade's per-turn operations on real store roots: rules, memory and instructions,
// past conversations, skills, turn tools and per-agent services, the acquisition provider of
// an owner, and the wrappers over conversations and projects. None of them changes the
// facade's engine or profile.
#include <fstream>

#include <gtest/gtest.h>

#include "sdk_fixtures.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {
namespace {

using testing::Acquirer;
using testing::action_names;
using testing::Agents;
using testing::Facade;
using testing::Named;
using vok_core::rules::Rule;
using vok_core::rules::RuleBinding;
using vok_core::rules::RuleScope;
using vok_core::rules::RuleSet;

// Records one finished turn in the conversation.
void record_turn(const Vok& vok, Session& s, std::string input, std::string answer) {
  // Stores the turn through the session's own begin and record steps, so no model runs and the
  // answer text is the caller's. Both steps take the same input.
  const auto& engine = *vok.engine();
  VOK_MUST(s.begin_turn(engine, input));
  HarnessOutcome outcome;
  outcome.answer = std::move(answer);
  VOK_MUST(s.record_turn(engine, input, outcome));
}

// The fixture is built anew for each test, so what a test changes through `parts_mut()` or writes
// to the store never reaches the next one.
class Operations : public ::testing::Test {
 protected:
  // The folder is resolved from the store by project id, so the files a test writes land in the
  // workspace that the store gives for this project.
  void SetUp() override {
    project = f.project();
    folder = VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));
  }
  // Puts one rule set in force for the fixture's project. The rule is marked `always`, so it is
  // selected even when the message shares no word with its text or its tag.
  void bind_rules() {
    const vok_runtime::rules::RuleBook book(f.vok.engine()->store());
    VOK_MUST(book.put(RuleSet{.name = "style",
                              .version = 0,
                              .description = "how we write",
                              .rules = {Rule{.id = "units",
                                             .text = "Report lengths in metres.",
                                             .tags = {"units"},
                                             .always = true}}}));
    // The binding finds the set by name, so this must match the name put above. Its scope is this
    // one project, which is why a second project in the same store gets no rules tool.
    VOK_MUST(book.bind(RuleBinding{.ruleset = "style",
                                   .version = std::nullopt,
                                   .scope = RuleScope::project(project.id.str())}));
  }
  // Parent folders are made first because an output stream does not create them. The stream is a
  // temporary, so it is flushed and closed before the next statement reads the file.
  void write(const std::filesystem::path& sub, const std::string& text) {
    std::filesystem::create_directories((folder / sub).parent_path());
    std::ofstream(folder / sub) << text;
  }

  Facade f;
  vok_core::Project project;
  // Resolved once in `SetUp`. It keeps pointing at the first folder even if a test later stores
  // another workspace for the project.
  std::filesystem::path folder;
};

TEST_F(Operations, RulesWithoutBindingsInstructionsOrMemoryChangeNothing) {
  auto [engine, selection] =
      VOK_MUST(wiring::with_rules(f.vok, project.id, project.id, "measure the hall"));
  // Getting the facade's own engine back, not an equal one, is the sign that nothing was added.
  EXPECT_EQ(engine, f.vok.engine());
  EXPECT_FALSE(selection);
}

TEST_F(Operations, MemoryInForceOffersTheMemoryTool) {
  // A memory from a person has to name a conversation as its source, so one is started here just
  // for its id.
  VOK_MUST(f.store().memories().record(
      project.id.str(), "Units", "Use metric units.",
      vok_core::memory::PersonSource{VOK_MUST(f.vok.start_session(project.id)).record.id},
      std::nullopt));
  auto [engine, selection] =
      VOK_MUST(wiring::with_rules(f.vok, project.id, project.id, "measure the hall"));
  EXPECT_NE(engine, f.vok.engine());
  // The tool sits on a separate engine made for the turn. The last check of this test shows that
  // the facade's registry stays empty.
  EXPECT_EQ(action_names(engine->registry()), (std::vector<std::string>{"memory.suggest"}));
  // Memory brings a tool but no selected text, unlike bound rules and instruction files.
  EXPECT_FALSE(selection);
  EXPECT_TRUE(f.vok.engine()->registry().adapters().empty());
}

TEST_F(Operations, BoundRulesAndInstructionsMakeOneSelectionAndTheRulesTool) {
  bind_rules();
  write("AGENTS.md", "# Build\nRun the tests before every commit.\n");
  auto [engine, selection] =
      VOK_MUST(wiring::with_rules(f.vok, project.id, project.id, "build and commit"));
  ASSERT_TRUE(selection);
  // An assertion rather than an expectation, because the lines below index both entries.
  ASSERT_EQ(selection->refs.size(), 2u);
  // Instructions come before bound rules, in the references and in the text alike. An instruction
  // section is known by its file name as the set, a bound rule by its own id.
  EXPECT_EQ(selection->refs[0].set, "AGENTS.md");
  EXPECT_EQ(selection->refs[1].id, "units");
  EXPECT_NE(selection->text.find("Run the tests before every commit."), std::string::npos)
      << selection->text;
  EXPECT_NE(selection->text.find("Report lengths in metres."), std::string::npos);
  // Both fragments were found above, so comparing their positions really compares order.
  EXPECT_LT(selection->text.find("Run the tests"), selection->text.find("Report lengths"));
  EXPECT_EQ(action_names(engine->registry()),
            (std::vector<std::string>{"rules.lookup", "rules.get"}));

  // Instructions alone: a selection without the rules tool.
  const auto other = f.project("other");
  const auto other_folder =
      VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), other.id.str()));
  std::ofstream(other_folder / "AGENTS.md") << "# Style\nShort lines.\n";
  auto [plain, instructions] = VOK_MUST(wiring::with_rules(f.vok, other.id, other.id, "style"));
  // The binding belongs to the first project, so there is nothing to look up here: the text is
  // selected, yet the engine stays the facade's own.
  EXPECT_EQ(plain, f.vok.engine());
  ASSERT_TRUE(instructions);
  EXPECT_NE(instructions->text.find("Short lines."), std::string::npos);
  ASSERT_EQ(instructions->refs.size(), 1u);
  EXPECT_EQ(instructions->refs[0].set, "AGENTS.md");
}

TEST_F(Operations, InstructionFilesAreTheFacadesAndAMissingWorkspaceHasNone) {
  write("RULES.md", "# Use\nPrefer tabs.\n");
  write("AGENTS.md", "# Use\nPrefer spaces.\n");
  // This replaces the list of file names. `AGENTS.md` still lies in the folder with a section of
  // the same title, but is no longer read.
  f.vok.parts_mut().instruction_files = {"RULES.md"};
  auto [engine, selection] = VOK_MUST(wiring::with_rules(f.vok, project.id, project.id, "indent"));
  ASSERT_TRUE(selection);
  EXPECT_NE(selection->text.find("Prefer tabs."), std::string::npos);
  EXPECT_EQ(selection->text.find("Prefer spaces."), std::string::npos);

  // A project whose own workspace folder is gone: no instructions, no error.
  vok_core::Project gone = project;
  // This path is never created, so the stored workspace points at a folder that does not exist.
  gone.workspace = (f.root / "gone").string();
  // `with_rules` is given only ids, so the change has to be in the store to take effect.
  // `RULES.md` still exists in the earlier folder, and the empty result shows that it is not used
  // in its place.
  VOK_MUST(f.store().projects().put(gone));
  auto [same, none] = VOK_MUST(wiring::with_rules(f.vok, project.id, project.id, "indent"));
  EXPECT_FALSE(none);
}

TEST_F(Operations, PastConversationsAreOfferedOnlyWhenThereAreOthers) {
  Session only = VOK_MUST(f.vok.start_session(project.id));
  // The only stored conversation is the asking one, which does not count as a past one.
  auto [engine, offered] = VOK_MUST(wiring::with_conversations(f.vok, f.vok.engine(), only));
  EXPECT_FALSE(offered);
  EXPECT_EQ(engine, f.vok.engine());

  // Despite its name, this conversation is started after `only`. What counts is that it is another
  // one, not that it is older.
  Session earlier = VOK_MUST(f.vok.start_session(project.id));
  record_turn(f.vok, earlier, "plan the hall", "The hall is 12 m long.\nDone.");
  auto [view, now_offered] = VOK_MUST(wiring::with_conversations(f.vok, f.vok.engine(), only));
  EXPECT_TRUE(now_offered);
  EXPECT_EQ(action_names(view->registry()),
            (std::vector<std::string>{"conversations.search", "conversations.read"}));
  EXPECT_TRUE(f.vok.engine()->registry().adapters().empty());

  // Conversations of tracked work, and those that run in the background, never get the tool.
  for (int variant = 0; variant < 4; ++variant) {
    // Each round starts from a fresh copy of a session that was just offered the tool and changes
    // one field, so that field alone must be enough to withhold it. The change stays in memory and
    // is not stored.
    Session work = only;
    if (variant == 0) work.record.work_item = "task-1";
    if (variant == 1) work.record.execution_scope = project.id;
    if (variant == 2) work.record.execution_managed = true;
    if (variant == 3) work.record.background = true;
    auto [kept, not_offered] = VOK_MUST(wiring::with_conversations(f.vok, f.vok.engine(), work));
    EXPECT_FALSE(not_offered) << variant;
    EXPECT_EQ(kept, f.vok.engine());
  }
}

TEST_F(Operations, SkillsOfTheProjectWithinTheAllowedPatterns) {
  write(".agents/skills/deploy/SKILL.md",
        "---\nname: deploy\ndescription: Ships the site to production.\n---\nRun make deploy.\n");
  // The allowed patterns are still the default here. Since an empty list offers nothing, as
  // checked at the end, the default cannot be empty.
  auto [view, catalog] = wiring::with_skills(f.vok, f.vok.engine(), project.id);
  ASSERT_TRUE(catalog);
  EXPECT_NE(catalog->find("deploy"), std::string::npos) << *catalog;
  EXPECT_NE(catalog->find("Ships the site to production."), std::string::npos);
  EXPECT_EQ(action_names(view->registry()),
            (std::vector<std::string>{"skills.read", "skills.file"}));

  // The pattern does not match "deploy", the only skill in the folder. With no skill left there is
  // neither a catalog nor a new engine.
  f.vok.parts_mut().allowed_skills = {"review"};
  auto [same, none] = wiring::with_skills(f.vok, f.vok.engine(), project.id);
  EXPECT_FALSE(none);
  EXPECT_EQ(same, f.vok.engine());

  // An empty list offers no skill, whatever the folders hold.
  f.vok.parts_mut().allowed_skills.clear();
  auto [untouched, nothing] = wiring::with_skills(f.vok, f.vok.engine(), project.id);
  EXPECT_FALSE(nothing);
  EXPECT_EQ(untouched, f.vok.engine());
}

// The order is fixed: the caller's tools, then an image tool if there is one, then the services in
// the order of `per_agent`.
TEST_F(Operations, TurnToolsAreTheCallersThenEachPerAgentServicesForTheOwner) {
  auto web = std::make_shared<Agents>("web");
  auto browser = std::make_shared<Agents>("browser");
  f.vok.parts_mut().per_agent = {web, browser};
  const std::vector<TurnTools> extra{TurnTools{.adapter = Named::of("notes")}};
  const auto tools = wiring::turn_tools(f.vok, extra, f.vok.parts().router, "session:c1");
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.adapter->name());
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "web", "browser"}));
  // The caller's tool came without a distiller and gets none. The service's tool brings its own,
  // which is called by hand below to show whose it is.
  EXPECT_FALSE(tools[0].distiller);
  ASSERT_TRUE(tools[1].distiller);
  EXPECT_EQ((*tools[1].distiller)("web.use", vok_core::json::Value::object())->first, "by web");
  ASSERT_EQ(web->owners.size(), 1u);
  EXPECT_EQ(web->owners[0].id, "session:c1");
  // A service is given the strong tier of the router passed to the call, together with the owner's
  // id.
  EXPECT_EQ(web->owners[0].provider, f.vok.parts().router.strong());

  // A strong tier that makes images adds the image tool right after the caller's tools.
  auto painter = std::make_shared<testing::Recorded>("[]", "painter", /*images=*/true);
  // The router is an argument, so this call can use another strong model while the facade keeps
  // its own.
  const auto with_image =
      wiring::turn_tools(f.vok, extra, ModelRouter(f.model, painter), "session:c2");
  names.clear();
  for (const auto& t : with_image) names.push_back(t.adapter->name());
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "image", "web", "browser"}));
  EXPECT_FALSE(with_image[1].distiller);
  // `web` has now been asked twice, once for each owner, so the last entry belongs to this call.
  EXPECT_EQ(web->owners.back().provider, painter);

  // The listing shows each service's adapter after the engine's.
  EXPECT_EQ(testing::adapter_names(offered_tools_for(f.vok, project.id.str())),
            (std::vector<std::string>{"web", "browser"}));
}

TEST_F(Operations, WithToolsLoadsEveryTurnToolOnceAndCopiesTheProfileOnlyThen) {
  // Without tools the profile is only borrowed. The address comparison below proves that it is the
  // facade's own object and not an equal copy.
  auto [same, borrowed] = wiring::with_tools(f.vok, f.vok.engine(), {});
  EXPECT_EQ(same, f.vok.engine());
  EXPECT_FALSE(borrowed.copied());
  EXPECT_EQ(&borrowed.get(), &f.vok.parts().profile);

  f.vok.parts_mut().profile.core_actions = {"notes.read"};
  // Counted beforehand so that the check below does not depend on how many distillers the profile
  // starts with.
  const auto distillers = f.vok.parts().profile.distillers.distillers.size();
  vok_runtime::distill::Distiller summary = [](std::string_view, const vok_core::json::Value&) {
    return std::optional<vok_runtime::distill::Distilled>();
  };
  // Two adapters share a name and both have `write`, while `notes.read` is already a core action.
  // This covers both ways in which an action can come up twice.
  const std::vector<TurnTools> tools{
      TurnTools{.adapter = Named::of("notes", {"read", "write"}), .distiller = summary},
      TurnTools{.adapter = Named::of("notes", {"write", "list"})},
  };
  auto [view, profile] = wiring::with_tools(f.vok, f.vok.engine(), tools);
  EXPECT_TRUE(profile.copied());
  // Starting from `notes.read`, the first tool adds only `notes.write` and the second only
  // `notes.list`: five names in, three kept, in order of first appearance.
  EXPECT_EQ(profile.get().core_actions,
            (std::vector<std::string>{"notes.read", "notes.write", "notes.list"}));
  // Only the first of the two tools carries a distiller, so the count grows by one.
  EXPECT_EQ(profile.get().distillers.distillers.size(), distillers + 1);
  // Only action names are merged. Both adapters stay registered, even under the same name.
  EXPECT_EQ(testing::adapter_names(view->registry()), (std::vector<std::string>{"notes", "notes"}));
  EXPECT_EQ(f.vok.parts().profile.core_actions, (std::vector<std::string>{"notes.read"}));
  EXPECT_TRUE(f.vok.engine()->registry().adapters().empty());
}

TEST_F(Operations, AcquisitionOfAnOwner) {
  auto base = std::make_shared<Acquirer>();
  auto offered = std::make_shared<Acquirer>();
  // With no base and no per-agent services there is no provider at all. With a base alone, the
  // next line gets that same object back, unwrapped.
  EXPECT_EQ(wiring::acquisition_for(f.vok, nullptr, "session:c1"), nullptr);
  EXPECT_EQ(wiring::acquisition_for(f.vok, base, "session:c1"), base);

  f.vok.parts_mut().per_agent = {std::make_shared<Agents>("web"),
                                 std::make_shared<Agents>("browser", offered)};
  EXPECT_EQ(wiring::acquisition_for(f.vok, nullptr, "session:c1"), offered);  // not combined
  const auto both = std::dynamic_pointer_cast<vok_runtime::acquire::Sources>(
      wiring::acquisition_for(f.vok, base, "session:c1"));
  ASSERT_NE(both, nullptr);
  // The base comes first and the per-agent provider after it. `web` has none and leaves no empty
  // entry.
  EXPECT_EQ(
      both->providers(),
      (std::vector<std::shared_ptr<vok_runtime::acquire::AcquisitionProvider>>{base, offered}));

  // `owned` gives the turn's profile the owner's provider, on a copy.
  f.vok.parts_mut().profile.acquisition = base;
  // The turn starts out borrowing the facade's profile. `owned` has to copy it before setting the
  // provider, or the combined one would show up in the facade's profile, which is checked below.
  TurnProfile turn(f.vok.parts().profile);
  wiring::owned(f.vok, turn, "session:c1");
  ASSERT_TRUE(turn.copied());
  ASSERT_NE(std::dynamic_pointer_cast<vok_runtime::acquire::Sources>(turn.get().acquisition),
            nullptr);
  EXPECT_EQ(f.vok.parts().profile.acquisition, base);

  // Without a per-agent provider the profile stays borrowed.
  f.vok.parts_mut().per_agent = {std::make_shared<Agents>("web")};
  TurnProfile untouched(f.vok.parts().profile);
  wiring::owned(f.vok, untouched, "session:c1");
  // The base is still set in the profile, and alone it would come back as it is, so there is
  // nothing to write and no copy is made.
  EXPECT_FALSE(untouched.copied());
}

TEST_F(Operations, ConversationsAndProjects) {
  // A project of that name already exists, so it is returned and the second argument is not used
  // to make another. The count of one confirms it.
  const auto again = VOK_MUST(f.vok.find_or_create_project("demo", "ignored"));
  EXPECT_EQ(again.id, project.id);
  EXPECT_EQ(VOK_MUST(f.store().projects().list()).size(), 1u);
  const auto made = VOK_MUST(f.vok.find_or_create_project("fresh", "a new one"));
  EXPECT_NE(made.id, project.id);
  EXPECT_EQ(made.target, "a new one");
  EXPECT_EQ(VOK_MUST(f.store().projects().list()).size(), 2u);

  const auto missing = f.vok.open_session("no-such-conversation");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VokError::Runtime>());
  EXPECT_EQ(missing.error().message(), "conversation not found: no-such-conversation");

  // This has to come before the named session is started, since it checks a project without
  // conversations: an empty result, not an error.
  EXPECT_FALSE(VOK_MUST(f.vok.latest_session(project.id)));
  const Session named = VOK_MUST(
      f.vok.start_named_session(project.id, vok_core::SessionId(std::string("chat-a")), "mock"));
  EXPECT_EQ(named.record.model, std::optional<std::string>("mock"));
  const Session opened = VOK_MUST(f.vok.open_session("chat-a"));
  EXPECT_EQ(opened.record.id, named.record.id);
  EXPECT_EQ(VOK_MUST(f.vok.latest_session(project.id))->record.id, named.record.id);
  // An id that is already taken is an error. The existing conversation is not handed back, unlike
  // `find_or_create_project` with a known name.
  const auto twice =
      f.vok.start_named_session(project.id, vok_core::SessionId(std::string("chat-a")));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<VokError::Runtime>());
}

}  // namespace
}  // namespace vok_sdk
