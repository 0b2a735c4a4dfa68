// The orchestrator's webhook operations over a real store: set-up once per request identity,
// routes and probes, arming by activation, the admission of verified events and the delivery
// log.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/event/event_kind.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/roles/automations.hpp"
#include "vok_orchestrate/roles/webhooks.hpp"
#include "vok_test/sync_counter.hpp"

#include <sqlite3.h>

namespace vok_orchestrate::testing {
namespace {

namespace webhooks = automation::webhooks;
using automation::DeliveryState;
using automation::WebhookAvailability;
using automation::WebhookDelivery;
using automation::WebhookEndpoint;
using automation::WebhookSetupReceipt;
using vok_store::records::RecordTransaction;

constexpr std::size_t kHookEvent = 0;
constexpr const char* kHookLocal = "http://127.0.0.1:8123/";

template <class T>
std::string hook_outcome(const Result<T>& got) {
  return got ? std::string("ok") : got.error().message();
}

// The echo draft started by webhook deliveries.
automation::Draft hook_draft() {
  automation::Draft d = result_draft();
  d.trigger = automation::trigger::Webhook{};
  return d;
}

automation::Inputs hook_topic(std::string text) {
  return {{"topic", automation::InputValue::text(std::move(text))}};
}

// A webhook automation "a-1" of project "p" and the webhooks role over its core.
struct Hooked : Automated {
  project_roles::CoreWebhooks hooks{core};
  std::string endpoint;

  Hooked() {
    endpoint = VOK_MUST(webhooks::endpoint_id("p", "a-1"));
    save(hook_draft());
  }

  WebhookSetupReceipt setup(const std::string& request = "r-1", std::string base = kHookLocal,
                            std::uint32_t max_per_hour = 60) {
    auto got = hooks.configure_webhook(automation, revision, request, base, max_per_hour);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : WebhookSetupReceipt{};
  }
  WebhookEndpoint stored() {
    auto got = hooks.webhook_endpoint(endpoint);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : WebhookEndpoint{};
  }
  WebhookEndpoint probe(bool local = true) {
    auto got = hooks.record_webhook_probe(endpoint, stored().draft.id, local);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : WebhookEndpoint{};
  }
  automation::Definition definition() {
    return VOK_MUST(in_tx([&](RecordTransaction& tx) -> Result<automation::Definition> {
      return VOK_TRY(automation::read_definition(tx, automation)).value();
    }));
  }
  // What activation leaves: the grant `id` (its stored form carrying `frozen`) active and the
  // automation on, the endpoint armed from it.
  Result<WebhookEndpoint> activate(const std::string& id = "ag-1",
                                   std::optional<automation::WebhookSnapshot> frozen = {}) {
    if (!frozen) frozen = stored().draft_snapshot();
    return in_tx([&](RecordTransaction& tx) -> Result<WebhookEndpoint> {
      automation::PreparedActivation grant;
      grant.value = automation::Activation{.webhook = frozen,
                                           .id = id,
                                           .automation = automation,
                                           .revision = revision,
                                           .phase = automation::ActivationPhase::active};
      VOK_TRY(seal_grant(tx, grant));
      VOK_TRY(tx.put_record(automation::kActivationKind, id,
                            VOK_MUST(vok_core::json::to_value(grant))));
      auto def = VOK_TRY(automation::read_definition(tx, automation)).value();
      def.enabled = true;
      def.active_revision = revision;
      def.activation = id;
      VOK_TRY(automation::put_definition(tx, def));
      return webhooks::arm(tx, def.webhook, frozen, *now);
    });
  }
  Result<automation::WebhookAdmission> deliver(const std::string& event,
                                               const automation::Inputs& inputs = hook_topic("t")) {
    return hooks.admit_webhook_event(endpoint, stored().active ? stored().active->id : "", event,
                                     *now, inputs);
  }
  // Changes the stored grant `id` or the definition.
  template <class Change>
  void change(Change&& f) {
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      auto def = VOK_TRY(automation::read_definition(tx, automation)).value();
      auto grant = VOK_TRY(tx.get_record(automation::kActivationKind, *def.activation)).value();
      f(def, grant);
      VOK_TRY(tx.put_record(automation::kActivationKind, *def.activation, grant));
      return automation::put_definition(tx, def);
    }));
  }
  std::vector<WebhookDelivery> log() { return VOK_MUST(hooks.webhook_deliveries(endpoint)); }
};

