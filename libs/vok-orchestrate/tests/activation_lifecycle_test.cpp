// An automation's grant on a core over a real store: prepared for review, put in force,
// paused, resumed and revoked, with its schedule and a stand-in webhook endpoint armed and
// disarmed; every refusal writes nothing and tells nobody; a stale webhook check is told
// apart from a changed connection; scheduled starts use the grant in force; and a restart
// between the review and the click changes nothing.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/roles/automations.hpp"
#include "vok_orchestrate/roles/automations_activation.hpp"
#include "vok_orchestrate/runs/scheduled.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace roles = project_roles;
using automation::Activation;
using automation::ActivationPhase;
using automation::Definition;
using automation::PreparedActivation;
using automation::WebhookSnapshot;
using vok_os::sync::CancelToken;
using vok_store::records::RecordTransaction;

constexpr std::string_view kEndpointKind = automation::kWebhookKind;

automation::Step agent_step(std::string id, std::string agent) {
  return automation::Step{
      .id = id,
      .name = "Step " + id,
      .action = automation::action::Agent{.target = spec::WorkTarget::agent(std::move(agent)),
                                          .prompt = "do " + id}};
}

// The writer drafts, a result step ends it; started by `how`.
automation::Draft writer_draft(automation::Trigger how = automation::trigger::Manual{}) {
  automation::Draft d;
  d.name = "Notes";
  d.trigger = std::move(how);
  d.steps = {agent_step("write", "writer"),
             automation::Step{
                 .id = "end",
                 .name = "End",
                 .action = automation::action::Result{
                     .inputs = {automation::binding::Step{"write", automation::Port::text}}}}};
  return d;
}

automation::Trigger every_hour() {
  vok_core::schedule::When w;
  w.every_minutes = 60;
  return automation::trigger::Schedule{.when = w};
}

struct Granting : Automated {
  // The stored endpoints, as the orchestrator's role uses them.
  const roles::WebhookArming& hooks = roles::program_webhooks();

  Granting() {
    resolver->provider = VOK_MUST(vok_model::mock::MockProvider::from_script_text("[]"));
  }
  // The core's clock.
  std::uint64_t at() const { return now->load(); }

