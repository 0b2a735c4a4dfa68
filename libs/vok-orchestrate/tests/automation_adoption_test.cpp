// An older task schedule adopted as an automation on a real core and store: its configuration
// digest, its projection as a draft with the task's policies and the schedules that cannot be
// adopted; the save that adopts it (the policies in revision 1, the schedule named, a retry
// answered once, a schedule changed since the review refused); and activation, which checks
// the schedule again, takes it over and lets its occurrences start the automation.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/automation/save.hpp"
#include "vok_orchestrate/roles/automations.hpp"
#include "vok_orchestrate/roles/automations_activation.hpp"
#include "vok_orchestrate/runs/scheduled.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_runtime/rules/rule_book.hpp"

namespace vok_orchestrate::testing {
namespace {

using namespace automation;
namespace legacy = automation::legacy_automation;
using vok_os::sync::CancelToken;
using vok_store::records::RecordTransaction;

struct Adopting : Automated {
  project_roles::CoreAutomations role{core};
  const project_roles::WebhookArming& hooks = project_roles::program_webhooks();

  Adopting() {
    resolver->provider = VOK_MUST(vok_model::mock::MockProvider::from_script_text("[]"));
  }

  // A task schedule of "writer" every hour.
  ScheduleRecord task_schedule(spec::TaskSpec task, scheduling::ScheduleChange change = {}) {
    When w;
    w.every_minutes = 60;
    auto made = scheduling::schedule_with(*core, "writer", std::move(task), w, change);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : ScheduleRecord{};
  }
  void put_schedule(const ScheduleRecord& s) {
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(tx.put_record(schedule::kScheduleKind, s.id, VOK_MUST(vok_core::json::to_value(s))));
      return {};
    }));
  }
  std::string put_file(const std::string& name) {
    auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                        vok_core::ArtifactKind(), name, 1, vok_core::Provenance());
    EXPECT_TRUE(folder.store->projects().put_artifact("p", a));
    return a.id.str();
  }
  LegacyProjection projection(const std::string& id) {
    auto got = role.legacy_automation(id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : LegacyProjection{};
  }
  // The save the editor sends for a projection, with the digest it saw or only its version.
  static SaveRequest adopting(std::string key, const LegacyProjection& p, bool with_config) {
    return SaveRequest{
        .request = std::move(key),
        .draft = p.draft,
        .legacy = LegacyAdoption{
            .schedule = p.schedule,
            .expected = p.version,
            .config = with_config ? std::optional(p.policies.source_digest) : std::nullopt}};
  }
  Revision revision_of(const SaveReceipt& r) {
    return VOK_MUST(
        in_tx([&](RecordTransaction& tx) { return read_revision(tx, r.automation, r.revision); }));
  }
  Definition definition_of(const std::string& id) {
    auto d = VOK_MUST(in_tx([&](RecordTransaction& tx) { return read_definition(tx, id); }));
    EXPECT_TRUE(d);
    return d ? *d : Definition{};
  }
  Result<Activation> prepare(const std::string& id) {
    return project_roles::prepare_activation(*core, hooks, id, 1, CancelToken::never());
  }
  Result<Definition> activate(const std::string& id) {
    const Activation a = VOK_TRY(prepare(id));
    return project_roles::activate_automation(*core, hooks, id, a.id, a.digest);
  }
  std::size_t definitions_stored() {
    return VOK_MUST(folder.store->records().list(kDefinitionKind, std::nullopt)).size();
  }
};