TEST(WebhookSetup, TheFirstSetUpMakesTheEndpointAndARepeatAnswersItsReceipt) {
  Hooked h;
  (void)h.events();
  const WebhookSetupReceipt first = h.setup();
  EXPECT_EQ(first.endpoint, h.endpoint);
  EXPECT_EQ(first.request, "r-1");
  EXPECT_EQ(first.connection.id, VOK_MUST(webhooks::setup_id("p", "a-1", "r-1")));
  EXPECT_EQ(first.connection.url, std::string(kHookLocal) + "webhooks/v1/" + h.endpoint);
  EXPECT_EQ(first.connection.availability, WebhookAvailability::pending);
  EXPECT_EQ(first.created_ms, kStart);
  const WebhookEndpoint made = h.stored();
  EXPECT_EQ(made.account, h.endpoint);
  EXPECT_EQ(made.project, "p");
  EXPECT_EQ(made.created_ms, made.updated_ms);
  EXPECT_FALSE(made.enabled);
  EXPECT_FALSE(made.active);
  EXPECT_EQ(made.draft, first.connection);
  EXPECT_EQ(h.definition().webhook, h.endpoint);
  EXPECT_TRUE(has(h.events(), kHookEvent));

  // Later, once verified: the same request answers the first receipt, pending as it was made,
  // writes nothing and still tells the page.
  *h.now += 5000;
  h.probe();
  const WebhookEndpoint verified = h.stored();
  const WebhookSetupReceipt again = h.setup();
  EXPECT_EQ(again, first);
  EXPECT_EQ(h.stored(), verified);
  EXPECT_TRUE(has(h.events(), kHookEvent));

  // The same request asking anything else is refused; a new request makes a new draft.
  const std::string other = "this setup request already names another connection";
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-1", 1, "r-1", kHookLocal, 61)), other);
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-1", 1, "r-1", "http://127.0.0.2/", 60)),
            other);
  const WebhookSetupReceipt second = h.setup("r-2");
  EXPECT_NE(second.connection.id, first.connection.id);
  const WebhookEndpoint replaced = h.stored();
  EXPECT_EQ(replaced.draft, second.connection);
  EXPECT_EQ(replaced.created_ms, made.created_ms);
  EXPECT_EQ(replaced.updated_ms, kStart + 5000);
}

TEST(WebhookSetup, OnlyTheCurrentWebhookRevisionIsSetUpAndARefusalWritesNothing) {
  Hooked h;
  const std::string stale = "save the current webhook revision before configuring its connection";
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-1", 2, "r-1", kHookLocal, 60)), stale);
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-9", 1, "r-1", kHookLocal, 60)),
            "the webhook is unavailable");
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-1", 1, "\t", kHookLocal, 60)),
            "a webhook setup needs a bounded request identity");
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-1", 1, "r-1", "http://localhost/", 60)),
            "use an HTTPS base on port443 or this runtime's local listener, without credentials "
            "or another path");
  h.save(result_draft());  // a manual revision now
  EXPECT_EQ(hook_outcome(h.hooks.configure_webhook("a-1", 2, "r-1", kHookLocal, 60)), stale);
  EXPECT_EQ(hook_outcome(h.hooks.webhook_endpoint(h.endpoint)), "the webhook is unavailable");
  EXPECT_FALSE(h.definition().webhook);
  // None of the refused requests left a receipt: the identity is still free.
  h.save(hook_draft());
  EXPECT_EQ(h.setup("r-1", kHookLocal, 61).connection.max_per_hour, 61u);
}

TEST(WebhookSetup, TwoSetUpsOfOneRequestRacingGiveOneReceipt) {
  Hooked h;
  std::vector<Result<WebhookSetupReceipt>> got(2, std::unexpected(OrchError::not_allowed("")));
  std::thread a([&] { got[0] = h.hooks.configure_webhook("a-1", 1, "r-1", kHookLocal, 60); });
  std::thread b([&] { got[1] = h.hooks.configure_webhook("a-1", 1, "r-1", kHookLocal, 60); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(*got[0], *got[1]);
}

TEST(WebhookRoutes, ARouteIsAnEndpointIdOrNothing) {
  Hooked h;
  h.setup();
  const auto& store = *h.folder.store;
  EXPECT_EQ(VOK_MUST(webhooks::route(store, h.endpoint)), h.stored());
  std::string upper = h.endpoint;
  for (std::size_t i = 3; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  for (const std::string& id :
       {h.endpoint.substr(0, 66), h.endpoint + "0", "wx-" + h.endpoint.substr(3),
        h.endpoint.substr(0, 66) + "g", upper, "wh-" + std::string(64, '0')})
    EXPECT_FALSE(VOK_MUST(webhooks::route(store, id))) << id;
  // A record filed under another id is refused, never answered as that id.
  const std::string misfiled = "wh-" + std::string(64, 'b');
  const auto copy = VOK_MUST(vok_core::json::to_value(h.stored()));
  ASSERT_TRUE(h.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.put_record(automation::kWebhookKind, misfiled, copy));
    return {};
  }));
  EXPECT_EQ(hook_outcome(webhooks::route(store, misfiled)), "the webhook is unavailable");
  EXPECT_EQ(hook_outcome(h.hooks.webhook_endpoint(misfiled)), "the webhook is unavailable");
}