  // Saves `draft` as the next revision, as the editor does: a definition already stored keeps
  // its schedule, endpoint and grant.
  void save(automation::Draft draft) {
    if (revision == 0) return Automated::save(std::move(draft));
    automation::Revision r{.automation = automation,
                           .number = ++revision,
                           .draft = std::move(draft),
                           .created_ms = at()};
    r.digest = VOK_MUST(r.computed_digest());
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(automation::insert_revision(tx, r));
      auto d = VOK_TRY(automation::read_definition(tx, automation));
      d->revision = r.number;
      d->updated_ms = at();
      return automation::put_definition(tx, *d);
    }));
  }

  Result<Activation> prepare(std::optional<std::uint64_t> expected = std::nullopt) {
    return roles::prepare_activation(*core, hooks, automation, expected.value_or(revision),
                                     CancelToken::never());
  }
  Activation prepared() {
    auto got = prepare();
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : Activation{};
  }
  Result<Definition> activate(const Activation& a) {
    return roles::activate_automation(*core, hooks, automation, a.id, a.digest);
  }
  Result<Definition> pause() { return roles::pause_automation(*core, automation); }
  Status revoke(const Activation& a) {
    return roles::revoke_activation(*core, hooks, a.id, a.digest);
  }

  Definition definition() {
    auto got = in_tx([&](RecordTransaction& tx) -> Result<Definition> {
      auto d = VOK_TRY(automation::read_definition(tx, automation));
      if (!d) return std::unexpected(OrchError::not_allowed("no definition"));
      return std::move(*d);
    });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : Definition{};
  }
  void change_definition(const std::function<void(Definition&)>& change) {
    Definition d = definition();
    change(d);
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return automation::put_definition(tx, d); }));
  }
  PreparedActivation kept(const std::string& id) {
    auto got = in_tx([&](RecordTransaction& tx) -> Result<PreparedActivation> {
      auto a = VOK_TRY(automation::read_activation(tx, id));
      if (!a) return std::unexpected(OrchError::not_allowed("no activation"));
      return std::move(*a);
    });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : PreparedActivation{};
  }
  void put(const PreparedActivation& a) {
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return automation::put_activation(tx, a); }));
  }
  std::size_t activations_stored() {
    return VOK_MUST(folder.store->records().list(automation::kActivationKind, std::nullopt)).size();
  }
  void put_schedule(const ScheduleRecord& s) {
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(tx.put_record(schedule::kScheduleKind, s.id, VOK_MUST(vok_core::json::to_value(s))));
      return {};
    }));
  }

  // The endpoint "wh-1" of the automation with a draft connection checked at `verified_ms`
  // (none: never checked, "pending"); the definition names it.
  void endpoint(std::optional<std::uint64_t> verified_ms, std::string connection = "c-1") {
    const WebhookSnapshot c = connection_of(std::move(connection));
    vok_core::json::Value e{{"id", c.endpoint},
                            {"project", "p"},
                            {"automation", automation},
                            {"account", c.account},
                            {"draft",
                             {{"id", c.connection},
                              {"url", c.url},
                              {"max_per_hour", c.max_per_hour},
                              {"availability", verified_ms ? "verified" : "pending"},
                              {"verified_ms", verified_ms ? vok_core::json::Value(*verified_ms)
                                                          : vok_core::json::Value()}}},
                            {"active", nullptr},
                            {"active_since_ms", 0},
                            {"enabled", false},
                            {"created_ms", kStart},
                            {"updated_ms", kStart}};
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(tx.put_record(kEndpointKind, "wh-1", e));
      return {};
    }));
    change_definition([](Definition& d) { d.webhook = "wh-1"; });
  }
  static WebhookSnapshot connection_of(std::string connection) {
    return WebhookSnapshot{.endpoint = "wh-1",
                           .connection = std::move(connection),
                           .account = "acct",
                           .url = "https://hooks.example/webhooks/v1/wh-1",
                           .max_per_hour = 30};
  }
  vok_core::json::Value stored_endpoint() {
    return *VOK_MUST(folder.store->records().get(kEndpointKind, "wh-1"));
  }

  // The automations the `automation` events since the last call named, in order.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    while (auto got = feed->try_recv())
      if (const auto* e = std::get_if<event::OrchEvent>(&*got))
        if (const auto* a = std::get_if<event::kind::Automation>(&e->kind))
          out.push_back(a->automation);
    return out;
  }
};

TEST(ActivationLifecycle, AGrantIsPreparedPutInForcePausedResumedAndRevoked) {
  Granting g;
  g.save(writer_draft());
  const Activation a = g.prepared();
  EXPECT_TRUE(a.id.starts_with("ag-"));
  EXPECT_EQ(a.phase, ActivationPhase::prepared);
  EXPECT_EQ(a.webhook, std::nullopt);
  // Stored for review, with the writer as it was read; nothing else changed, nobody told.
  const PreparedActivation kept = g.kept(a.id);
  EXPECT_EQ(VOK_MUST(vok_core::json::to_text(kept.value)), VOK_MUST(vok_core::json::to_text(a)));
  ASSERT_EQ(kept.observed.count("writer"), 1U);
  EXPECT_FALSE(g.definition().enabled);
  EXPECT_EQ(g.definition().activation, std::nullopt);
  (void)g.told();

  *g.now += kMinute;
  const Definition on = VOK_MUST(g.activate(a));
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.active_revision, 1U);
  EXPECT_EQ(on.activation, a.id);
  EXPECT_EQ(on.updated_ms, kStart + kMinute);
  EXPECT_EQ(g.definition(), on);
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::active);
  EXPECT_EQ(g.told(), std::vector<std::string>{"a-1"});
  // The role's reading of the grant in force agrees.
  roles::CoreAutomations role(g.core);
  const auto permission = VOK_MUST(role.active_permission("a-1"));
  ASSERT_TRUE(permission);
  EXPECT_EQ(permission->phase, ActivationPhase::active);
  EXPECT_EQ(permission->digest, a.digest);

  // Clicked again: the definition as it is, nothing written, the views still told.
  *g.now += kMinute;
  EXPECT_EQ(VOK_MUST(g.activate(a)), on);
  EXPECT_EQ(g.definition(), on);
  EXPECT_EQ(g.told(), std::vector<std::string>{"a-1"});

  // Paused: switched off, the grant kept in force.
  const Definition off = VOK_MUST(g.pause());
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.activation, a.id);
  EXPECT_EQ(off.updated_ms, kStart + 2 * kMinute);
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::active);
  EXPECT_EQ(g.told(), std::vector<std::string>{"a-1"});
  // Resumed with the same grant after every check again.
  EXPECT_TRUE(VOK_MUST(g.activate(a)).enabled);

  // Revoked with another digest: refused, nothing changed, nobody told.
  (void)g.told();
  Activation forged = a;
  forged.digest = "v2:other";
  EXPECT_EQ(refusal(g.revoke(forged)), "the grant changed; review it again");
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::active);
  EXPECT_TRUE(g.definition().enabled);
  EXPECT_TRUE(g.told().empty());
  // Revoked: final; the definition switched off keeps naming it.
  ASSERT_TRUE(g.revoke(a));
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::revoked);
  EXPECT_FALSE(g.definition().enabled);
  EXPECT_EQ(g.definition().activation, a.id);
  EXPECT_EQ(g.told(), std::vector<std::string>{"a-1"});
  EXPECT_EQ(refusal(g.activate(a)), "the activation changed; review it again");
  EXPECT_TRUE(g.told().empty());
  EXPECT_TRUE(g.revoke(a));  // again: the same revocation
  EXPECT_EQ(VOK_MUST(role.active_permission("a-1"))->phase, ActivationPhase::revoked);
  // A new review gives a new grant.
  const Activation again = g.prepared();
  EXPECT_NE(again.id, a.id);
  EXPECT_EQ(again.digest, a.digest);  // the same revision and choices
  EXPECT_EQ(VOK_MUST(g.activate(again)).activation, again.id);
}