TEST(AutomationAdoption, TheConfigurationDigestCoversWhatTheScheduleDoesAndNothingElse) {
  Adopting a;
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const std::string digest = VOK_MUST(legacy::config_digest(s));
  // Computed here on its own: [agent, task, when, if_missed, overlap, retries, own, paused].
  EXPECT_EQ(digest, "v1:" + vok_core::hash::blake3_hex(
                                R"(["writer",)" + VOK_MUST(vok_core::json::to_text(s.task)) + "," +
                                VOK_MUST(vok_core::json::to_text(s.when)) +
                                R"(,"once",false,2,false,false])"));
  EXPECT_EQ(digest.size(), 67U);

  using Change = std::function<void(ScheduleRecord&)>;
  const struct {
    const char* what;
    Change change;
    bool changes;
  } cases[] = {
      {"version", [](ScheduleRecord& r) { r.version += 7; }, false},
      {"wording", [](ScheduleRecord& r) { r.says = "whenever"; }, false},
      {"counters",
       [](ScheduleRecord& r) {
         r.runs = 9;
         r.failures = 2;
         r.last_ms = 5;
       },
       false},
      {"next run", [](ScheduleRecord& r) { r.next_ms.reset(); }, false},
      {"target", [](ScheduleRecord& r) { r.target = "a-x"; }, false},
      {"agent", [](ScheduleRecord& r) { r.agent = "editor"; }, true},
      {"objective", [](ScheduleRecord& r) { r.task.objective += "!"; }, true},
      {"rule", [](ScheduleRecord& r) { r.when.every_minutes = 30; }, true},
      {"if missed", [](ScheduleRecord& r) { r.if_missed = schedule::IfMissed::skip; }, true},
      {"overlap", [](ScheduleRecord& r) { r.overlap = true; }, true},
      {"retries", [](ScheduleRecord& r) { r.retries = 3; }, true},
      {"own agent", [](ScheduleRecord& r) { r.own_agent = true; }, true},
      {"paused", [](ScheduleRecord& r) { r.paused = true; }, true},
  };
  for (const auto& c : cases) {
    ScheduleRecord changed = s;
    c.change(changed);
    EXPECT_EQ(VOK_MUST(legacy::config_digest(changed)) != digest, c.changes) << c.what;
  }
  // Pausing changes it; resuming gives it back.
  const ScheduleRecord paused = VOK_MUST(scheduling::pause_schedule(*a.core, s.id));
  EXPECT_NE(VOK_MUST(legacy::config_digest(paused)), digest);
  const ScheduleRecord resumed = VOK_MUST(scheduling::resume_schedule(*a.core, s.id));
  EXPECT_EQ(VOK_MUST(legacy::config_digest(resumed)), digest);
}