TEST(WebhookProbes, AProbeVerifiesOnlyTheDraftItWasSentTo) {
  Hooked h;
  const auto first = h.setup();
  *h.now += 10;
  EXPECT_EQ(h.probe(true).draft.availability, WebhookAvailability::local);
  const WebhookEndpoint verified = h.probe(false);
  EXPECT_EQ(verified.draft.availability, WebhookAvailability::verified);
  EXPECT_EQ(verified.draft.verified_ms, kStart + 10);
  EXPECT_EQ(verified.updated_ms, kStart + 10);

  ASSERT_TRUE(h.hooks.record_webhook_probe_failure(h.endpoint, first.connection.id));
  EXPECT_EQ(h.stored().draft.availability, WebhookAvailability::pending);
  EXPECT_FALSE(h.stored().draft.verified_ms);

  // A probe of a draft a newer set-up replaced is refused and leaves the newer draft alone.
  h.setup("r-2");
  const WebhookEndpoint before = h.stored();
  const std::string changed = "the webhook connection changed before verification";
  EXPECT_EQ(hook_outcome(h.hooks.record_webhook_probe(h.endpoint, first.connection.id, true)),
            changed);
  EXPECT_EQ(hook_outcome(h.hooks.record_webhook_probe_failure(h.endpoint, first.connection.id)),
            changed);
  EXPECT_EQ(h.stored(), before);
  EXPECT_EQ(hook_outcome(h.hooks.record_webhook_probe("wh-none", "x", true)),
            "the webhook is unavailable");
}

TEST(WebhookArming, ActivationTakesARecentCheckOfTheFrozenDraft) {
  Hooked h;
  h.setup();
  EXPECT_EQ(hook_outcome(h.activate()),
            "the webhook connection changed before activation");  // pending
  h.probe();
  const auto frozen = h.stored().draft_snapshot();
  // A check exactly five minutes old is good; a millisecond more is refused.
  *h.now += automation::kWebhookVerifiedFor + 1;
  EXPECT_EQ(hook_outcome(h.activate("ag-1", frozen)),
            "the webhook connection changed before activation");
  *h.now -= 1;
  const auto armed = h.activate("ag-1", frozen);
  ASSERT_TRUE(armed) << armed.error().message();
  EXPECT_TRUE(armed->enabled);
  EXPECT_EQ(armed->active, armed->draft);
  EXPECT_EQ(armed->active_since_ms, h.now->load());
  const auto grant = VOK_MUST(
      h.in_tx([&](RecordTransaction& tx) { return automation::read_activation(tx, "ag-1"); }));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->value.webhook, frozen);

  // A draft that moved since the freeze is refused; probing the draft leaves the active alone.
  h.setup("r-2");
  h.probe();
  EXPECT_EQ(hook_outcome(h.activate("ag-2", frozen)),
            "the webhook connection changed before activation");
  const WebhookEndpoint probed = h.stored();
  EXPECT_EQ(probed.active, armed->active);
  EXPECT_EQ(probed.active_since_ms, armed->active_since_ms);

  const auto off =
      h.in_tx([&](RecordTransaction& tx) { return webhooks::disarm(tx, h.endpoint, 9); });
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->active, armed->active);
}

TEST(WebhookAdmission, OneEventIsOneRunAndItsRepeatsAreDuplicates) {
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const auto first = h.deliver("e-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->duplicate);
  const auto& origin = std::get<automation::origin::Webhook>(first->run.origin);
  EXPECT_EQ(origin.endpoint, h.endpoint);
  EXPECT_EQ(origin.source, "webhook");
  EXPECT_EQ(origin.account, h.endpoint);
  EXPECT_EQ(first->run.activation, "ag-1");
  EXPECT_TRUE(h.core->work().item(first->run.work));

  const auto again = h.deliver("e-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->run.id, first->run.id);
  EXPECT_EQ(hook_outcome(h.deliver("e-1", hook_topic("other"))),
            "this event identity already names another input");
  EXPECT_EQ(h.core->work().items().size(), 1u);

  // A repeat is answered even after a pause or a revocation; a new event is not.
  h.change([](automation::Definition& def, auto&) { def.enabled = false; });
  EXPECT_TRUE(VOK_MUST(h.deliver("e-1")).duplicate);
  EXPECT_EQ(hook_outcome(h.deliver("e-2")), "this webhook is paused");
  h.change([](automation::Definition& def, auto& grant) {
    def.enabled = true;
    grant["value"]["phase"] = "revoked";
  });
  EXPECT_TRUE(VOK_MUST(h.deliver("e-1")).duplicate);
  EXPECT_EQ(hook_outcome(h.deliver("e-2")), "the activation was revoked");
  h.change([](automation::Definition&, auto& grant) { grant["value"]["phase"] = "prepared"; });
  EXPECT_EQ(hook_outcome(h.deliver("e-2")), "the activation was revoked");
}

TEST(WebhookAdmission, AnEventMustBeSignedByTheActiveConnectionAfterItsActivation) {
  Hooked h;
  const auto first = h.setup();
  EXPECT_EQ(hook_outcome(h.deliver("e-1")), "the verified webhook credential is no longer active");
  h.probe();
  ASSERT_TRUE(h.activate());
  const WebhookEndpoint armed = h.stored();
  const std::string& credential = first.connection.id;
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event(h.endpoint, credential, "e-1",
                                                     armed.active_since_ms, hook_topic("t"))),
            "this event predates the current activation");
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event(h.endpoint, credential, "e-1",
                                                     armed.active_since_ms + 1, hook_topic("t"))),
            "ok");
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event(h.endpoint, credential, std::string(257, 'e'),
                                                     *h.now + 1, hook_topic("t"))),
            "an execution needs a bounded trigger identity");
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event("wh-none", credential, "e-2", *h.now + 1,
                                                     hook_topic("t"))),
            "the webhook is unavailable");
  // A set-up after activation leaves the active connection admitting, until an activation
  // replaces it: then even a repeat signed by the old one is refused.
  h.setup("r-2");
  *h.now += 1;
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event(h.endpoint, credential, "e-3", *h.now,
                                                     hook_topic("t"))),
            "ok");
  h.probe();
  ASSERT_TRUE(h.activate("ag-2"));
  *h.now += 1;
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now,
                                                     hook_topic("t"))),
            "the verified webhook credential is no longer active");
  EXPECT_EQ(hook_outcome(h.deliver("e-4")), "ok");
  // A disabled endpoint takes no new event.
  ASSERT_TRUE(h.in_tx([&](RecordTransaction& tx) { return webhooks::disarm(tx, h.endpoint, 1); }));
  EXPECT_EQ(hook_outcome(h.deliver("e-5")), "this webhook is paused");
}