// The grant in force as the interface reads it: none before the first activation, and a
// definition naming a grant that is gone, or one of another automation, is refused.
TEST(ActivationLifecycle, TheActivePermissionIsTheGrantTheDefinitionNames) {
  Granting g;
  g.save(writer_draft());
  roles::CoreAutomations role(g.core);
  EXPECT_EQ(VOK_MUST(role.active_permission("a-1")), std::nullopt);
  EXPECT_EQ(refusal(role.active_permission("a-none")), "the automation is unavailable");
  const Activation a = g.prepared();
  // Prepared only: not yet the grant in force.
  EXPECT_EQ(VOK_MUST(role.active_permission("a-1")), std::nullopt);
  g.change_definition([&](Definition& d) { d.activation = "ag-gone"; });
  EXPECT_EQ(refusal(role.active_permission("a-1")), "the active permission is unavailable");
  PreparedActivation other = g.kept(a.id);
  other.value.id = "ag-other";
  other.value.automation = "a-2";
  g.put(other);
  g.change_definition([&](Definition& d) { d.activation = "ag-other"; });
  EXPECT_EQ(refusal(role.active_permission("a-1")), "the permission belongs to another automation");
  // Named, it is answered whatever its phase.
  g.change_definition([&](Definition& d) { d.activation = a.id; });
  EXPECT_EQ(VOK_MUST(role.active_permission("a-1"))->phase, ActivationPhase::prepared);
}