TEST(AutomationAdoption, AScheduleIsProjectedAsOneAgentStepAndItsResult) {
  Adopting a;
  const std::string notes = a.put_file("notes.txt");
  const std::string plan = a.put_file("plan.txt");
  const vok_runtime::rules::RuleBook book(a.folder.store);
  using vok_core::rules::RuleSet;
  ASSERT_TRUE(book.put(RuleSet{.name = "style", .rules = {{.id = "r", .text = "one"}}}));
  ASSERT_TRUE(book.put(RuleSet{.name = "style", .rules = {{.id = "r", .text = "two"}}}));

  // Listed and named in the objective: bound once; named only in the context: bound after.
  spec::TaskSpec task("  Sum up art:" + notes.substr(0, 12) + " " + std::string(300, 'x'));
  task.context = "see art:" + plan.substr(0, 10);
  task.artifacts = {notes.substr(0, 12)};
  task.after = {"t-before"};
  task.budget = spec::Budget{.max_steps = 4};
  task.work = "w-1";
  task.report_to = a.chat();
  task.rules = {{.ruleset = "style", .version = std::nullopt, .scope = {}}};
  const ScheduleRecord s = a.task_schedule(task, {.retries = 3});

  const LegacyProjection p = a.projection(s.id);
  EXPECT_EQ(p.schedule, s.id);
  EXPECT_EQ(p.version, s.version);
  const LegacyPolicies want{.schedule = s.id,
                            .source_version = s.version,
                            .source_digest = VOK_MUST(legacy::config_digest(s)),
                            .step = "legacy-work",
                            .after = {"t-before"},
                            .budget = spec::Budget{.max_steps = 4},
                            .rules = {{.ruleset = "style", .version = 2, .scope = {}}},
                            .work = "w-1",
                            .report_to = task.report_to,
                            .max_attempts = 4,
                            .retry_delay_ms = 300'000};
  EXPECT_EQ(p.policies, want);

  const Draft& d = p.draft;
  EXPECT_EQ(d.name, "Sum up art:" + notes.substr(0, 12) + " " + std::string(176, 'x') + "…");
  EXPECT_EQ(d.trigger, Trigger(trigger::Schedule{.when = s.when}));
  EXPECT_TRUE(d.inputs.empty());
  EXPECT_EQ(d.authority, (Authority{.actions = {}, .max_calls = 256, .max_mutations = 32}));
  ASSERT_EQ(d.steps.size(), 2U);
  EXPECT_EQ(d.steps[0].id, "legacy-work");
  EXPECT_EQ(d.steps[0].name, "Work");
  EXPECT_EQ(d.steps[0].action, StepAction(action::Agent{
                                   .target = spec::WorkTarget::agent("writer"),
                                   .prompt = task.objective,
                                   .inputs = {binding::Literal{task.context},
                                              binding::Artifact{notes}, binding::Artifact{plan}}}));
  EXPECT_EQ(d.steps[1].id, "legacy-result");
  EXPECT_EQ(d.steps[1].name, "Result");
  EXPECT_EQ(d.steps[1].action,
            StepAction(action::Result{.inputs = {binding::Step{"legacy-work", Port::text},
                                                 binding::Step{"legacy-work", Port::files}}}));
  // Projecting writes nothing.
  EXPECT_EQ(a.stored(s.id), s);
  EXPECT_EQ(a.definitions_stored(), 0U);
}

TEST(AutomationAdoption, WhatCannotBeAdoptedOrProjected) {
  Adopting a;
  const auto refused_with = [&](spec::TaskSpec task) {
    return refusal(a.role.legacy_automation(a.task_schedule(std::move(task)).id));
  };
  // No context: no literal binding.
  EXPECT_EQ(
      a.projection(a.task_schedule(spec::TaskSpec("plain")).id).draft.steps[0].action,
      StepAction(action::Agent{.target = spec::WorkTarget::agent("writer"), .prompt = "plain"}));

  EXPECT_EQ(refusal(a.role.legacy_automation("s-missing")), "the schedule is unavailable");
  ScheduleRecord taken = a.task_schedule(spec::TaskSpec("taken"));
  taken.target = "a-other";
  a.put_schedule(taken);
  EXPECT_EQ(refusal(a.role.legacy_automation(taken.id)),
            "this schedule already runs an automation");

  spec::TaskSpec on_board("board");
  on_board.item = "w-1";
  EXPECT_EQ(
      refused_with(on_board),
      "this schedule shares a board item; use its existing controls to preserve that grouping");
  spec::TaskSpec reporting("report");
  reporting.report_to = "no-such-chat";
  EXPECT_EQ(refused_with(reporting), "the result conversation is unavailable in this project");
  spec::TaskSpec ruled("ruled");
  ruled.rules = {{.ruleset = "tone", .version = std::nullopt, .scope = {}}};
  EXPECT_EQ(refused_with(ruled), "the rule set tone is unavailable");
  EXPECT_EQ(refused_with(spec::TaskSpec("read art:0123456789ab")),
            "the input file 0123456789ab is unavailable in this project");
  spec::TaskSpec listed("listed");
  listed.artifacts = {"missing.txt"};
  EXPECT_EQ(refused_with(listed), "the input file missing.txt is unavailable in this project");
  std::string many = "files";
  for (int i = 0; i < 33; ++i) many += fmt::format(" art:{:08x}", i);
  EXPECT_EQ(refused_with(spec::TaskSpec(many)), "pass at most 32 files in one message");

  // Attempts: the retries and one more, stopping at the largest count.
  ScheduleRecord s = a.task_schedule(spec::TaskSpec("count"), {.retries = 0});
  EXPECT_EQ(a.projection(s.id).policies.max_attempts, 1U);
  for (const auto& [retries, attempts] :
       {std::pair<std::uint32_t, std::uint32_t>{3, 4},
        {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()}}) {
    s.retries = retries;
    EXPECT_EQ(legacy::policies_of(s, "v1:", {}).max_attempts, attempts) << retries;
  }
}

TEST(AutomationAdoption, AnAdoptedScheduleIsSavedActivatedAndThenStartsTheAutomation) {
  Adopting a;
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const LegacyProjection p = a.projection(s.id);

  const SaveReceipt saved = VOK_MUST(a.role.save_source(Adopting::adopting("k-1", p, true)));
  EXPECT_EQ(saved.revision, 1U);
  const Revision first = a.revision_of(saved);
  EXPECT_EQ(first.legacy, p.policies);
  EXPECT_EQ(first.draft, p.draft);
  EXPECT_TRUE(first.digest.starts_with("v2:"));
  EXPECT_EQ(a.definition_of(saved.automation).schedule, s.id);
  EXPECT_EQ(a.stored(s.id), s);  // saving leaves the schedule to the activation
  // The page retries after a lost answer: one automation.
  EXPECT_EQ(VOK_MUST(a.role.save_source(Adopting::adopting("k-1", p, true))), saved);
  EXPECT_EQ(a.definitions_stored(), 1U);

  // Activation takes the schedule over; its occurrence starts the automation.
  const Definition on = VOK_MUST(a.activate(saved.automation));
  EXPECT_EQ(on.schedule, s.id);
  const ScheduleRecord taken = a.stored(s.id);
  EXPECT_EQ(taken.target, saved.automation);
  EXPECT_EQ(taken.agent, "writer");
  *a.now = kStart + 60 * kMinute;
  const auto run = VOK_MUST(runs::dispatch_due(*a.core, s.id, a.now->load()));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->automation, saved.automation);
  EXPECT_EQ(run->revision.legacy, p.policies);

  // Taken: neither projected nor adopted again; this automation's activation still accepts it,
  // whatever its configuration has become.
  EXPECT_EQ(refusal(a.role.legacy_automation(s.id)), "this schedule already runs an automation");
  EXPECT_EQ(refusal(a.role.save_source(Adopting::adopting("k-2", p, true))),
            "this schedule already runs an automation");
  ScheduleRecord edited = a.stored(s.id);
  edited.retries = 5;
  a.put_schedule(edited);
  EXPECT_EQ(refusal(a.prepare(saved.automation)), "(done)");
}

