// An automation's grant through the method "resource": prepared for the revision the person
// reviewed, put in force, read back as the automation's grant, paused, revoked (answering
// exactly {}), with the orchestrator's refusals in its words; a schedule armed by activation;
// a webhook's stored endpoint armed by activation and disarmed by revocation; and none of the four
// kinds open to a paired device.
#include <gtest/gtest.h>

#include "../../../vok-orchestrate/tests/automation_fixture.hpp"
#include "resource_team.hpp"
#include "vok_host/resources.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::testing {
namespace {

namespace orch = vok_orchestrate;
namespace automation = vok_orchestrate::automation;

// Wednesday 7 January 2026, 09:00 UTC.
constexpr std::uint64_t kGrantSaved = 1'767'776'400'000;

// A host whose project has the automation "a-echo" (a manual start, revision 1) and
// "a-timed" (every day at 10:00, revision 1), both switched off.
struct GrantTeam : ResourceCalls<GrantTeam> {
  // The base class takes this type as its own template argument, so it can reach the host through
  // fixture(). Each test builds its own GrantTeam, so grants and stored automations are not shared
  // between tests.
  TeamHost t;
  HostFixture& fixture() { return t.f; }

  // The automations go straight into the store instead of through "automation_save", so each test
  // starts with saved revisions and no grant.
  GrantTeam() {
    (void)t.orchestrator(project());
    orch::testing::save_automation(t.store(), project(), "a-echo", 1, orch::testing::result_draft(),
                                   false, kGrantSaved);
    // Only the trigger of this draft is replaced; the rest matches the draft of "a-echo". A test
    // that sees a schedule for one and null for the other is therefore seeing the effect of the
    // trigger.
    automation::Draft timed = orch::testing::result_draft();
    timed.trigger = automation::trigger::Schedule{.when = {.at = "10:00"}};
    orch::testing::save_automation(t.store(), project(), "a-timed", 1, std::move(timed), false,
                                   kGrantSaved);
  }
  // Sends the id and digest exactly as the prepared grant carries them. The automation is not read
  // from the grant, so a caller with a grant for anything but "a-echo" must name it.
  Json activate(const Json& grant, std::string automation = "a-echo") {
    return ok("automation_activate", Json{{"automation", std::move(automation)},
                                          {"activation", grant["id"]},
                                          {"digest", grant["digest"]}});
  }
};

TEST(AutomationActivationKinds, AGrantIsPreparedActivatedPausedAndRevoked) {
  GrantTeam r;
  // None of these is a positive whole number: null, a string, a negative and a fraction. They
  // share one answer, while a well-formed 2 gets a different one below.
  for (const Json& expected : {Json(nullptr), Json("1"), Json(-1), Json(1.5)})
    EXPECT_EQ(r.error("automation_prepare", Json{{"automation", "a-echo"}, {"expected", expected}}),
              "which revision?")
        << expected;
  // The stored revision is 1, so expecting 2 counts as a view that no longer matches and is
  // refused, not matched to the nearest revision.
  EXPECT_EQ(r.error("automation_prepare", Json{{"automation", "a-echo"}, {"expected", 2}}),
            "the automation changed; review its current revision");
  EXPECT_EQ(r.error("automation_prepare", Json{{"automation", "a-missing"}, {"expected", 1}}),
            "the automation is unavailable");

  // Prepared for review: the grant with its id and digest, not in force yet.
  const Json grant = r.ok("automation_prepare", Json{{"automation", "a-echo"}, {"expected", 1}});
  EXPECT_EQ(keys_of(grant), (std::vector<std::string>{"webhook", "id", "automation", "revision",
                                                      "digest", "selections", "agents",
                                                      "descriptors", "phase", "created_ms"}));
  // A manual automation has no webhook, yet the key stays in the answer with null.
  EXPECT_EQ(grant["webhook"], nullptr);
  EXPECT_EQ(grant["automation"], "a-echo");
  EXPECT_EQ(grant["revision"], 1);
  EXPECT_EQ(grant["phase"], "prepared");
  EXPECT_TRUE(grant["id"].get<std::string>().starts_with("ag-")) << grant.dump();
  // The length is 3 for the prefix "v2:" plus 64 characters, 67 in all.
  EXPECT_EQ(grant["digest"].get<std::string>().size(), 67U);
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-echo"}})["activation"], nullptr);

  // Activated: the definition as written; the grant is the automation's.
  Json forged = grant;
  // This digest has the right prefix and length, so the refusal comes from its value differing
  // from the grant's. The refused try leaves the grant usable: the next call activates it.
  forged["digest"] = "v2:" + std::string(64, '0');
  EXPECT_EQ(r.error("automation_activate", Json{{"automation", "a-echo"},
                                                {"activation", grant["id"]},
                                                {"digest", forged["digest"]}}),
            "the activation changed; review it again");
  const Json on = r.activate(grant);
  EXPECT_EQ(keys_of(on), (std::vector<std::string>{"id", "project", "revision", "enabled",
                                                   "active_revision", "schedule", "webhook",
                                                   "activation", "created_ms", "updated_ms"}));
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["active_revision"], 1);
  EXPECT_EQ(on["activation"], grant["id"]);
  EXPECT_EQ(on["schedule"], nullptr);
  // Comparing the whole object shows that activation changes the phase alone; id, digest,
  // selections and creation time stay as prepared.
  Json in_force = grant;
  in_force["phase"] = "active";
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-echo"}})["activation"], in_force);
  // The comparison covers "updated_ms" as well, so repeating an activation must answer the same
  // state and not a newly stamped one.
  EXPECT_EQ(r.activate(grant), on);  // clicked twice