TEST(ActivationLifecycle, ActivationRefusesAGrantThatIsNotWhatWasReviewed) {
  Granting g;
  g.save(writer_draft());
  const Activation a = g.prepared();
  (void)g.told();
  const auto refused_with = [&](const Activation& asked) {
    auto got = roles::activate_automation(*g.core, g.hooks, "a-1", asked.id, asked.digest);
    return refusal(got);
  };
  Activation stale = a;
  stale.digest = "v2:" + std::string(64, '0');
  Activation unknown = a;
  unknown.id = "ag-missing";
  EXPECT_EQ(refused_with(stale), "the activation changed; review it again");
  EXPECT_EQ(refused_with(unknown), "the automation execution is unavailable");
  EXPECT_EQ(refusal(roles::activate_automation(*g.core, g.hooks, "a-2", a.id, a.digest)),
            "the automation execution is unavailable");
  // A grant of another automation.
  save_revision(*g.folder.store, "a-2", 1, writer_draft());
  EXPECT_EQ(refusal(roles::activate_automation(*g.core, g.hooks, "a-2", a.id, a.digest)),
            "the activation changed; review it again");

  // Anything frozen that differs from what the revision and the digest say: a selection, an
  // agent, the webhook, or any field of a descriptor that decides what a call may do.
  const vok_core::ActionDescriptor base =
      vok_core::ActionDescriptor::create("ledger.post", "posts", vok_core::RiskTier::Read);
  const std::vector<std::pair<std::string, std::function<void(vok_core::ActionDescriptor&)>>>
      descriptor_fields = {
          {"name", [](auto& d) { d.name = "ledger.burn"; }},
          {"risk", [](auto& d) { d.risk = vok_core::RiskTier::Mutate; }},
          {"input_schema",
           [](auto& d) {
             d.input_schema = vok_core::json::Value{{"type", "string"}};
           }},
          {"ask_each_time", [](auto& d) { d.ask_each_time = true; }},
          {"person_only", [](auto& d) { d.person_only = true; }},
          {"once_a_turn", [](auto& d) { d.once_a_turn = true; }},
          {"auto_eligible", [](auto& d) { d.auto_eligible = true; }},
          {"grant", [](auto& d) { d = std::move(d).grant_per("ledger", {"account"}); }},
      };
  // A grant frozen with one descriptor, its digest computed: it activates as stored...
  const automation::Revision revision = VOK_MUST(
      g.in_tx([&](RecordTransaction& tx) { return automation::read_revision(tx, "a-1", 1); }));
  PreparedActivation with_descriptor = g.kept(a.id);
  with_descriptor.value.id = "ag-descriptor";
  with_descriptor.value.descriptors.emplace("ledger.post", base);
  with_descriptor.value.digest = VOK_MUST(with_descriptor.value.computed_digest(revision.digest));
  for (const auto& [field, change] : descriptor_fields) {
    // ...but not with one field changed after the digest was taken.
    PreparedActivation moved = with_descriptor;
    change(moved.value.descriptors.at("ledger.post"));
    g.put(moved);
    EXPECT_EQ(refused_with(moved.value), "the activation no longer matches its revision") << field;
  }
  for (const auto& change : std::vector<std::function<void(Activation&)>>{
           [](Activation& x) { x.selections.at("write").model = "other-model"; },
           [](Activation& x) { x.agents.at("writer").role = "edited"; },
           [](Activation& x) { x.webhook = Granting::connection_of("c-9"); }}) {
    PreparedActivation moved = g.kept(a.id);
    moved.value.id = "ag-moved";
    change(moved.value);
    g.put(moved);
    EXPECT_EQ(refused_with(moved.value), "the activation no longer matches its revision");
  }
  g.put(with_descriptor);
  EXPECT_TRUE(VOK_MUST(g.activate(with_descriptor.value)).enabled);  // the control: unchanged
  ASSERT_TRUE(g.revoke(with_descriptor.value));

  // None of the refusals wrote or told anything.
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::prepared);
  EXPECT_EQ(g.told(), (std::vector<std::string>{"a-1", "a-1"}));  // the control's two

  // An agent edited, terminated or removed after the review.
  ASSERT_TRUE(g.core->agents().spawn_record(spec::AgentSpec("writer").with_delegates_to({"x"}),
                                            std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt));
  EXPECT_EQ(refused_with(a), "an agent changed after the activation preview");
  const Activation b = g.prepared();
  ASSERT_TRUE(g.core->agents().terminate("writer"));
  EXPECT_EQ(refused_with(b), "an agent changed after the activation preview");
  ASSERT_TRUE(g.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.delete_record(record::kAgentKind, "p/writer"));
    return {};
  }));
  EXPECT_EQ(refused_with(b), "no agent named `writer`");

  // A revision saved after the review makes every earlier grant stale.
  Granting h;
  h.save(writer_draft());
  const Activation older = h.prepared();
  h.save(writer_draft());
  EXPECT_EQ(refusal(h.activate(older)), "the activation changed; review it again");
  EXPECT_EQ(h.definition().activation, std::nullopt);
}