TEST(WebhookAdmission, TheEndpointsLimitsHoldAndARefusalSpendsNothing) {
  Hooked h;
  h.setup("r-1", kHookLocal, 2);
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  EXPECT_EQ(hook_outcome(h.deliver("e-1")), "ok");
  EXPECT_EQ(hook_outcome(h.deliver("e-2")), "ok");
  EXPECT_EQ(hook_outcome(h.deliver("e-3")), "the webhook admission limit was reached");
  // The next hour has its own window.
  *h.now += 3'600'000;
  EXPECT_EQ(hook_outcome(h.deliver("e-3")), "ok");

  // A grant that froze another connection than the active one admits nothing.
  h.change(
      [&](automation::Definition&, auto& grant) { grant["value"]["webhook"]["max_per_hour"] = 7; });
  EXPECT_EQ(hook_outcome(h.deliver("e-4")),
            "the verified webhook connection changed before admission");
  h.change([&](automation::Definition&, auto& grant) { grant["value"]["webhook"] = nullptr; });
  EXPECT_EQ(hook_outcome(h.deliver("e-4")), "the activation has no verified webhook connection");
}

TEST(WebhookAdmission, TwentyOpenRunsOfAnEndpointHoldTheNextEvent) {
  Hooked h;
  h.setup("r-1", kHookLocal, 1000);
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(hook_outcome(h.deliver("e-" + std::to_string(i))), "ok") << i;
  EXPECT_EQ(hook_outcome(h.deliver("e-20")), "the webhook pending-run limit was reached");
  EXPECT_EQ(h.core->work().items().size(), 20u);
  // The refusal used none of the hour's window: 20 uses of 1000 so far.
  const auto used =
      VOK_MUST(h.in_tx([&](RecordTransaction& tx) -> Result<std::optional<std::uint32_t>> {
        auto got = tx.quotas().used("webhook:" + h.endpoint, *h.now / 3'600'000 * 3'600'000);
        if (!got) return std::unexpected(OrchError(std::move(got).error()));
        return *got;
      }));
  EXPECT_EQ(used, 20u);
}

TEST(WebhookAdmission, OneEventDeliveredTwiceAtOnceMakesOneRun) {
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const std::string credential = h.stored().active->id;
  std::vector<Result<automation::WebhookAdmission>> got(
      2, std::unexpected(OrchError::not_allowed("")));
  const auto send = [&](std::size_t i) {
    got[i] = h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now, hook_topic("t"));
  };
  std::thread a(send, 0);
  std::thread b(send, 1);
  a.join();
  b.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->run.id, got[1]->run.id);
  EXPECT_NE(got[0]->duplicate, got[1]->duplicate);
  EXPECT_EQ(h.core->work().items().size(), 1u);
}

// A delivery's admission starts nothing, also through the entry a receiver that starts its
// runs calls: the run is written "pending" with no owner, and nothing drives it until its
// execution claims it (the receiver's, once the delivery is recorded), which runs it to its
// end; the same event again is a duplicate left to the run's execution, and a refusal admits
// nothing.
TEST(WebhookAdmission, ADeliveryIsAdmittedPendingAndDrivenOnlyByItsExecution) {
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const std::string credential = h.stored().active->id;
  const auto first =
      h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now, hook_topic("t"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->run.phase, RunPhase::pending);
  EXPECT_FALSE(first->run.owner);
  h.core->run_drivers().wait_idle();
  const RunRecord stored = h.run(first->run.id);
  ASSERT_EQ(stored.phase, RunPhase::pending);
  ASSERT_FALSE(stored.owner);
  EXPECT_EQ(stored.steps[0].phase, StepPhase::pending);

  const auto executed = runs::execute_run(*h.core, first->run.id);
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(executed->phase, RunPhase::running);
  EXPECT_EQ(h.wait_settled(first->run.id, RunPhase::completed).output.text, "topic:\n\nt");

  const auto again =
      h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now, hook_topic("t"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->run.id, first->run.id);
  EXPECT_EQ(again->run.phase, RunPhase::completed);
  EXPECT_EQ(hook_outcome(h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now,
                                                     hook_topic("other"))),
            "this event identity already names another input");
  EXPECT_EQ(h.core->work().items().size(), 1u);
}