TEST(AutomationAdoption, AScheduleChangedSinceTheReviewIsRefused) {
  Adopting a;
  ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const LegacyProjection p = a.projection(s.id);
  // Only the version moved: the digest the editor saw still matches, the version alone does not.
  s.version += 1;
  a.put_schedule(s);
  EXPECT_EQ(refusal(a.role.save_source(Adopting::adopting("k-1", p, false))),
            "the schedule changed; review it before saving");
  const SaveReceipt saved = VOK_MUST(a.role.save_source(Adopting::adopting("k-2", p, true)));
  EXPECT_EQ(a.revision_of(saved).legacy->source_version, s.version);  // taken at the save
  // What it does changed: refused either way; nothing of a refused save is written.
  s.retries = 4;
  a.put_schedule(s);
  for (const bool with_config : {true, false})
    EXPECT_EQ(refusal(a.role.save_source(Adopting::adopting("k-3", p, with_config))),
              "the schedule changed; review it before saving");
  EXPECT_FALSE(VOK_MUST(a.folder.store->records().get(
      kSaveReceiptKind,
      VOK_MUST(prepare_save("p", Adopting::adopting("k-3", p, true), p.draft)).receipt_key)));

  // The save's own transaction checks again: policies taken from an older version of the
  // schedule are refused there.
  const ScheduleRecord fresh = a.task_schedule(spec::TaskSpec("fresh"));
  const LegacyProjection q = a.projection(fresh.id);
  const SaveRequest late = Adopting::adopting("k-4", q, true);
  PreparedSave prepared = VOK_MUST(prepare_save("p", late, q.draft));
  prepared.adopted = q.policies;
  prepared.adopted->source_version -= 1;
  EXPECT_EQ(refusal(a.in_tx(
                [&](RecordTransaction& tx) { return save_in(tx, "p", late, prepared, kStart); })),
            "the schedule changed or already has an automation; reload before saving");
  // The adopted step stays first.
  SaveRequest moved = Adopting::adopting("k-5", q, true);
  std::swap(moved.draft.steps[0], moved.draft.steps[1]);
  EXPECT_EQ(refusal(a.role.save_source(moved)),
            "keep the original agent step first to preserve this schedule's task policies");
}

