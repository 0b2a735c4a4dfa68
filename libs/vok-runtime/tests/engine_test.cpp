// The engine record: registration at assembly, the views and what each keeps or replaces,
// the stop state shared by all views, the calls of a work item and the final answer checked
// against external effects.
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_test/joined.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine_fakes.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/plugins/definition.hpp"

namespace vok_runtime::engine {
namespace {

using testing::FakeSource;
using testing::NamedAdapter;
using testing::names;
using testing::StoreFolder;
using vok_core::Invocation;

// Two distinct project ids. They are views, so the tests turn them into strings before comparing
// them with the optional string in a scope.
constexpr std::string_view kProjectA = "6f1c2a0e-8d4b-4c7e-9a55-0b1e2f3a4b5c";
constexpr std::string_view kProjectB = "0e9d8c7b-6a5f-4e3d-8c1b-a9f8e7d6c5b4";

// An engine with no tools on the folder's store. It shares the store with the folder, so calls a
// test writes through the folder are visible to the engine.
Engine fresh(StoreFolder& folder) {
  return Engine::create(folder.store, Registry());
}

// A package that passes validation as long as the id does. Tests start from it and spoil one thing
// at a time, so a change here that made it invalid would turn the expected refusals into different
// ones.
skills::SkillPackage package(std::string id) {
  return {.id = std::move(id),
          .name = "Reports",
          .summary = "",
          .publisher = "Vok",
          .version = "1",
          .skills = {
              {.name = "report",
               .files = {{"SKILL.md", "---\nname: report\ndescription: Writes reports\n---\n"}}}}};
}

TEST(Engine, FreshEngineHoldsOnlyStoreAndRegistry) {
  StoreFolder folder;
  // The one adapter handed in at creation is the one expected back, which shows that creation adds
  // no tools of its own.
  Engine e = Engine::create(folder.store, Registry().with(NamedAdapter::of("files")));
  EXPECT_EQ(e.store(), folder.store);
  EXPECT_EQ(names(e.registry()), (std::vector<std::string>{"files"}));
  EXPECT_TRUE(e.sniffers().empty());
  EXPECT_TRUE(e.sources().empty());
  EXPECT_FALSE(e.plugins());
  EXPECT_FALSE(e.scope().project);
  EXPECT_FALSE(e.scope().work);
  EXPECT_FALSE(e.scope().narration);
  EXPECT_FALSE(e.scope().guard);
  EXPECT_TRUE(e.scope().continuing.empty());
  EXPECT_FALSE(engine::is_stopping(e));
  EXPECT_EQ(e.stopping()->running(), 0u);
}

TEST(Engine, RegistrationRefusesNamesReservedBySources) {
  StoreFolder folder;
  Engine e = fresh(folder);
  engine::Registrar registrar(e);
  auto source = std::make_shared<FakeSource>();
  source->reserved = {"design"};
  // The source has to be added first: the names it reserves are what the registrations below are
  // checked against.
  registrar.add_source(source);

  auto refused = registrar.try_register(NamedAdapter::of("design"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AgentError::Plugin>());
  EXPECT_EQ(refused.error().message(), "Tool namespace `design` is reserved");

  // Two adapters of one name are both kept; the first serves it.
  auto first = NamedAdapter::of("files");
  ASSERT_TRUE(registrar.try_register(first));
  ASSERT_TRUE(registrar.try_register(NamedAdapter::of("files")));
  EXPECT_EQ(names(e.registry()), (std::vector<std::string>{"files", "files"}));
  // Both adapters answer to the same name, so the pointers are compared to tell which one was
  // found. The lookup takes a full action name, not an adapter name.
  EXPECT_EQ(e.registry().adapter_for("files.do"), first);

  // Capturing starts before the call whose log entry is wanted. Unlike try_register,
  // register_adapter hands no refusal back: it logs an error with the refusal's text as a field
  // and leaves the registry at its two adapters.
  vok_os::log::Capture capture;
  registrar.register_adapter(NamedAdapter::of("design"));
  EXPECT_EQ(e.registry().adapters().size(), 2u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vok_os::log::Level::error);
  EXPECT_EQ(events[0].target, "vok_runtime::engine");
  EXPECT_EQ(events[0].message, "tool adapter could not be registered");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"error", "Tool namespace `design` is reserved"}}));
}