  // Paused, resumed, revoked.
  const Json off = r.ok("automation_pause", Json{{"automation", "a-echo"}});
  // Pausing switches the automation off but keeps its grant, which is why the same id and digest
  // can resume it without a new prepare.
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["activation"], grant["id"]);
  EXPECT_EQ(r.activate(grant)["enabled"], true);
  // Revoking also needs the grant's own digest. This refusal must leave the grant in place,
  // because the next call revokes it with the right one.
  EXPECT_EQ(r.error("automation_revoke", Json{{"activation", grant["id"]}, {"digest", "v2:x"}}),
            "the grant changed; review it again");
  EXPECT_EQ(
      r.ok("automation_revoke", Json{{"activation", grant["id"]}, {"digest", grant["digest"]}}),
      Json::object());
  const Json entry = r.ok("automation_get", Json{{"automation", "a-echo"}});
  // A revoked grant is still shown on the automation with its phase, not replaced by null, and the
  // definition is switched off with it.
  EXPECT_EQ(entry["activation"]["phase"], "revoked");
  EXPECT_EQ(entry["entry"]["definition"]["enabled"], false);
  // Revocation is final, unlike a pause: the id and digest that resumed the automation above are
  // now refused, in the same words as a wrong digest.
  EXPECT_EQ(r.error("automation_activate", Json{{"automation", "a-echo"},
                                                {"activation", grant["id"]},
                                                {"digest", grant["digest"]}}),
            "the activation changed; review it again");
  EXPECT_EQ(r.error("automation_pause", Json{{"automation", "a-missing"}}),
            "the automation execution is unavailable");
  EXPECT_EQ(r.error("automation_revoke", Json{{"activation", "ag-missing"}, {"digest", "v2:x"}}),
            "the automation execution is unavailable");
}

TEST(AutomationActivationKinds, ActivatingAScheduledAutomationArmsItsSchedule) {
  GrantTeam r;
  const Json grant = r.ok("automation_prepare", Json{{"automation", "a-timed"}, {"expected", 1}});
  const Json on = r.activate(grant, "a-timed");
  ASSERT_TRUE(on["schedule"].is_string()) << on.dump();
  // The activation answers only the schedule's id, so the record itself is looked up through the
  // orchestrator.
  const auto schedule =
      r.t.orchestrator(r.project())->schedules().schedule_record(on["schedule"].get<std::string>());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->target, "a-timed");
  EXPECT_FALSE(schedule->paused);
  EXPECT_TRUE(schedule->next_ms);
  // Pausing keeps the automation tied to the same schedule. The record read next is marked paused
  // and has lost its next time, so both fields must change together.
  EXPECT_EQ(r.ok("automation_pause", Json{{"automation", "a-timed"}})["schedule"], on["schedule"]);
  const auto paused =
      r.t.orchestrator(r.project())->schedules().schedule_record(on["schedule"].get<std::string>());
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
  EXPECT_FALSE(paused->next_ms);
}