TEST(ActivationLifecycle, PreparationChecksAgainWhatMovedWhileTheChoicesWereMade) {
  Granting g;
  g.save(writer_draft());
  // An older revision number: refused before any model lane is opened or anything stored.
  g.save(writer_draft());
  const std::size_t lanes = g.resolver->resolved.size();
  EXPECT_EQ(refusal(g.prepare(1)), "the automation changed; review its current revision");
  EXPECT_EQ(g.resolver->resolved.size(), lanes);
  EXPECT_EQ(g.activations_stored(), 0U);
  EXPECT_EQ(
      refusal(roles::prepare_activation(*g.core, g.hooks, "a-missing", 1, CancelToken::never())),
      "the automation is unavailable");

  // Moved while the models were frozen: a new revision, an edited or a terminated agent.
  struct Case {
    std::function<void()> meanwhile;
    std::string message;
  };
  const Case cases[] = {
      {[&] { g.save(writer_draft()); }, "the automation changed while preparing its choices"},
      {[&] {
         ASSERT_TRUE(
             g.core->agents().spawn_record(spec::AgentSpec("writer").with_delegates_to({"writer"}),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt));
       },
       "writer changed while preparing the automation"},
      {[&] { ASSERT_TRUE(g.core->agents().terminate("writer")); },
       "writer changed while preparing the automation"},
  };
  for (const Case& c : cases) {
    bool done = false;
    g.resolver->on_resolve = [&](std::string_view) {
      if (!std::exchange(done, true)) c.meanwhile();
    };
    EXPECT_EQ(refusal(g.prepare()), c.message);
    g.resolver->on_resolve = nullptr;
    EXPECT_EQ(g.activations_stored(), 0U);
  }

  // Two reviews, two grants, both stored "prepared".
  Granting two;
  two.save(writer_draft());
  const Activation first = two.prepared();
  const Activation second = two.prepared();
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(two.kept(first.id).value.phase, ActivationPhase::prepared);
  EXPECT_EQ(two.kept(second.id).value.phase, ActivationPhase::prepared);
  // A schedule cannot supply a required input.
  automation::Draft asks = writer_draft(every_hour());
  asks.inputs = {automation::Input{.name = "topic", .required = true}};
  two.save(asks);
  EXPECT_NE(refusal(two.prepare()), "(done)");
}

TEST(ActivationLifecycle, AScheduleIsArmedByActivationAndPausedByPauseAndRevocation) {
  Granting g;
  g.save(writer_draft(every_hour()));
  const Activation a = g.prepared();
  const Definition on = VOK_MUST(g.activate(a));
  ASSERT_TRUE(on.schedule);
  ScheduleRecord s = g.stored(*on.schedule);
  EXPECT_EQ(s.target, "a-1");
  EXPECT_EQ(s.agent, "");
  EXPECT_EQ(s.task.objective, "Notes");
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.target_since_ms, kStart);
  EXPECT_EQ(s.next_ms, kStart + 60 * kMinute);
  EXPECT_EQ(s.says, s.when.describe());
  EXPECT_EQ(s.version, 1U);
  EXPECT_EQ(g.core->schedule_table().get(s.id), s);  // the table follows the store

  // The schedule's occurrence starts a run under the grant in force.
  *g.now = kStart + 60 * kMinute;
  const auto run = VOK_MUST(runs::dispatch_due(*g.core, s.id, g.at()));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->activation, a.id);
  EXPECT_EQ(run->revision.number, 1U);

  // Paused: the schedule too, and its next occurrence starts nothing.
  const Definition off = VOK_MUST(g.pause());
  s = g.stored(*on.schedule);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.next_ms, std::nullopt);
  EXPECT_EQ(s.version, 3U);  // counted by the run, then paused
  EXPECT_EQ(g.core->schedule_table().get(s.id), s);
  EXPECT_FALSE(off.enabled);
  *g.now += 120 * kMinute;
  EXPECT_EQ(VOK_MUST(runs::dispatch_due(*g.core, s.id, g.at())), std::nullopt);

  // Resumed: a fresh next run, the failure streak and retry cleared, stamped again.
  s.failures = 2;
  s.admission_failures = 3;
  s.admission_error = "the model was unavailable";
  s.admission_retry_ms = g.at() + kMinute;
  g.put_schedule(s);
  EXPECT_TRUE(VOK_MUST(g.activate(a)).enabled);
  s = g.stored(*on.schedule);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.next_ms, g.at() + 60 * kMinute);
  EXPECT_EQ(s.failures, 0U);
  EXPECT_EQ(s.admission_failures, 0U);
  EXPECT_EQ(s.admission_error, std::nullopt);
  EXPECT_EQ(s.admission_retry_ms, std::nullopt);
  EXPECT_EQ(s.target_since_ms, g.at());

  // Revoked: switched off and the schedule paused once more.
  ASSERT_TRUE(g.revoke(a));
  s = g.stored(*on.schedule);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.next_ms, std::nullopt);
  EXPECT_EQ(g.core->schedule_table().get(s.id), s);
  // Nothing starts under a revoked grant, not even the schedule's "run now".
  EXPECT_EQ(refusal(runs::admit_by_hand(*g.core, s.id, "now-1")), "the activation was revoked");
  const std::uint64_t version = s.version;
  ASSERT_TRUE(g.revoke(a));  // again: written again
  EXPECT_EQ(g.stored(*on.schedule).version, version + 1);
}