// An admission's commit leaves the sync of the log for after the store's lock and the commit
// orders: SQLite makes no sync of the log in it (the store's own sync of the log follows, once
// they are let go, before the admission answers).
TEST(WebhookAdmission, AnAdmissionsCommitSyncsNothingUnderTheStoresLock) {
  vok_test::SyncCounter syncs;  // before the store opens its connections
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  // A reader's snapshot keeps the log from starting over (whose new header a commit syncs).
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((h.folder.store->root() / "meta.db").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* event : {"e-1", "e-2", "e-3"}) {
    SCOPED_TRACE(event);
    const std::uint64_t before = syncs.on_this_thread();
    const auto admitted = h.deliver(event);
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_FALSE(admitted->duplicate);
    EXPECT_EQ(syncs.on_this_thread(), before);
    EXPECT_TRUE(h.core->work().item(admitted->run.work));
  }
  sqlite3_close(reader);
}

// A delivery's three commits on the receiver's thread (the admission, its log entry, the run's
// claim) make one sync of the log between them, the store's own after the claim's commit, and
// SQLite none under the store's lock; an entry of a refusal is synced on its own.
TEST(WebhookAdmission, ADeliverysCommitsShareTheOneSyncOfItsRunsClaim) {
  vok_test::SyncCounter syncs;  // before the store opens its connections
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  // A reader's snapshot keeps the log from starting over (whose new header a commit syncs).
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((h.folder.store->root() / "meta.db").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const vok_store::TypedRecords& records = h.folder.store->records();
  // "e-1" twice: a new run, then the same event again once its run settled (no driver of it
  // runs while the second is counted).
  for (const char* event : {"e-1", "e-1"}) {
    SCOPED_TRACE(event);
    const std::uint64_t under_lock = syncs.on_this_thread();
    const std::uint64_t logged = records.log_syncs();
    const auto admitted = h.deliver(event);
    ASSERT_TRUE(admitted) << admitted.error().message();
    ASSERT_TRUE(h.hooks.record_webhook_delivery(
        h.endpoint, WebhookDelivery{.at_ms = *h.now,
                                    .state = admitted->duplicate ? DeliveryState::duplicate
                                                                 : DeliveryState::admitted,
                                    .run = admitted->run.id}));
    EXPECT_EQ(records.log_syncs(), logged);
    ASSERT_TRUE(runs::execute_run(*h.core, admitted->run.id));
    EXPECT_EQ(syncs.on_this_thread(), under_lock);
    if (admitted->duplicate)
      EXPECT_EQ(records.log_syncs(), logged + 1);
    else
      EXPECT_GE(records.log_syncs(), logged + 1);
    h.wait_settled(admitted->run.id, RunPhase::completed);
    h.core->run_drivers().wait_idle();
  }
  const std::uint64_t logged = records.log_syncs();
  ASSERT_TRUE(h.hooks.record_webhook_delivery(
      h.endpoint, WebhookDelivery{.at_ms = *h.now,
                                  .state = DeliveryState::rejected,
                                  .reason = std::string(automation::kInvalidInputBody)}));
  EXPECT_EQ(records.log_syncs(), logged + 1);
  sqlite3_close(reader);
}

// The admission's endpoint checks take the endpoint as their transaction read it already (the
// delivery's decision reads it first), and read it themselves when given none or another one.
TEST(WebhookAdmission, TheEndpointChecksUseTheEndpointTheTransactionRead) {
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const WebhookEndpoint stored = h.stored();
  ASSERT_TRUE(stored.active);
  const automation::RunOrigin origin = automation::origin::Webhook{
      .endpoint = h.endpoint, .source = "webhook", .account = stored.account, .event = "e-1"};
  const std::optional<std::pair<std::string, std::uint64_t>> verified(
      std::in_place, stored.active->id, h.now->load());
  const auto frozen = stored.active_snapshot();
  WebhookEndpoint paused = stored;
  paused.enabled = false;
  WebhookEndpoint other = paused;
  other.id = "wh-other";
  struct Case {
    const char* name;
    const WebhookEndpoint* read;
    std::string outcome;
  };
  const Case cases[] = {
      {"none read", nullptr, "ok"},
      {"read as stored", &stored, "ok"},
      {"read paused", &paused, "the verified webhook connection changed before admission"},
      {"another endpoint read", &other, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook_outcome(h.in_tx([&](RecordTransaction& tx) -> Status {
                return webhooks::admission_checks(tx, "p", h.automation, origin, verified, frozen,
                                                  c.read);
              })),
              c.outcome)
        << c.name;
}

// A delivery answered while the runtime stops (its run drivers stopped, as the stop on SIGTERM
// does): its run, admitted "pending" and then executed as the receiver executes it, is claimed
// but gets no driver, so its hold ends at once: the run is interrupted, without owner, for the
// person to execute again. The next
// start's recovery leaves it so; an explicit execution runs it to its end, once, with the
// delivery's inputs.
TEST(WebhookAdmission, ADeliveryAnsweredAsTheRuntimeStopsIsInterruptedForThePerson) {
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const std::string credential = h.stored().active->id;
  h.core->run_drivers().stop();
  const auto answered =
      h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now, hook_topic("rain"));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->run.phase, RunPhase::pending);
  ASSERT_TRUE(h.hooks.record_webhook_delivery(
      h.endpoint,
      WebhookDelivery{.at_ms = *h.now, .state = DeliveryState::admitted, .run = answered->run.id}));
  ASSERT_TRUE(runs::execute_run(*h.core, answered->run.id));
  EXPECT_FALSE(answered->duplicate);
  const RunRecord left = h.run(answered->run.id);
  EXPECT_EQ(left.phase, RunPhase::interrupted);
  EXPECT_EQ(left.error, runs::kStoppedUnconfirmed);
  EXPECT_FALSE(left.owner);
  EXPECT_EQ(h.log().size(), 1u);

  core::Handle next = h.make_core(h.folder);
  core::Feed::Receiver feed = next->events().subscribe();
  ASSERT_TRUE(runs::recover_runs(*next));
  EXPECT_EQ(VOK_MUST(runs::stored_run(*next, answered->run.id)).value().phase,
            RunPhase::interrupted);
  ASSERT_TRUE(runs::execute_run(*next, answered->run.id));
  RunRecord done;
  for (;;) {
    done = VOK_MUST(runs::stored_run(*next, answered->run.id)).value();
    if (done.phase == RunPhase::completed && !done.owner) break;
    ASSERT_TRUE(feed.recv(vok_os::sync::CancelToken::never()));
  }
  next->run_drivers().stop();
  next->waits().wait_drivers();
  EXPECT_EQ(done.output.text, "topic:\n\nrain");
  EXPECT_EQ(next->work().items().size(), 1u);
  EXPECT_EQ(next->work().item(done.work)->state, board::WorkState::Done);
  // The same delivery again is the run it made.
  const auto again =
      h.hooks.admit_webhook_event(h.endpoint, credential, "e-1", *h.now, hook_topic("rain"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->run.id, done.id);
}

// Eight events delivered at once: in the event log, each run's new item is followed at once by
// the run's own event, whatever the other admissions log around them.
TEST(WebhookAdmission, EachRunsItemAndTheRunAreLoggedTogether) {
  Hooked h;
  h.setup("r-1", kHookLocal, 1000);
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const std::string credential = h.stored().active->id;
  std::vector<std::thread> senders;
  std::vector<std::string> runs(8);
  for (std::size_t i = 0; i < runs.size(); ++i)
    senders.emplace_back([&, i] {
      auto got = h.hooks.admit_webhook_event(h.endpoint, credential, "e-" + std::to_string(i),
                                             *h.now, hook_topic("t"));
      if (got) runs[i] = got->run.id;
    });
  for (auto& t : senders) t.join();
  const auto logged = VOK_MUST(h.core->events().events_after(0, 10'000));
  std::size_t paired = 0;
  for (std::size_t at = 0; at < logged.size(); ++at) {
    const auto* work = std::get_if<event::kind::Work>(&logged[at].kind);
    if (work == nullptr || !work->item.run) continue;
    ASSERT_LT(at + 1, logged.size());
    const auto* run = std::get_if<event::kind::Automation>(&logged[at + 1].kind);
    ASSERT_NE(run, nullptr) << "after the item of " << *work->item.run;
    EXPECT_EQ(run->run, work->item.run);
    EXPECT_EQ(logged[at + 1].seq, logged[at].seq + 1);
    ++paired;
  }
  EXPECT_EQ(paired, runs.size());
  for (const std::string& run : runs) EXPECT_FALSE(run.empty());
}

// The admission writes no entry: the receiver logs what it answered once the admission has
// returned, at its own clock (when it handled the request), whatever the orchestrator's clock
// says; a run is stored before its entry. Each record is written as told, and a refused event
// leaves no entry of the admission's.
TEST(WebhookDeliveries, AnAdmittedEventIsLoggedAsTheReceiverTellsIt) {
  Hooked h;
  h.setup();
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const std::uint64_t at = *h.now;  // the receiver's clock
  *h.now += 5000;                   // the orchestrator's, five seconds on
  const auto first = h.deliver("e-1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->duplicate);
  const std::string run = first->run.id;
  EXPECT_EQ(h.run(run).phase, RunPhase::pending);
  EXPECT_TRUE(h.log().empty());
  const WebhookDelivery admitted{.at_ms = at, .state = DeliveryState::admitted, .run = run};
  ASSERT_TRUE(h.hooks.record_webhook_delivery(h.endpoint, admitted));
  EXPECT_EQ(h.log(), (std::vector<WebhookDelivery>{admitted}));

  *h.now += 1;
  const auto again = h.deliver("e-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(h.log(), (std::vector<WebhookDelivery>{admitted}));
  const WebhookDelivery duplicate{.at_ms = at + 9, .state = DeliveryState::duplicate, .run = run};
  ASSERT_TRUE(h.hooks.record_webhook_delivery(h.endpoint, duplicate));
  EXPECT_EQ(h.log(), (std::vector<WebhookDelivery>{admitted, duplicate}));

  // Told once more, the outcome is written once more.
  const WebhookDelivery told{.at_ms = at + 11, .state = DeliveryState::admitted, .run = run};
  ASSERT_TRUE(h.hooks.record_webhook_delivery(h.endpoint, told));
  ASSERT_TRUE(h.in_tx([&](RecordTransaction& tx) { return webhooks::disarm(tx, h.endpoint, 1); }));
  EXPECT_EQ(hook_outcome(h.deliver("e-2")), "this webhook is paused");
  EXPECT_EQ(h.log(), (std::vector<WebhookDelivery>{admitted, duplicate, told}));
}

TEST(WebhookDeliveries, TheLogKeepsTheNewestHundred) {
  Hooked h;
  EXPECT_EQ(hook_outcome(h.hooks.record_webhook_delivery(
                h.endpoint, WebhookDelivery{.at_ms = 1, .state = DeliveryState::preview})),
            "the webhook is unavailable");
  h.setup();
  EXPECT_TRUE(h.log().empty());
  EXPECT_FALSE(VOK_MUST(h.in_tx([&](RecordTransaction& tx) {
    return tx.get_record(automation::kWebhookLogKind, h.endpoint);
  })));
  for (std::uint64_t i = 1; i <= 250; ++i)
    ASSERT_TRUE(h.hooks.record_webhook_delivery(
        h.endpoint, WebhookDelivery{.at_ms = i, .state = DeliveryState::admitted, .run = "ar-"}));
  const auto kept = h.log();
  ASSERT_EQ(kept.size(), automation::kDeliveryLogLength);
  EXPECT_EQ(kept.front().at_ms, 151u);
  EXPECT_EQ(kept.back().at_ms, 250u);
}

TEST(WebhookDeliveries, ASenderFailingItsSignatureLeavesOneLineASecond) {
  Hooked h;
  h.setup();
  const auto unverified = [&](std::uint64_t at) {
    return h.hooks.record_webhook_delivery(
        h.endpoint, WebhookDelivery{.at_ms = at,
                                    .state = DeliveryState::rejected,
                                    .reason = std::string(project_roles::kNotVerified)});
  };
  for (std::uint64_t at = 1000; at < 1010; ++at) ASSERT_TRUE(unverified(at));
  // Other entries between them do not reset the second.
  ASSERT_TRUE(h.hooks.record_webhook_delivery(
      h.endpoint,
      WebhookDelivery{
          .at_ms = 1500, .state = DeliveryState::rejected, .reason = "Invalid input body"}));
  ASSERT_TRUE(unverified(1999));
  ASSERT_TRUE(unverified(2000));
  const auto kept = h.log();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].at_ms, 1000u);
  EXPECT_EQ(kept[1].reason, "Invalid input body");
  EXPECT_EQ(kept[2].at_ms, 2000u);
}

TEST(WebhookDeliveries, ALogThatIsNotAListIsAnError) {
  Hooked h;
  h.setup();
  ASSERT_TRUE(h.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(
        tx.put_record(automation::kWebhookLogKind, h.endpoint, vok_core::json::Value::object()));
    return {};
  }));
  const auto read = h.hooks.webhook_deliveries(h.endpoint);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().debug().starts_with("Json")) << read.error().debug();
  const auto appended = h.hooks.record_webhook_delivery(
      h.endpoint, WebhookDelivery{.at_ms = 1, .state = DeliveryState::preview});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().debug().starts_with("Json")) << appended.error().debug();
}