TEST(AutomationActivationKinds, AWebhookGrantArmsTheStoredEndpointAndRevocationDisarmsIt) {
  GrantTeam r;
  automation::Draft hooked = orch::testing::result_draft();
  hooked.trigger = automation::trigger::Webhook{};
  orch::testing::save_automation(r.t.store(), r.project(), "a-hook", 1, std::move(hooked), false,
                                 kGrantSaved);
  auto& hooks = r.t.orchestrator(r.project())->webhooks();
  // Not set up yet: nothing to freeze.
  EXPECT_EQ(r.error("automation_prepare", Json{{"automation", "a-hook"}, {"expected", 1}}),
            "connect this webhook before activation");
  const auto setup = hooks.configure_webhook("a-hook", 1, "r-1", "http://127.0.0.1:8123/", 30);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(r.error("automation_prepare", Json{{"automation", "a-hook"}, {"expected", 1}}),
            "verify this webhook connection before activation");
  // The test records a passed probe itself, for this endpoint and this connection id; prepare is
  // refused until that is done.
  ASSERT_TRUE(hooks.record_webhook_probe(setup->endpoint, setup->connection.id, true));

  const Json grant = r.ok("automation_prepare", Json{{"automation", "a-hook"}, {"expected", 1}});
  // The grant holds the connection's details, including the limit of 30 given at setup. Here
  // "account" is the endpoint's id again.
  EXPECT_EQ(grant["webhook"], (Json{{"endpoint", setup->endpoint},
                                    {"connection", setup->connection.id},
                                    {"account", setup->endpoint},
                                    {"url", setup->connection.url},
                                    {"max_per_hour", 30}}));
  // Preparing alone must not arm anything: the endpoint is still off and has no active
  // configuration.
  const auto before = hooks.webhook_endpoint(setup->endpoint);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->enabled);
  EXPECT_FALSE(before->active);

  const Json on = r.activate(grant, "a-hook");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["webhook"], setup->endpoint);
  const auto armed = hooks.webhook_endpoint(setup->endpoint);
  ASSERT_TRUE(armed);
  EXPECT_TRUE(armed->enabled);
  // Arming makes the endpoint's draft its active configuration, which was empty before.
  EXPECT_EQ(armed->active, armed->draft);
  EXPECT_GT(armed->active_since_ms, 0U);
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-hook"}})["entry"]["webhook_availability"],
            "local");

  EXPECT_EQ(
      r.ok("automation_revoke", Json{{"activation", grant["id"]}, {"digest", grant["digest"]}}),
      Json::object());
  const auto disarmed = hooks.webhook_endpoint(setup->endpoint);
  ASSERT_TRUE(disarmed);
  EXPECT_FALSE(disarmed->enabled);
  // Revocation clears only the enabled flag and leaves the active configuration, so a filled
  // "active" does not by itself mean that the endpoint is armed.
  EXPECT_EQ(disarmed->active, armed->active);
}

// A paired device never puts a grant in force, which would act unattended with nobody asked;
// pausing and revoking only take authority away, and a device does both.
TEST(AutomationActivationKinds, APairedDeviceTakesAGrantAwayButPutsNoneInForce) {
  GrantTeam r;
  const Json grant = r.ok("automation_prepare", Json{{"automation", "a-echo"}, {"expected", 1}});
  // One set of arguments serves all four kinds, so it carries more than any single one needs. The
  // grant is real and its digest right, which leaves the calling device as the reason for a
  // refusal.
  const Json ids{{"automation", "a-echo"},
                 {"expected", 1},
                 {"activation", grant["id"]},
                 {"digest", grant["digest"]}};
  for (const std::string kind : {"automation_prepare", "automation_activate"}) {
    auto refused = r.op(kind, ids, r.ref(), kTeamPhone);
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().message(), "a paired device may not run this resource operation");
  }
  // The refused calls left nothing in force. The grant is then activated without the phone, so
  // that the phone has something to pause and revoke.
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-echo"}})["activation"], nullptr);
  EXPECT_EQ(r.activate(grant)["enabled"], true);
  auto paused = r.op("automation_pause", ids, r.ref(), kTeamPhone);
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ((*paused)["enabled"], false);
  auto revoked = r.op("automation_revoke", ids, r.ref(), kTeamPhone);
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(*revoked, Json::object());
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-echo"}})["activation"]["phase"],
            "revoked");
}

}  // namespace
}  // namespace vok_host::testing