// An engine made straight from a store has no plug-in registry, as the fresh engine test shows.
// The refusal must come before anything is written, hence the look for plugins.json afterwards.
TEST(Engine, AddPluginNeedsAStoreRoot) {
  StoreFolder folder;
  Engine e = fresh(folder);
  auto added = engine::add_plugin(e, plugins::PluginSpec::create("notes", "/bin/true"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "this app was not opened on a store root; it has no plugins");
  EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "plugins.json"));
}

TEST(Engine, SkillPackagesAreCappedAndUnique) {
  StoreFolder folder;
  Engine e = fresh(folder);
  engine::Registrar registrar(e);
  // A refused package takes up no place: after this one, 128 more still fit.
  auto bad = registrar.add_skill_package(package("Bad..id"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid skill package id");

  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(registrar.add_skill_package(package(fmt::format("p{}", i)))) << i;
  EXPECT_EQ(e.skill_packages().size(), 128u);
  // The id is well formed and not yet taken, so the refusal can come only from the count, which
  // stands at 128.
  auto full = registrar.add_skill_package(package("new.one"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Duplicate or excessive skill package registration");

  // A second engine with a single package keeps the cap out of play. The message is the same as
  // for a full list, so the two causes can be told apart only by the setup.
  Engine few = fresh(folder);
  engine::Registrar to_few(few);
  ASSERT_TRUE(to_few.add_skill_package(package("reports")));
  EXPECT_EQ(to_few.add_skill_package(package("reports")).error().message(),
            "Duplicate or excessive skill package registration");
  EXPECT_EQ(few.skill_packages().size(), 1u);
}

// Each case spoils one part of a valid package and expects the message of the check that part
// belongs to. The messages differ between id, metadata, skill name and files, so they show which
// check refused.
TEST(Engine, SkillPackageChecksInOrder) {
  struct Case {
    // Changes the package in place; the loop gives each case a newly built one, so no change leaks
    // into the next case.
    std::function<void(skills::SkillPackage&)> change;
    std::string_view refusal;
  };
  // The long id is two parts of 64 characters around a dot, 129 in all. The oversized SKILL.md has
  // 65537 bytes, one more than 65536.
  const std::vector<Case> cases = {
      {[](auto& p) { p.id = "-x"; }, "Invalid skill package id"},
      {[](auto& p) { p.id = vok_test::joined(std::string(64, 'a'), ".", std::string(64, 'b')); },
       "Invalid skill package id"},
      {[](auto& p) { p.id = "a--b"; }, "Invalid skill package id"},
      {[](auto& p) { p.publisher = ""; }, "Invalid skill package metadata"},
      {[](auto& p) { p.skills.clear(); }, "Invalid skill package metadata"},
      {[](auto& p) { p.skills.push_back(p.skills[0]); },
       "Invalid or duplicate packaged skill name"},
      {[](auto& p) {
         // Replaces the whole file map, so the skill still has a file but no longer the one that
         // is required.
         p.skills[0].files = {{"notes.md", "x"}};
       },
       "A packaged skill needs SKILL.md"},
      {[](auto& p) { p.skills[0].files["SKILL.md"] = std::string(65537, 'x'); },
       "SKILL.md is too large"},
  };
  for (const auto& c : cases) {
    auto p = package("ok.id");
    c.change(p);
    auto checked = p.validate();
    // Fatal, since reading the error of a successful result below would not be valid.
    ASSERT_FALSE(checked) << c.refusal;
    EXPECT_TRUE(checked.error().is<AgentError::Plugin>());
    EXPECT_EQ(checked.error().message(), c.refusal);
  }
  // The counterpart to the refused ids: dots, a single hyphen and digits inside the id are
  // accepted.
  EXPECT_TRUE(package("a.b-c.d9").validate());
}

TEST(Engine, ScopedViewsKeepAnEarlierProject) {
  StoreFolder folder;
  Engine e = Engine::create(folder.store, Registry().with(NamedAdapter::of("files")));
  auto source = std::make_shared<FakeSource>();
  source->general = {NamedAdapter::of("design")};
  engine::Registrar(e).add_source(source);

  // scoped_for swaps in the given registry and drops the sources, so the view offers web but
  // neither files nor design. The project is set here because none was set before.
  Engine a = e.scoped_for(Registry().with(NamedAdapter::of("web")), kProjectA);
  EXPECT_EQ(a.scope().project, std::string(kProjectA));
  EXPECT_EQ(names(a.registry()), (std::vector<std::string>{"web"}));
  EXPECT_TRUE(a.sources().empty());
  // A view already bound to a project cannot be moved to another by scoping it again. Without this
  // rule, code holding a view of A could reach B.
  Engine still_a = a.scoped_for(Registry(), kProjectB);
  EXPECT_EQ(still_a.scope().project, std::string(kProjectA));

  // Unlike scoped_for, this keeps the engine's own tools and appends those its sources give for
  // the project: files first, then design. The source has no entry for this project, so the fake
  // answers with its general list. The adapters now sit in the registry, and the view carries no
  // sources.
  Engine turn = e.for_project_turn(kProjectA);
  EXPECT_EQ(turn.scope().project, std::string(kProjectA));
  EXPECT_EQ(names(turn.registry()), (std::vector<std::string>{"files", "design"}));
  EXPECT_TRUE(turn.sources().empty());
  // Scoped to A, a turn of B has no tools and keeps A, so every call through it is refused.
  Engine other = turn.for_project_turn(kProjectB);
  EXPECT_EQ(other.scope().project, std::string(kProjectA));
  EXPECT_TRUE(other.registry().adapters().empty());
}

TEST(Engine, ViewsKeepWhatTheyDoNotReplace) {
  StoreFolder folder;
  auto g = std::make_shared<testing::AllowGuard>();
  // Sets project, guard, narration and continuing one after another, each call returning a view
  // built on the last. Any step that dropped an earlier value would be caught by the checks on the
  // work view below.
  Engine base = fresh(folder)
                    .scoped_for(Registry(), kProjectA)
                    .guarded(g)
                    .narrating("tidying the report")
                    .continuing({"w-0"});
  Engine w = base.for_work("w-1");
  EXPECT_EQ(w.scope().work, "w-1");
  EXPECT_EQ(w.scope().guard, g);
  EXPECT_EQ(w.scope().narration, "tidying the report");
  EXPECT_EQ(w.scope().continuing, (std::vector<std::string>{"w-0"}));
  EXPECT_EQ(w.scope().project, std::string(kProjectA));
  // for_work returns a new view and leaves the one it was called on unchanged.
  EXPECT_FALSE(base.scope().work);

  // The same guard twice stays that guard; another one makes an intersection.
  EXPECT_EQ(w.guarded(g).scope().guard, g);
  auto h = std::make_shared<testing::AllowGuard>();
  auto both = w.guarded(h).scope().guard;
  // Fatal, because the reference cast on the next line throws if the guard is of another type.
  ASSERT_NE(dynamic_cast<guard::Intersection*>(both.get()), nullptr);
  // The guard that was there before stays the first of the pair; the added one does not take its
  // place.
  EXPECT_EQ(dynamic_cast<guard::Intersection&>(*both).first(), g);
}

TEST(Engine, NarrationIsTrimmedAndCut) {
  StoreFolder folder;
  Engine e = fresh(folder);
  // 599 letters and one accented letter make 600 characters but 601 bytes in UTF-8. A limit
  // counted in bytes would cut this text, or split its last letter.
  const std::string six_hundred = std::string(599, 'a') + "\u00e9";
  struct Case {
    std::string text;
    std::optional<std::string> narration;
  };
  // Blanks are trimmed before the length is measured, and they include the wide and the
  // non-breaking space. Exactly 600 characters stay whole; with one more, the first 600 are kept
  // and an ellipsis follows. In the last case a cut made before trimming would spend one of the
  // 600 on the leading space and lose the accented letter.
  const std::vector<Case> cases = {
      {" \t\u3000\n", std::nullopt},
      {"  moving files  ", "moving files"},
      {six_hundred, six_hundred},
      {six_hundred + "b", six_hundred + "\u2026"},
      {"\u00a0" + six_hundred + "bcd \n", six_hundred + "\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(e.narrating(c.text).scope().narration, c.narration) << c.text;
  // Blank text does not leave the earlier narration standing; it clears it.
  EXPECT_FALSE(e.narrating("x").narrating("  ").scope().narration);
}

TEST(Engine, StopIsSharedByEveryView) {
  StoreFolder folder;
  Engine e = fresh(folder);
  // One view is derived in two steps and the other directly, so the sharing is checked across a
  // chain as well as between siblings.
  Engine view = e.for_work("w").scoped(Registry());
  Engine other = e.narrating("n");
  EXPECT_EQ(view.stopping(), e.stopping());
  EXPECT_EQ(view.pictures(), e.pictures());
  // The stop is asked for on one view and must be seen by the engine it came from and by a view
  // beside it.
  engine::stop_soon(view);
  EXPECT_TRUE(engine::is_stopping(e));
  EXPECT_TRUE(engine::is_stopping(other));

  // Held in an optional so that the test can end the run at a chosen moment. It is made before the
  // thread starts, so the waiter may find a run still going.
  auto guard = std::make_optional<cancel::RunGuard>(e.stopping());
  std::thread waiter(
      [&] { EXPECT_TRUE(engine::runs_ended(other, vok_os::sync::CancelToken::never())); });
  // Must come before the join. The waiter's token is never cancelled, so the end of this run is
  // what lets it return; joining first would block for good.
  guard.reset();
  waiter.join();
}

TEST(Engine, ContinuedAsksEveryToolInOrder) {
  StoreFolder folder;
  auto files = NamedAdapter::of("files");
  files->lines = {"copy"};
  auto web = NamedAdapter::of("web");
  web->lines = {"fetch"};
  Engine e = Engine::create(folder.store, Registry().with(files).with(web));
  const std::vector<std::string> work = {"w1", "w2"};
  // The adapters are taken in registry order, and each is given the whole list of work ids. The
  // fake joins a line and an id with an at sign, so the result shows the tool order first and the
  // work order within it.
  EXPECT_EQ(engine::continued(e, work),
            (std::vector<std::string>{"copy@w1", "copy@w2", "fetch@w1", "fetch@w2"}));
}

// Writes one call straight into the store, as if it had been made earlier, and returns it so that
// the test can use its id. The action and its tier are the same for each call; project, work and
// effect are what the tests vary.
Invocation stored(StoreFolder& folder, std::string_view project, std::optional<std::string> work,
                  std::optional<vok_core::ExternalEffect> effect) {
  Invocation inv = Invocation::create("mail.send", vok_core::RiskTier::Read, Value::object());
  inv.work = std::move(work);
  inv.effect = std::move(effect);
  EXPECT_TRUE(folder.store->invocations().create(project, inv));
  return inv;
}

// Builds the record of something done outside the app. An absent message and an empty one are
// different inputs here, and the final answer tests use both.
vok_core::ExternalEffect effect(std::string id, bool confirmed,
                                std::optional<std::string> message) {
  return {.id = std::move(id),
          .state = confirmed ? vok_core::ExternalEffectState::Confirmed
                             : vok_core::ExternalEffectState::Unconfirmed,
          .retry_allowed = false,
          .user_message = std::move(message)};
}

TEST(Engine, WorkCallsAreTheWorkItemsInvocationsOldestFirst) {
  StoreFolder folder;
  Engine e = fresh(folder);
  // The two calls that belong surround two that do not: one from another work item of the same
  // project, one from the same work id in another project. Both filters are therefore needed to
  // end up with two.
  auto first = stored(folder, kProjectA, "w", std::nullopt);
  stored(folder, kProjectA, "other", std::nullopt);
  stored(folder, kProjectB, "w", std::nullopt);
  auto second = stored(folder, kProjectA, "w", std::nullopt);
  auto calls = engine::work_calls(e, kProjectA, "w");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].id, first.id);
  EXPECT_EQ((*calls)[1].id, second.id);
}

// The calls are grouped by effect id, with the last one listed standing for its effect. Among the
// effects still unconfirmed, the one whose id sorts first decides: its message replaces the draft
// answer if it has text, otherwise the draft stays.
TEST(Engine, FinalAnswerFollowsTheFirstUnconfirmedEffect) {
  StoreFolder folder;
  Engine e = fresh(folder);
  auto confirmed = stored(folder, kProjectA, std::nullopt, effect("a", true, "sent"));
  auto plain = stored(folder, kProjectA, std::nullopt, std::nullopt);
  auto b_silent = stored(folder, kProjectA, std::nullopt, effect("b", false, std::nullopt));
  auto c_loud = stored(folder, kProjectA, std::nullopt, effect("c", false, "check the outbox"));
  auto b_empty = stored(folder, kProjectA, std::nullopt, effect("b", false, ""));
  auto b_loud = stored(folder, kProjectA, std::nullopt, effect("b", false, "mail may be sent"));

  auto answer = [&](std::vector<std::string> ids) {
    return engine::finalize_answer(e, kProjectA, ids, "done").value();
  };
  // A well-formed id under which nothing was stored.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  // A confirmed effect, a call without an effect and an unknown id all leave the draft as it is.
  // The unknown id is no error, and the message "sent" is not used because its effect is
  // confirmed.
  EXPECT_EQ(answer({confirmed.id.str(), plain.id.str(), missing}), "done");
  EXPECT_EQ(answer({c_loud.id.str()}), "check the outbox");
  // "b" comes before "c": its missing or empty message leaves the answer.
  EXPECT_EQ(answer({b_silent.id.str(), c_loud.id.str()}), "done");
  // The effect id decides, not the place in the list: c is given first, yet b is still the one
  // looked at.
  EXPECT_EQ(answer({c_loud.id.str(), b_empty.id.str()}), "done");
  // A later call of the same effect replaces the earlier one.
  EXPECT_EQ(answer({b_silent.id.str(), b_loud.id.str(), c_loud.id.str()}), "mail may be sent");
  // Later means later in the given list, not in the store. b_silent was stored before b_loud, but
  // it is listed last here, so its missing message counts and the draft stays.
  EXPECT_EQ(answer({b_loud.id.str(), b_silent.id.str()}), "done");
}

TEST(Engine, FinalAnswerOfAWorkItemIgnoresTheGivenCalls) {
  StoreFolder folder;
  Engine e = fresh(folder).for_work("w");
  stored(folder, kProjectA, "w", effect("x", false, "the post may be live"));
  // This effect is unconfirmed, has a message, and its id sorts before x. If the given ids were
  // used at all, its text would win, so the expected answer proves that the work item's own calls
  // were taken instead.
  auto outside = stored(folder, kProjectA, std::nullopt, effect("a", false, "other"));
  const std::vector<std::string> ids = {outside.id.str()};
  EXPECT_EQ(engine::finalize_answer(e, kProjectA, ids, "done").value(), "the post may be live");
}

}  // namespace
}  // namespace vok_runtime::engine