TEST(AutomationAdoption, AnAutomationAdoptsOnlyTheScheduleItWasMadeFrom) {
  Adopting a;
  constexpr std::string_view kTaken =
      "the schedule changed or already has an automation; reload before saving";
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const LegacyProjection p = a.projection(s.id);
  // An automation saved first without the schedule does not take it over later.
  SaveRequest plain = Adopting::adopting("k-1", p, true);
  plain.legacy.reset();
  const SaveReceipt first = VOK_MUST(a.role.save_source(plain));
  SaveRequest late = Adopting::adopting("k-2", p, true);
  late.automation = first.automation;
  late.expected = 1;
  EXPECT_EQ(refusal(a.role.save_source(late)), kTaken);
  EXPECT_EQ(a.definition_of(first.automation).revision, 1U);
  EXPECT_FALSE(a.definition_of(first.automation).schedule);

  // The one made from it adopts it again in its next revision.
  const SaveReceipt made = VOK_MUST(a.role.save_source(Adopting::adopting("k-3", p, true)));
  SaveRequest again = Adopting::adopting("k-4", p, true);
  again.automation = made.automation;
  again.expected = 1;
  const SaveReceipt second = VOK_MUST(a.role.save_source(again));
  EXPECT_EQ(a.revision_of(second).legacy, p.policies);
  EXPECT_EQ(a.definition_of(made.automation).schedule, s.id);
  const Activation grant = VOK_MUST(project_roles::prepare_activation(
      *a.core, a.hooks, made.automation, 2, CancelToken::never()));
  ASSERT_TRUE(project_roles::activate_automation(*a.core, a.hooks, made.automation, grant.id,
                                                 grant.digest));
  // In force, it takes no other schedule either.
  const LegacyProjection other = a.projection(a.task_schedule(spec::TaskSpec("other")).id);
  SaveRequest active = Adopting::adopting("k-5", other, true);
  active.automation = made.automation;
  active.expected = 2;
  EXPECT_EQ(refusal(a.role.save_source(active)), kTaken);
  EXPECT_EQ(a.definition_of(made.automation).revision, 2U);
}

TEST(AutomationAdoption, AScheduleAnotherAutomationNamesIsNotAdoptedTwice) {
  Adopting a;
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const LegacyProjection p = a.projection(s.id);
  const SaveReceipt first = VOK_MUST(a.role.save_source(Adopting::adopting("k-1", p, true)));
  EXPECT_EQ(a.definition_of(first.automation).schedule, s.id);
  // A second new automation adopting the same schedule, before the first is activated.
  EXPECT_EQ(refusal(a.role.save_source(Adopting::adopting("k-2", p, true))),
            "the schedule changed or already has an automation; reload before saving");
  EXPECT_EQ(a.definitions_stored(), 1U);
  // The first may save its next revision adopting it still.
  SaveRequest again = Adopting::adopting("k-3", p, true);
  again.automation = first.automation;
  again.expected = 1;
  EXPECT_TRUE(a.role.save_source(again));
}