// A store an earlier build wrote holds the log as rows of the store's bounded log: it reads as
// it was, and the next entry moves it into the endpoint's one record, the rows removed and the
// newest hundred kept in order. An unverified request after the rows' last unverified entry is
// still left out within the second, and the rows move all the same.
TEST(WebhookDeliveries, ALogStoredInRowsReadsAsBeforeAndMovesIntoTheRecordWithTheNextEntry) {
  for (const std::uint64_t stored : {0u, 3u, 100u}) {
    Hooked h;
    h.setup();
    std::vector<WebhookDelivery> rows;
    for (std::uint64_t i = 1; i <= stored; ++i)
      rows.push_back(i == stored
                         ? WebhookDelivery{.at_ms = 1000 + i,
                                           .state = DeliveryState::rejected,
                                           .reason = std::string(project_roles::kNotVerified)}
                         : WebhookDelivery{.at_ms = 1000 + i,
                                           .state = DeliveryState::admitted,
                                           .run = "ar-" + std::to_string(i)});
    // What the earlier build's append wrote: one row an entry.
    ASSERT_TRUE(h.in_tx([&](RecordTransaction& tx) -> Status {
      for (const WebhookDelivery& entry : rows) {
        auto written = tx.logs().append(automation::kWebhookLogKind, h.endpoint,
                                        VOK_MUST(vok_core::json::to_value(entry)),
                                        automation::kDeliveryLogLength);
        if (!written) return std::unexpected(OrchError(std::move(written).error()));
      }
      return {};
    }));
    EXPECT_EQ(h.log(), rows) << stored;
    const WebhookDelivery unverified{.at_ms = 1500,
                                     .state = DeliveryState::rejected,
                                     .reason = std::string(project_roles::kNotVerified)};
    ASSERT_TRUE(h.hooks.record_webhook_delivery(h.endpoint, unverified));
    // Within a second of the rows' last entry, itself unverified: left out.
    std::vector<WebhookDelivery> want = rows;
    if (stored == 0) want.push_back(unverified);
    EXPECT_EQ(h.log(), want) << stored;
    const WebhookDelivery told{.at_ms = 9000, .state = DeliveryState::preview};
    ASSERT_TRUE(h.hooks.record_webhook_delivery(h.endpoint, told));
    want.push_back(told);
    if (want.size() > automation::kDeliveryLogLength) want.erase(want.begin());
    EXPECT_EQ(h.log(), want) << stored;
    const auto kept =
        VOK_MUST(h.in_tx([&](RecordTransaction& tx) -> Result<std::vector<WebhookDelivery>> {
          auto left = tx.logs().entries(automation::kWebhookLogKind, h.endpoint);
          if (!left) return std::unexpected(OrchError(std::move(left).error()));
          if (!left->empty()) return std::unexpected(OrchError::not_allowed("rows are left"));
          auto record = VOK_TRY(tx.get_record(automation::kWebhookLogKind, h.endpoint));
          if (!record) return std::unexpected(OrchError::not_allowed("no record"));
          return VOK_TRY(vok_core::json::from_value<std::vector<WebhookDelivery>>(*record));
        }));
    EXPECT_EQ(kept, want) << stored;
  }
}