TEST(ActivationLifecycle, TheSchedulesOwnRefusalsAndRules) {
  Granting g;
  g.save(writer_draft(every_hour()));
  const Activation a = g.prepared();
  const Definition on = VOK_MUST(g.activate(a));
  const std::string id = *on.schedule;
  ASSERT_TRUE(g.pause());

  // A schedule whose last run lies ahead counts its next run from there.
  ScheduleRecord s = g.stored(id);
  s.last_ms = kStart + 10 * 60 * kMinute;
  g.put_schedule(s);
  ASSERT_TRUE(g.activate(a));
  EXPECT_EQ(g.stored(id).next_ms, kStart + 11 * 60 * kMinute);
  ASSERT_TRUE(g.pause());

  // Another automation's schedule is not taken over; one with no target is.
  s = g.stored(id);
  s.target = "a-other";
  g.put_schedule(s);
  (void)g.told();
  EXPECT_EQ(refusal(g.activate(a)), "this schedule belongs to another automation");
  EXPECT_FALSE(g.definition().enabled);
  EXPECT_TRUE(g.told().empty());
  s.target.reset();
  g.put_schedule(s);
  ASSERT_TRUE(g.activate(a));
  EXPECT_EQ(g.stored(id).target, "a-1");

  // At the largest version nothing can pause, unpause or retarget it.
  s = g.stored(id);
  s.version = std::numeric_limits<std::uint64_t>::max();
  g.put_schedule(s);
  EXPECT_EQ(refusal(g.pause()), "the schedule version limit was reached");
  EXPECT_TRUE(g.definition().enabled);
  EXPECT_EQ(refusal(g.revoke(a)), "the schedule version limit was reached");
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::active);
  s.version = 9;
  g.put_schedule(s);
  ASSERT_TRUE(g.pause());

  // A named schedule that is gone.
  ASSERT_TRUE(g.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.delete_record(schedule::kScheduleKind, id));
    return {};
  }));
  EXPECT_EQ(refusal(g.activate(a)), "the schedule is unavailable");
  EXPECT_EQ(refusal(g.pause()), "the automation execution is unavailable");
  g.put_schedule(s);

  // A manual revision activated later pauses the schedule, which keeps its target.
  g.save(writer_draft());
  const Definition manual = VOK_MUST(g.activate(g.prepared()));
  EXPECT_EQ(manual.schedule, id);
  EXPECT_TRUE(g.stored(id).paused);
  EXPECT_EQ(g.stored(id).next_ms, std::nullopt);
  EXPECT_EQ(g.stored(id).target, "a-1");

  // A schedule trigger with a required input is refused even when the grant was made.
  automation::Draft asks = writer_draft(every_hour());
  asks.inputs = {automation::Input{.name = "topic", .required = true}};
  g.save(asks);
  const automation::Revision revision = VOK_MUST(g.in_tx(
      [&](RecordTransaction& tx) { return automation::read_revision(tx, "a-1", g.revision); }));
  PreparedActivation forged = g.kept(a.id);
  forged.value.id = "ag-asks";
  forged.value.revision = g.revision;
  forged.value.phase = ActivationPhase::prepared;
  forged.value.digest = VOK_MUST(forged.value.computed_digest(revision.digest));
  g.put(forged);
  EXPECT_EQ(refusal(g.activate(forged.value)),
            "scheduled inputs must be supplied by explicit step bindings");
}