TEST(AutomationAdoption, ActivationChecksTheSourceScheduleAgain) {
  Adopting a;
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const SaveReceipt saved =
      VOK_MUST(a.role.save_source(Adopting::adopting("k-1", a.projection(s.id), true)));
  const std::string id = saved.automation;
  constexpr std::string_view kChanged =
      "the original schedule changed; review it before activation";

  // Paused after the save: another configuration, until it is resumed.
  (void)VOK_MUST(scheduling::pause_schedule(*a.core, s.id));
  EXPECT_EQ(refusal(a.prepare(id)), kChanged);
  (void)VOK_MUST(scheduling::resume_schedule(*a.core, s.id));
  const Activation grant = VOK_MUST(a.prepare(id));
  // Changed between the review and the click: the activation's own check refuses it.
  ScheduleRecord changed = a.stored(s.id);
  changed.overlap = true;
  a.put_schedule(changed);
  EXPECT_EQ(
      refusal(project_roles::activate_automation(*a.core, a.hooks, id, grant.id, grant.digest)),
      kChanged);
  EXPECT_EQ(a.stored(s.id), changed);
  EXPECT_FALSE(a.definition_of(id).enabled);

  // Taken by another automation; gone.
  changed.overlap = false;
  changed.target = "a-other";
  a.put_schedule(changed);
  EXPECT_EQ(refusal(a.prepare(id)), kChanged);
  ASSERT_TRUE(a.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.delete_record(schedule::kScheduleKind, s.id));
    return {};
  }));
  EXPECT_EQ(refusal(a.prepare(id)), "the original schedule is unavailable");

  // A revision without policies is not asked about any schedule.
  EXPECT_TRUE(a.in_tx([&](RecordTransaction& tx) {
    return legacy::validate_source(tx, Revision{.automation = id});
  }));
}

TEST(AutomationAdoption, AnAutomationStartedByHandTakesItsScheduleOverAndActivatesAgain) {
  Adopting a;
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  SaveRequest by_hand = Adopting::adopting("k-1", a.projection(s.id), true);
  by_hand.draft.trigger = trigger::Manual{};
  const SaveReceipt saved = VOK_MUST(a.role.save_source(by_hand));

  // Activated, it holds the schedule paused: no longer a task schedule of its own.
  ASSERT_TRUE(a.activate(saved.automation));
  const ScheduleRecord held = a.stored(s.id);
  EXPECT_EQ(held.target, saved.automation);
  EXPECT_TRUE(held.paused);
  EXPECT_EQ(refusal(a.role.legacy_automation(s.id)), "this schedule already runs an automation");
  // Paused and activated again, it is still the schedule's automation.
  ASSERT_TRUE(project_roles::pause_automation(*a.core, saved.automation));
  EXPECT_TRUE(a.activate(saved.automation));
  EXPECT_EQ(a.stored(s.id).target, saved.automation);
}

TEST(AutomationAdoption, PausingAnAutomationNotYetActiveLeavesItsTaskScheduleRunning) {
  Adopting a;
  const ScheduleRecord s = a.task_schedule(spec::TaskSpec("sum up notes/"));
  const SaveReceipt saved =
      VOK_MUST(a.role.save_source(Adopting::adopting("k-1", a.projection(s.id), true)));
  // Saved, never activated: the schedule still runs its task, and the pause leaves it so.
  ASSERT_TRUE(project_roles::pause_automation(*a.core, saved.automation));
  EXPECT_EQ(a.stored(s.id), s);
  EXPECT_FALSE(a.definition_of(saved.automation).enabled);
  // So its activation still finds the configuration it adopted.
  ASSERT_TRUE(a.activate(saved.automation));
  EXPECT_EQ(a.stored(s.id).target, saved.automation);
}

}  // namespace
}  // namespace vok_orchestrate::testing