// A delivery's entry goes into the endpoint's one record of the log, a list of its newest
// hundred entries oldest first.
TEST(WebhookDeliveries, AnAdmittedEventsEntryIsInTheLogsOneRecord) {
  Hooked h;
  h.setup("r-1", kHookLocal, 1000);
  h.probe();
  ASSERT_TRUE(h.activate());
  *h.now += 1;
  const auto admitted = h.deliver("e-1");
  ASSERT_TRUE(admitted) << admitted.error().message();
  ASSERT_TRUE(h.hooks.record_webhook_delivery(
      h.endpoint,
      WebhookDelivery{.at_ms = *h.now, .state = DeliveryState::admitted, .run = admitted->run.id}));
  const auto first = VOK_MUST(h.in_tx([&](RecordTransaction& tx) {
    return tx.get_record(automation::kWebhookLogKind, h.endpoint);
  }));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_array());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["state"], "admitted");
  for (std::uint64_t i = 0; i < 120; ++i)
    ASSERT_TRUE(h.hooks.record_webhook_delivery(
        h.endpoint, WebhookDelivery{.at_ms = 2000 + i, .state = DeliveryState::preview}));
  const auto stored =
      VOK_MUST(h.in_tx([&](RecordTransaction& tx) -> Result<std::vector<WebhookDelivery>> {
        auto rows = tx.logs().entries(automation::kWebhookLogKind, h.endpoint);
        if (!rows) return std::unexpected(OrchError(std::move(rows).error()));
        if (!rows->empty()) return std::unexpected(OrchError::not_allowed("rows were written"));
        auto record = VOK_TRY(tx.get_record(automation::kWebhookLogKind, h.endpoint));
        if (!record) return std::unexpected(OrchError::not_allowed("no record"));
        return VOK_TRY(vok_core::json::from_value<std::vector<WebhookDelivery>>(*record));
      }));
  ASSERT_EQ(stored.size(), automation::kDeliveryLogLength);
  EXPECT_EQ(stored, h.log());
  EXPECT_EQ(stored.front().at_ms, 2020u);
  EXPECT_EQ(stored.back().at_ms, 2119u);
}