TEST(ActivationLifecycle, AWebhookConnectionIsFrozenChecksExpireAndTheEndpointIsArmed) {
  Granting g;
  g.save(writer_draft(automation::trigger::Webhook{}));
  EXPECT_EQ(refusal(g.prepare()), "connect this webhook before activation");
  // Never checked, or checked too long ago; exactly five minutes is still fresh.
  g.endpoint(std::nullopt);
  EXPECT_EQ(refusal(g.prepare()), "verify this webhook connection before activation");
  g.endpoint(kStart - automation::kWebhookVerifiedFor - 1);
  EXPECT_EQ(refusal(g.prepare()), "verify this webhook connection before activation");
  EXPECT_EQ(g.activations_stored(), 0U);
  g.endpoint(kStart - automation::kWebhookVerifiedFor);
  const Activation a = g.prepared();
  ASSERT_TRUE(a.webhook);
  EXPECT_EQ(*a.webhook, Granting::connection_of("c-1"));
  Activation unhooked = a;
  unhooked.webhook.reset();
  const automation::Revision revision = VOK_MUST(
      g.in_tx([&](RecordTransaction& tx) { return automation::read_revision(tx, "a-1", 1); }));
  EXPECT_EQ(a.digest, VOK_MUST(a.computed_digest(revision.digest)));
  EXPECT_NE(a.digest, VOK_MUST(unhooked.computed_digest(revision.digest)));

  // The click comes a second after the check expired: refused as a changed connection; the
  // endpoint stays as it was.
  *g.now = kStart + 1;
  EXPECT_EQ(refusal(g.activate(a)), "the webhook connection changed before activation");
  EXPECT_EQ(g.stored_endpoint().at("enabled"), false);
  EXPECT_EQ(g.stored_endpoint().at("active"), nullptr);
  EXPECT_FALSE(g.definition().enabled);
  // Checked again: the same grant goes in force and arms the endpoint.
  g.endpoint(g.at() - 1000);
  const Definition on = VOK_MUST(g.activate(a));
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(g.stored_endpoint().at("enabled"), true);
  EXPECT_EQ(g.stored_endpoint().at("active"), g.stored_endpoint().at("draft"));
  EXPECT_EQ(g.stored_endpoint().at("active_since_ms"), g.at());

  // Pause leaves the endpoint armed; a check stamped in the future counts as just made.
  ASSERT_TRUE(g.pause());
  EXPECT_EQ(g.stored_endpoint().at("enabled"), true);
  g.endpoint(g.at() + 60'000);
  ASSERT_TRUE(g.activate(a));

  // The connection set up again, never checked, or checked but of another automation: changed.
  struct Case {
    std::function<void()> setup;
    std::string message;
  };
  ASSERT_TRUE(g.pause());
  const Case cases[] = {
      {[&] { g.endpoint(g.at(), "c-2"); }, "the webhook connection changed before activation"},
      {[&] { g.endpoint(std::nullopt); }, "the webhook connection changed before activation"},
      {[&] {
         g.endpoint(g.at());
         vok_core::json::Value e = g.stored_endpoint();
         e["automation"] = "a-other";
         ASSERT_TRUE(g.in_tx([&](RecordTransaction& tx) -> Status {
           VOK_TRY(tx.put_record(kEndpointKind, "wh-1", e));
           return {};
         }));
       },
       "the webhook connection changed before activation"},
      {[&] {
         g.endpoint(g.at());
         g.change_definition([](Definition& d) { d.webhook = "wh-2"; });
       },
       "the webhook connection changed before activation"},
  };
  for (const Case& c : cases) {
    c.setup();
    EXPECT_EQ(refusal(g.activate(a)), c.message);
    EXPECT_FALSE(g.definition().enabled);
  }
  g.endpoint(g.at());
  ASSERT_TRUE(g.activate(a));

  // Revoked: the endpoint is disabled and keeps its active connection.
  ASSERT_TRUE(g.revoke(a));
  EXPECT_EQ(g.stored_endpoint().at("enabled"), false);
  EXPECT_EQ(g.stored_endpoint().at("active"), g.stored_endpoint().at("draft"));

  // A grant without its frozen connection.
  PreparedActivation bare = g.kept(a.id);
  bare.value.id = "ag-bare";
  bare.value.phase = ActivationPhase::prepared;
  bare.value.webhook.reset();
  bare.value.digest = VOK_MUST(bare.value.computed_digest(revision.digest));
  g.put(bare);
  EXPECT_EQ(refusal(g.activate(bare.value)), "the webhook connection is not verified");

  // A manual revision activated later disables the endpoint, keeping its active connection.
  g.endpoint(g.at());
  ASSERT_TRUE(g.activate(g.prepared()));
  g.save(writer_draft());
  ASSERT_TRUE(g.activate(g.prepared()));
  EXPECT_EQ(g.stored_endpoint().at("enabled"), false);
  EXPECT_EQ(g.stored_endpoint().at("active"), g.stored_endpoint().at("draft"));
}

TEST(ActivationLifecycle, TheOrchestratorsRoleArmsAndDisarmsTheStoredEndpoint) {
  Granting g;
  g.save(writer_draft(automation::trigger::Webhook{}));
  g.endpoint(kStart);
  roles::CoreAutomations role(g.core);
  const Activation hooked = VOK_MUST(role.prepare_activation("a-1", 1, CancelToken::never()));
  EXPECT_EQ(hooked.webhook, Granting::connection_of("c-1"));
  *g.now += 10;
  EXPECT_TRUE(VOK_MUST(role.activate("a-1", hooked.id, hooked.digest)).enabled);
  const auto armed = g.stored_endpoint();
  EXPECT_EQ(armed.at("enabled"), true);
  EXPECT_EQ(armed.at("active"), armed.at("draft"));
  EXPECT_EQ(armed.at("active_since_ms"), g.at());
  EXPECT_TRUE(role.revoke(hooked.id, hooked.digest));
  const auto disarmed = g.stored_endpoint();
  EXPECT_EQ(disarmed.at("enabled"), false);
  EXPECT_EQ(disarmed.at("active"), armed.at("active"));
  // Other triggers go through the role as they do on the core.
  g.save(writer_draft());
  g.change_definition([](Definition& d) { d.webhook.reset(); });
  const Activation a = VOK_MUST(role.prepare_activation("a-1", 2, CancelToken::never()));
  EXPECT_TRUE(VOK_MUST(role.activate("a-1", a.id, a.digest)).enabled);
  EXPECT_FALSE(VOK_MUST(role.pause("a-1")).enabled);
  EXPECT_TRUE(role.revoke(a.id, a.digest));
  EXPECT_EQ(g.kept(a.id).value.phase, ActivationPhase::revoked);
}

TEST(ActivationLifecycle, RevokingAnOlderGrantOnlyMarksIt) {
  Granting g;
  g.save(writer_draft(every_hour()));
  const Activation first = g.prepared();
  ASSERT_TRUE(g.activate(first));
  const Activation second = g.prepared();
  const Definition on = VOK_MUST(g.activate(second));
  EXPECT_EQ(on.activation, second.id);
  const ScheduleRecord s = g.stored(*on.schedule);
  (void)g.told();
  ASSERT_TRUE(g.revoke(first));
  EXPECT_EQ(g.kept(first.id).value.phase, ActivationPhase::revoked);
  EXPECT_EQ(g.definition(), on);
  EXPECT_EQ(g.stored(*on.schedule), s);
  EXPECT_EQ(g.told(), std::vector<std::string>{"a-1"});
}

TEST(ActivationLifecycle, ARestartBetweenTheReviewAndTheClickChangesNothing) {
  Granting g;
  g.save(writer_draft(every_hour()));
  const Activation a = g.prepared();
  g.core->run_drivers().stop();
  g.core->waits().wait_drivers();
  g.core = g.make_core(g.folder);
  g.feed.emplace(g.core->events().subscribe());
  const Definition on = VOK_MUST(g.activate(a));
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.activation, a.id);
  EXPECT_EQ(g.core->schedule_table().get(*on.schedule), g.stored(*on.schedule));
  EXPECT_EQ(g.told(), std::vector<std::string>{"a-1"});
}

}  // namespace
}  // namespace vok_orchestrate::testing