TEST(WebhookInputPreview, APreviewChecksTheCurrentWebhookRevisionAndItsFiles) {
  Hooked h;
  project_roles::CoreAutomations role(h.core);
  automation::Draft two = hook_draft();
  two.steps.insert(
      two.steps.begin(),
      automation::Step{.id = "ask",
                       .name = "Ask",
                       .action = automation::action::Approval{
                           .title = "Go?", .inputs = {automation::binding::Literal{"x"}}}});
  two.steps[1].action = automation::action::Result{
      .inputs = {automation::binding::Input{"topic", automation::Port::text}}};
  h.save(two);
  const auto preview = role.preview_inputs("a-1", 2, hook_topic("notes"));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->revision, 2u);
  EXPECT_EQ(preview->inputs, hook_topic("notes"));
  ASSERT_EQ(preview->bindings.size(), 1u);
  EXPECT_EQ(preview->bindings[0].step, "out");
  EXPECT_EQ(preview->bindings[0].input, "topic");

  EXPECT_EQ(hook_outcome(role.preview_inputs("a-1", 1, hook_topic("notes"))),
            "the automation changed; review its current revision");
  EXPECT_EQ(hook_outcome(role.preview_inputs("a-9", 1, hook_topic("notes"))),
            "the automation is unavailable");
  EXPECT_EQ(
      hook_outcome(role.preview_inputs("a-1", 2, {{"else", automation::InputValue::text("x")}})),
      "input else is not declared");
  automation::Draft files = two;
  files.inputs[0].port = automation::Port::files;
  files.steps[1].action = automation::action::Result{
      .inputs = {automation::binding::Input{"topic", automation::Port::files}}};
  h.save(files);
  EXPECT_EQ(hook_outcome(role.preview_inputs(
                "a-1", 3, {{"topic", automation::InputValue::files({"art-missing"})}})),
            "an input file is unavailable in this project");
  h.save(result_draft());
  EXPECT_EQ(hook_outcome(role.preview_inputs("a-1", 4, hook_topic("notes"))),
            "input preview needs a webhook automation");
}

}  // namespace
}  // namespace vok_orchestrate::testing
